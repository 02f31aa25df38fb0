// Builds bitmap files byte by byte, so that the bytes under test are visible
// in the test itself. Shared by the tests, the benchmarks, the fuzz seeds
// and the sample generator.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qx::testkit {

using Bytes = std::vector<uint8_t>;

struct BmpRecipe {
  uint32_t header_size = 40;  // 40 (BITMAPINFOHEADER), 12 (BITMAPCOREHEADER), or any
  int32_t width = 1;
  int32_t height = 1;
  uint16_t planes = 1;
  uint16_t bit_count = 8;
  uint32_t compression = 0;
  uint32_t clr_used = 0;
  int32_t x_pels = 2835;
  int32_t y_pels = 2835;
  // A longer header's bytes from byte 40 on (masks, colour space, ...), cut
  // or zero-padded to header_size.
  Bytes header_tail;
  Bytes masks;                       // after the header, before the colour table
  Bytes palette;                     // as stored: RGBQUADs after 40 bytes, RGBTRIPLEs after 12
  Bytes gap;                         // between the colour table and the pixel data
  Bytes pixels;                      // as stored
  std::optional<uint32_t> off_bits;  // overrides the computed bfOffBits
  uint8_t signature[2] = {'B', 'M'};
};

// The whole file. A header size other than 40 and 12 gets that many bytes
// of a 40-byte header followed by header_tail, zero-padded.
Bytes build_bmp(const BmpRecipe& recipe);
// The same bitmap as a packed DIB: its info header first, no file header
// (off_bits goes with it).
Bytes build_packed_dib(const BmpRecipe& recipe);

// `count` colour entries of `entry_size` bytes (4 or 3): entry i holds
// blue i, green 255 - i, red i * 7 (mod 256), then a 0 for quads.
Bytes make_palette(uint32_t count, uint32_t entry_size);

// Length of one stored uncompressed row.
uint32_t row_length(int32_t width, uint16_t bit_count);

// Pixel rows, bottom row first, each row `width` pixel values (indices for
// up to 8 bits, else packed little-endian channel values per pixel).
using Picture = std::vector<std::vector<uint32_t>>;

// Stored uncompressed rows, padded to 4 bytes.
Bytes pack_rows(const Picture& rows, uint16_t bit_count);

// 64-bit pixels: blue, green, red and alpha, each a signed 16-bit channel
// (8192 full intensity), rows bottom row first as stored, each pixel
// packed as blue | green << 16 | red << 32 | alpha << 48.
using WidePicture = std::vector<std::vector<uint64_t>>;
uint64_t wide_pixel(int16_t blue, int16_t green, int16_t red, int16_t alpha);
// Stored 64-bit rows (8 bytes a pixel, little-endian; always whole words).
Bytes pack_wide_rows(const WidePicture& rows);

// Little-endian 32-bit values, for masks and header tails.
Bytes le32(std::initializer_list<uint32_t> values);

// Run-length streams of 8-bit and 4-bit index rows; each row ends with an
// end of line, the last with an end of bitmap.
Bytes encode_rle8(const Picture& rows);
Bytes encode_rle4(const Picture& rows);

// The stored row a decoder should deliver for one picture row.
Bytes pack_row(const std::vector<uint32_t>& row, uint16_t bit_count);

// A picture whose pixels depend on x, y and a seed; `colours` values.
Picture make_picture(int32_t width, int32_t height, uint32_t colours, uint32_t seed, bool flat);

// Writes `bytes` to `path`; answers false on failure.
bool write_file(const std::string& path, const Bytes& bytes);

}  // namespace qx::testkit
