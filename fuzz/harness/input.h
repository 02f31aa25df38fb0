// How a fuzz input is laid out, and a reader for its control bytes.
//
// An input is the bytes of a file, then a program of control bytes, then
// one byte that holds the program's length:
//
//     [ file ... ][ program (L bytes) ][ L ]
//
// so that the file stays at the start of the input, where mutations of its
// headers line up with the dictionary's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::fuzz {

using Bytes = std::vector<uint8_t>;

// Reads control bytes in order; past the end every value is 0, so a short
// program runs as if padded with zeros.
class Program {
 public:
  Program() = default;
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

struct SplitInput {
  const uint8_t* file;
  size_t file_size;
  Program program;
};

inline SplitInput split_input(const uint8_t* data, size_t size) {
  if (size == 0) return {data, 0, Program()};
  size_t length = data[size - 1];
  if (length > size - 1) length = size - 1;
  const size_t file_size = size - 1 - length;
  return {data, file_size, Program(data + file_size, length)};
}

// The inverse of split_input; a program longer than 255 bytes is cut.
inline Bytes join_input(const Bytes& file, const Bytes& program) {
  const size_t length = program.size() < 255 ? program.size() : 255;
  Bytes out(file);
  out.insert(out.end(), program.begin(), program.begin() + static_cast<std::ptrdiff_t>(length));
  out.push_back(static_cast<uint8_t>(length));
  return out;
}

}  // namespace qx::fuzz
