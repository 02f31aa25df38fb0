// The benchmark rows of one image. Each is named "<image>/<case>", and the
// summary pairs the cases of an image by these names.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/images.h"
#include "testkit/entry_points.h"

namespace qx::bench {

namespace case_name {
inline constexpr const char* kRead = "read";      // read(2) of the pixel data, 32000 a time
inline constexpr const char* kMemcpy = "memcpy";  // of the output size
inline constexpr const char* kMemset = "memset";  // of the output size
inline constexpr const char* kMemsetFresh = "memset_fresh";  // into a new buffer each time
inline constexpr const char* kWhole = "whole";               // all rows in one QXDLREAD_ROWS
inline constexpr const char* kBands = "bands64";             // 64-row bands
inline constexpr const char* kFresh = "fresh";               // open to close, into a new buffer
inline constexpr const char* kPeer = "freeimage";            // FreeImage_Load into a new bitmap
inline constexpr const char* kSetRowTop = "set_row_top";     // QXDLSET_ROW to the top row
}  // namespace case_name

// Destinations of one image, faulted in before any case runs, so that only
// the "fresh" and peer rows pay for new pages.
struct Buffers {
  std::vector<uint8_t> dest;    // the host's whole-image buffer
  std::vector<uint8_t> source;  // what memcpy copies from
};

Buffers make_buffers(const BenchImage& image);

void register_baselines(const BenchImage& image, Buffers& buffers);
void register_module_cases(const testkit::EntryPoints& qx, const BenchImage& image,
                           Buffers& buffers);
// Present only in builds with FreeImage.
void register_peer_cases(const BenchImage& image);

}  // namespace qx::bench
