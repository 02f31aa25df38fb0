#include "host/bitmap_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
  f.first_count = std::min<uint32_t>(got, 2);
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

}  // namespace

bool read_bitmap_facts(const std::string& path, uint64_t offset, BitmapFacts& f,
                       std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : std::strerror(errno);
    std::fclose(file);
    return false;
  }
  f = BitmapFacts{};
  f.file_size = static_cast<uint64_t>(info.st_size);
  f.offset = offset;
  f.available = f.file_size > offset ? f.file_size - offset : 0;
  uint8_t bytes[file_header::kLength + info_header::kLength] = {};
  uint32_t got = 0;
  if (f.available != 0 && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
    got = static_cast<uint32_t>(std::fread(bytes, 1, sizeof bytes, file));
  }
  std::fclose(file);
  parse(bytes, got, f);
  return true;
}

Verdict check_before_module(const BitmapFacts& f) {
  // A file header that cannot be read is the module's to report.
  if (!f.has_file_header) return {};
  if (!f.has_header_size) {
    return {kExitFailed, "truncated: the file ends after the file header, before the info header"};
  }
  if (f.header_size == info_header::kLength || f.header_size == core_header::kLength) return {};
  // The module would answer with its text about compressed images.
  if (!f.signature) {
    return refuse("not a bitmap: it does not begin with the signature \"BM\"");
  }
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

uint32_t palette_entries(const BitmapFacts& f) {
  if (!f.has_geometry || f.bit_count > 8 || !valid_bit_count(f.bit_count)) return 0;
  if (f.off_bits < file_header::kLength) return 0;
  // The module reads bfOffBits - 14 bytes into its header block, the count
  // kept to 16 bits as its read takes it; the file may hold fewer.
  const auto module_read =
      static_cast<uint16_t>(static_cast<uint16_t>(f.off_bits) - file_header::kLength);
  const uint64_t in_file = std::min<uint64_t>(f.available, f.off_bits);
  const uint64_t table_end = std::min<uint64_t>(
      module_read, in_file > file_header::kLength ? in_file - file_header::kLength : 0);
  uint64_t entries;
  if (f.header_size == core_header::kLength) {
    entries =
        table_end > core_header::kLength ? (table_end - core_header::kLength) / kTripleSize : 0;
    entries = std::min<uint64_t>(entries, core_colour_count(f.bit_count));
    // Converted entries must fit the module's DIB header block.
    const uint64_t block = uint64_t{f.off_bits} + kDibHeadRoom;
    entries = std::min<uint64_t>(
        entries, block > info_header::kLength ? (block - info_header::kLength) / kQuadSize : 0);
  } else {
    entries = table_end > info_header::kLength ? (table_end - info_header::kLength) / kQuadSize : 0;
    if (f.clr_used != 0) entries = std::min<uint64_t>(entries, f.clr_used);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(entries, uint64_t{1} << f.bit_count));
}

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
