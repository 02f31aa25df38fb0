#include "host/bitmap_facts.h"

#include <qx2bmp/platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "format/bitmap.h"
#include "format/le.h"
#include "host/cli.h"

namespace qx::host {
namespace {

using namespace format;

constexpr uint64_t kModuleLimit16 = UINT16_MAX;  // the module's row count and row length
constexpr uint64_t kModulePositionLimit = INT32_MAX;

// The file header, then as much of the info header as the file holds.
void parse(const uint8_t* bytes, uint32_t got, BitmapFacts& f) {
  f.first_count = std::min<uint32_t>(got, sizeof f.first_bytes);
  std::memcpy(f.first_bytes, bytes, f.first_count);
  f.has_file_header = got >= file_header::kLength;
  if (!f.has_file_header) return;
  f.off_bits = read_u32le(bytes + file_header::kOffBits);
  const uint8_t* info = bytes + kInfoHeaderAt;
  const uint32_t info_got = got - kInfoHeaderAt;
  f.has_header_size = info_got >= 4;
  if (!f.has_header_size) return;
  f.header_size = read_u32le(info + info_header::kHeaderSize);
  if (f.header_size == core_header::kLength && info_got >= core_header::kLength) {
    f.has_geometry = true;
    f.width = read_u16le(info + core_header::kWidth);
    f.height = read_u16le(info + core_header::kHeight);
    f.bit_count = read_u16le(info + core_header::kBitCount);
  } else if (f.header_size >= info_header::kLength && info_got >= info_header::kLength) {
    f.has_geometry = true;
    f.width = read_i32le(info + info_header::kWidth);
    f.height = read_i32le(info + info_header::kHeight);
    f.bit_count = read_u16le(info + info_header::kBitCount);
    f.compression = read_u32le(info + info_header::kCompression);
    f.clr_used = read_u32le(info + info_header::kClrUsed);
  }
}

const char* header_name(uint32_t size) {
  switch (size) {
    case info_length::kOs2Short:
    case info_length::kOs2:
      return "an OS/2 2.x header";
    case info_length::kV2:
      return "a BITMAPV2INFOHEADER";
    case info_length::kV3:
      return "a BITMAPV3INFOHEADER";
    case info_length::kV4:
      return "a BITMAPV4HEADER";
    case info_length::kV5:
      return "a BITMAPV5HEADER";
    default:
      return "an unknown header";
  }
}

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

Verdict refuse(std::string message) { return {kExitRefused, std::move(message)}; }

bool begins_with(const BitmapFacts& f, std::string_view bytes) {
  return f.first_count >= bytes.size() &&
         std::memcmp(f.first_bytes, bytes.data(), bytes.size()) == 0;
}

// What the first bytes of a file that is not a bitmap look like.
std::string first_bytes_text(const BitmapFacts& f) {
  struct Kind {
    std::string_view signature;
    const char* name;
  };
  static constexpr Kind kKinds[] = {
      {"\x89PNG\r\n\x1a\n", "it is a PNG image"},
      {"\xff\xd8\xff", "it is a JPEG image"},
      {"GIF8", "it is a GIF image"},
      {{"II*\0", 4}, "it is a TIFF image"},
      {{"MM\0*", 4}, "it is a TIFF image"},
      {"%PDF", "it is a PDF document"},
      {"PK\x03\x04", "it is a ZIP archive"},
      {"\x1f\x8b", "it is gzip-compressed data"},
      {"\x7f"
       "ELF",
       "it is an ELF executable"},
  };
  if (f.first_count == 0) {
    return f.offset == 0 ? "the file is empty"
                         : "the file holds nothing at byte " + std::to_string(f.offset);
  }
  for (const Kind& k : kKinds) {
    if (begins_with(f, k.signature)) return k.name;
  }
  const uint8_t* b = f.first_bytes;
  const uint32_t n = f.first_count;
  if (std::all_of(b, b + n, [](uint8_t c) { return c == 0; })) return "it begins with zero bytes";
  if (std::all_of(b, b + n, [](uint8_t c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
      })) {
    std::string text(reinterpret_cast<const char*>(b), n);
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return "it begins with the text \"" + text + "\"";
  }
  std::string hex = "it begins with the bytes";
  char byte[4];
  for (uint32_t i = 0; i < std::min<uint32_t>(n, 8); ++i) {
    std::snprintf(byte, sizeof byte, " %02X", b[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace

bool read_bitmap_facts(const Input& in, uint64_t offset, BitmapFacts& f, std::string& error) {
  f = BitmapFacts{};
  f.file_size = in.size;
  f.offset = offset;
  f.available = f.file_size > offset ? f.file_size - offset : 0;
  uint8_t bytes[file_header::kLength + info_header::kLength] = {};
  int32_t got = 0;
  if (f.available != 0) {
    _llseek(in.file, static_cast<int32_t>(offset), 0);
    got = _lread(in.file, bytes, sizeof bytes);
  }
  if (got < 0) {
    error = "read error";
    return false;
  }
  parse(bytes, static_cast<uint32_t>(got), f);
  return true;
}

std::string not_a_bitmap(const BitmapFacts& f) {
  return f.signature ? "" : "not a BMP file: " + first_bytes_text(f);
}

Verdict check_before_module(const BitmapFacts& f) {
  // A file header that cannot be read is the module's to report.
  if (!f.has_file_header) return {};
  if (!f.has_header_size) {
    return {kExitFailed, "truncated: the file ends after the file header, before the info header"};
  }
  if (f.header_size == info_header::kLength || f.header_size == core_header::kLength) return {};
  return refuse("info header of " + std::to_string(f.header_size) + " bytes (" +
                header_name(f.header_size) +
                ") is not supported: this reader takes only the 40-byte Windows and the "
                "12-byte OS/2 1.x info headers");
}

Verdict check_for_decoding(const BitmapFacts& f, uint64_t max_pixels) {
  if (!f.has_geometry) {
    return {kExitFailed, "truncated: the file ends inside its " + std::to_string(f.header_size) +
                             "-byte info header (" +
                             std::to_string(f.available > file_header::kLength
                                                ? f.available - file_header::kLength
                                                : 0) +
                             " bytes present)"};
  }
  if (f.compression > compression::kRle4) {
    return refuse("compression " + std::to_string(f.compression) + " (" +
                  compression_name(f.compression, f.header_size) +
                  ") is not supported: this reader decodes uncompressed, RLE8 and RLE4 data "
                  "only");
  }
  if (!valid_bit_count(f.bit_count)) {
    return refuse("a bit count of " + std::to_string(f.bit_count) +
                  " is not supported: this reader takes 1, 2, 4, 8, 16, 24 or 32 bits per pixel");
  }
  if (f.compression == compression::kRle8 && f.bit_count != 8) {
    return refuse("RLE8 data with " + std::to_string(f.bit_count) +
                  " bits per pixel: RLE8 encodes 8-bit pixels only");
  }
  if (f.compression == compression::kRle4 && f.bit_count != 4) {
    return refuse("RLE4 data with " + std::to_string(f.bit_count) +
                  " bits per pixel: RLE4 encodes 4-bit pixels only");
  }
  // Heights are held in 64 bits, so INT32_MIN needs no care here.
  if (f.height < 0) {
    return refuse("top-down bitmap (height " + std::to_string(f.height) +
                  "): this reader delivers rows bottom-up only and would turn it upside down");
  }
  if (f.width <= 0 || f.height == 0) {
    return refuse("a width of " + std::to_string(f.width) + " and a height of " +
                  std::to_string(f.height) + ": the bitmap must hold at least one pixel");
  }
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const auto height = static_cast<uint64_t>(f.height);
  if (row_length > kModuleLimit16) {
    return refuse("rows of " + std::to_string(row_length) +
                  " bytes are too long: the module's row length holds 16 bits (65535 bytes at "
                  "most)");
  }
  if (height > kModuleLimit16) {
    return refuse(std::to_string(height) +
                  " rows are too many: the module's row count holds 16 bits (65535 at most)");
  }
  if (f.off_bits < file_header::kLength + f.header_size) {
    return refuse("the pixel data offset " + std::to_string(f.off_bits) +
                  " lies inside the headers, which end at byte " +
                  std::to_string(file_header::kLength + f.header_size));
  }
  // The module positions its file in signed 32 bits.
  const uint64_t end = is_run_length(f) ? pixel_start(f) : pixel_start(f) + row_length * height;
  if (end > kModulePositionLimit) {
    return refuse(
        "the pixel data reaches beyond byte 2147483647 of the file, where the "
        "module's signed 32-bit file positions end");
  }
  if (is_run_length(f) && static_cast<uint64_t>(f.width) * height > max_pixels) {
    return refuse("the decoded picture would hold " +
                  std::to_string(static_cast<uint64_t>(f.width) * height) +
                  " pixels, more than the " + std::to_string(max_pixels) +
                  " that --max-pixels allows for a run-length image (it is held whole in "
                  "memory)");
  }
  return {};
}

bool is_run_length(const BitmapFacts& f) {
  return f.compression == compression::kRle8 || f.compression == compression::kRle4;
}

uint64_t true_row_length(int64_t width, uint16_t bit_count) {
  return width <= 0 ? 0 : row_length(static_cast<uint64_t>(width), bit_count);
}

uint64_t pixel_start(const BitmapFacts& f) { return f.offset + f.off_bits; }

const char* compression_name(uint32_t compression, uint32_t header_size) {
  // OS/2 2.x headers give 3 and 4 meanings of their own.
  if (header_size == info_length::kOs2Short || header_size == info_length::kOs2) {
    if (compression == compression::kBitFields) return "Huffman 1D";
    if (compression == compression::kJpeg) return "RLE24";
  }
  switch (compression) {
    case compression::kRgb:
      return "none";
    case compression::kRle8:
      return "RLE8";
    case compression::kRle4:
      return "RLE4";
    case compression::kBitFields:
      return "bit fields";
    case compression::kJpeg:
      return "JPEG";
    case compression::kPng:
      return "PNG";
    case compression::kAlphaBitFields:
      return "alpha bit fields";
    default:
      return "unknown";
  }
}

uint32_t valid_pixels(const Coverage& c, uint32_t stored_row, uint32_t width) {
  if (c.complete || stored_row < c.full_rows) return width;
  if (stored_row == c.full_rows) return std::min(c.partial_pixels, width);
  return 0;
}

Coverage uncompressed_coverage(const BitmapFacts& f) {
  Coverage c;
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t rows = f.height > 0 ? static_cast<uint64_t>(f.height) : 0;
  const uint64_t needed = row_length * rows;
  const uint64_t held = f.available > f.off_bits ? f.available - f.off_bits : 0;
  c.complete = held >= needed;
  if (c.complete || row_length == 0) return c;
  c.missing_bytes = needed - held;
  c.full_rows = static_cast<uint32_t>(held / row_length);
  c.partial_pixels = static_cast<uint32_t>((held % row_length) * 8 / f.bit_count);
  return c;
}

}  // namespace qx::host
