#include "read/facts.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::read {
namespace {

using namespace format;

// The longest header read: a V5 header, or a 40-byte one and four masks.
constexpr uint32_t kLongestHeader = v5_header::kLength;
constexpr uint32_t kHeadBytes = file_header::kLength + kLongestHeader + 4 * v5_header::kMaskSize;
// The longest colour table a palette takes.
constexpr uint64_t kMostPaletteEntries = 256;

// Fields past a short header's end read as zero, as its form defines.
uint32_t field32(const uint8_t* header, uint32_t length, uint32_t at) {
  return at + 4 <= length ? read_u32le(header + at) : 0;
}

uint16_t field16(const uint8_t* header, uint32_t length, uint32_t at) {
  return at + 2 <= length ? read_u16le(header + at) : 0;
}

void parse_long_header(const uint8_t* info, uint32_t info_got, BitmapFacts& f) {
  const uint32_t length = std::min(f.header_size, kLongestHeader);
  if (info_got < length) return;
  f.has_geometry = true;
  f.width = static_cast<int32_t>(field32(info, length, info_header::kWidth));
  f.height = static_cast<int32_t>(field32(info, length, info_header::kHeight));
  f.bit_count = field16(info, length, info_header::kBitCount);
  f.compression = field32(info, length, info_header::kCompression);
  f.clr_used = field32(info, length, info_header::kClrUsed);
  f.x_pels_per_meter = static_cast<int32_t>(field32(info, length, info_header::kXPelsPerMeter));
  f.y_pels_per_meter = static_cast<int32_t>(field32(info, length, info_header::kYPelsPerMeter));
  // OS/2's later fields mean other things, and an unknown header's are unknown.
  if (f.kind == QXR_HEADER_OS2 || f.kind == QXR_HEADER_UNKNOWN) return;
  if (f.kind == QXR_HEADER_INFO && is_bit_fields(f.compression)) {
    // The masks follow the header, as many as the compression names.
    const uint32_t count = f.compression == compression::kAlphaBitFields ? 4 : 3;
    f.masks_after_header = count * v5_header::kMaskSize;
    if (info_got >= length + f.masks_after_header) {
      f.mask_count = count;
      for (uint32_t i = 0; i < count; ++i)
        f.masks[i] = read_u32le(info + length + v5_header::kMaskSize * i);
    }
  } else if (length >= info_length::kV2) {
    f.mask_count = length >= info_length::kV3 ? 4 : 3;
    for (uint32_t i = 0; i < f.mask_count; ++i) {
      f.masks[i] = read_u32le(info + v5_header::kRedMask + v5_header::kMaskSize * i);
    }
  }
  f.colour_space = field32(info, length, v5_header::kCsType);
  f.intent = field32(info, length, v5_header::kIntent);
  f.profile_data = field32(info, length, v5_header::kProfileData);
  f.profile_size = field32(info, length, v5_header::kProfileSize);
}

// The file header (none in a packed DIB), then as much of the info header
// as the file holds.
void parse(const uint8_t* bytes, uint32_t got, BitmapFacts& f) {
  f.first_count = std::min<uint32_t>(got, sizeof f.first_bytes);
  std::memcpy(f.first_bytes, bytes, f.first_count);
  f.packed = f.packed_asked && !(got >= 2 && has_signature(bytes)) && is_packed_dib(bytes, got);
  if (f.packed) {
    f.info_at = 0;
  } else {
    f.has_file_header = got >= file_header::kLength;
    if (!f.has_file_header) return;
    f.off_bits = read_u32le(bytes + file_header::kOffBits);
  }
  const uint8_t* info = bytes + f.info_at;
  const uint32_t info_got = got - f.info_at;
  f.has_header_size = info_got >= 4;
  if (!f.has_header_size) return;
  f.header_size = read_u32le(info + info_header::kHeaderSize);
  f.kind = header_kind(f.header_size);
  if (f.kind == QXR_HEADER_CORE) {
    if (info_got < core_header::kLength) return;
    f.has_geometry = true;
    f.width = read_u16le(info + core_header::kWidth);
    f.height = read_u16le(info + core_header::kHeight);
    f.bit_count = read_u16le(info + core_header::kBitCount);
  } else if (f.kind != QXR_HEADER_UNKNOWN || f.header_size >= info_header::kLength) {
    // An unknown header of 40 bytes or more still shows its first 40.
    parse_long_header(info, info_got, f);
  }
}

// Whether the header states the colour table's length: biClrUsed from 1
// to 2^bits (past 8 bits, up to 256, a table kept for a palette's sake).
bool table_stated(const BitmapFacts& f) {
  const uint64_t most = f.bit_count <= 8 ? uint64_t{1} << f.bit_count : kMostPaletteEntries;
  return f.kind != QXR_HEADER_CORE && f.clr_used >= 1 && f.clr_used <= most;
}

// The colour table's bytes: the entries stated, else the 2^bits the bit
// count implies (none past 8 bits).
uint64_t table_bytes(const BitmapFacts& f) {
  const uint64_t entries = table_stated(f)    ? f.clr_used
                           : f.bit_count <= 8 ? uint64_t{1} << f.bit_count
                                              : 0;
  return entries * table_entry_size(f);
}

// Where the pixels start. A packed DIB has them after the colour table. A
// bfOffBits inside the headers, or inside a colour table the header
// states, cannot be where they are: several readers then take them from
// the table's end, and so does this one. A table only the bit count
// implies may be cut short by bfOffBits, and is.
void settle_pixel_offset(BitmapFacts& f) {
  f.pixel_offset = f.off_bits;
  if (!f.has_geometry || f.kind == QXR_HEADER_UNKNOWN || f.kind == QXR_HEADER_NONE) return;
  const uint64_t headers_end = uint64_t{f.info_at} + f.header_size + f.masks_after_header;
  const uint64_t table_end = headers_end + table_bytes(f);
  if (f.packed) {
    f.pixel_offset = table_end;
  } else if (f.off_bits < headers_end ||
             (f.bit_count <= 8 && table_stated(f) && f.off_bits < table_end)) {
    f.pixel_offset = table_end;
    f.offset_repaired = true;
  }
}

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

qxr_header_kind header_kind(uint32_t size) {
  switch (size) {
    case info_length::kCore:
      return QXR_HEADER_CORE;
    case info_length::kInfo:
      return QXR_HEADER_INFO;
    case info_length::kV2:
      return QXR_HEADER_V2;
    case info_length::kV3:
      return QXR_HEADER_V3;
    case info_length::kV4:
      return QXR_HEADER_V4;
    case info_length::kV5:
      return QXR_HEADER_V5;
    default:
      // OS/2 2.x headers may stop after any field from the bit count on.
      return size >= info_length::kOs2Short && size <= info_length::kOs2 && size % 2 == 0
                 ? QXR_HEADER_OS2
                 : QXR_HEADER_UNKNOWN;
  }
}

const char* header_kind_name(qxr_header_kind kind) {
  switch (kind) {
    case QXR_HEADER_NONE:
      return "none";
    case QXR_HEADER_CORE:
      return "OS/2 1.x BITMAPCOREHEADER";
    case QXR_HEADER_OS2:
      return "OS/2 2.x BITMAPINFOHEADER2";
    case QXR_HEADER_INFO:
      return "BITMAPINFOHEADER";
    case QXR_HEADER_V2:
      return "BITMAPV2INFOHEADER";
    case QXR_HEADER_V3:
      return "BITMAPV3INFOHEADER";
    case QXR_HEADER_V4:
      return "BITMAPV4HEADER";
    case QXR_HEADER_V5:
      return "BITMAPV5HEADER";
    case QXR_HEADER_UNKNOWN:
      break;
  }
  return "unknown";
}

bool read_bitmap_facts(const Source& in, uint64_t offset, bool packed, BitmapFacts& f) {
  f = BitmapFacts{};
  f.file_size = in.size;
  f.offset = offset;
  f.available = f.file_size > offset ? f.file_size - offset : 0;
  f.packed_asked = packed;
  uint8_t bytes[kHeadBytes] = {};
  const int64_t got = read_at(in, offset, bytes, sizeof bytes);
  if (got < 0) return false;
  parse(bytes, static_cast<uint32_t>(got), f);
  settle_pixel_offset(f);
  return true;
}

bool is_packed_dib(const uint8_t* first, uint32_t count) {
  return count >= 4 && header_kind(read_u32le(first)) != QXR_HEADER_UNKNOWN;
}

std::string not_a_bitmap(const BitmapFacts& f) {
  if (f.signature || f.packed) return "";
  return (f.packed_asked ? "not a BMP file or packed DIB: " : "not a BMP file: ") +
         first_bytes_text(f);
}

std::string repair_text(const BitmapFacts& f) {
  if (!f.offset_repaired) return "";
  const uint64_t headers_end = uint64_t{f.info_at} + f.header_size + f.masks_after_header;
  const bool in_headers = f.off_bits < headers_end;
  const bool table = table_bytes(f) != 0;
  const std::string where = in_headers ? "the headers"
                                       : "the colour table of " + std::to_string(f.clr_used) +
                                             " entries the header states";
  return "the pixel data offset " + std::to_string(f.off_bits) + " lies inside " + where +
         "; the pixels are read from byte " + std::to_string(pixel_start(f)) +
         (table ? ", where the colour table ends" : ", where the headers end");
}

bool is_bit_fields(uint32_t compression) {
  return compression == compression::kBitFields || compression == compression::kAlphaBitFields;
}

bool is_run_length(const BitmapFacts& f) {
  return f.compression == compression::kRle8 || f.compression == compression::kRle4;
}

OwnKind own_kind(const BitmapFacts& f) {
  // 4 is RLE24 in an OS/2 2.x header and JPEG in a Windows one; 3 is
  // Huffman 1D there and bit fields here.
  if (f.kind == QXR_HEADER_OS2) {
    if (f.compression == compression::kJpeg) return OwnKind::rle24;
    if (f.compression == compression::kBitFields) return OwnKind::huffman;
    return OwnKind::none;
  }
  const bool windows = f.kind == QXR_HEADER_INFO || f.kind == QXR_HEADER_V2 ||
                       f.kind == QXR_HEADER_V3 || f.kind == QXR_HEADER_V4 ||
                       f.kind == QXR_HEADER_V5;
  if (!windows) return OwnKind::none;
  if (f.compression == compression::kJpeg) return OwnKind::jpeg;
  if (f.compression == compression::kPng) return OwnKind::png;
  return OwnKind::none;
}

const char* own_kind_text(OwnKind kind) {
  switch (kind) {
    case OwnKind::rle24:
      return "RLE24 data";
    case OwnKind::huffman:
      return "Huffman 1D data";
    case OwnKind::png:
      return "an embedded PNG image";
    case OwnKind::jpeg:
      return "an embedded JPEG image";
    case OwnKind::none:
      break;
  }
  return "uncompressed data";
}

uint64_t true_row_length(int64_t width, uint16_t bit_count) {
  return width <= 0 ? 0 : row_length(static_cast<uint64_t>(width), bit_count);
}

uint64_t pixel_start(const BitmapFacts& f) { return f.offset + f.pixel_offset; }

uint64_t table_start(const BitmapFacts& f) {
  return f.offset + f.info_at + f.header_size + f.masks_after_header;
}

uint32_t table_entry_size(const BitmapFacts& f) {
  return f.kind == QXR_HEADER_CORE ? kTripleSize : kQuadSize;
}

uint64_t colour_entries(const BitmapFacts& f) {
  return f.clr_used != 0 ? f.clr_used : uint64_t{1} << std::min<uint16_t>(f.bit_count, 32);
}

bool is_top_down(const BitmapFacts& f) { return f.height < 0; }

uint64_t picture_height(const BitmapFacts& f) {
  return static_cast<uint64_t>(f.height < 0 ? -f.height : f.height);
}

bool uses_bit_fields(const BitmapFacts& f) {
  return f.bit_count == 16 || f.bit_count == 32 ||
         (f.bit_count == 24 && is_bit_fields(f.compression));
}

bool has_alpha_mask(const BitmapFacts& f) {
  return is_bit_fields(f.compression) && f.mask_count == 4 && f.masks[3] != 0;
}

bool has_alpha_byte(const BitmapFacts& f) {
  return f.bit_count == 32 && f.compression == compression::kRgb;
}

bool module_reads_as_is(const BitmapFacts& f) {
  // The module takes the pixels from bfOffBits: a view carries the right one.
  if (f.packed || f.offset_repaired) return false;
  if (f.kind != QXR_HEADER_CORE && f.kind != QXR_HEADER_INFO) return false;
  if (f.compression > compression::kRle4 || f.height <= 0) return false;
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t height = picture_height(f);
  if (row_length > kModuleLimit16 || height > kModuleLimit16) return false;
  // The module positions its file in signed 32 bits.
  const uint64_t end = is_run_length(f) ? pixel_start(f) : pixel_start(f) + row_length * height;
  return end <= kModulePositionLimit;
}

const char* compression_name(uint32_t compression, uint32_t header_size) {
  // OS/2 2.x headers give 3 and 4 meanings of their own.
  if (header_kind(header_size) == QXR_HEADER_OS2) {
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

const char* colour_space_name(const BitmapFacts& f) {
  if (f.kind != QXR_HEADER_V4 && f.kind != QXR_HEADER_V5) return nullptr;
  switch (f.colour_space) {
    case colour_space::kCalibratedRgb:
      return "calibrated RGB";
    case colour_space::kSrgb:
      return "sRGB";
    case colour_space::kWindows:
      return "the system's (sRGB)";
    case colour_space::kLinked:
      return "a linked ICC profile (not followed)";
    case colour_space::kEmbedded:
      return "an embedded ICC profile";
    default:
      return "unknown";
  }
}

bool has_embedded_profile(const BitmapFacts& f) {
  return f.kind == QXR_HEADER_V5 && f.colour_space == colour_space::kEmbedded;
}

uint32_t valid_pixels(const Coverage& c, uint32_t stored_row, uint32_t width) {
  if (c.complete || stored_row < c.full_rows) return width;
  if (stored_row == c.full_rows) return std::min(c.partial_pixels, width);
  return 0;
}

Coverage uncompressed_coverage(const BitmapFacts& f) {
  Coverage c;
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t rows = picture_height(f);
  const uint64_t needed = row_length * rows;
  const uint64_t held = f.available > f.pixel_offset ? f.available - f.pixel_offset : 0;
  c.complete = held >= needed;
  if (c.complete || row_length == 0) return c;
  c.missing_bytes = needed - held;
  c.full_rows = static_cast<uint32_t>(std::min<uint64_t>(held / row_length, UINT32_MAX));
  c.partial_pixels = static_cast<uint32_t>((held % row_length) * 8 / f.bit_count);
  return c;
}

std::string truncation_text(const BitmapFacts& f, const Coverage& c) {
  const uint64_t height = picture_height(f);
  if (!is_run_length(f)) {
    const uint64_t needed = true_row_length(f.width, f.bit_count) * height;
    return "the pixel data needs " + std::to_string(needed) + " bytes from byte " +
           std::to_string(pixel_start(f)) + ", but the file holds only " +
           std::to_string(needed - c.missing_bytes) + " of them (" +
           std::to_string(c.missing_bytes) + " bytes missing; " +
           std::to_string(height - c.full_rows) + " of " + std::to_string(height) +
           " rows incomplete)";
  }
  return "the run-length data ends after " + std::to_string(c.full_rows) + " of " +
         std::to_string(height) + " rows (" + std::to_string(height - c.full_rows) +
         " rows missing)";
}

}  // namespace qx::read
