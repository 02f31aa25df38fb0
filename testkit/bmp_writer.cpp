#include "testkit/bmp_writer.h"

#include <algorithm>
#include <cstdio>

#include "format/bitmap.h"
#include "format/le.h"
#include "format/rle.h"

namespace qx::testkit {
namespace {

using namespace format;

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
    out.push_back(rle::kEscape);
    out.push_back(y + 1 == rows.size() ? rle::kEndOfBitmap : rle::kEndOfLine);
  }
  return out;
}

}  // namespace

uint32_t row_length(int32_t width, uint16_t bit_count) {
  return static_cast<uint32_t>(format::row_length(static_cast<uint32_t>(width), bit_count));
}

uint64_t wide_pixel(int16_t blue, int16_t green, int16_t red, int16_t alpha) {
  const auto bits = [](int16_t v) { return uint64_t{static_cast<uint16_t>(v)}; };
  return bits(blue) | bits(green) << 16 | bits(red) << 32 | bits(alpha) << 48;
}

Bytes pack_wide_rows(const WidePicture& rows) {
  Bytes out;
  for (const auto& row : rows) {
    for (const uint64_t pixel : row) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(pixel >> (8 * i)));
    }
  }
  return out;
}

Bytes le32(std::initializer_list<uint32_t> values) {
  Bytes out(values.size() * 4);
  size_t at = 0;
  for (const uint32_t v : values) {
    write_u32le(&out[at], v);
    at += 4;
  }
  return out;
}

Bytes build_bmp(const BmpRecipe& s) {
  Bytes info;
  if (s.header_size == core_header::kLength) {
    info.assign(core_header::kLength, 0);
    write_u32le(&info[core_header::kHeaderSize], core_header::kLength);
    write_u16le(&info[core_header::kWidth], static_cast<uint16_t>(s.width));
    write_u16le(&info[core_header::kHeight], static_cast<uint16_t>(s.height));
    write_u16le(&info[core_header::kPlanes], s.planes);
    write_u16le(&info[core_header::kBitCount], s.bit_count);
  } else {
    // Another length gets that many bytes of a 40-byte header, cut or
    // padded with zeros.
    info.assign(std::max(s.header_size, info_header::kLength), 0);
    write_u32le(&info[info_header::kHeaderSize], s.header_size);
    write_u32le(&info[info_header::kWidth], static_cast<uint32_t>(s.width));
    write_u32le(&info[info_header::kHeight], static_cast<uint32_t>(s.height));
    write_u16le(&info[info_header::kPlanes], s.planes);
    write_u16le(&info[info_header::kBitCount], s.bit_count);
    write_u32le(&info[info_header::kCompression], s.compression);
    write_u32le(&info[info_header::kSizeImage], static_cast<uint32_t>(s.pixels.size()));
    write_u32le(&info[info_header::kXPelsPerMeter], static_cast<uint32_t>(s.x_pels));
    write_u32le(&info[info_header::kYPelsPerMeter], static_cast<uint32_t>(s.y_pels));
    write_u32le(&info[info_header::kClrUsed], s.clr_used);
    info.insert(info.begin() + info_header::kLength, s.header_tail.begin(), s.header_tail.end());
    info.resize(s.header_size);
  }
  const auto headers = static_cast<uint32_t>(file_header::kLength + info.size());
  const uint32_t off_bits = s.off_bits.value_or(
      static_cast<uint32_t>(headers + s.masks.size() + s.palette.size() + s.gap.size()));
  const size_t file_size =
      headers + s.masks.size() + s.palette.size() + s.gap.size() + s.pixels.size();
  uint8_t head[file_header::kLength] = {};
  head[file_header::kType] = s.signature[0];
  head[file_header::kType + 1] = s.signature[1];
  write_u32le(head + file_header::kFileSize, static_cast<uint32_t>(file_size));
  write_u32le(head + file_header::kOffBits, off_bits);
  Bytes out(head, head + file_header::kLength);
  out.reserve(file_size);
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), s.masks.begin(), s.masks.end());
  out.insert(out.end(), s.palette.begin(), s.palette.end());
  out.insert(out.end(), s.gap.begin(), s.gap.end());
  out.insert(out.end(), s.pixels.begin(), s.pixels.end());
  return out;
}

Bytes build_packed_dib(const BmpRecipe& recipe) {
  const Bytes whole = build_bmp(recipe);
  return Bytes(whole.begin() + file_header::kLength, whole.end());
}

Bytes make_palette(uint32_t count, uint32_t entry_size) {
  Bytes out;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[kQuadSize] = {};
    entry[kBlue] = static_cast<uint8_t>(i);
    entry[kGreen] = static_cast<uint8_t>(255 - i);
    entry[kRed] = static_cast<uint8_t>(i * 7);
    out.insert(out.end(), entry, entry + entry_size);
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
        out.push_back(rle::kEscape);
        out.push_back(static_cast<uint8_t>(n));
        for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(row[i + k]));
        if (rle::has_pad(static_cast<uint32_t>(n))) out.push_back(0);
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
        out.push_back(rle::kEscape);
        out.push_back(static_cast<uint8_t>(n));
        const uint32_t bytes = rle::literal_bytes(static_cast<uint32_t>(n), 4);
        for (size_t k = 0; k < bytes; ++k) {
          const uint32_t hi = row[i + 2 * k] & 15;
          const uint32_t lo = 2 * k + 1 < n ? row[i + 2 * k + 1] & 15 : 0;
          out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (rle::has_pad(bytes)) out.push_back(0);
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
