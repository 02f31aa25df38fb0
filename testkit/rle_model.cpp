#include "testkit/rle_model.h"

#include "format/rle.h"

namespace qx::testkit {
namespace {

namespace rle = format::rle;

constexpr int32_t kBufferSize = 1024;

}  // namespace

int32_t model_next_byte(ModelStream& s) {
  if (s.position >= kBufferSize || s.position >= s.fill) {
    if (s.failing) {
      s.fill = -1;
      return -1;
    }
    const size_t left = s.bytes->size() - s.file_pos;
    s.fill = static_cast<int32_t>(left < kBufferSize ? left : kBufferSize);
    s.buffer_start = s.file_pos;
    s.file_pos += static_cast<size_t>(s.fill);
    s.position = 0;
    if (s.fill == 0) return -1;
  }
  return (*s.bytes)[s.buffer_start + static_cast<size_t>(s.position++)];
}

size_t model_consumed(const ModelStream& s) {
  const int32_t held = s.position < s.fill ? s.fill - s.position : 0;
  return s.file_pos - static_cast<size_t>(held);
}

uint32_t model_decode_row(ModelStream& s, uint32_t bits, uint8_t* row, uint32_t row_length) {
  const uint32_t pixels = row_length * (8 / bits);
  uint32_t k = 0;
  // Pixel k: byte k at 8 bits; at 4 bits the high half of byte k / 2 when k
  // is even, the low half when it is odd.
  const auto put = [&](uint32_t p) {
    if (k >= pixels) return;
    if (bits == 8) {
      row[k] = static_cast<uint8_t>(p);
    } else {
      uint8_t& b = row[k / 2];
      b = k % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | p << 4)
                     : static_cast<uint8_t>((b & 0xF0) | p);
    }
    ++k;
  };
  for (;;) {
    const int32_t n = model_next_byte(s);
    if (n < 0) return 0;
    const int32_t v = model_next_byte(s);
    if (v < 0) return 0;
    if (n != rle::kEscape) {
      // An encoded run: at 4 bits v's nibbles in turn, high first.
      for (int32_t j = 0; j < n; ++j) {
        put(bits == 8 ? static_cast<uint32_t>(v) : j % 2 == 0 ? v >> 4 : v & 0x0F);
      }
      continue;
    }
    if (v == rle::kEndOfLine || v == rle::kEndOfBitmap) return 0;
    if (v == rle::kDelta) {
      // The offsets are dropped; a stream that ends inside them ends there.
      for (uint32_t i = 0; i < rle::kDeltaBytes; ++i) {
        if (model_next_byte(s) < 0) break;
      }
      return 1;
    }
    // An absolute run of v pixels, then a pad byte after an odd byte count.
    const uint32_t bytes = rle::literal_bytes(static_cast<uint32_t>(v), bits);
    for (uint32_t i = 0; i < bytes; ++i) {
      const int32_t b = model_next_byte(s);
      if (b < 0) return 0;
      if (bits == 8) {
        put(static_cast<uint32_t>(b));
      } else {
        put(static_cast<uint32_t>(b) >> 4);
        if (2 * i + 1 < static_cast<uint32_t>(v)) put(static_cast<uint32_t>(b) & 0x0F);
      }
    }
    if (rle::has_pad(bytes) && model_next_byte(s) < 0) return 0;
  }
}

}  // namespace qx::testkit
