// Drives libqxread's Huffman 1D decoder alone, from a fuzz input, beside
// the test kit's bit-at-a-time model: the rows, what they hold whole and
// why the decoding stopped must agree, both ways round the colours.
//
// Input: a 4-byte header, then the stream.
//   0  u16  width, 1 + n % 4096
//   2  u8   rows, 1 + n % 64
//   3  u8   bit 0: white runs are palette index 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::fuzz {

// "" when the decoder kept every promise, else what it broke.
std::string run_huffman_input(const uint8_t* data, size_t size);

}  // namespace qx::fuzz
