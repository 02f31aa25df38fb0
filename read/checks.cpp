#include "read/checks.h"

#include <bit>
#include <cstdio>

#include "format/bitmap.h"
#include "read/wide_pixels.h"

namespace qx::read {
namespace {

using namespace format;

// A stored row past this is more than the library holds at once.
constexpr uint64_t kMaxRowBytes = uint64_t{256} << 20;
// What a view of run-length data may hold beside the data: its headers and
// a colour table.
constexpr uint64_t kViewHeadRoom = 4096;

bool valid_bit_count(uint16_t bits) {
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

Verdict refuse(std::string message) { return {QXR_REFUSED, std::move(message)}; }

Verdict damaged(std::string message) { return {QXR_DAMAGED, std::move(message)}; }

bool contiguous(uint32_t mask) {
  return mask == 0 || std::has_single_bit((mask >> std::countr_zero(mask)) + uint64_t{1});
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// What the format allows for the compression and the bit count.
Verdict check_compression(const BitmapFacts& f) {
  const char* name = compression_name(f.compression, f.header_size);
  const std::string named = "compression " + std::to_string(f.compression) + " (" + name + ")";
  const OwnKind own = own_kind(f);
  // OS/2 numbers its compressions 3 and 4 otherwise, and has no bit fields.
  if (f.kind == QXR_HEADER_OS2 && f.compression > compression::kRle4 && own == OwnKind::none) {
    return refuse(named +
                  " is not supported: this reader decodes uncompressed, RLE8, RLE4, RLE24 and "
                  "Huffman 1D data of OS/2 bitmaps");
  }
  // An embedded image has a depth of its own, whatever the header's bit
  // count says (0, as a rule).
  if (own == OwnKind::png || own == OwnKind::jpeg) return {};
  if (own == OwnKind::huffman) {
    if (f.bit_count == 1) return {};
    return refuse("Huffman 1D data with " + std::to_string(f.bit_count) +
                  " bits per pixel: Huffman 1D encodes 1-bit pixels only");
  }
  if (own == OwnKind::rle24 && f.bit_count != 24) {
    return refuse("RLE24 data with " + std::to_string(f.bit_count) +
                  " bits per pixel: RLE24 encodes 24-bit pixels only");
  }
  if (f.compression > compression::kAlphaBitFields) {
    return refuse(named +
                  " is not supported: this reader decodes uncompressed, RLE8, RLE4 and bit-field "
                  "data");
  }
  if (f.bit_count == 64) {
    if (reads_wide_pixels(f)) return {};
    return refuse(
        "64 bits per pixel are read from a 40-byte BITMAPINFOHEADER without compression "
        "only, not from a " +
        std::to_string(f.header_size) + "-byte " + header_kind_name(f.kind) + " with " + named);
  }
  if (!valid_bit_count(f.bit_count)) {
    return refuse("a bit count of " + std::to_string(f.bit_count) +
                  " is not supported: this reader takes 1, 2, 4, 8, 16, 24, 32 or 64 bits per "
                  "pixel");
  }
  if (f.compression == compression::kRle8 && f.bit_count != 8) {
    return refuse("RLE8 data with " + std::to_string(f.bit_count) +
                  " bits per pixel: RLE8 encodes 8-bit pixels only");
  }
  if (f.compression == compression::kRle4 && f.bit_count != 4) {
    return refuse("RLE4 data with " + std::to_string(f.bit_count) +
                  " bits per pixel: RLE4 encodes 4-bit pixels only");
  }
  if (is_bit_fields(f.compression) && f.bit_count < 16) {
    return refuse("bit fields with " + std::to_string(f.bit_count) +
                  " bits per pixel: masks apply to 16-, 24- and 32-bit pixels only");
  }
  if (is_bit_fields(f.compression) && f.mask_count == 0) {
    return damaged("truncated: the file ends inside the colour masks after its header");
  }
  if (is_bit_fields(f.compression)) {
    static constexpr const char* kChannels[] = {"red", "green", "blue", "alpha"};
    for (uint32_t i = 0; i < f.mask_count; ++i) {
      if (!contiguous(f.masks[i])) {
        return refuse("the " + std::string(kChannels[i]) + " mask " + hex(f.masks[i]) +
                      " is not one run of bits, which this reader requires");
      }
    }
    // Masks all zero take the defaults. Others must each fit the pixel and
    // claim bits of their own: no writer makes them otherwise.
    if ((f.masks[0] | f.masks[1] | f.masks[2]) == 0) return {};
    const uint32_t count = has_alpha_mask(f) ? 4 : 3;
    const uint32_t beyond = f.bit_count >= 32 ? 0 : ~uint32_t{0} << f.bit_count;
    for (uint32_t i = 0; i < count; ++i) {
      if ((f.masks[i] & beyond) != 0) {
        return refuse("the " + std::string(kChannels[i]) + " mask " + hex(f.masks[i]) +
                      " holds bits beyond the pixel's " + std::to_string(f.bit_count) + " bits");
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t j = i + 1; j < count; ++j) {
        if ((f.masks[i] & f.masks[j]) != 0) {
          return refuse("the " + std::string(kChannels[i]) + " and " + kChannels[j] +
                        " masks share bits (" + hex(f.masks[i] & f.masks[j]) + ")");
        }
      }
    }
  }
  return {};
}

Verdict over_limit(qxr_limit limit, uint64_t needed, uint64_t allowed, std::string message) {
  return {QXR_TOO_LARGE, std::move(message), limit, needed, allowed};
}

}  // namespace

Verdict check_before_module(const BitmapFacts& f) {
  // A file header that cannot be read is the module's to report.
  if (!has_headers(f)) return {};
  if (!f.has_header_size) {
    return damaged("truncated: the file ends after the file header, before the info header");
  }
  if (f.kind != QXR_HEADER_UNKNOWN) return {};
  return refuse("an info header of " + std::to_string(f.header_size) +
                " bytes is not a form this reader knows: it reads the 12-byte OS/2 1.x, the 16- "
                "to 64-byte OS/2 2.x and the 40-, 52-, 56-, 108- and 124-byte Windows headers");
}

Verdict check_for_decoding(const BitmapFacts& f, uint64_t max_pixels) {
  if (!f.has_geometry) {
    return damaged("truncated: the file ends inside its " + std::to_string(f.header_size) +
                   "-byte info header (" +
                   std::to_string(f.available > f.info_at ? f.available - f.info_at : 0) +
                   " bytes present)");
  }
  if (Verdict v = check_compression(f); v.status != QXR_OK) return v;
  const OwnKind own = own_kind(f);
  if (is_run_length(f) && is_top_down(f)) {
    return refuse("top-down run-length bitmap (height " + std::to_string(f.height) +
                  "): run-length data is stored bottom-up only");
  }
  if (own != OwnKind::none && is_top_down(f)) {
    return refuse("a top-down bitmap (height " + std::to_string(f.height) + ") holding " +
                  own_kind_text(own) + ": compressed bitmaps are stored bottom-up only");
  }
  if (f.width <= 0 || f.height == 0) {
    return refuse("a width of " + std::to_string(f.width) + " and a height of " +
                  std::to_string(f.height) + ": the bitmap must hold at least one pixel");
  }
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t height = picture_height(f);
  if (own != OwnKind::none) {
    // Decoded whole into rows of 24 or 32 bits held in memory.
    const uint64_t held_row = static_cast<uint64_t>(f.width) * 4;
    if (held_row > kMaxRowBytes) {
      return over_limit(QXR_LIMIT_ROW_BYTES, held_row, kMaxRowBytes,
                        "a decoded row of " + std::to_string(held_row) +
                            " bytes is more than this reader holds at once (" +
                            std::to_string(kMaxRowBytes) + " bytes)");
    }
    const uint64_t pixels = static_cast<uint64_t>(f.width) * height;
    if (pixels > max_pixels) {
      return over_limit(QXR_LIMIT_HELD_PIXELS, pixels, max_pixels,
                        "the decoded picture would hold " + std::to_string(pixels) +
                            " pixels, more than the " + std::to_string(max_pixels) +
                            " allowed for " + own_kind_text(own) +
                            " (it is decoded whole into memory)");
    }
    return {};
  }
  if (!is_run_length(f)) {
    if (row_length > kMaxRowBytes) {
      return over_limit(QXR_LIMIT_ROW_BYTES, row_length, kMaxRowBytes,
                        "a stored row of " + std::to_string(row_length) +
                            " bytes is more than this reader holds at once (" +
                            std::to_string(kMaxRowBytes) + " bytes)");
    }
    return {};
  }
  // Run-length pictures past the module's 16-bit row length and row count
  // are shown to it as tiles, each from a stream of its own.
  // The stream is scanned, and read by the module, through 32-bit positions
  // of the file.
  if (pixel_start(f) > kModulePositionLimit) {
    return refuse("the run-length data starts at byte " + std::to_string(pixel_start(f)) +
                  ", beyond the module's signed 32-bit file positions");
  }
  if (f.file_size > pixel_start(f) && f.file_size - pixel_start(f) > INT32_MAX - kViewHeadRoom) {
    return refuse(
        "the run-length data is larger than 2 GiB, beyond the module's signed 32-bit file "
        "positions");
  }
  const uint64_t pixels = static_cast<uint64_t>(f.width) * height;
  if (pixels > max_pixels) {
    return over_limit(QXR_LIMIT_HELD_PIXELS, pixels, max_pixels,
                      "the decoded picture would hold " + std::to_string(pixels) +
                          " pixels, more than the " + std::to_string(max_pixels) +
                          " allowed for a run-length image (it is held whole in memory)");
  }
  return {};
}

Verdict check_truncated(const BitmapFacts& f, uint64_t max_pixels) {
  const uint64_t pixels = static_cast<uint64_t>(f.width) * picture_height(f);
  if (pixels <= max_pixels) return {};
  return over_limit(QXR_LIMIT_CLAIMED_PIXELS, pixels, max_pixels,
                    "truncated, and the picture it claims would hold " + std::to_string(pixels) +
                        " pixels, more than the " + std::to_string(max_pixels) + " allowed");
}

}  // namespace qx::read
