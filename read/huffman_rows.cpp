// OS/2 Huffman 1D pixel data, decoded into 1-bit stored rows through
// huffman.h, the colour table the file's own. The data's bytes are read
// whole, as far as a picture of that size can need them.
#include <algorithm>
#include <vector>

#include "read/huffman.h"
#include "read/own_rows.h"

namespace qx::read {
namespace {

// The most bytes a picture's code can take: no code is longer than 13
// bits, so a pixel costs at most two bytes, and a row an end of line and
// its fill bits more.
uint64_t most_bytes(uint64_t width, uint64_t height) { return (width * 2 + 4) * height + 64; }

}  // namespace

Verdict decode_huffman(const Source& in, const BitmapFacts& f, StoredRows& out) {
  if (Verdict v = start_rows(f, 1, false, false, out); v.status != QXR_OK) return v;
  const auto width = static_cast<uint32_t>(f.width);
  const auto height = static_cast<uint32_t>(picture_height(f));
  const uint64_t start = pixel_start(f);
  const uint64_t end = f.offset + f.available;
  const uint64_t present = end > start ? end - start : 0;
  std::vector<uint8_t> data(std::min(present, most_bytes(width, height)));
  const int64_t got = read_at(in, start, data.data(), data.size());
  if (got < 0) return {QXR_IO_ERROR, "cannot read: read error"};
  data.resize(static_cast<size_t>(got));

  const HuffmanDecoded decoded = decode_huffman_1d(data.data(), data.size(), width, height);
  const uint32_t row_bytes = stored_row_length(out);
  // Both pad rows to 4 bytes; a difference would read past the rows.
  if (decoded.row_bytes != row_bytes || decoded.rows.size() < size_t{row_bytes} * height) {
    return rows_unwritable();
  }
  // Rows past the last one reached are zero already.
  const uint32_t reached = decoded.complete ? height : std::min(height, decoded.full_rows + 1);
  for (uint32_t row = 0; row < reached; ++row) {
    if (!put_row(out, row, decoded.rows.data() + size_t{row} * row_bytes)) {
      return rows_unwritable();
    }
  }
  Coverage& c = out.coverage;
  c.complete = decoded.complete;
  if (!decoded.complete) {
    c.full_rows = decoded.full_rows;
    c.partial_pixels = std::min(decoded.partial_pixels, width);
    out.damage = decoded.damage;
  }
  return {};
}

}  // namespace qx::read
