#include "fuzz/harness/rle_driver.h"

#include <qx2bmp/platform_testing.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/harness/file_model.h"
#include "module/state.h"
#include "rows/rle.h"

namespace qx::fuzz {
namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0x5C;
constexpr size_t kBufferSize = 1024;

// The read-ahead buffer as the module's byte reader must behave: refills of
// up to 1024 bytes from where the file stands, no byte beyond the last
// refill's count, and a failed refill that leaves the file where it was.
struct ByteSource {
  const Bytes& stream;
  size_t file_pos = 0;
  size_t buffer_start = 0;
  int fill = 0;
  int position = static_cast<int>(kBufferSize);  // empty
  bool failing = false;

  int next() {
    if (position >= static_cast<int>(kBufferSize) || position >= fill) {
      if (failing) {
        fill = -1;
        return -1;
      }
      const size_t left = stream.size() - file_pos;
      fill = static_cast<int>(left < kBufferSize ? left : kBufferSize);
      buffer_start = file_pos;
      file_pos += static_cast<size_t>(fill);
      position = 0;
      if (fill == 0) return -1;
    }
    return stream[buffer_start + static_cast<size_t>(position++)];
  }
};

// RLE8 by the table: runs cut at the end of the row, their bytes still
// consumed; a byte that cannot be had ends the row.
void reference_rle8(ByteSource& in, uint8_t* row, uint32_t row_length, int& deltas) {
  uint32_t x = 0;
  auto put = [&](int value) {
    if (x < row_length) row[x++] = static_cast<uint8_t>(value);
  };
  for (;;) {
    const int n = in.next();
    if (n < 0) return;
    const int v = in.next();
    if (v < 0) return;
    if (n > 0) {
      for (int j = 0; j < n; ++j) put(v);
      continue;
    }
    if (v == 0 || v == 1) return;
    if (v == 2) {
      ++deltas;
      if (in.next() >= 0) in.next();
      return;
    }
    for (int j = 0; j < v; ++j) {
      const int b = in.next();
      if (b < 0) return;
      put(b);
    }
    if (v % 2 != 0 && in.next() < 0) return;
  }
}

// RLE4 by the table: pixel k goes to byte k / 2, high half first; each run
// starts with the high nibble of its value wherever it lands.
void reference_rle4(ByteSource& in, uint8_t* row, uint32_t row_length) {
  const uint32_t pixels = 2 * row_length;
  uint32_t k = 0;
  auto put = [&](int p) {
    if (k >= pixels) return;
    uint8_t& b = row[k / 2];
    b = k % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | p << 4)
                   : static_cast<uint8_t>((b & 0xF0) | p);
    ++k;
  };
  for (;;) {
    const int n = in.next();
    if (n < 0) return;
    const int v = in.next();
    if (v < 0) return;
    if (n > 0) {
      for (int j = 0; j < n; ++j) put(j % 2 == 0 ? v >> 4 : v & 0x0F);
      continue;
    }
    if (v == 0 || v == 1) return;
    if (v == 2) {
      if (in.next() >= 0) in.next();
      return;
    }
    int b = 0;
    for (int j = 0; j < v; ++j) {
      if (j % 2 == 0) {
        b = in.next();
        if (b < 0) return;
      }
      put(j % 2 == 0 ? b >> 4 : b & 0x0F);
    }
    if ((v + 1) / 2 % 2 != 0 && in.next() < 0) return;
  }
}

void count_deltas(const char* text, void* context) {
  if (std::strstr(text, "Delta encountered in RLE Bitmap") != nullptr)
    ++*static_cast<int*>(context);
}

void prefill(std::vector<uint8_t>& row, uint8_t flags, uint32_t row_index) {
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
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + row_index * 7 + 1);
      break;
    default:
      break;  // kept from the row before, as in a reused working row block
  }
}

}  // namespace

std::string run_rle_input(const std::string& path, const uint8_t* data, size_t size) {
  uint8_t header[kRleHeader] = {};
  std::memcpy(header, data, size < kRleHeader ? size : kRleHeader);
  const uint8_t flags = header[0];
  uint32_t row_length = le16(header + 1);
  if ((flags & kLongRows) == 0) row_length &= 0x3FF;
  const uint32_t rows = 1 + header[3] % 32;
  const uint16_t failing_rows = le16(header + 4);
  const Bytes stream(data + (size < kRleHeader ? size : kRleHeader), data + size);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot write the scratch file";
  const bool written =
      stream.empty() || std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
  if (std::fclose(f) != 0 || !written) return "cannot write the scratch file";

  const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
  OFSTRUCT of;
  image::ImageRecord record{};
  record.file_handle = OpenFile(path.c_str(), &of, OF_READ);
  if (record.file_handle <= 0) return "cannot open the scratch file";

  int deltas = 0, reference_deltas = 0;
  QxSetDebugSink(count_deltas, &deltas);
  module::empty_read_ahead();
  ByteSource source{stream};
  std::vector<uint8_t> row(row_length + 2 * kGuard, 0), expected(row);
  std::string problem;
  char text[200];
  for (uint32_t i = 0; i < rows && problem.empty(); ++i) {
    const bool failing = i < 16 && ((failing_rows >> i) & 1) != 0;
    QxTestFailReads(record.file_handle, failing ? 1 : 0);
    source.failing = failing;
    prefill(row, flags, i);
    prefill(expected, flags, i);
    if ((flags & kRle4) != 0) {
      rows::decode_rle4_row(record, row.data() + kGuard, row_length);
      reference_rle4(source, expected.data() + kGuard, row_length);
    } else {
      rows::decode_rle8_row(record, row.data() + kGuard, row_length);
      reference_rle8(source, expected.data() + kGuard, row_length, reference_deltas);
    }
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
    if (problem.empty() && deltas != reference_deltas) {
      std::snprintf(text, sizeof text, "RLE8 row %u: %d delta texts sent, expected %d", i, deltas,
                    reference_deltas);
      problem = text;
    }
  }
  QxSetDebugSink(nullptr, nullptr);
  _lclose(record.file_handle);
  if (problem.empty() && (QxTestLiveBlocks() != blocks || QxTestOpenFiles() != files)) {
    problem = "the decoders left a block or a file behind";
  }
  return problem;
}

}  // namespace qx::fuzz
