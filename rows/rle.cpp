// RLE8 and RLE4 rows. Elements, each starting with two bytes n, v:
//   n 1-255         encoded run: n pixels of v (RLE4: v's nibbles, high first)
//   n 0, v 0 or 1   end of line / end of bitmap: the row is complete
//   n 0, v 2        delta: two offset bytes follow; dropped, the row ends
//   n 0, v 3-255    absolute run of v pixels, padded to an even byte count
// Runs that would pass the end of the row are cut there, their bytes still
// consumed, so the stream stays in step; a byte that cannot be had ends the
// row.
//
// Speed: a row is built in a scratch row and only its decoded part is
// copied out, so runs are filled and copied in whole blocks that may run
// past the pixels set so far (the next element writes over them) while the
// destination gets exactly the pixels the data sets. Runs that lie whole in
// the read-ahead buffer are decoded straight from it; every other element
// goes through next_byte and take_span, so the file sees the same reads
// either way.
#include "rows/rle.h"

#include <bit>
#include <cstring>

#include "rows/read_ahead.h"

namespace qx::rows {
namespace {

constexpr char kDeltaText[] = "\r\nDelta encountered in RLE Bitmap";

constexpr uint32_t kBlock = 16;  // bytes a run is filled or copied by at once
constexpr uint32_t kWord = 8;

// The module's scratch row: writes start at most at the end of the longest
// row (positions are cut there) and reach one run of 255 pixels further,
// rounded up to a block.
static_assert(module::kDecodeRowSize >= 65535 + 256 + kBlock);
static_assert(module::kDecodeRowAlign % kBlock == 0);
uint8_t (&scratch)[module::kDecodeRowSize] = module::state.decode_row;

// An element is decoded straight from the buffer when its pair and one
// block after it are there.
constexpr int32_t kFastBytes = 2 + static_cast<int32_t>(kBlock);
// Pixels of a 4-bit run that one block holds, from either half of a byte.
constexpr uint32_t kBlockPixels = 2 * kBlock - 2;

uint32_t at_most(uint32_t wanted, uint32_t room) { return wanted < room ? wanted : room; }

uint32_t round_up(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

// All-ones when `yes`, else zero: picks between two values without a
// branch, since encoded and absolute runs follow each other at random in a
// photo. The empty asm hides where the mask comes from, so that the
// optimiser cannot turn the picks back into branches.
uint64_t mask_if(bool yes) {
  uint64_t m = uint64_t{0} - static_cast<uint64_t>(yes);
  asm("" : "+r"(m));
  return m;
}

// The pick itself: `a` where `m` is all-ones, else `b`.
uint64_t pick(uint64_t m, uint64_t a, uint64_t b) { return (a & m) | (b & ~m); }

// An escape other than an absolute run: end of line, end of bitmap, delta.
bool ends_row(uint32_t n, uint32_t v) { return (n | static_cast<uint32_t>(v > 2)) == 0; }

// ---- The read-ahead buffer, held in locals ------------------------------

// The buffer's unread bytes [pos, end). Stores into the scratch row may
// alias the module state and would make the compiler reload it after each
// one, so the decoders work on this copy and put it back before anything
// else reads the buffer.
struct Cursor {
  const uint8_t* data;
  int32_t pos;
  int32_t end;
};

Cursor take_cursor() {
  const module::ReadAhead& b = module::state.read_ahead;
  return {b.data.data(), b.position, read_ahead_empty() ? b.position : b.fill};
}

void put_back(const Cursor& c) { module::state.read_ahead.position = static_cast<int16_t>(c.pos); }

// ---- Byte at a time, through next_byte and take_span ---------------------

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

// The element's first two bytes; false when the data ends first.
bool take_pair(int16_t file, int32_t& n, int32_t& v) {
  n = next_byte(file);
  v = n < 0 ? -1 : next_byte(file);
  return v >= 0;
}

// An absolute run's `count` bytes span by span, then the pad byte when
// `padded`; answers false when the data ends first.
template <typename CopySpan>
bool take_absolute(int16_t file, uint32_t count, bool padded, CopySpan copy_span) {
  uint32_t taken = 0;
  const uint8_t* span;
  while (taken != count) {
    const uint32_t got = take_span(file, count - taken, span);
    if (got == 0) return false;
    copy_span(taken, span, got);
    taken += got;
  }
  return !padded || skip_bytes(file, 1);
}

// ---- Blocks -------------------------------------------------------------

// `count` bytes of `v` at `at`, rounded up to whole blocks.
void fill_blocks(uint8_t* at, uint32_t count, uint8_t v) {
  uint8_t block[kBlock];
  std::memset(block, v, kBlock);
  for (uint32_t i = 0; i < count; i += kBlock) std::memcpy(at + i, block, kBlock);
}

// `count` bytes from `from` to `at`, rounded up to whole words.
void copy_words(uint8_t* at, const uint8_t* from, uint32_t count) {
  for (uint32_t i = 0; i < count; i += kWord) std::memcpy(at + i, from + i, kWord);
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return std::endian::native == std::endian::little ? w : __builtin_bswap64(w);
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}

void store_le64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

void store_be64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

// The first block of a run as two words: v repeated for an encoded run,
// the bytes at `from` for an absolute one.
struct Words {
  uint64_t first, second;
};

// Words in the byte order of the row for 8 bits; big-endian for 4 bits, so
// that shifting a word moves its pixels by a nibble.
template <bool kBigEndian>
uint64_t load_word(const uint8_t* p) {
  return kBigEndian ? load_be64(p) : load_le64(p);
}

// `absolute` is the mask of an absolute run.
template <bool kBigEndian>
Words first_block(uint64_t absolute, uint8_t v, const uint8_t* from) {
  const uint64_t repeated = v * 0x0101010101010101u;
  return {pick(absolute, load_word<kBigEndian>(from), repeated),
          pick(absolute, load_word<kBigEndian>(from + kWord), repeated)};
}

// ---- 8 bits per pixel ---------------------------------------------------

// Decodes runs straight from the buffer while each lies whole in it, up to
// the first other escape; answers the new x and leaves the rest to the
// byte-at-a-time path. Out of line, so that its loop has the registers to
// itself. Where the next pair starts is the loop's one chain of dependent
// steps, so it is worked out from v and a mask made beside it, in as few
// steps as can be.
[[gnu::noinline]] uint32_t rle8_in_buffer(Cursor& c, uint32_t x, uint32_t row_length) {
  const uint8_t* p = c.data + c.pos;
  const uint8_t* const end = c.data + c.end;
  while (end - p >= kFastBytes) {
    const uint32_t n = p[0], v = p[1];
    if (ends_row(n, v)) [[unlikely]]
      break;
    const uint64_t absolute = mask_if(n == 0);
    const uint64_t padded = absolute & ~uint64_t{1};  // rounds a byte count to an even one
    const auto count = static_cast<uint32_t>(n | (v & absolute));  // n is 0 in an absolute run
    const uint8_t* from = p + 2;
    const Words b = first_block<false>(absolute, static_cast<uint8_t>(v), from);
    store_le64(scratch + x, b.first);
    store_le64(scratch + x + kWord, b.second);
    if (count > kBlock) [[unlikely]] {
      if (absolute == 0) {
        fill_blocks(scratch + x + kBlock, count - kBlock, static_cast<uint8_t>(v));
      } else if (end - from >= static_cast<int32_t>(round_up(count, kWord))) {
        copy_words(scratch + x + kBlock, from + kBlock, count - kBlock);
      } else {
        break;  // the run's bytes are not all in the buffer
      }
    }
    // An absolute run takes v bytes rounded up to an even count.
    p += 2 + ((v + 1) & padded);
    x = at_most(x + count, row_length);
  }
  c.pos = static_cast<int32_t>(p - c.data);
  return x;
}

void flush_rle8(uint8_t* row, uint32_t x) {
  if (x != 0) std::memcpy(row, scratch, x);
}

// ---- 4 bits per pixel ---------------------------------------------------

// Pixel k of the scratch row.
void put_nibble(uint32_t k, uint8_t p) {
  uint8_t& b = scratch[k / 2];
  b = (k & 1) == 0 ? static_cast<uint8_t>((b & 0x0F) | p << 4)
                   : static_cast<uint8_t>((b & 0xF0) | p);
}

// The two words of a block at pixel k: as they are from an even k; from an
// odd one shifted by a nibble, behind `held`, the pixel already in the high
// half of that byte.
void store_nibble_block(uint32_t k, Words b, uint8_t held) {
  const uint64_t odd = mask_if((k & 1) != 0);
  const unsigned shift = 4 * (k & 1);
  store_be64(scratch + k / 2, b.first >> shift | (uint64_t{held} << 60 & odd));
  store_be64(scratch + k / 2 + kWord, b.second >> shift | (b.first << 60 & odd));
}

// n pixels alternating the high and the low nibble of v, high first, from
// pixel k, rounded up to whole blocks.
void fill_nibbles(uint32_t k, uint32_t n, uint8_t v) {
  uint8_t* at = scratch + k / 2;
  uint8_t pair = v;
  if ((k & 1) != 0) {
    // From a low half on, the run's whole bytes are v swapped.
    *at = static_cast<uint8_t>((*at & 0xF0) | v >> 4);
    ++at;
    --n;
    pair = static_cast<uint8_t>(v << 4 | v >> 4);
  }
  fill_blocks(at, (n + 1) / 2, pair);
}

// The n packed pixels of `bytes` (two a byte, high nibble first) from
// pixel k on, in whole words: reads round_up((n + 1) / 2 + 1, kWord) bytes.
void copy_nibbles(uint32_t k, const uint8_t* bytes, uint32_t n) {
  const uint32_t count = (n + 1) / 2;
  uint8_t* at = scratch + k / 2;
  if ((k & 1) == 0) {
    copy_words(at, bytes, count);
    return;
  }
  // From an odd k each byte takes the low half of one source byte and the
  // high half of the next, behind the high half the first byte holds.
  uint64_t carry = *at >> 4;
  for (uint32_t i = 0; i <= count; i += kWord) {
    const uint64_t w = load_be64(bytes + i);
    store_be64(at + i, carry << 60 | w >> 4);
    carry = w & 0x0F;
  }
}

// At most `n` pixels of a span, exactly, within the row's `pixels`: whole
// bytes when the span and the row start in the same half of a byte, else
// each byte from the low half of one source byte and the high half of the
// next.
uint32_t copy_nibbles_exact(uint32_t k, uint32_t pixels, const uint8_t* bytes, uint32_t n) {
  n = at_most(n, pixels - k);
  uint8_t* at = scratch + k / 2;
  uint32_t j = 0;
  if ((k & 1) == 0) {
    std::memcpy(at, bytes, n / 2);
    j = n & ~1u;
  } else if (n != 0) {
    put_nibble(k, static_cast<uint8_t>(bytes[0] >> 4));
    for (j = 1; j + 1 < n; j += 2)
      at[(j + 1) / 2] = static_cast<uint8_t>(bytes[j / 2] << 4 | bytes[(j + 1) / 2] >> 4);
  }
  if (j < n) {
    const uint8_t b = bytes[j / 2];
    put_nibble(k + j, (j & 1) == 0 ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F));
  }
  return k + n;
}

// As rle8_in_buffer, in pixels. One block takes a short run of either kind
// at either half of a byte: its bytes as they are from an even k, shifted
// by a nibble from an odd one.
// The high half of the scratch byte pixel k lies in.
uint8_t high_half(uint32_t k) { return static_cast<uint8_t>(scratch[k / 2] >> 4); }

[[gnu::noinline]] uint32_t rle4_in_buffer(Cursor& c, uint32_t k, uint32_t pixels) {
  const uint8_t* p = c.data + c.pos;
  const uint8_t* const end = c.data + c.end;
  // The pixel before k, which a run from an odd k keeps in the high half
  // of its first byte: read back as soon as the run that ends there is
  // stored, not when the next run needs it.
  uint8_t held = high_half(k);
  while (end - p >= kFastBytes) {
    const uint32_t n = p[0], v = p[1];
    if (ends_row(n, v)) [[unlikely]]
      break;
    const uint64_t absolute = mask_if(n == 0);
    const uint64_t padded = absolute & ~uint64_t{1};  // rounds a byte count to an even one
    const auto count = static_cast<uint32_t>(n | (v & absolute));  // n is 0 in an absolute run
    const uint8_t* from = p + 2;
    const uint32_t next = at_most(k + count, pixels);
    if (count <= kBlockPixels) [[likely]] {
      store_nibble_block(k, first_block<true>(absolute, static_cast<uint8_t>(v), from), held);
    } else {
      if (absolute == 0) {
        fill_nibbles(k, count, static_cast<uint8_t>(v));
      } else if (end - from >= static_cast<int32_t>(round_up((count + 1) / 2 + 1, kWord))) {
        copy_nibbles(k, from, count);
      } else {
        break;  // the run's bytes are not all in the buffer
      }
    }
    held = high_half(next);
    // An absolute run takes (v + 1) / 2 bytes rounded up to an even count.
    p += 2 + ((v + 3) / 2 & padded);
    k = next;
  }
  c.pos = static_cast<int32_t>(p - c.data);
  return k;
}

// Whole bytes, then the high half of a byte the row ends in the middle of.
void flush_rle4(uint8_t* row, uint32_t k) {
  if (k / 2 != 0) std::memcpy(row, scratch, k / 2);
  if ((k & 1) != 0)
    row[k / 2] = static_cast<uint8_t>((scratch[k / 2] & 0xF0) | (row[k / 2] & 0x0F));
}

}  // namespace

void decode_rle8_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  uint32_t x = 0;
  for (;;) {
    Cursor c = take_cursor();
    if (c.end - c.pos >= kFastBytes) {
      x = rle8_in_buffer(c, x, row_length);
      put_back(c);
    }

    int32_t n, v;
    if (!take_pair(record.file_handle, n, v)) break;
    if (n != 0) {
      fill_blocks(scratch + x, static_cast<uint32_t>(n), static_cast<uint8_t>(v));
      x = at_most(x + static_cast<uint32_t>(n), row_length);
      continue;
    }
    if (v == 0 || v == 1) break;
    if (v == 2) {
      flush_rle8(row, x);
      OutputDebugString(kDeltaText);
      drop_delta_offsets(record.file_handle);
      return;
    }
    // Absolute run: v literal pixels, then a pad byte when v is odd.
    const auto count = static_cast<uint32_t>(v);
    const bool whole = take_absolute(record.file_handle, count, (count & 1) != 0,
                                     [&](uint32_t, const uint8_t* span, uint32_t got) {
                                       std::memcpy(scratch + x, span, got);
                                       x = at_most(x + got, row_length);
                                     });
    if (!whole) break;
  }
  flush_rle8(row, x);
}

void decode_rle4_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  const uint32_t pixels = 2 * row_length;
  uint32_t k = 0;
  for (;;) {
    Cursor c = take_cursor();
    if (c.end - c.pos >= kFastBytes) {
      k = rle4_in_buffer(c, k, pixels);
      put_back(c);
    }

    int32_t n, v;
    if (!take_pair(record.file_handle, n, v)) break;
    if (n != 0) {
      fill_nibbles(k, static_cast<uint32_t>(n), static_cast<uint8_t>(v));
      k = at_most(k + static_cast<uint32_t>(n), pixels);
      continue;
    }
    if (v == 0 || v == 1) break;
    if (v == 2) {
      flush_rle4(row, k);
      drop_delta_offsets(record.file_handle);
      return;
    }
    // Absolute run: v pixels in (v + 1) / 2 bytes, then a pad byte when
    // that count is odd.
    const auto n_pixels = static_cast<uint32_t>(v);
    const uint32_t count = (n_pixels + 1) / 2;
    const bool whole = take_absolute(record.file_handle, count, (count & 1) != 0,
                                     [&](uint32_t taken, const uint8_t* span, uint32_t got) {
                                       // The run may end on a high nibble.
                                       const uint32_t here = at_most(2 * got, n_pixels - 2 * taken);
                                       k = copy_nibbles_exact(k, pixels, span, here);
                                     });
    if (!whole) break;
  }
  flush_rle4(row, k);
}

}  // namespace qx::rows
