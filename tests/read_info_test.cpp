// qxr_info as read.h documents it, field by field, for bitmaps whose every
// byte the fixture shows; and QXR_OPEN_DESCRIBE, which describes what an
// open without it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

struct Opened {
  DecoderPtr d;
  qxr_info info{};
};

Opened open_sample(const Bytes& bmp, uint32_t flags = 0) {
  qxr_options o = sized_options();
  o.flags = flags;
  qxr_decoder* raw = nullptr;
  Opened out;
  EXPECT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &o, &raw), QXR_OK) << qxr_message(nullptr);
  out.d.reset(raw);
  if (raw != nullptr) out.info = info_of(raw);
  return out;
}

// What every whole bitmap of a 40-byte or longer header says alike.
void expect_whole(const qxr_info& i, const Sample& s) {
  EXPECT_EQ(i.status, QXR_OK);
  EXPECT_EQ(text(i.reason), "");
  EXPECT_EQ(text(i.damage), "");
  EXPECT_EQ(i.limit, QXR_LIMIT_NONE);
  EXPECT_EQ(i.width, s.width);
  EXPECT_EQ(i.height, s.height);
  EXPECT_EQ(i.file_size, s.bmp.size());
  EXPECT_EQ(i.offset, 0u);
  EXPECT_EQ(i.signature, 1);
  EXPECT_EQ(i.has_file_header, 1);
  EXPECT_EQ(i.has_header_size, 1);
  EXPECT_EQ(i.has_geometry, 1);
  EXPECT_EQ(i.bit_count, s.bit_count);
  EXPECT_EQ(i.stored_width, int32_t(s.width));
  EXPECT_EQ(i.complete, 1);
  EXPECT_EQ(i.rows_complete, s.height);
  EXPECT_EQ(i.missing_rows, 0u);
  EXPECT_EQ(i.missing_pixels, 0u);
  EXPECT_EQ(i.has_resolution, 1);
  EXPECT_EQ(i.x_pels_per_meter, 2835);
  EXPECT_EQ(i.y_pels_per_meter, 2835);
  EXPECT_NE(text(i.module_version), "");
  EXPECT_NE(text(i.file_types), "");
  EXPECT_EQ(i.has_dib_header, 1);
  EXPECT_EQ(i.dib_width, int32_t(s.width));
  EXPECT_EQ(i.dib_bit_count, s.bit_count);
  EXPECT_EQ(i.dib_row_length, (uint64_t{s.width} * s.bit_count + 31) / 32 * 4);
}

uint32_t off_bits_of(const Bytes& bmp) {
  return uint32_t(bmp[10]) | uint32_t(bmp[11]) << 8 | uint32_t(bmp[12]) << 16 |
         uint32_t(bmp[13]) << 24;
}

TEST(Info, V5WithMasksAndAlpha) {
  const Sample s = v5_1010102();
  const Opened o = open_sample(s.bmp);
  ASSERT_NE(o.d, nullptr);
  const qxr_info& i = o.info;
  expect_whole(i, s);
  EXPECT_EQ(i.header_size, 124u);
  EXPECT_EQ(i.header_kind, QXR_HEADER_V5);
  EXPECT_EQ(text(i.header_name), "BITMAPV5HEADER");
  EXPECT_EQ(i.off_bits, 14u + 124u);
  EXPECT_EQ(i.pixel_start, 14u + 124u);
  EXPECT_EQ(i.stored_height, 2);
  EXPECT_EQ(i.top_down, 0);
  EXPECT_EQ(i.run_length, 0);
  EXPECT_EQ(i.compression, kBiBitFields);
  EXPECT_EQ(text(i.compression_name), "bit fields");
  EXPECT_EQ(i.colour_entries, 0u);
  EXPECT_EQ(i.palette_entries, 0u);
  EXPECT_EQ(i.has_masks, 1);
  EXPECT_EQ(i.has_alpha_mask, 1);
  EXPECT_EQ(i.alpha, 1);
  EXPECT_EQ(i.channel_bits, 10);
  EXPECT_EQ(i.masks[0], 0x3ff00000u);
  EXPECT_EQ(i.masks[1], 0x000ffc00u);
  EXPECT_EQ(i.masks[2], 0x000003ffu);
  EXPECT_EQ(i.masks[3], 0xc0000000u);
  EXPECT_EQ(i.colour_space, kCsSrgb);
  EXPECT_EQ(text(i.colour_space_name), "sRGB");
  EXPECT_EQ(i.intent, kIntentImages);
  EXPECT_EQ(i.profile, nullptr);
  EXPECT_EQ(i.profile_size, 0u);
  EXPECT_EQ(text(i.profile_note), "");
  EXPECT_EQ(i.has_delta_escapes, 0);
  EXPECT_EQ(i.skipped_pixels, 0u);
  // The module takes no bit fields and no V5 header: it is shown a view.
  EXPECT_EQ(i.shown_as, QXR_SHOWN_VIEW);
  EXPECT_EQ(i.tiles, 1u);
  EXPECT_EQ(i.dib_height, 2);
  EXPECT_EQ(i.dib_palette_entries, 0u);
  EXPECT_EQ(i.dib_row_count, 2);
}

TEST(Info, Os2InfoHeader2Of64Bytes) {
  const Sample s = os2v2_pal8();
  const Opened o = open_sample(s.bmp);
  ASSERT_NE(o.d, nullptr);
  const qxr_info& i = o.info;
  expect_whole(i, s);
  EXPECT_EQ(i.header_size, 64u);
  EXPECT_EQ(i.header_kind, QXR_HEADER_OS2);
  EXPECT_EQ(text(i.header_name), "OS/2 2.x BITMAPINFOHEADER2");
  EXPECT_EQ(i.off_bits, 14u + 64u + 16u * 4u);
  EXPECT_EQ(i.pixel_start, i.off_bits);
  EXPECT_EQ(i.compression, kBiRgb);
  EXPECT_EQ(text(i.compression_name), "none");
  EXPECT_EQ(i.colour_entries, 16u);
  EXPECT_EQ(i.palette_entries, 16u);
  const Bytes table = testkit::make_palette(16, 4);
  for (uint32_t k = 0; k < 256; ++k) {
    const uint8_t want[4] = {uint8_t(k < 16 ? table[4 * k + 2] : 0),
                             uint8_t(k < 16 ? table[4 * k + 1] : 0),
                             uint8_t(k < 16 ? table[4 * k] : 0), 255};
    ASSERT_EQ(std::memcmp(i.palette[k], want, 4), 0) << "entry " << k;
  }
  EXPECT_EQ(i.has_masks, 0);
  EXPECT_EQ(i.alpha, 0);
  EXPECT_EQ(i.channel_bits, 8);
  EXPECT_EQ(i.colour_space_name, nullptr);
  EXPECT_EQ(i.shown_as, QXR_SHOWN_VIEW);
  EXPECT_EQ(i.dib_height, 3);
  EXPECT_EQ(i.dib_palette_entries, 16u);
  EXPECT_EQ(i.dib_row_count, 3);
}

struct RleCase {
  Sample s;
  const char* compression_name;
  uint32_t compression;
  uint32_t delta_escapes;
  uint64_t skipped_pixels;
};

TEST(Info, RunLengthWithDeltas) {
  const RleCase cases[] = {
      {rle8_deltas(), "RLE8", kBiRle8, 1, 13},
      {rle4_deltas(), "RLE4", kBiRle4, 1, 5},
  };
  for (const RleCase& c : cases) {
    SCOPED_TRACE(c.s.name);
    const Opened o = open_sample(c.s.bmp);
    ASSERT_NE(o.d, nullptr);
    const qxr_info& i = o.info;
    expect_whole(i, c.s);
    EXPECT_EQ(i.header_kind, QXR_HEADER_INFO);
    EXPECT_EQ(text(i.header_name), "BITMAPINFOHEADER");
    EXPECT_EQ(i.run_length, 1);
    EXPECT_EQ(i.compression, c.compression);
    EXPECT_EQ(text(i.compression_name), c.compression_name);
    EXPECT_EQ(i.has_delta_escapes, 1);
    EXPECT_EQ(i.delta_escapes, c.delta_escapes);
    EXPECT_EQ(i.skipped_pixels, c.skipped_pixels);
    EXPECT_EQ(i.alpha, 1) << "pixels that deltas skip carry alpha";
    EXPECT_EQ(i.has_alpha_mask, 0);
    EXPECT_EQ(i.has_masks, 0);
    EXPECT_EQ(i.colour_entries, 16u);
    EXPECT_EQ(i.palette_entries, 16u);
    EXPECT_EQ(i.shown_as, QXR_SHOWN_REWRITTEN);
    EXPECT_EQ(i.dib_height, int32_t(c.s.height));
    EXPECT_EQ(i.dib_palette_entries, 16u);
    EXPECT_EQ(i.dib_row_count, int64_t(c.s.height));
  }
}

TEST(Info, GeneratedRunLengthCountsItsDeltas) {
  // The fixture's own count of what it encodes, against the walk's.
  const Sample s = rle_with_holes(8, 30, 12, 5);
  uint64_t skipped = 0;
  for (size_t p = 3; p < s.rgba.size(); p += 4) skipped += s.rgba[p] == 0 ? 1 : 0;
  const Opened o = open_sample(s.bmp);
  ASSERT_NE(o.d, nullptr);
  EXPECT_EQ(o.info.skipped_pixels, skipped);
  EXPECT_GT(o.info.delta_escapes, 0u);
}

TEST(Info, TopDown) {
  const Sample s = top_down_rgb24();
  const Opened o = open_sample(s.bmp);
  ASSERT_NE(o.d, nullptr);
  const qxr_info& i = o.info;
  expect_whole(i, s);
  EXPECT_EQ(i.header_kind, QXR_HEADER_INFO);
  EXPECT_EQ(i.stored_height, -4);
  EXPECT_EQ(i.top_down, 1);
  EXPECT_EQ(i.run_length, 0);
  EXPECT_EQ(text(i.compression_name), "none");
  EXPECT_EQ(i.has_masks, 0);
  EXPECT_EQ(i.alpha, 0);
  EXPECT_EQ(i.colour_entries, 0u);
  EXPECT_EQ(i.palette_entries, 0u);
  EXPECT_EQ(i.pixel_start, off_bits_of(s.bmp));
  // The module reads bottom-up rows only: it is shown a view.
  EXPECT_EQ(i.shown_as, QXR_SHOWN_VIEW);
}

TEST(Info, APlainBitmapIsShownAsTheFile) {
  const Sample s = pal8(7, 3, false, 2);
  const Opened o = open_sample(s.bmp);
  ASSERT_NE(o.d, nullptr);
  expect_whole(o.info, s);
  EXPECT_EQ(o.info.shown_as, QXR_SHOWN_FILE);
  EXPECT_EQ(o.info.colour_entries, 256u);
  EXPECT_EQ(o.info.palette_entries, 256u);
  EXPECT_EQ(o.info.dib_height, 3);
  EXPECT_EQ(o.info.note_count, 0u);
}

TEST(Info, Os2CoreHeaderOf12Bytes) {
  testkit::BmpRecipe r;
  r.header_size = 12;
  r.width = 3;
  r.height = 2;
  r.bit_count = 4;
  r.palette = testkit::make_palette(16, 3);
  r.pixels = testkit::pack_rows({{1, 2, 3}, {4, 5, 6}}, 4);
  const Bytes bmp = testkit::build_bmp(r);
  const Opened o = open_sample(bmp);
  ASSERT_NE(o.d, nullptr);
  const qxr_info& i = o.info;
  EXPECT_EQ(i.status, QXR_OK);
  EXPECT_EQ(i.header_size, 12u);
  EXPECT_EQ(i.header_kind, QXR_HEADER_CORE);
  EXPECT_EQ(text(i.header_name), "OS/2 1.x BITMAPCOREHEADER");
  EXPECT_EQ(i.has_resolution, 0) << "the 12-byte header has none";
  EXPECT_EQ(i.stored_width, 3);
  EXPECT_EQ(i.stored_height, 2);
  EXPECT_EQ(i.colour_entries, 16u);
  EXPECT_EQ(i.palette_entries, 16u);
  EXPECT_EQ(i.palette[5][0], 35);
  EXPECT_EQ(i.palette[5][1], 250);
  EXPECT_EQ(i.palette[5][2], 5);
  EXPECT_EQ(i.shown_as, QXR_SHOWN_FILE) << "the module reads 12-byte headers itself";
  const Decoded d = read_all(o.d.get(), {QXR_FORMAT_INDEX8});
  ASSERT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.pixels, (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
}

// "Texts and bytes that a record points to live as long as the decoder":
// after every row has come, and the decoder has let go of its input.
TEST(Info, TextsLiveAsLongAsTheDecoder) {
  const Sample s = rle8_deltas();
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 14);
  const Opened o = open_sample(bmp);
  ASSERT_NE(o.d, nullptr);
  const qxr_info& i = o.info;
  const std::string reason = text(i.reason), damage = text(i.damage),
                    header_name = text(i.header_name), version = text(i.module_version),
                    types = text(i.file_types), compression = text(i.compression_name);
  ASSERT_NE(reason, "");
  ASSERT_NE(damage, "");
  const Decoded r = read_all(o.d.get(), {QXR_FORMAT_RGBA8, 1});
  EXPECT_EQ(r.last, QXR_DAMAGED);
  EXPECT_EQ(text(i.reason), reason);
  EXPECT_EQ(text(i.damage), damage);
  EXPECT_EQ(text(i.header_name), header_name);
  EXPECT_EQ(text(i.module_version), version);
  EXPECT_EQ(text(i.file_types), types);
  EXPECT_EQ(text(i.compression_name), compression);
  const qxr_info again = info_of(o.d.get());
  EXPECT_EQ(again.status, QXR_DAMAGED);
  EXPECT_EQ(text(again.reason), reason);
}

// ---- QXR_OPEN_DESCRIBE -----------------------------------------------------

struct DescribeCase {
  const char* what;
  Bytes bytes;
  qxr_status status;
  uint64_t max_pixels;
};

Bytes png_bytes() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
          0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0,   0,   0};
}

Bytes bad_bit_count() {
  testkit::BmpRecipe r;
  r.width = 4;
  r.height = 2;
  r.bit_count = 7;
  r.pixels.assign(8, 0);
  return testkit::build_bmp(r);
}

TEST(Describe, SaysWhatAnOpenWouldAnswerWithoutFailing) {
  const DescribeCase cases[] = {
      {"a PNG", png_bytes(), QXR_NOT_BITMAP, 0},
      {"a bit count of 7", bad_bit_count(), QXR_REFUSED, 0},
      {"a run-length picture over max_pixels", rle8_deltas().bmp, QXR_TOO_LARGE, 23},
  };
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.what);
    qxr_options o = sized_options();
    o.max_pixels = c.max_pixels;
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(c.bytes.data(), c.bytes.size(), &o, &raw), c.status);
    EXPECT_EQ(raw, nullptr);
    const std::string refusal = qxr_message(nullptr);
    EXPECT_NE(refusal, "");

    o.flags = QXR_OPEN_DESCRIBE;
    ASSERT_EQ(qxr_open_memory(c.bytes.data(), c.bytes.size(), &o, &raw), QXR_OK)
        << qxr_message(nullptr);
    DecoderPtr d(raw);
    const qxr_info i = info_of(d.get());
    EXPECT_EQ(i.status, c.status);
    EXPECT_NE(text(i.reason), "");
    EXPECT_EQ(text(i.reason), refusal) << "the reason is the open's own";
    EXPECT_EQ(i.width, 0u) << "nothing to decode";
    EXPECT_EQ(i.height, 0u);
    EXPECT_EQ(i.file_size, c.bytes.size());
    EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), c.status);
    EXPECT_NE(std::string(qxr_message(d.get())), "");
    uint32_t got = 1;
    uint8_t pixel[4];
    EXPECT_NE(qxr_read_rows(d.get(), pixel, 4, 1, &got), QXR_OK);
    EXPECT_EQ(got, 0u);
  }
}

TEST(Describe, WhatANonBitmapShows) {
  const Bytes png = png_bytes();
  qxr_options o = sized_options();
  o.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(png.data(), png.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  const qxr_info i = info_of(d.get());
  EXPECT_EQ(i.signature, 0);
  EXPECT_EQ(i.shown_as, QXR_SHOWN_NONE);
  EXPECT_EQ(i.has_dib_header, 0);
  EXPECT_NE(text(i.module_version), "") << "the module's texts, as for any file";
}

TEST(Describe, WhatARefusedBitmapShows) {
  const Bytes bmp = bad_bit_count();
  qxr_options o = sized_options();
  o.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  const qxr_info i = info_of(d.get());
  EXPECT_EQ(i.signature, 1);
  EXPECT_EQ(i.has_geometry, 1);
  EXPECT_EQ(i.header_kind, QXR_HEADER_INFO);
  EXPECT_EQ(i.bit_count, 7);
  EXPECT_EQ(i.stored_width, 4);
  EXPECT_EQ(i.stored_height, 2);
}

TEST(Describe, TheLimitARunLengthPictureMeets) {
  const Sample s = rle8_deltas();
  qxr_options o = sized_options();
  o.flags = QXR_OPEN_DESCRIBE;
  o.max_pixels = 23;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  const qxr_info i = info_of(d.get());
  EXPECT_EQ(i.status, QXR_TOO_LARGE);
  EXPECT_EQ(i.limit, QXR_LIMIT_HELD_PIXELS);
  EXPECT_EQ(i.limit_needed, 24u);
  EXPECT_EQ(i.limit_allowed, 23u);
  EXPECT_EQ(i.has_delta_escapes, 1) << "the stream is walked, refused or not";
  EXPECT_EQ(i.delta_escapes, 1u);
}

// A record sized by an older caller is filled as far as that caller knows
// it, and no further.
TEST(Info, ARecordSizedShorterIsFilledNoFurther) {
  const Sample s = pal8(3, 2, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  const size_t known = offsetof(qxr_info, status);
  std::vector<uint8_t> record(sizeof(qxr_info), 0xee);
  qxr_info head{};
  head.size = static_cast<uint32_t>(known);
  std::memcpy(record.data(), &head, sizeof head.size);
  ASSERT_EQ(qxr_get_info(d.get(), reinterpret_cast<qxr_info*>(record.data())), QXR_OK);
  qxr_info got;
  std::memcpy(&got, record.data(), known);
  EXPECT_EQ(got.size, known);
  EXPECT_EQ(got.width, 3u);
  EXPECT_EQ(got.height, 2u);
  EXPECT_TRUE(
      std::all_of(record.begin() + long(known), record.end(), [](uint8_t b) { return b == 0xee; }));
}

}  // namespace
}  // namespace qx::readtest
