/*
 * Reads the headers of a BMP stored at a given byte of an open file, then decides from them
 * whether and how the picture can be decoded. read_bitmap_facts fills a BitmapFacts in one short
 * read, and the functions after it work from that record alone, without touching the file again.
 * The two check functions return a Verdict: check_before_module judges the header's form, and
 * check_for_decoding, which relies on a known form, judges compression, size and position. The
 * remaining functions derive row lengths, positions and colour layout, and work out how many
 * pixels a cut-off file still holds.
 */
#include "host/bitmap_facts.h"

#include <qx2bmp/platform.h>

#include <algorithm>
#include <bit>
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
// A stored row past this is more than qxhost holds at once.
constexpr uint64_t kMaxRowBytes = uint64_t{256} << 20;
// What a view of run-length data may hold beside the data: its headers and
// a colour table.
constexpr uint64_t kViewHeadRoom = 4096;

// The longest header read: a V5 header, or a 40-byte one and four masks.
constexpr uint32_t kLongestHeader = v5_header::kLength;
// One read of this size covers both layouts, since a 40-byte header with four masks (56 bytes) is
// shorter than a V5 header (124 bytes).
constexpr uint32_t kHeadBytes = file_header::kLength + kLongestHeader + 4 * v5_header::kMaskSize;

// Fields past a short header's end read as zero, as its form defines.
uint32_t field32(const uint8_t* header, uint32_t length, uint32_t at) {
  return at + 4 <= length ? read_u32le(header + at) : 0;
}

uint16_t field16(const uint8_t* header, uint32_t length, uint32_t at) {
  return at + 2 <= length ? read_u16le(header + at) : 0;
}

bool is_bit_fields(uint32_t compression) {
  return compression == compression::kBitFields || compression == compression::kAlphaBitFields;
}

// Handles the forms whose width and height take 32 bits. info points at the info header and
// info_got is the number of bytes present from there on.
void parse_long_header(const uint8_t* info, uint32_t info_got, BitmapFacts& f) {
  // A header that claims more than the longest known form is read only up to that length, which
  // keeps the reads inside the caller's buffer.
  const uint32_t length = std::min(f.header_size, kLongestHeader);
  // Leaving has_geometry unset is how a cut-off header is signalled; check_for_decoding turns it
  // into the "truncated" message.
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
  if (f.kind == HeaderKind::os2 || f.kind == HeaderKind::unknown) return;
  if (f.kind == HeaderKind::info && is_bit_fields(f.compression)) {
    // The masks follow the header, as many as the compression names.
    const uint32_t count = f.compression == compression::kAlphaBitFields ? 4 : 3;
    // Set even when the masks themselves are cut off, because table_start and the pixel offset
    // check need to know where the headers end. With three masks this is 12 bytes, so the headers
    // of such a file end at 14 + 40 + 12 = 66.
    f.masks_after_header = count * v5_header::kMaskSize;
    // When the masks are incomplete mask_count stays 0, which check_compression reports as
    // truncation.
    if (info_got >= length + f.masks_after_header) {
      f.mask_count = count;
      for (uint32_t i = 0; i < count; ++i)
        f.masks[i] = read_u32le(info + length + v5_header::kMaskSize * i);
    }
  } else if (length >= info_length::kV2) {
    // From V2 on the masks are part of the header, so masks_after_header stays 0. They are stored
    // whatever the compression is; users such as has_alpha_mask must test the compression before
    // trusting them.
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

// The file header, then as much of the info header as the file holds.
void parse(const uint8_t* bytes, uint32_t got, BitmapFacts& f) {
  // The first bytes are kept before any early return, so that first_bytes_text can describe even a
  // file too short for a file header.
  f.first_count = std::min<uint32_t>(got, sizeof f.first_bytes);
  std::memcpy(f.first_bytes, bytes, f.first_count);
  f.has_file_header = got >= file_header::kLength;
  if (!f.has_file_header) return;
  f.off_bits = read_u32le(bytes + file_header::kOffBits);
  const uint8_t* info = bytes + kInfoHeaderAt;
  // Unsigned subtraction: the has_file_header test above must come first, or a short read would
  // wrap to a huge count.
  const uint32_t info_got = got - kInfoHeaderAt;
  f.has_header_size = info_got >= 4;
  if (!f.has_header_size) return;
  f.header_size = read_u32le(info + info_header::kHeaderSize);
  f.kind = header_kind(f.header_size);
  if (f.kind == HeaderKind::core) {
    if (info_got < core_header::kLength) return;
    f.has_geometry = true;
    // The core header stores unsigned 16-bit sizes, so its height cannot be negative and such a
    // bitmap is never top-down.
    f.width = read_u16le(info + core_header::kWidth);
    f.height = read_u16le(info + core_header::kHeight);
    f.bit_count = read_u16le(info + core_header::kBitCount);
  } else if (f.kind != HeaderKind::unknown || f.header_size >= info_header::kLength) {
    // An unknown header of 40 bytes or more still shows its first 40.
    parse_long_header(info, info_got, f);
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

// Refusals are for input this reader does not take. Files that end too early return kExitFailed
// instead, so the two cases give different exit codes.
Verdict refuse(std::string message) { return {kExitRefused, std::move(message)}; }

bool contiguous(uint32_t mask) {
  // Shifted down to bit 0, a single run of ones plus one is a power of two: 0x00FF0000 becomes
  // 0xFF, then 0x100. 0xF0F0 becomes 0xF0F, then 0xF10, and fails. The sum is 64 bits wide so that
  // 0xFFFFFFFF does not wrap to 0. An empty mask passes, and is tested first because shifting by
  // its 32 trailing zeros would be undefined.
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
  // OS/2 numbers its compressions 3 and 4 otherwise, and has no bit fields.
  if (f.kind == HeaderKind::os2 && f.compression > compression::kRle4) {
    return refuse(named +
                  " is not supported: this reader decodes uncompressed, RLE8 and RLE4 data of "
                  "OS/2 bitmaps");
  }
  // Tested ahead of the bit count, which may be 0 for embedded images and would otherwise give a
  // misleading message.
  if (f.compression == compression::kJpeg || f.compression == compression::kPng) {
    return refuse("the pixel data is an embedded " + std::string(name) +
                  " image, which this reader does not decode (" + named + ")");
  }
  if (f.compression > compression::kAlphaBitFields) {
    return refuse(named +
                  " is not supported: this reader decodes uncompressed, RLE8, RLE4 and bit-field "
                  "data");
  }
  // valid_bit_count would reject 64 as well; testing it here gives the more precise reason.
  if (f.bit_count == 64) {
    return refuse("64 bits per pixel (16-bit channels, no defined colour space) are not supported");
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
  if (is_bit_fields(f.compression) && f.bit_count < 16) {
    return refuse("bit fields with " + std::to_string(f.bit_count) +
                  " bits per pixel: masks apply to 16-, 24- and 32-bit pixels only");
  }
  // A bit-field header of 40 bytes reaches this with no masks when parse_long_header found too few
  // bytes after it.
  if (is_bit_fields(f.compression) && f.mask_count == 0) {
    return {kExitFailed, "truncated: the file ends inside the colour masks after its header"};
  }
  if (is_bit_fields(f.compression)) {
    static constexpr const char* kChannels[] = {"red", "green", "blue", "alpha"};
    // mask_count is at most 4, which matches the channel names. The alpha mask is checked too
    // whenever the header holds one.
    for (uint32_t i = 0; i < f.mask_count; ++i) {
      if (!contiguous(f.masks[i])) {
        return refuse("the " + std::string(kChannels[i]) + " mask " + hex(f.masks[i]) +
                      " is not one run of bits, which this reader requires");
      }
    }
  }
  return {};
}

bool begins_with(const BitmapFacts& f, std::string_view bytes) {
  // The length test keeps a short file from matching a signature on bytes that were never read.
  return f.first_count >= bytes.size() &&
         std::memcmp(f.first_bytes, bytes.data(), bytes.size()) == 0;
}

// What the first bytes of a file that is not a bitmap look like.
std::string first_bytes_text(const BitmapFacts& f) {
  struct Kind {
    std::string_view signature;
    const char* name;
  };
  // The TIFF signatures give their length because a string_view made from a plain literal stops at
  // the first NUL, which would cut "MM\0*" to "MM" and match ordinary text. The ELF literal is
  // split because E is a hex digit and would be absorbed into the \x7f escape.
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
  // Must come first: all_of is true for an empty range, so an empty file would be said to begin
  // with zero bytes.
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
    // Tabs and line breaks become spaces so that the message stays on one line.
    std::string text(reinterpret_cast<const char*>(b), n);
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return "it begins with the text \"" + text + "\"";
  }
  std::string hex = "it begins with the bytes";
  // Room for a space, two hex digits and the terminating NUL.
  char byte[4];
  for (uint32_t i = 0; i < std::min<uint32_t>(n, 8); ++i) {
    std::snprintf(byte, sizeof byte, " %02X", b[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace

// The Windows sizes are matched first, so 40, 52 and 56 never count as OS/2 although they lie in
// its range. Of the rest, an even size from 16 to 64 is OS/2: 18 is, 17 and 66 are not.
HeaderKind header_kind(uint32_t size) {
  switch (size) {
    case info_length::kCore:
      return HeaderKind::core;
    case info_length::kInfo:
      return HeaderKind::info;
    case info_length::kV2:
      return HeaderKind::v2;
    case info_length::kV3:
      return HeaderKind::v3;
    case info_length::kV4:
      return HeaderKind::v4;
    case info_length::kV5:
      return HeaderKind::v5;
    default:
      // OS/2 2.x headers may stop after any field from the bit count on.
      return size >= info_length::kOs2Short && size <= info_length::kOs2 && size % 2 == 0
                 ? HeaderKind::os2
                 : HeaderKind::unknown;
  }
}

const char* header_kind_name(HeaderKind kind) {
  switch (kind) {
    case HeaderKind::none:
      return "none";
    case HeaderKind::core:
      return "OS/2 1.x BITMAPCOREHEADER";
    case HeaderKind::os2:
      return "OS/2 2.x BITMAPINFOHEADER2";
    case HeaderKind::info:
      return "BITMAPINFOHEADER";
    case HeaderKind::v2:
      return "BITMAPV2INFOHEADER";
    case HeaderKind::v3:
      return "BITMAPV3INFOHEADER";
    case HeaderKind::v4:
      return "BITMAPV4HEADER";
    case HeaderKind::v5:
      return "BITMAPV5HEADER";
    case HeaderKind::unknown:
      break;
  }
  return "unknown";
}

bool read_bitmap_facts(const Input& in, uint64_t offset, BitmapFacts& f, std::string& error) {
  // Clears what an earlier call left, since parse sets only the fields it reaches.
  f = BitmapFacts{};
  f.file_size = in.size;
  f.offset = offset;
  f.available = f.file_size > offset ? f.file_size - offset : 0;
  uint8_t bytes[kHeadBytes] = {};
  int32_t got = 0;
  // With nothing at the offset the read is skipped and got stays 0. The call still succeeds, and
  // the unset has_ flags tell the caller how little was found. Only a failed read returns false.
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
  // check_for_decoding does not test for an unknown form itself, so this check has to run before
  // it.
  if (f.kind != HeaderKind::unknown) return {};
  return refuse("an info header of " + std::to_string(f.header_size) +
                " bytes is not a form this reader knows: it reads the 12-byte OS/2 1.x, the 16- "
                "to 64-byte OS/2 2.x and the 40-, 52-, 56-, 108- and 124-byte Windows headers");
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
  // Also establishes a valid bit count, which the row length computed below depends on.
  if (Verdict v = check_compression(f); v.status != kExitOk) return v;
  if (is_run_length(f) && is_top_down(f)) {
    return refuse("top-down run-length bitmap (height " + std::to_string(f.height) +
                  "): run-length data is stored bottom-up only");
  }
  if (f.width <= 0 || f.height == 0) {
    return refuse("a width of " + std::to_string(f.width) + " and a height of " +
                  std::to_string(f.height) + ": the bitmap must hold at least one pixel");
  }
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t height = picture_height(f);
  // Both sides count from the start of the bitmap, not of the file. The colour table is not
  // included in the bound.
  if (f.off_bits < file_header::kLength + f.header_size + f.masks_after_header) {
    return refuse("the pixel data offset " + std::to_string(f.off_bits) +
                  " lies inside the headers, which end at byte " +
                  std::to_string(file_header::kLength + f.header_size + f.masks_after_header));
  }
  // Uncompressed data needs only one row to be a workable size; the row count, position and
  // --max-pixels limits below apply to run-length data. A row of at most 2^28 bytes also keeps row
  // length times height within 64 bits.
  if (!is_run_length(f)) {
    if (row_length > kMaxRowBytes) {
      return refuse("a stored row of " + std::to_string(row_length) +
                    " bytes is more than qxhost holds (" + std::to_string(kMaxRowBytes) +
                    " bytes)");
    }
    return {};
  }
  // Run-length rows are decoded whole by the module, within its counts.
  if (row_length > kModuleLimit16) {
    return refuse("run-length rows of " + std::to_string(row_length) +
                  " bytes are too long: the module's row length holds 16 bits (65535 bytes at "
                  "most)");
  }
  if (height > kModuleLimit16) {
    return refuse(std::to_string(height) +
                  " run-length rows are too many: the module's row count holds 16 bits (65535 at "
                  "most)");
  }
  // The stream is scanned, and read by the module, through 32-bit positions
  // of the file.
  if (pixel_start(f) > kModulePositionLimit) {
    return refuse("the run-length data starts at byte " + std::to_string(pixel_start(f)) +
                  ", beyond the module's signed 32-bit file positions");
  }
  // The first comparison guards the unsigned subtraction against wrapping when the data would
  // start past the end of the file. The limit is lowered by kViewHeadRoom so that the data and the
  // headers put before it fit in 31 bits together.
  if (f.file_size > pixel_start(f) && f.file_size - pixel_start(f) > INT32_MAX - kViewHeadRoom) {
    return refuse(
        "the run-length data is larger than 2 GiB, beyond the module's signed 32-bit file "
        "positions");
  }
  // The product cannot overflow: the limits above leave at most 131070 pixels per row, at 4 bits
  // each, and 65535 rows.
  if (static_cast<uint64_t>(f.width) * height > max_pixels) {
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
  // The signed width is tested before the cast, which would turn a negative value into an enormous
  // one.
  return width <= 0 ? 0 : row_length(static_cast<uint64_t>(width), bit_count);
}

// off_bits counts from the bitmap's own start, so the offset is added to get a position in the
// file.
uint64_t pixel_start(const BitmapFacts& f) { return f.offset + f.off_bits; }

uint64_t table_start(const BitmapFacts& f) {
  return f.offset + kInfoHeaderAt + f.header_size + f.masks_after_header;
}

// OS/2 1.x colour tables hold three bytes per colour, the later forms four.
uint32_t table_entry_size(const BitmapFacts& f) {
  return f.kind == HeaderKind::core ? kTripleSize : kQuadSize;
}

bool is_top_down(const BitmapFacts& f) { return f.height < 0; }

uint64_t picture_height(const BitmapFacts& f) {
  return static_cast<uint64_t>(f.height < 0 ? -f.height : f.height);
}

// 16- and 32-bit pixels count whatever their compression, since their channels are bit ranges even
// without stored masks. 24-bit pixels count only when the compression names masks.
bool uses_bit_fields(const BitmapFacts& f) {
  return f.bit_count == 16 || f.bit_count == 32 ||
         (f.bit_count == 24 && is_bit_fields(f.compression));
}

// A fourth mask of zero means no alpha. Masks in a V4 or V5 header are ignored unless the
// compression is one of the bit-field kinds.
bool has_alpha_mask(const BitmapFacts& f) {
  return is_bit_fields(f.compression) && f.mask_count == 4 && f.masks[3] != 0;
}

// True when the file fits the module's limits unchanged: a core or 40-byte header, no bit fields,
// bottom-up rows, and 16-bit row length and count.
bool module_reads_as_is(const BitmapFacts& f) {
  if (f.kind != HeaderKind::core && f.kind != HeaderKind::info) return false;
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
  if (header_kind(header_size) == HeaderKind::os2) {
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

// stored_row counts rows in file order, so in a bottom-up bitmap row 0 is the bottom one.
uint32_t valid_pixels(const Coverage& c, uint32_t stored_row, uint32_t width) {
  if (c.complete || stored_row < c.full_rows) return width;
  // The count is capped because the bytes held may include row padding. A 10-pixel row at 1 bit
  // per pixel takes 4 bytes; 3 of them present give 24 pixels, of which 10 are real.
  if (stored_row == c.full_rows) return std::min(c.partial_pixels, width);
  return 0;
}

// For 4 rows of 12 bytes at 24 bits per pixel, 48 bytes are needed. If 31 are held, 17 are
// missing, 2 rows are full, and the 7 bytes left over give 7 * 8 / 24 = 2 whole pixels of the
// third row.
Coverage uncompressed_coverage(const BitmapFacts& f) {
  Coverage c;
  const uint64_t row_length = true_row_length(f.width, f.bit_count);
  const uint64_t rows = picture_height(f);
  const uint64_t needed = row_length * rows;
  // Compared before subtracting, so an offset past the end of the file counts as no data held.
  const uint64_t held = f.available > f.off_bits ? f.available - f.off_bits : 0;
  c.complete = held >= needed;
  // Returning here also protects the divisions below from a zero row length.
  if (c.complete || row_length == 0) return c;
  c.missing_bytes = needed - held;
  c.full_rows = static_cast<uint32_t>(std::min<uint64_t>(held / row_length, UINT32_MAX));
  c.partial_pixels = static_cast<uint32_t>((held % row_length) * 8 / f.bit_count);
  return c;
}

}  // namespace qx::host
