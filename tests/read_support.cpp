#include "tests/read_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qx::readtest {
namespace {

constexpr uint8_t kGuard = 0xa5;

std::string pixel_text(const uint8_t* p) {
  char text[40];
  std::snprintf(text, sizeof text, "(%u, %u, %u, %u)", p[0], p[1], p[2], p[3]);
  return text;
}

}  // namespace

qxr_options sized_options() {
  qxr_options o{};
  o.size = sizeof o;
  return o;
}

qxr_info info_of(const qxr_decoder* d) {
  qxr_info info{};
  info.size = sizeof info;
  EXPECT_EQ(qxr_get_info(d, &info), QXR_OK);
  return info;
}

qxr_output output_of(const qxr_decoder* d) {
  qxr_output output{};
  output.size = sizeof output;
  EXPECT_EQ(qxr_get_output(d, &output), QXR_OK);
  return output;
}

const char* status_name(qxr_status status) {
  switch (status) {
    case QXR_OK:
      return "QXR_OK";
    case QXR_NOT_BITMAP:
      return "QXR_NOT_BITMAP";
    case QXR_REFUSED:
      return "QXR_REFUSED";
    case QXR_DAMAGED:
      return "QXR_DAMAGED";
    case QXR_IO_ERROR:
      return "QXR_IO_ERROR";
    case QXR_NO_MEMORY:
      return "QXR_NO_MEMORY";
    case QXR_TOO_LARGE:
      return "QXR_TOO_LARGE";
    case QXR_CANCELLED:
      return "QXR_CANCELLED";
    case QXR_BAD_CALL:
      return "QXR_BAD_CALL";
    case QXR_MODULE_ERROR:
      return "QXR_MODULE_ERROR";
    case QXR_NEED_INPUT:
      return "QXR_NEED_INPUT";
  }
  return "(no such status)";
}

Decoded read_all(qxr_decoder* d, const ReadPlan& plan) {
  Decoded r;
  r.info = info_of(d);
  r.reason = r.info.reason != nullptr ? r.info.reason : "(null)";
  if (plan.fill != nullptr) {
    EXPECT_EQ(qxr_set_fill(d, plan.fill, plan.fill_index), QXR_OK);
  }
  r.start = qxr_start(d, plan.format, plan.start_flags);
  if (r.start != QXR_OK) {
    r.message = qxr_message(d);
    return r;
  }
  r.output = output_of(d);
  r.note = r.output.note != nullptr ? r.output.note : "(null)";
  r.bytes_per_pixel = r.output.bytes_per_pixel;
  const uint32_t height = r.info.height;
  const size_t row = size_t{r.info.width} * r.bytes_per_pixel;
  const size_t stride = row + plan.extra_stride;
  const uint32_t band = plan.band != 0 ? plan.band : std::max<uint32_t>(height, 1);
  std::vector<uint8_t> buffer(stride * band);
  r.pixels.reserve(row * height);
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), kGuard);
    uint32_t got = UINT32_MAX;
    const qxr_status s = qxr_read_rows(d, buffer.data(), stride, band, &got);
    r.last = s;
    if (got > band) {
      ADD_FAILURE() << "asked for " << band << " rows, told " << got;
      break;
    }
    for (uint32_t k = 0; k < band; ++k) {
      const auto from = buffer.begin() + long(k * stride + (k < got ? row : 0));
      const auto to = buffer.begin() + long((k + 1) * stride);
      if (std::any_of(from, to, [](uint8_t b) { return b != kGuard; })) {
        ADD_FAILURE() << "a byte written outside the rows delivered, in slot " << k << " of "
                      << band << " (" << got << " delivered)";
        break;
      }
    }
    for (uint32_t k = 0; k < got; ++k) {
      r.pixels.insert(r.pixels.end(), buffer.begin() + long(k * stride),
                      buffer.begin() + long(k * stride + row));
    }
    r.rows += got;
    if (r.rows > height) ADD_FAILURE() << r.rows << " rows delivered of " << height;
    if (r.rows >= height || s != QXR_OK) {
      if (r.rows < height && s == QXR_DAMAGED) {
        ADD_FAILURE() << "QXR_DAMAGED answered with " << r.rows << " of " << height
                      << " rows delivered: only the read that completes the picture says so";
      }
      break;
    }
    if (got == 0) {
      ADD_FAILURE() << "a read answered QXR_OK with no rows, " << r.rows << " of " << height
                    << " delivered";
      break;
    }
  }
  r.message = qxr_message(d);
  // Later reads deliver nothing and answer the same.
  uint32_t more = UINT32_MAX;
  EXPECT_EQ(qxr_read_rows(d, buffer.data(), stride, 1, &more), r.last);
  EXPECT_EQ(more, 0u);
  return r;
}

Decoded decode_memory(const Bytes& bmp, const ReadPlan& plan, const qxr_options* options) {
  qxr_decoder* raw = reinterpret_cast<qxr_decoder*>(&raw);  // must become NULL on failure
  const qxr_status open = qxr_open_memory(bmp.data(), bmp.size(), options, &raw);
  DecoderPtr d(raw);
  if (open != QXR_OK) {
    Decoded r;
    r.open = open;
    r.message = qxr_message(nullptr);
    EXPECT_EQ(raw, nullptr) << "a failed open leaves *decoder NULL";
    d.release();
    return r;
  }
  return read_all(d.get(), plan);
}

Decoded decode_path(const std::string& path, const ReadPlan& plan, const qxr_options* options) {
  qxr_decoder* raw = reinterpret_cast<qxr_decoder*>(&raw);
  const qxr_status open = qxr_open_path(path.c_str(), options, &raw);
  DecoderPtr d(raw);
  if (open != QXR_OK) {
    Decoded r;
    r.open = open;
    r.message = qxr_message(nullptr);
    EXPECT_EQ(raw, nullptr) << "a failed open leaves *decoder NULL";
    d.release();
    return r;
  }
  return read_all(d.get(), plan);
}

std::string picture_difference(const std::vector<uint8_t>& got, const Bytes& want, uint32_t width) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
  }
  for (size_t i = 0; i < want.size(); i += 4) {
    const bool same = want[i + 3] == 0 ? got[i + 3] == 0 : std::memcmp(&got[i], &want[i], 4) == 0;
    if (!same) {
      const size_t pixel = i / 4;
      return "x " + std::to_string(pixel % width) + ", y " + std::to_string(pixel / width) +
             ": got " + pixel_text(&got[i]) + ", want " + pixel_text(&want[i]);
    }
  }
  return "";
}

std::vector<uint16_t> rgba16_of(const Sample& s) {
  if (!s.rgba16.empty()) return s.rgba16;
  std::vector<uint16_t> out;
  for (const uint8_t v : s.rgba) out.push_back(static_cast<uint16_t>(v * 257));
  return out;
}

std::vector<uint16_t> as_u16(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace qx::readtest
