// A table lookup per code: the next 12 bits (white) or 13 bits (black), the
// longest code of each colour, index a table built at compile time from
// the code words, which says which code they start with. The code words
// themselves are kept too, for the last bits of the data, where the
// window reaches past its end.
#include "read/huffman.h"

#include <array>
#include <bit>
#include <cstring>
#include <new>

namespace qx::read {
namespace {

// A code word: its length, and its bits in the low `bits` bits of `word`,
// the first bit of the stream the most significant.
struct Code {
  uint8_t bits;
  uint16_t word;
};

// The terminating codes: entry n codes a run of n.
constexpr Code kWhiteTerminating[64] = {
    {8, 0b00110101}, {6, 0b000111},   {4, 0b0111},     {4, 0b1000},      // 0
    {4, 0b1011},     {4, 0b1100},     {4, 0b1110},     {4, 0b1111},      // 4
    {5, 0b10011},    {5, 0b10100},    {5, 0b00111},    {5, 0b01000},     // 8
    {6, 0b001000},   {6, 0b000011},   {6, 0b110100},   {6, 0b110101},    // 12
    {6, 0b101010},   {6, 0b101011},   {7, 0b0100111},  {7, 0b0001100},   // 16
    {7, 0b0001000},  {7, 0b0010111},  {7, 0b0000011},  {7, 0b0000100},   // 20
    {7, 0b0101000},  {7, 0b0101011},  {7, 0b0010011},  {7, 0b0100100},   // 24
    {7, 0b0011000},  {8, 0b00000010}, {8, 0b00000011}, {8, 0b00011010},  // 28
    {8, 0b00011011}, {8, 0b00010010}, {8, 0b00010011}, {8, 0b00010100},  // 32
    {8, 0b00010101}, {8, 0b00010110}, {8, 0b00010111}, {8, 0b00101000},  // 36
    {8, 0b00101001}, {8, 0b00101010}, {8, 0b00101011}, {8, 0b00101100},  // 40
    {8, 0b00101101}, {8, 0b00000100}, {8, 0b00000101}, {8, 0b00001010},  // 44
    {8, 0b00001011}, {8, 0b01010010}, {8, 0b01010011}, {8, 0b01010100},  // 48
    {8, 0b01010101}, {8, 0b00100100}, {8, 0b00100101}, {8, 0b01011000},  // 52
    {8, 0b01011001}, {8, 0b01011010}, {8, 0b01011011}, {8, 0b01001010},  // 56
    {8, 0b01001011}, {8, 0b00110010}, {8, 0b00110011}, {8, 0b00110100},  // 60
};
constexpr Code kBlackTerminating[64] = {
    {10, 0b0000110111},
    {3, 0b010},
    {2, 0b11},
    {2, 0b10},  // 0
    {3, 0b011},
    {4, 0b0011},
    {4, 0b0010},
    {5, 0b00011},  // 4
    {6, 0b000101},
    {6, 0b000100},
    {7, 0b0000100},
    {7, 0b0000101},  // 8
    {7, 0b0000111},
    {8, 0b00000100},
    {8, 0b00000111},
    {9, 0b000011000},  // 12
    {10, 0b0000010111},
    {10, 0b0000011000},
    {10, 0b0000001000},
    {11, 0b00001100111},  // 16
    {11, 0b00001101000},
    {11, 0b00001101100},
    {11, 0b00000110111},
    {11, 0b00000101000},  // 20
    {11, 0b00000010111},
    {11, 0b00000011000},
    {12, 0b000011001010},
    {12, 0b000011001011},  // 24
    {12, 0b000011001100},
    {12, 0b000011001101},
    {12, 0b000001101000},
    {12, 0b000001101001},  // 28
    {12, 0b000001101010},
    {12, 0b000001101011},
    {12, 0b000011010010},
    {12, 0b000011010011},  // 32
    {12, 0b000011010100},
    {12, 0b000011010101},
    {12, 0b000011010110},
    {12, 0b000011010111},  // 36
    {12, 0b000001101100},
    {12, 0b000001101101},
    {12, 0b000011011010},
    {12, 0b000011011011},  // 40
    {12, 0b000001010100},
    {12, 0b000001010101},
    {12, 0b000001010110},
    {12, 0b000001010111},  // 44
    {12, 0b000001100100},
    {12, 0b000001100101},
    {12, 0b000001010010},
    {12, 0b000001010011},  // 48
    {12, 0b000000100100},
    {12, 0b000000110111},
    {12, 0b000000111000},
    {12, 0b000000100111},  // 52
    {12, 0b000000101000},
    {12, 0b000001011000},
    {12, 0b000001011001},
    {12, 0b000000101011},  // 56
    {12, 0b000000101100},
    {12, 0b000001011010},
    {12, 0b000001100110},
    {12, 0b000001100111},  // 60
};
// The make-up codes of one colour: entry i codes 64 (i + 1).
constexpr Code kWhiteMakeUp[27] = {
    {5, 0b11011},     {5, 0b10010},     {6, 0b010111},    {7, 0b0110111},    // 64
    {8, 0b00110110},  {8, 0b00110111},  {8, 0b01100100},  {8, 0b01100101},   // 320
    {8, 0b01101000},  {8, 0b01100111},  {9, 0b011001100}, {9, 0b011001101},  // 576
    {9, 0b011010010}, {9, 0b011010011}, {9, 0b011010100}, {9, 0b011010101},  // 832
    {9, 0b011010110}, {9, 0b011010111}, {9, 0b011011000}, {9, 0b011011001},  // 1088
    {9, 0b011011010}, {9, 0b011011011}, {9, 0b010011000}, {9, 0b010011001},  // 1344
    {9, 0b010011010}, {6, 0b011000},    {9, 0b010011011},                    // 1600
};
constexpr Code kBlackMakeUp[27] = {
    {10, 0b0000001111},    {12, 0b000011001000},  {12, 0b000011001001},
    {12, 0b000001011011},  // 64
    {12, 0b000000110011},  {12, 0b000000110100},  {12, 0b000000110101},
    {13, 0b0000001101100},  // 320
    {13, 0b0000001101101}, {13, 0b0000001001010}, {13, 0b0000001001011},
    {13, 0b0000001001100},  // 576
    {13, 0b0000001001101}, {13, 0b0000001110010}, {13, 0b0000001110011},
    {13, 0b0000001110100},  // 832
    {13, 0b0000001110101}, {13, 0b0000001110110}, {13, 0b0000001110111},
    {13, 0b0000001010010},  // 1088
    {13, 0b0000001010011}, {13, 0b0000001010100}, {13, 0b0000001010101},
    {13, 0b0000001011010},                                                // 1344
    {13, 0b0000001011011}, {13, 0b0000001100100}, {13, 0b0000001100101},  // 1600
};
// The make-up codes both colours share: entry i codes 1792 + 64 i.
constexpr Code kSharedMakeUp[13] = {
    {11, 0b00000001000},  {11, 0b00000001100},  {11, 0b00000001101},  {12, 0b000000010010},  // 1792
    {12, 0b000000010011}, {12, 0b000000010100}, {12, 0b000000010101}, {12, 0b000000010110},  // 2048
    {12, 0b000000010111}, {12, 0b000000011100}, {12, 0b000000011101}, {12, 0b000000011110},  // 2304
    {12, 0b000000011111},                                                                    // 2560
};
constexpr Code kEndOfLine = {12, 0b000000000001};

constexpr uint32_t kMaxRun = 2560;
// A table entry: the code's length in the low 4 bits, its run above them.
// Length 0 is no code: run kNoCode bits that start no code, run kZeros a
// window of zeros (fill bits before an end of line, or more). An end of
// line is run kEndOfLineRun.
constexpr uint16_t kNoCode = 0;
constexpr uint16_t kZeros = 4094;
constexpr uint16_t kEndOfLineRun = 4095;

constexpr uint16_t entry(uint32_t run, uint32_t bits) {
  return static_cast<uint16_t>(run << 4 | bits);
}

template <uint32_t Window>
using Table = std::array<uint16_t, size_t{1} << Window>;

template <uint32_t Window>
constexpr Table<Window> make_table(const Code (&terminating)[64], const Code (&make_up)[27]) {
  Table<Window> t{};
  // A code that is the start of another fails the build.
  auto put = [&t](const Code& c, uint32_t run) {
    const uint32_t spare = Window - c.bits;
    const uint32_t first = static_cast<uint32_t>(c.word) << spare;
    for (uint32_t i = 0; i < (uint32_t{1} << spare); ++i) {
      if (t[first + i] != 0) throw "two codes overlap";
      t[first + i] = entry(run, c.bits);
    }
  };
  for (uint32_t n = 0; n < 64; ++n) put(terminating[n], n);
  for (uint32_t i = 0; i < 27; ++i) put(make_up[i], 64 * (i + 1));
  for (uint32_t i = 0; i < 13; ++i) put(kSharedMakeUp[i], 1792 + 64 * i);
  put(kEndOfLine, kEndOfLineRun);
  // Twelve zeros or more: whatever follows, fill bits.
  for (uint32_t i = 0; i < (uint32_t{1} << (Window - 12)); ++i) t[i] = entry(kZeros, 0);
  return t;
}

template <size_t N>
constexpr uint32_t entries_without_code(const std::array<uint16_t, N>& t) {
  uint32_t n = 0;
  for (uint16_t e : t) n += e == entry(kNoCode, 0);
  return n;
}

constexpr uint32_t kWhiteWindow = 12;
constexpr uint32_t kBlackWindow = 13;
constexpr Table<kWhiteWindow> kWhiteTable =
    make_table<kWhiteWindow>(kWhiteTerminating, kWhiteMakeUp);
constexpr Table<kBlackWindow> kBlackTable =
    make_table<kBlackWindow>(kBlackTerminating, kBlackMakeUp);
// The codes leave out only eight zeros followed by a one among the next
// four bits (fourteen 12-bit patterns): a wrong length anywhere would
// show here.
static_assert(entries_without_code(kWhiteTable) == 14 << (kWhiteWindow - 12));
static_assert(entries_without_code(kBlackTable) == 14 << (kBlackWindow - 12));

constexpr uint32_t kLongestCode = 13;

// Whether the first `count` bits of `bits` (its high bits) are the start
// of a code of the colour, or of an end of line; for the data's last bits.
bool starts_a_code(uint32_t colour, uint64_t bits, uint32_t count) {
  if (count == 0) return true;
  const uint64_t head = bits >> (64 - count);
  auto starts = [&](const Code& c) {
    return c.bits > count && (uint64_t{c.word} >> (c.bits - count)) == head;
  };
  const Code* terminating = colour == 0 ? kWhiteTerminating : kBlackTerminating;
  const Code* make_up = colour == 0 ? kWhiteMakeUp : kBlackMakeUp;
  for (uint32_t i = 0; i < 64; ++i)
    if (starts(terminating[i])) return true;
  for (uint32_t i = 0; i < 27; ++i)
    if (starts(make_up[i])) return true;
  for (const Code& c : kSharedMakeUp)
    if (starts(c)) return true;
  return head == 0 || starts(kEndOfLine);
}

// The data as bits: `acc` holds the next `count` of them (at most 63) at
// its top.
// Below them it may hold bits of the bytes from `pos` on, which the next
// refill puts there again; once `pos` reaches the end they are zeros.
struct Bits {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint64_t acc = 0;
  uint32_t count = 0;
};

inline void refill(Bits& b) {
  if (b.size - b.pos >= 8) {
    uint64_t word;
    std::memcpy(&word, b.data + b.pos, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    b.acc |= word >> b.count;
    b.pos += (63 - b.count) >> 3;
    b.count |= 56;
    return;
  }
  // At most 63 bits held, so that skipping all of them is a defined shift.
  while (b.count <= 55 && b.pos < b.size) {
    b.acc |= static_cast<uint64_t>(b.data[b.pos++]) << (56 - b.count);
    b.count += 8;
  }
}

inline void skip(Bits& b, uint32_t n) {
  b.acc <<= n;
  b.count -= n;
}

// Where the next bit lies, in bits from the data's start.
uint64_t bit_position(const Bits& b) { return uint64_t{b.pos} * 8 - b.count; }

// Sets pixels [x, x + n) of a row.
inline void set_run(uint8_t* row, uint32_t x, uint32_t n) {
  if (n == 0) return;
  uint8_t* p = row + (x >> 3);
  const uint32_t lead = x & 7;
  if (lead + n <= 8) {
    *p |= static_cast<uint8_t>((0xFFu >> lead) & ~(0xFFu >> (lead + n)));
    return;
  }
  *p++ |= static_cast<uint8_t>(0xFFu >> lead);
  n -= 8 - lead;
  std::memset(p, 0xFF, n >> 3);
  p += n >> 3;
  if (n & 7) *p |= static_cast<uint8_t>(0xFF00u >> (n & 7));
}

std::string at(uint64_t bit) {
  return "at byte " + std::to_string(bit / 8) + " (bit " + std::to_string(bit % 8) + ")";
}

std::string in_row(uint32_t x, uint32_t row, uint32_t rows) {
  return std::to_string(x) + " pixels into row " + std::to_string(row + 1) + " of " +
         std::to_string(rows);
}

}  // namespace

HuffmanDecoded decode_huffman_1d(const uint8_t* data, size_t size, uint32_t width, uint32_t rows,
                                 const HuffmanOptions& options) {
  HuffmanDecoded out;
  const uint64_t row_bytes = (uint64_t{width} + 31) / 32 * 4;
  if (row_bytes * rows > PTRDIFF_MAX) throw std::bad_alloc();
  out.row_bytes = static_cast<uint32_t>(row_bytes);
  out.rows.assign(static_cast<size_t>(row_bytes * rows), 0);
  if (data == nullptr) size = 0;

  const uint16_t* tables[2] = {kWhiteTable.data(), kBlackTable.data()};
  const uint32_t shifts[2] = {64 - kWhiteWindow, 64 - kBlackWindow};
  const uint32_t one = options.white_is_one ? 0 : 1;
  Bits b{data, size};
  for (uint32_t row = 0; row < rows; ++row) {
    uint8_t* pixels = out.rows.data() + static_cast<size_t>(row_bytes) * row;
    uint32_t x = 0;
    uint32_t colour = 0;  // white
    auto fail = [&](std::string damage) {
      out.full_rows = row;
      out.partial_pixels = x;
      out.damage = std::move(damage);
      return std::move(out);
    };
    for (;;) {
      if (b.count < kLongestCode) refill(b);
      const uint16_t e = tables[colour][b.acc >> shifts[colour]];
      const uint32_t bits = e & 15;
      const uint32_t run = e >> 4;
      if (run <= kMaxRun && bits != 0 && bits <= b.count) {
        if (run > width - x)
          return fail("a run of " + std::to_string(run) + " pixels " + at(bit_position(b)) +
                      " passes the end of row " + std::to_string(row + 1) + " of " +
                      std::to_string(rows) + " (" + std::to_string(x) + " of " +
                      std::to_string(width) + " pixels set)");
        skip(b, bits);
        if (colour == one) set_run(pixels, x, run);
        x += run;
        if (run < 64) {
          if (x == width) break;
          colour ^= 1;
        }
        continue;
      }
      // Not a run: an end of line (with any fill zeros before it), the
      // data's end, or bits that are no code.
      const uint64_t code_bit = bit_position(b);
      bool end_of_line = run == kEndOfLineRun && bits <= b.count;
      if (end_of_line) skip(b, bits);
      if (run == kZeros && bits == 0) {
        for (;;) {
          if (b.count < kLongestCode) refill(b);
          if (b.count == 0) break;
          const uint32_t zeros = static_cast<uint32_t>(std::countl_zero(b.acc));
          if (zeros >= b.count) {
            skip(b, b.count);
            continue;
          }
          skip(b, zeros + 1);
          end_of_line = true;
          break;
        }
      }
      if (end_of_line) {
        if (x == 0 && colour == 0) continue;
        return fail("an end of line " + at(code_bit) + " comes " + in_row(x, row, rows));
      }
      if (b.count < kLongestCode && starts_a_code(colour, b.acc, b.count)) {
        if (x == 0 && colour == 0)
          return fail("the Huffman 1D data ends after " + std::to_string(row) + " of " +
                      std::to_string(rows) + " rows");
        return fail("the Huffman 1D data ends " + in_row(x, row, rows));
      }
      return fail("the bits " + at(code_bit) + " are no " + (colour == 0 ? "white" : "black") +
                  " run's code, " + in_row(x, row, rows));
    }
  }
  out.full_rows = rows;
  out.complete = true;
  return out;
}

}  // namespace qx::read
