// Bulk byte moves for the run-length decoders: fills and copies in whole
// blocks or words that may run past the bytes asked for, 64-bit words in a
// chosen byte order, and a branch-free pick between two words. Callers give
// every move the room it rounds up to.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qx::rows::bulk {

constexpr uint32_t kBlock = 16;  // bytes a fill or a block store writes at once
constexpr uint32_t kWord = 8;

constexpr uint32_t round_up(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}

inline void store_le64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

inline void store_be64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

// `bytes` bytes of `v` at `at`, rounded up to whole blocks. Counted in
// blocks, so that the compiler sees how few a run takes (at most 16) and
// unrolls the loop; each block is two stores of one word, which compilers
// do not turn into a call to memset, too slow for runs this short.
inline void fill_blocks(uint8_t* at, uint32_t bytes, uint8_t v) {
  const uint64_t w = v * 0x0101010101010101u;
  const uint32_t blocks = (bytes + kBlock - 1) / kBlock;
  for (uint32_t b = 0; b < blocks; ++b) {
    store_le64(at + b * kBlock, w);
    store_le64(at + b * kBlock + kWord, w);
  }
}

// `bytes` bytes from `from` to `at`, rounded up to whole words: reads and
// writes round_up(bytes, kWord).
inline void copy_words(uint8_t* at, const uint8_t* from, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i += kWord) std::memcpy(at + i, from + i, kWord);
}

// All-ones when `yes`, else zero: picks between two values without a
// branch where the choice follows the data at random (encoded and absolute
// runs in a photo). The empty asm hides where the mask comes from, so that
// the optimiser cannot turn the picks back into branches.
inline uint64_t mask_if(bool yes) {
  uint64_t m = uint64_t{0} - static_cast<uint64_t>(yes);
  asm("" : "+r"(m));
  return m;
}

// The pick itself: `a` where `m` is all-ones, else `b`.
inline uint64_t pick(uint64_t m, uint64_t a, uint64_t b) { return (a & m) | (b & ~m); }

// `a` when `n` is not 0, else `b`: one conditional move where there is one,
// which the optimiser might otherwise turn into a branch that follows the
// data at random.
inline uintptr_t pick_nonzero(uint32_t n, uintptr_t a, uintptr_t b) {
#if defined(__x86_64__)
  asm("test %1, %1\n\tcmovne %2, %0" : "+r"(b) : "r"(n), "r"(a) : "cc");
  return b;
#else
  return static_cast<uintptr_t>(pick(mask_if(n != 0), a, b));
#endif
}

}  // namespace qx::rows::bulk
