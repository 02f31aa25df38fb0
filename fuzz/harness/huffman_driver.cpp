#include "fuzz/harness/huffman_driver.h"

#include <vector>

#include "read/huffman.h"
#include "testkit/huffman_model.h"

namespace qx::fuzz {
namespace {

using testkit::HuffmanStop;

// Why the decoder says it stopped, from its sentence.
HuffmanStop stop_of(const read::HuffmanDecoded& d) {
  if (d.complete) return HuffmanStop::none;
  if (d.damage.find("data ends") != std::string::npos) return HuffmanStop::data_ends;
  if (d.damage.find("are no") != std::string::npos) return HuffmanStop::no_code;
  if (d.damage.find("passes the end of row") != std::string::npos) return HuffmanStop::past_row;
  if (d.damage.find("end of line") != std::string::npos) return HuffmanStop::end_of_line;
  return static_cast<HuffmanStop>(0xFF);
}

std::string compare(const uint8_t* stream, size_t size, uint32_t width, uint32_t rows,
                    bool white_is_one) {
  read::HuffmanOptions options;
  options.white_is_one = white_is_one;
  const read::HuffmanDecoded d = read::decode_huffman_1d(stream, size, width, rows, options);
  const testkit::HuffmanModel m =
      testkit::huffman_model_decode(stream, size, width, rows, white_is_one);
  const std::string where = "width " + std::to_string(width) + ", " + std::to_string(rows) +
                            " rows" + (white_is_one ? ", white as 1" : "") + ": ";
  if (d.row_bytes != (width + 31) / 32 * 4)
    return where + "row length " + std::to_string(d.row_bytes);
  if (d.complete != (d.full_rows == rows) || d.complete != d.damage.empty())
    return where + "complete " + std::to_string(d.complete) + " with " +
           std::to_string(d.full_rows) + " rows whole and damage \"" + d.damage + "\"";
  if (d.full_rows != m.full_rows || d.partial_pixels != m.partial_pixels || stop_of(d) != m.stop)
    return where + "stopped after " + std::to_string(d.full_rows) + " rows and " +
           std::to_string(d.partial_pixels) + " pixels (\"" + d.damage + "\"), the model after " +
           std::to_string(m.full_rows) + " and " + std::to_string(m.partial_pixels) +
           " for reason " + std::to_string(static_cast<int>(m.stop));
  if (d.rows.size() != m.rows.size()) return where + "size " + std::to_string(d.rows.size());
  for (size_t i = 0; i < d.rows.size(); ++i)
    if (d.rows[i] != m.rows[i])
      return where + "byte " + std::to_string(i) + " is " + std::to_string(d.rows[i]) +
             ", the model's " + std::to_string(m.rows[i]);
  return "";
}

}  // namespace

std::string run_huffman_input(const uint8_t* data, size_t size) {
  if (size < 4) return "";
  const uint32_t width = 1 + (static_cast<uint32_t>(data[0] | data[1] << 8) % 4096);
  const uint32_t rows = 1 + data[2] % 64u;
  const bool white_is_one = (data[3] & 1) != 0;
  // A buffer of exactly the stream's size, so that a read past it shows.
  const std::vector<uint8_t> stream(data + 4, data + size);
  std::string problem = compare(stream.data(), stream.size(), width, rows, white_is_one);
  if (problem.empty()) problem = compare(stream.data(), stream.size(), width, rows, !white_is_one);
  return problem;
}

}  // namespace qx::fuzz
