// The bitmap file as it lies on disk: a file header, an info header whose
// first field is its own length, a colour table, then the pixel data. Each
// offset below counts from the start of its own header; every value is
// little-endian (format/le.h reads them).
#pragma once

#include <cstdint>

namespace qx::format {

// ---- BITMAPFILEHEADER, at the bitmap's start ------------------------------
namespace file_header {
inline constexpr uint32_t kType = 0;       // u16  the signature, "BM"
inline constexpr uint32_t kFileSize = 2;   // u32  (not used)
inline constexpr uint32_t kReserved1 = 6;  // u16  (not used)
inline constexpr uint32_t kReserved2 = 8;  // u16  (not used)
inline constexpr uint32_t kOffBits = 10;   // u32  start of the pixel data, from the bitmap's start
inline constexpr uint32_t kLength = 14;
}  // namespace file_header

// The info header follows the file header.
inline constexpr uint32_t kInfoHeaderAt = file_header::kLength;

// ---- Info header lengths, as its first field gives them -------------------
namespace info_length {
inline constexpr uint32_t kCore = 12;      // BITMAPCOREHEADER, OS/2 1.x
inline constexpr uint32_t kOs2Short = 16;  // OS/2 2.x, cut after its bit count
inline constexpr uint32_t kInfo = 40;      // BITMAPINFOHEADER
inline constexpr uint32_t kV2 = 52;        // + red, green and blue masks
inline constexpr uint32_t kV3 = 56;        // + alpha mask
inline constexpr uint32_t kOs2 = 64;       // OS/2 2.x, whole
inline constexpr uint32_t kV4 = 108;       // + colour space
inline constexpr uint32_t kV5 = 124;       // + rendering intent, profile
}  // namespace info_length

// ---- BITMAPCOREHEADER, 12 bytes, then RGBTRIPLE entries -------------------
namespace core_header {
inline constexpr uint32_t kHeaderSize = 0;  // u32  bcSize, 12
inline constexpr uint32_t kWidth = 4;       // u16  bcWidth
inline constexpr uint32_t kHeight = 6;      // u16  bcHeight
inline constexpr uint32_t kPlanes = 8;      // u16  bcPlanes
inline constexpr uint32_t kBitCount = 10;   // u16  bcBitCount
inline constexpr uint32_t kLength = info_length::kCore;
}  // namespace core_header

// ---- BITMAPINFOHEADER, 40 bytes, then RGBQUAD entries ---------------------
// Every longer header begins with these 40 bytes.
namespace info_header {
inline constexpr uint32_t kHeaderSize = 0;      // u32  biSize, the header's length
inline constexpr uint32_t kWidth = 4;           // i32  biWidth
inline constexpr uint32_t kHeight = 8;          // i32  biHeight; negative: rows stored top-down
inline constexpr uint32_t kPlanes = 12;         // u16  biPlanes
inline constexpr uint32_t kBitCount = 14;       // u16  biBitCount
inline constexpr uint32_t kCompression = 16;    // u32  biCompression (namespace compression)
inline constexpr uint32_t kSizeImage = 20;      // u32  biSizeImage
inline constexpr uint32_t kXPelsPerMeter = 24;  // i32  biXPelsPerMeter
inline constexpr uint32_t kYPelsPerMeter = 28;  // i32  biYPelsPerMeter
inline constexpr uint32_t kClrUsed = 32;        // u32  biClrUsed, entries in the table; 0: 2^bits
inline constexpr uint32_t kClrImportant = 36;   // u32  biClrImportant
inline constexpr uint32_t kLength = info_length::kInfo;
}  // namespace info_header

// ---- The fields of longer headers, after the first 40 bytes -------------
// BITMAPV2INFOHEADER (52) adds the masks, V3 (56) the alpha mask, V4 (108)
// the colour space, V5 (124) the intent and an ICC profile. A 40-byte
// header with bit fields keeps its 3 (or, alpha bit fields, 4) masks right
// after it instead.
namespace v5_header {
inline constexpr uint32_t kRedMask = 40;       // u32
inline constexpr uint32_t kGreenMask = 44;     // u32
inline constexpr uint32_t kBlueMask = 48;      // u32
inline constexpr uint32_t kAlphaMask = 52;     // u32
inline constexpr uint32_t kCsType = 56;        // u32  colour space (namespace colour_space)
inline constexpr uint32_t kIntent = 108;       // u32
inline constexpr uint32_t kProfileData = 112;  // u32  from the start of the info header
inline constexpr uint32_t kProfileSize = 116;  // u32
inline constexpr uint32_t kLength = info_length::kV5;
inline constexpr uint32_t kMaskSize = 4;
}  // namespace v5_header

namespace colour_space {
inline constexpr uint32_t kCalibratedRgb = 0;
inline constexpr uint32_t kSrgb = 0x73524742;      // "sRGB", stored "BGRs"
inline constexpr uint32_t kWindows = 0x57696E20;   // "Win ", the system's: sRGB
inline constexpr uint32_t kLinked = 0x4C494E4B;    // "LINK", a profile named by a path
inline constexpr uint32_t kEmbedded = 0x4D424544;  // "MBED", the profile in the file
}  // namespace colour_space

namespace compression {
inline constexpr uint32_t kRgb = 0;             // BI_RGB, uncompressed
inline constexpr uint32_t kRle8 = 1;            // BI_RLE8
inline constexpr uint32_t kRle4 = 2;            // BI_RLE4
inline constexpr uint32_t kBitFields = 3;       // BI_BITFIELDS; OS/2 2.x: Huffman 1D
inline constexpr uint32_t kJpeg = 4;            // BI_JPEG; OS/2 2.x: RLE24
inline constexpr uint32_t kPng = 5;             // BI_PNG
inline constexpr uint32_t kAlphaBitFields = 6;  // BI_ALPHABITFIELDS
}  // namespace compression

// ---- Colour table, after the info header ----------------------------------
// RGBQUAD after a 40-byte header: blue, green, red, then a reserved 0.
// RGBTRIPLE after a 12-byte header: blue, green, red.
inline constexpr uint32_t kQuadSize = 4;
inline constexpr uint32_t kTripleSize = 3;
inline constexpr uint32_t kBlue = 0;
inline constexpr uint32_t kGreen = 1;
inline constexpr uint32_t kRed = 2;
inline constexpr uint32_t kReserved = 3;  // RGBQUAD only

// Entries of a 12-byte header's colour table, chosen by the whole 16-bit
// bcBitCount: any count but 4, 8 and 24 takes 2.
constexpr uint32_t core_colour_count(uint16_t bit_count) {
  switch (bit_count) {
    case 4:
      return 16;
    case 8:
      return 256;
    case 24:
      return 0;
    default:
      return 2;
  }
}
inline constexpr uint32_t kMaxCoreColours = 256;

// ---- The signature --------------------------------------------------------
inline constexpr uint8_t kSignature[2] = {0x42, 0x4D};  // "BM"

// Byte 1 is looked at only when byte 0 matched, so a single byte is enough
// for a "no".
inline bool has_signature(const uint8_t* bytes) {
  return bytes[0] == kSignature[0] && bytes[1] == kSignature[1];
}

// ---- Pixel data ------------------------------------------------------------
// An uncompressed row is stored in whole 32-bit words:
// ((width x bits + 31) / 32) x 4 bytes, computed here without wrapping.
constexpr uint64_t row_length(uint64_t width, uint32_t bit_count) {
  return (width * bit_count + 31) / 32 * 4;
}

// ---- The DIB header block --------------------------------------------------
// The module's DIB header block holds bfOffBits + kDibHeadRoom bytes: the
// bfOffBits - 14 bytes between the file header and the pixel data as read,
// and room for what converting a 12-byte header with 256 colours adds: the
// 28 bytes by which the header grows and one byte per entry.
inline constexpr uint32_t kDibHeadRoom = (info_header::kLength - core_header::kLength) +
                                         kMaxCoreColours * (kQuadSize - kTripleSize) -
                                         file_header::kLength;
static_assert(kDibHeadRoom == 270);

}  // namespace qx::format
