/*
 * Decodes one stream twice, row by row: the module's RLE decoders read it from a scratch file, the
 * testkit model from memory, and the two row buffers are compared byte for byte. A short header at
 * the front of the input picks depth, row length, row count, prefill and failing rows. Both
 * sources carry on from one row to the next, so each row needs equal prefill and the same read
 * failure on both sides. The first difference ends the loop and is returned as text; an empty
 * string means agreement.
 */
#include "fuzz/harness/rle_driver.h"

#include <qx2bmp/platform_testing.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/harness/file_model.h"
#include "module/state.h"
#include "rows/rle.h"
#include "testkit/rle_model.h"

namespace qx::fuzz {
namespace {

// Margin on each side of a row; a changed byte there shows a write outside the row.
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0x5C;

void count_deltas(const char* text, void* context) {
  if (std::strstr(text, "Delta encountered in RLE Bitmap") != nullptr)
    ++*static_cast<int*>(context);
}

void prefill(std::vector<uint8_t>& row, uint8_t flags, uint32_t row_index) {
  // The buffer must hold both guards, or this subtraction wraps.
  const size_t n = row.size() - 2 * kGuard;
  for (size_t i = 0; i < kGuard; ++i) row[i] = row[kGuard + n + i] = kGuardByte;
  uint8_t* bytes = row.data() + kGuard;
  switch (flags & (3 << 1)) {
    case kRowZeros:
      std::memset(bytes, 0, n);
      break;
    case kRowOnes:
      std::memset(bytes, 0xFF, n);
      break;
    case kRowPattern:
      // Varies by column and row: byte 2 of row 1 is 26 + 7 + 1 = 34.
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + row_index * 7 + 1);
      break;
    default:
      break;  // kept from the row before, as in a reused working row block
  }
}

}  // namespace

std::string run_rle_input(const std::string& path, const uint8_t* data, size_t size) {
  uint8_t header[kRleHeader] = {};
  // Missing header bytes stay zero, so an empty input still decodes one row from an empty stream.
  std::memcpy(header, data, size < kRleHeader ? size : kRleHeader);
  const uint8_t flags = header[0];
  uint32_t row_length = read_u16le(header + 1);
  if ((flags & kLongRows) == 0) row_length &= 0x3FF;
  const uint32_t rows = 1 + header[3] % 32;
  const uint16_t failing_rows = read_u16le(header + 4);
  const Bytes stream(data + (size < kRleHeader ? size : kRleHeader), data + size);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot write the scratch file";
  const bool written =
      stream.empty() || std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
  if (std::fclose(f) != 0 || !written) return "cannot write the scratch file";

  // Counted before the open, so the close below must bring both back to these values.
  const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
  OFSTRUCT of;
  image::ImageRecord record{};
  record.file_handle = OpenFile(path.c_str(), &of, OF_READ);
  if (record.file_handle <= 0) return "cannot open the scratch file";

  int deltas = 0, reference_deltas = 0;
  QxSetDebugSink(count_deltas, &deltas);
  module::empty_read_ahead();
  testkit::ModelStream source = testkit::model_stream(stream);
  std::vector<uint8_t> row(row_length + 2 * kGuard, 0), expected(row);
  std::string problem;
  char text[200];
  for (uint32_t i = 0; i < rows && problem.empty(); ++i) {
    // One bit per row: 0x0005 fails rows 0 and 2. Rows from 16 on have no bit and read normally.
    const bool failing = i < 16 && ((failing_rows >> i) & 1) != 0;
    QxTestFailReads(record.file_handle, failing ? 1 : 0);
    source.failing = failing;
    prefill(row, flags, i);
    prefill(expected, flags, i);
    const bool four_bit = (flags & kRle4) != 0;
    if (four_bit) {
      rows::decode_rle4_row(record, row.data() + kGuard, row_length);
    } else {
      rows::decode_rle8_row(record, row.data() + kGuard, row_length);
    }
    const uint32_t deltas_met =
        testkit::model_decode_row(source, four_bit ? 4 : 8, expected.data() + kGuard, row_length);
    // Only the 8-bit decoder sends a text for a delta.
    if (!four_bit) reference_deltas += static_cast<int>(deltas_met);
    for (size_t b = 0; b < row.size(); ++b) {
      if (row[b] == expected[b]) continue;
      const bool guard = b < kGuard || b >= kGuard + row_length;
      std::snprintf(text, sizeof text, "RLE%d row %u (length %u): %s byte %zd is %#x, expected %#x",
                    (flags & kRle4) != 0 ? 4 : 8, i, row_length, guard ? "guard" : "row",
                    static_cast<ptrdiff_t>(b) - static_cast<ptrdiff_t>(kGuard), row[b],
                    expected[b]);
      problem = text;
      break;
    }
    // Both counts run over all rows so far, not just this one.
    if (problem.empty() && deltas != reference_deltas) {
      std::snprintf(text, sizeof text, "RLE8 row %u: %d delta texts sent, expected %d", i, deltas,
                    reference_deltas);
      problem = text;
    }
  }
  // The sink holds the address of a local counter, so it is removed before returning.
  QxSetDebugSink(nullptr, nullptr);
  _lclose(record.file_handle);
  if (problem.empty() && (QxTestLiveBlocks() != blocks || QxTestOpenFiles() != files)) {
    problem = "the decoders left a block or a file behind";
  }
  return problem;
}

}  // namespace qx::fuzz
