// The bench's bitmaps, generated at start-up into a scratch folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::bench {

struct BenchImage {
  std::string name;  // "rle8-photo", "bgr24", ...
  std::string path;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bit_count = 0;
  uint16_t compression = 0;   // 0 none, 1 RLE8, 2 RLE4
  uint32_t row_length = 0;    // bytes of one decoded row
  uint32_t pixel_offset = 0;  // where the pixel data starts in the file
  uint32_t pixel_bytes = 0;   // stored pixel data: the encoded size for RLE
  uint32_t output_bytes = 0;  // height x row_length, what a whole read delivers
  testkit::Bytes expected;    // the decoded rows, bottom row first
};

// How an encoded stream is made up, for the report.
struct StreamMix {
  uint64_t encoded_runs = 0;
  uint64_t encoded_pixels = 0;
  uint64_t absolute_runs = 0;
  uint64_t absolute_pixels = 0;
};

StreamMix stream_mix(const BenchImage& image);

// Writes the bench's images into `dir`; the picture size is width x height.
std::vector<BenchImage> make_bench_images(const std::string& dir, int32_t width, int32_t height);

// The stored pixel data of an image's file.
testkit::Bytes read_pixel_data(const BenchImage& image);

}  // namespace qx::bench
