// OS/2 Huffman 1D pixel data (compression 3 with a 64-byte OS/2 header):
// the one-dimensional modified Huffman code of fax machines, decoded into
// the rows an uncompressed 1-bit bitmap stores. No I/O and no module: the
// caller hands over the pixel data's bytes and bounds the picture's size.
//
// The stream, as the files hold it:
// - Each row is white and black runs by turns, starting with white (a
//   white run of 0 where the row starts black). A run is any number of
//   make-up codes (multiples of 64; 1792 to 2560 are shared by both
//   colours) and then one terminating code (0 to 63); a row ends with the
//   terminating code that brings it to its width.
// - Bits run most significant first, and rows follow each other without
//   padding: a row starts wherever the last one ended, not on a byte.
// - Ends of line (eleven zeros and a one) may stand before any row and
//   after the last, as many as there are, each after any number of fill
//   zeros (which is how an encoder puts a row on a byte boundary). They are
//   optional: a row may follow the last one's terminating code directly.
//   One inside a row is damage.
// - Whatever follows the last row (the six ends of line that close a fax
//   page, padding) is not read.
// The BMP Suite's picture has an end of line before every row, without
// fill bits, so that its rows start anywhere in a byte, and six after the
// last; its white runs are palette index 0, white in its colour table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::read {

// The rows as an uncompressed 1-bit bitmap holds them: `rows` rows of
// `row_bytes` bytes (the width in bits padded to 4 bytes), in the order the
// data gives them (the file's stored order), bit 7 of a row's first byte
// its first pixel, a bit being the palette index. Pixels the data does not
// reach, and the padding, are 0.
//
// What the data held, in the terms of `Coverage` (read/facts.h): rows below
// `full_rows` whole, row `full_rows` its first `partial_pixels` pixels (a
// run's pixels count once its code is read, a make-up code's included);
// `complete` when every row is whole, else `damage` says in a sentence what
// ended the decoding and where: the data ending early, bits that are no
// code, a run past the row's end, an end of line inside a row (rows counted
// from 1 in the stored order, bytes from the data's start).
struct HuffmanDecoded {
  std::vector<uint8_t> rows;
  uint32_t row_bytes = 0;
  uint32_t full_rows = 0;
  uint32_t partial_pixels = 0;
  bool complete = false;
  std::string damage;
};

// Which palette index each colour of the code stands for. The code's white
// runs are 0 and its black runs 1 unless `white_is_one`.
struct HuffmanOptions {
  bool white_is_one = false;
};

// Decodes `size` bytes of Huffman 1D data into `rows` rows of `width`
// pixels. Reads nothing past `size` and allocates the output and the
// damage sentence, nothing more; throws std::bad_alloc when the output
// cannot be had.
HuffmanDecoded decode_huffman_1d(const uint8_t* data, size_t size, uint32_t width, uint32_t rows,
                                 const HuffmanOptions& options = {});

}  // namespace qx::read
