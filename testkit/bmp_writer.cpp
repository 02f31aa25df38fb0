#include "testkit/bmp_writer.h"

#include <cstdio>

namespace qx::testkit {
namespace {

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Length of the run of equal values starting at i, at most 255.
size_t run_at(const std::vector<uint32_t>& row, size_t i) {
  size_t n = 1;
  while (i + n < row.size() && n < 255 && row[i + n] == row[i]) ++n;
  return n;
}

// Literal stretch from i: values up to the next run of 3 or more, at most
// 255.
size_t literal_at(const std::vector<uint32_t>& row, size_t i) {
  size_t n = 0;
  while (i + n < row.size() && n < 255 && run_at(row, i + n) < 3) ++n;
  return n;
}

template <typename EmitRun, typename EmitLiteral>
Bytes encode(const Picture& rows, EmitRun emit_run, EmitLiteral emit_literal) {
  Bytes out;
  for (size_t y = 0; y < rows.size(); ++y) {
    const auto& row = rows[y];
    size_t i = 0;
    while (i < row.size()) {
      const size_t literal = literal_at(row, i);
      if (literal >= 3) {
        emit_literal(out, row, i, literal);
        i += literal;
      } else {
        const size_t n = run_at(row, i);
        emit_run(out, n, row[i]);
        i += n;
      }
    }
    out.push_back(0);
    out.push_back(y + 1 == rows.size() ? 1 : 0);
  }
  return out;
}

}  // namespace

uint32_t row_length(int32_t width, uint16_t bit_count) {
  return static_cast<uint32_t>((uint64_t(uint32_t(width)) * bit_count + 31) / 32 * 4);
}

Bytes build_bmp(const BmpRecipe& s) {
  Bytes info;
  if (s.header_size == 12) {
    put32(info, 12);
    put16(info, static_cast<uint32_t>(s.width));
    put16(info, static_cast<uint32_t>(s.height));
    put16(info, s.planes);
    put16(info, s.bit_count);
  } else {
    put32(info, s.header_size);
    put32(info, static_cast<uint32_t>(s.width));
    put32(info, static_cast<uint32_t>(s.height));
    put16(info, s.planes);
    put16(info, s.bit_count);
    put32(info, s.compression);
    put32(info, static_cast<uint32_t>(s.pixels.size()));
    put32(info, static_cast<uint32_t>(s.x_pels));
    put32(info, static_cast<uint32_t>(s.y_pels));
    put32(info, s.clr_used);
    put32(info, 0);
    info.resize(s.header_size, 0);
  }
  const uint32_t off_bits = s.off_bits.value_or(
      static_cast<uint32_t>(14 + info.size() + s.palette.size() + s.gap.size()));
  Bytes out;
  out.push_back(s.signature[0]);
  out.push_back(s.signature[1]);
  put32(out, static_cast<uint32_t>(14 + info.size() + s.palette.size() + s.gap.size() +
                                   s.pixels.size()));
  put16(out, 0);
  put16(out, 0);
  put32(out, off_bits);
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), s.palette.begin(), s.palette.end());
  out.insert(out.end(), s.gap.begin(), s.gap.end());
  out.insert(out.end(), s.pixels.begin(), s.pixels.end());
  return out;
}

Bytes make_palette(uint32_t count, uint32_t entry_size) {
  Bytes out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(i));
    out.push_back(static_cast<uint8_t>(255 - i));
    out.push_back(static_cast<uint8_t>(i * 7));
    if (entry_size == 4) out.push_back(0);
  }
  return out;
}

Bytes pack_row(const std::vector<uint32_t>& row, uint16_t bit_count) {
  Bytes out(row_length(static_cast<int32_t>(row.size()), bit_count), 0);
  for (size_t x = 0; x < row.size(); ++x) {
    if (bit_count < 8) {
      const size_t bit = x * bit_count;
      const unsigned shift = 8 - bit_count - bit % 8;
      out[bit / 8] |= static_cast<uint8_t>((row[x] & ((1u << bit_count) - 1)) << shift);
    } else {
      for (unsigned k = 0; k < bit_count / 8u; ++k)
        out[x * bit_count / 8 + k] = static_cast<uint8_t>(row[x] >> (8 * k));
    }
  }
  return out;
}

Bytes pack_rows(const Picture& rows, uint16_t bit_count) {
  Bytes out;
  for (const auto& row : rows) {
    const Bytes packed = pack_row(row, bit_count);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  return out;
}

Bytes encode_rle8(const Picture& rows) {
  return encode(
      rows,
      [](Bytes& out, size_t n, uint32_t v) {
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(v));
      },
      [](Bytes& out, const std::vector<uint32_t>& row, size_t i, size_t n) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n));
        for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(row[i + k]));
        if (n % 2 != 0) out.push_back(0);
      });
}

Bytes encode_rle4(const Picture& rows) {
  return encode(
      rows,
      [](Bytes& out, size_t n, uint32_t v) {
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>((v & 15) << 4 | (v & 15)));
      },
      [](Bytes& out, const std::vector<uint32_t>& row, size_t i, size_t n) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n));
        const size_t bytes = (n + 1) / 2;
        for (size_t k = 0; k < bytes; ++k) {
          const uint32_t hi = row[i + 2 * k] & 15;
          const uint32_t lo = 2 * k + 1 < n ? row[i + 2 * k + 1] & 15 : 0;
          out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (bytes % 2 != 0) out.push_back(0);
      });
}

Picture make_picture(int32_t width, int32_t height, uint32_t colours, uint32_t seed, bool flat) {
  Picture rows(static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width)));
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint32_t v;
      if (flat) {
        // Wide bands of one colour: long runs.
        v = static_cast<uint32_t>((x / 97 + y / 61) % 5);
      } else {
        // A smooth gradient with noise: short runs and literal stretches.
        state = state * 1664525u + 1013904223u;
        const uint32_t noise = (state >> 24) % 3;
        v = static_cast<uint32_t>(x / 3 + y / 2) + (noise == 0 ? 1 : 0);
      }
      rows[size_t(y)][size_t(x)] = colours >= (1u << 31) ? v : v % colours;
    }
  }
  return rows;
}

bool write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace qx::testkit
