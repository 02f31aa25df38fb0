// RLE8 and RLE4 rows. Elements, each starting with two bytes n, v:
//   n 1-255         encoded run: n pixels of v (RLE4: v's nibbles, high first)
//   n 0, v 0 or 1   end of line / end of bitmap: the row is complete
//   n 0, v 2        delta: two offset bytes follow; dropped, the row ends
//   n 0, v 3-255    absolute run of v pixels, padded to an even byte count
// Runs that would pass the end of the row are cut there, their bytes still
// consumed, so the stream stays in step; a byte that cannot be had ends the
// row.
#include "rle.h"

#include <cstring>

#include "read_ahead.h"

namespace qx::rows {
namespace {

constexpr char kDeltaText[] = "\r\nDelta encountered in RLE Bitmap";

uint32_t at_most(uint32_t wanted, uint32_t room) { return wanted < room ? wanted : room; }

// Consumes `count` bytes; answers false when the data ends first.
bool skip_bytes(int16_t file, uint32_t count) {
  const uint8_t* span;
  while (count != 0) {
    const uint32_t got = take_span(file, count, span);
    if (got == 0) return false;
    count -= got;
  }
  return true;
}

bool drop_delta_offsets(int16_t file) { return skip_bytes(file, 2); }

// Puts the 4-bit pixel p at pixel index k of a packed row.
void put_nibble(uint8_t* row, uint32_t k, uint8_t p) {
  uint8_t& b = row[k / 2];
  b = (k & 1) == 0 ? static_cast<uint8_t>((b & 0x0F) | p << 4)
                   : static_cast<uint8_t>((b & 0xF0) | p);
}

// n pixels alternating the high and the low nibble of v, high first,
// starting at pixel k; `pixels` is the row's room.
uint32_t fill_nibbles(uint8_t* row, uint32_t k, uint32_t pixels, uint32_t n, uint8_t v) {
  n = at_most(n, pixels - k);
  const auto hi = static_cast<uint8_t>(v >> 4), lo = static_cast<uint8_t>(v & 0x0F);
  uint32_t j = 0;
  if ((k & 1) != 0 && j < n) put_nibble(row, k + j++, hi);
  // Whole bytes: from an even k they hold v, from an odd one v swapped.
  const uint32_t pairs = (n - j) / 2;
  if (pairs != 0) {
    const uint8_t pair = (k & 1) == 0 ? v : static_cast<uint8_t>(lo << 4 | hi);
    std::memset(row + (k + j) / 2, pair, pairs);
    j += 2 * pairs;
  }
  if (j < n) put_nibble(row, k + j, (j & 1) == 0 ? hi : lo);
  return k + n;
}

// Copies the packed pixels of `bytes` (two per byte, high nibble first) to
// pixel k on, at most `n` of them within the row's room.
uint32_t copy_nibbles(uint8_t* row, uint32_t k, uint32_t pixels, const uint8_t* bytes, uint32_t n) {
  n = at_most(n, pixels - k);
  if ((k & 1) == 0) {
    std::memcpy(row + k / 2, bytes, n / 2);
    if ((n & 1) != 0) put_nibble(row, k + n - 1, static_cast<uint8_t>(bytes[n / 2] >> 4));
    return k + n;
  }
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t b = bytes[j / 2];
    put_nibble(row, k + j,
               (j & 1) == 0 ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F));
  }
  return k + n;
}

}  // namespace

void decode_rle8_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  uint32_t x = 0;
  for (;;) {
    const int16_t n = next_byte(record.file_handle);
    const int16_t v = n < 0 ? -1 : next_byte(record.file_handle);
    if (v < 0) return;
    if (n != 0) {
      const uint32_t count = at_most(static_cast<uint32_t>(n), row_length - x);
      if (count != 0) std::memset(row + x, v, count);
      x += count;
      continue;
    }
    switch (v) {
      case 0:
      case 1:
        return;
      case 2:
        OutputDebugString(kDeltaText);
        drop_delta_offsets(record.file_handle);
        return;
      default: {
        // The literal bytes come straight out of the read-ahead buffer.
        uint32_t left = static_cast<uint32_t>(v);
        const uint8_t* span;
        while (left != 0) {
          const uint32_t got = take_span(record.file_handle, left, span);
          if (got == 0) return;
          const uint32_t kept = at_most(got, row_length - x);
          if (kept != 0) std::memcpy(row + x, span, kept);
          x += kept;
          left -= got;
        }
        if ((v & 1) != 0 && !skip_bytes(record.file_handle, 1)) return;
      }
    }
  }
}

void decode_rle4_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  const uint32_t pixels = 2 * row_length;
  uint32_t k = 0;
  for (;;) {
    const int16_t n = next_byte(record.file_handle);
    const int16_t v = n < 0 ? -1 : next_byte(record.file_handle);
    if (v < 0) return;
    if (n != 0) {
      k = fill_nibbles(row, k, pixels, static_cast<uint32_t>(n), static_cast<uint8_t>(v));
      continue;
    }
    switch (v) {
      case 0:
      case 1:
        return;
      case 2:
        drop_delta_offsets(record.file_handle);
        return;
      default: {
        const auto n_pixels = static_cast<uint32_t>(v);
        const uint32_t n_bytes = (n_pixels + 1) / 2;
        uint32_t left = n_bytes;
        const uint8_t* span;
        while (left != 0) {
          const uint32_t got = take_span(record.file_handle, left, span);
          if (got == 0) return;
          // The pixels this span holds: two a byte, but the run may end on
          // a high nibble.
          const uint32_t first = 2 * (n_bytes - left);
          k = copy_nibbles(row, k, pixels, span, at_most(2 * got, n_pixels - first));
          left -= got;
        }
        if ((n_bytes & 1) != 0 && !skip_bytes(record.file_handle, 1)) return;
      }
    }
  }
}

}  // namespace qx::rows
