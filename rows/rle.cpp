// RLE8 and RLE4 rows, elements as format/rle.h lists them. Both depths run
// one skeleton: the element loop of decode_runs (byte at a time) and the
// fast loop of runs_in_buffer; what differs between 8 and 4 bits per pixel
// (how a run is filled and copied, nibble order, flushing a half byte) is
// in the traits records Rle8 and Rle4. k counts pixels from the row's start
// throughout; `pixels` and `bytes` are counts of the one or the other.
//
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

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/rle.h"
#include "rows/bulk.h"
#include "rows/read_ahead.h"

namespace qx::rows {
namespace {

namespace rle = format::rle;
using bulk::kBlock;
using bulk::kWord;

constexpr char kDeltaText[] = "\r\nDelta encountered in RLE Bitmap";

// The module's scratch row: writes start at most at the end of the longest
// row (positions are cut there) and reach one run of 255 pixels further,
// rounded up to a block.
static_assert(module::kDecodeRowSize >= 65535 + 256 + kBlock);
static_assert(module::kDecodeRowAlign % kBlock == 0);
uint8_t (&scratch)[module::kDecodeRowSize] = module::state.decode_row;

// An element is decoded straight from the buffer when its pair and the
// bytes the depth's short-run store reads after it are there.
template <typename Depth>
constexpr int32_t kFastBytes = 2 + static_cast<int32_t>(Depth::kShortReads);

uint32_t at_most(uint32_t wanted, uint32_t room) { return wanted < room ? wanted : room; }

// The fast loop takes a run's pixel count as n | v, n being 0 in an escape.
static_assert(rle::kEscape == 0);

// An escape other than an absolute run: end of line, end of bitmap, delta.
bool ends_row(uint32_t n, uint32_t v) {
  return (n | static_cast<uint32_t>(v >= rle::kFirstAbsolute)) == 0;
}

// Two blocks of v repeated for every byte value, so that a short run of
// either kind is loads from a picked place and as many stores.
struct RepeatedBlock {
  alignas(kBlock) uint8_t bytes[2 * kBlock];
};

constexpr auto kRepeated = [] {
  std::array<RepeatedBlock, 256> t{};
  for (uint32_t v = 0; v < 256; ++v)
    for (uint8_t& b : t[v].bytes) b = static_cast<uint8_t>(v);
  return t;
}();

// Where a short run's block comes from: the literal bytes when `absolute`
// is all-ones, else v repeated; picked on the addresses, without a branch.
inline const uint8_t* block_source(uint64_t absolute, uint8_t v, const uint8_t* from) {
  const auto literal = reinterpret_cast<uintptr_t>(from);
  const auto repeated = reinterpret_cast<uintptr_t>(kRepeated[v].bytes);
  return reinterpret_cast<const uint8_t*>(repeated ^ ((literal ^ repeated) & absolute));
}

// ---- 8 bits per pixel: pixel k is scratch byte k --------------------------

struct Rle8 {
  static constexpr uint32_t kBits = 8;
  static constexpr uint32_t kPixelsPerByte = 1;
  static constexpr bool kSendsDeltaText = true;
  // Pixels of a run that the short-run store takes: two blocks, since
  // absolute runs in a photo often pass one.
  static constexpr uint32_t kBlockPixels = 2 * kBlock;
  static constexpr uint32_t kShortReads = 2 * kBlock;

  // No pixel shares a byte with another, so a block keeps nothing.
  static uint8_t held(uint32_t) { return 0; }

  // A run of at most kBlockPixels pixels at pixel k, in two blocks.
  // Answers held() of the pixel after it.
  static uint8_t store_short(uint32_t k, uint32_t, uint64_t absolute, uint8_t v,
                             const uint8_t* from, uint8_t) {
    const uint8_t* source = block_source(absolute, v, from);
    std::memcpy(scratch + k, source, kBlock);
    std::memcpy(scratch + k + kBlock, source + kBlock, kBlock);
    return 0;
  }

  // `pixels` pixels of v from pixel k, rounded up to whole blocks.
  static void fill_run(uint32_t k, uint32_t pixels, uint8_t v) {
    bulk::fill_blocks(scratch + k, pixels, v);
  }

  // Bytes that copy_run reads from its source.
  static uint32_t copy_run_reads(uint32_t pixels) { return bulk::round_up(pixels, kWord); }

  // `pixels` literal pixels from `from` to pixel k, rounded up to whole words.
  static void copy_run(uint32_t k, const uint8_t* from, uint32_t pixels) {
    bulk::copy_words(scratch + k, from, pixels);
  }

  // The `pixels` pixels of a span to pixel k; answers the new k, cut at
  // `row_pixels`. The bytes may pass that: the scratch row has room for a
  // whole run past the longest row.
  static uint32_t copy_span(uint32_t k, uint32_t row_pixels, const uint8_t* from, uint32_t pixels) {
    std::memcpy(scratch + k, from, pixels);
    return at_most(k + pixels, row_pixels);
  }

  // The row's decoded pixels, as they are.
  static void flush(uint8_t* row, uint32_t k) {
    if (k != 0) std::memcpy(row, scratch, k);
  }
};

// ---- 4 bits per pixel: pixel k is a half of scratch byte k / 2 ------------

// Pixel k of the scratch row: the high half when k is even.
void put_nibble(uint32_t k, uint8_t p) {
  uint8_t& b = scratch[k / 2];
  b = (k & 1) == 0 ? static_cast<uint8_t>((b & 0x0F) | p << 4)
                   : static_cast<uint8_t>((b & 0xF0) | p);
}

#if defined(__SSE2__)
// What a nibble-shifted block keeps of each source byte (`own`) and of the
// byte before it (`carried`), by the parity of the first pixel.
struct NibbleMasks {
  __m128i own, carried;
};
const NibbleMasks kNibbleMasks[2] = {
    {_mm_set1_epi8(static_cast<char>(0xFF)), _mm_setzero_si128()},
    {_mm_set1_epi8(0x0F), _mm_set1_epi8(static_cast<char>(0xF0))},
};
#endif

struct Rle4 {
  static constexpr uint32_t kBits = 4;
  static constexpr uint32_t kPixelsPerByte = 2;
  static constexpr bool kSendsDeltaText = false;
  // Pixels of a run that one block store takes from either half of a byte:
  // from an odd k the block's first half byte is the held pixel and its
  // last one is shifted out.
  static constexpr uint32_t kBlockPixels = 2 * kBlock - 2;
  static constexpr uint32_t kShortReads = kBlock;

  // The high half of the scratch byte pixel k lies in: the pixel before k
  // when k is odd, which a block stored from k keeps.
  static uint8_t held(uint32_t k) { return static_cast<uint8_t>(scratch[k / 2] >> 4); }

#if defined(__SSE2__)
  // A run of at most kBlockPixels pixels at pixel k, in one block: as they
  // are from an even k; from an odd one each byte takes the low half of the
  // byte before it and the high half of its own, behind `held`. The parity
  // picks a shift count and two masks, so that neither costs a branch.
  // Answers held() of the pixel after the run, the run's last pixel, from
  // the source: reading it back from the scratch row would wait on the
  // block store.
  static uint8_t store_short(uint32_t k, uint32_t pixels, uint64_t absolute, uint8_t v,
                             const uint8_t* from, uint8_t held) {
    const uint32_t odd = k & 1;
    const uint8_t* source = block_source(absolute, v, from);
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i own = _mm_and_si128(
        _mm_srl_epi16(s, _mm_cvtsi32_si128(static_cast<int>(4 * odd))), kNibbleMasks[odd].own);
    const __m128i before = _mm_or_si128(_mm_slli_si128(s, 1), _mm_cvtsi32_si128(held));
    const __m128i carried = _mm_and_si128(_mm_slli_epi16(before, 4), kNibbleMasks[odd].carried);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + k / 2), _mm_or_si128(own, carried));
    const uint32_t last = pixels - 1;
    return static_cast<uint8_t>(source[last / 2] >> (4 * (~last & 1)) & 0x0F);
  }
#else
  // A run of at most kBlockPixels pixels at pixel k, in one block: as they
  // are from an even k; from an odd one shifted by a nibble, behind `held`.
  // Big-endian words, so that shifting one moves its pixels by a nibble.
  // Answers held() of the pixel after the run.
  static uint8_t store_short(uint32_t k, uint32_t pixels, uint64_t absolute, uint8_t v,
                             const uint8_t* from, uint8_t held) {
    const uint8_t* source = block_source(absolute, v, from);
    const uint64_t first = bulk::load_be64(source), second = bulk::load_be64(source + kWord);
    const uint64_t odd = bulk::mask_if((k & 1) != 0);
    const unsigned shift = 4 * (k & 1);
    bulk::store_be64(scratch + k / 2, first >> shift | (uint64_t{held} << 60 & odd));
    bulk::store_be64(scratch + k / 2 + kWord, second >> shift | (first << 60 & odd));
    return Rle4::held(k + pixels);
  }

#endif

  // `pixels` pixels alternating the high and the low nibble of v, high
  // first, from pixel k, rounded up to whole blocks.
  static void fill_run(uint32_t k, uint32_t pixels, uint8_t v) {
    uint8_t* at = scratch + k / 2;
    uint8_t pair = v;
    if ((k & 1) != 0) {
      // From a low half on, the run's whole bytes are v swapped.
      *at = static_cast<uint8_t>((*at & 0xF0) | v >> 4);
      ++at;
      --pixels;
      pair = static_cast<uint8_t>(v << 4 | v >> 4);
    }
    bulk::fill_blocks(at, rle::literal_bytes(pixels, kBits), pair);
  }

  // Bytes that copy_run reads from its source: from an odd k one more than
  // the run's bytes, in whole words.
  static uint32_t copy_run_reads(uint32_t pixels) {
    return bulk::round_up(rle::literal_bytes(pixels, kBits) + 1, kWord);
  }

  // `pixels` packed pixels from `from` (two a byte, high nibble first) to
  // pixel k on, in whole words.
  static void copy_run(uint32_t k, const uint8_t* from, uint32_t pixels) {
    const uint32_t bytes = rle::literal_bytes(pixels, kBits);
    uint8_t* at = scratch + k / 2;
    if ((k & 1) == 0) {
      bulk::copy_words(at, from, bytes);
      return;
    }
    // From an odd k each byte takes the low half of one source byte and the
    // high half of the next, behind the high half the first byte holds.
    uint64_t carry = *at >> 4;
    for (uint32_t i = 0; i <= bytes; i += kWord) {
      const uint64_t w = bulk::load_be64(from + i);
      bulk::store_be64(at + i, carry << 60 | w >> 4);
      carry = w & 0x0F;
    }
  }

  // At most `pixels` pixels of a span, exactly, cut at `row_pixels`; answers
  // the new k. Whole bytes when the span and the row start in the same half
  // of a byte, else each byte from the low half of one source byte and the
  // high half of the next.
  static uint32_t copy_span(uint32_t k, uint32_t row_pixels, const uint8_t* from, uint32_t pixels) {
    pixels = at_most(pixels, row_pixels - k);
    uint8_t* at = scratch + k / 2;
    uint32_t j = 0;
    if ((k & 1) == 0) {
      std::memcpy(at, from, pixels / 2);
      j = pixels & ~1u;
    } else if (pixels != 0) {
      put_nibble(k, static_cast<uint8_t>(from[0] >> 4));
      for (j = 1; j + 1 < pixels; j += 2)
        at[(j + 1) / 2] = static_cast<uint8_t>(from[j / 2] << 4 | from[(j + 1) / 2] >> 4);
    }
    if (j < pixels) {
      const uint8_t b = from[j / 2];
      put_nibble(k + j,
                 (j & 1) == 0 ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F));
    }
    return k + pixels;
  }

  // Whole bytes, then the high half of a byte the row ends in the middle of.
  static void flush(uint8_t* row, uint32_t k) {
    if (k / 2 != 0) std::memcpy(row, scratch, k / 2);
    if ((k & 1) != 0)
      row[k / 2] = static_cast<uint8_t>((scratch[k / 2] & 0xF0) | (row[k / 2] & 0x0F));
  }
};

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

// ---- Straight from the buffer -------------------------------------------

// Decodes runs straight from the buffer while each lies whole in it, up to
// the first other escape; answers the new k and leaves the rest to the
// byte-at-a-time path. Out of line, so that its loop has the registers to
// itself. Where the next pair starts is the loop's one chain of dependent
// steps, so it is worked out in as few steps as can be: an add and a mask
// on v, and a pick on n.
template <typename Depth>
[[gnu::noinline]] uint32_t runs_in_buffer(Cursor& c, uint32_t k, uint32_t row_pixels) {
  const uint8_t* p = c.data + c.pos;
  // Every element is an even count of bytes, so pairs start at even places
  // of the buffer, itself at an even address; only data cut short inside a
  // pair leaves an odd one, and that goes byte at a time.
  if (c.end - c.pos < kFastBytes<Depth> || (reinterpret_cast<uintptr_t>(p) & 1) != 0) return k;
  // The last place a pair may start at with a block after it: one compare
  // a pair instead of a subtraction and a compare.
  const uint8_t* const last = c.data + (c.end - kFastBytes<Depth>);
  const uint8_t* const end = c.data + c.end;
  // What a block stored at k keeps of the byte it starts in.
  uint8_t held = Depth::held(k);
  // k is cut at the row's end only on the way out: a run that reaches it
  // ends the loop, and the rest of the row goes byte at a time, which cuts
  // each run there.
  while (p <= last && k < row_pixels) {
    const uint32_t n = p[0], v = p[1];
    if (ends_row(n, v)) [[unlikely]]
      break;
    const uint64_t absolute = bulk::mask_if(n == rle::kEscape);
    const auto pixels = static_cast<uint32_t>(n | (v & absolute));
    const uint8_t* from = p + 2;
    // One block takes a short run of either kind.
    if (pixels <= Depth::kBlockPixels) [[likely]] {
      held = Depth::store_short(k, pixels, absolute, static_cast<uint8_t>(v), from, held);
    } else if (absolute == 0) {
      Depth::fill_run(k, pixels, static_cast<uint8_t>(v));
      held = Depth::held(k + pixels);
    } else if (end - from >= static_cast<int32_t>(Depth::copy_run_reads(pixels))) {
      Depth::copy_run(k, from, pixels);
      held = Depth::held(k + pixels);
    } else {
      break;  // the run's bytes are not all in the buffer
    }
    // The next pair's place comes before k, so that the chain the loop
    // waits on is also first in line: `from` after an encoded run, else past
    // the run's bytes and its pad, which from an even place is one byte
    // further rounded down to an even place. The byte further is added to
    // the place first, away from the chain.
    const auto at = reinterpret_cast<uintptr_t>(from);
    const uintptr_t past = (at + 1 + rle::literal_bytes(v, Depth::kBits)) & ~uintptr_t{1};
    p = reinterpret_cast<const uint8_t*>(bulk::pick_nonzero(n, at, past));
    k += pixels;
  }
  c.pos = static_cast<int32_t>(p - c.data);
  return at_most(k, row_pixels);
}

// ---- Byte at a time, through next_byte and take_span ---------------------

// Consumes `bytes` bytes; answers false when the data ends first.
bool skip_bytes(int16_t file, uint32_t bytes) {
  const uint8_t* span;
  while (bytes != 0) {
    const uint32_t got = take_span(file, bytes, span);
    if (got == 0) return false;
    bytes -= got;
  }
  return true;
}

// The element's first two bytes; false when the data ends first.
bool take_pair(int16_t file, int32_t& n, int32_t& v) {
  n = next_byte(file);
  v = n < 0 ? -1 : next_byte(file);
  return v >= 0;
}

// An absolute run of `pixels` literal pixels from pixel k, span by span,
// then its pad byte; moves k on and answers false when the data ends first.
template <typename Depth>
bool take_absolute(int16_t file, uint32_t pixels, uint32_t& k, uint32_t row_pixels) {
  const uint32_t bytes = rle::literal_bytes(pixels, Depth::kBits);
  const uint8_t* span;
  for (uint32_t taken = 0; taken != bytes;) {
    const uint32_t got = take_span(file, bytes - taken, span);
    if (got == 0) return false;
    // The run's last byte may hold a single pixel.
    const uint32_t span_pixels =
        at_most(Depth::kPixelsPerByte * got, pixels - Depth::kPixelsPerByte * taken);
    k = Depth::copy_span(k, row_pixels, span, span_pixels);
    taken += got;
  }
  return !rle::has_pad(bytes) || skip_bytes(file, 1);
}

// One row: from the buffer while the fast loop can, else one element at a
// time, in the order format/rle.h lists them.
template <typename Depth>
void decode_runs(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  const uint32_t row_pixels = Depth::kPixelsPerByte * row_length;
  uint32_t k = 0;
  for (;;) {
    Cursor c = take_cursor();
    if (c.end - c.pos >= kFastBytes<Depth>) {
      k = runs_in_buffer<Depth>(c, k, row_pixels);
      put_back(c);
    }

    int32_t n, v;
    if (!take_pair(record.file_handle, n, v)) break;
    if (n != rle::kEscape) {
      Depth::fill_run(k, static_cast<uint32_t>(n), static_cast<uint8_t>(v));
      k = at_most(k + static_cast<uint32_t>(n), row_pixels);
      continue;
    }
    if (v == rle::kEndOfLine || v == rle::kEndOfBitmap) break;
    if (v == rle::kDelta) {
      if constexpr (Depth::kSendsDeltaText) OutputDebugString(kDeltaText);
      skip_bytes(record.file_handle, rle::kDeltaBytes);
      break;
    }
    if (!take_absolute<Depth>(record.file_handle, static_cast<uint32_t>(v), k, row_pixels)) break;
  }
  Depth::flush(row, k);
}

}  // namespace

void decode_rle8_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  decode_runs<Rle8>(record, row, row_length);
}

void decode_rle4_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  decode_runs<Rle4>(record, row, row_length);
}

}  // namespace qx::rows
