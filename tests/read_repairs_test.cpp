// The library where the headers do not say where the pixels are, or say
// what cannot be: pixel data offsets repaired, packed DIBs, masks refused.
#include <gtest/gtest.h>
#include <qx2bmp/read.h>

#include <algorithm>
#include <cstring>

#include "tests/host_support.h"
#include "tests/read_support.h"
#include "tests/repair_fixtures.h"

namespace qx::readtest {
namespace {

using namespace qx::repairs;

// An open's answer and the texts of its info, kept past the decoder.
struct Described {
  qxr_status open = QXR_OK;
  std::string message;
  qxr_info info{};
  std::string reason, damage, repair;
  std::vector<std::string> notes;
  std::vector<uint8_t> profile;
  bool has(const std::string& note) const {
    return std::find(notes.begin(), notes.end(), note) != notes.end();
  }
};

Described describe(const Bytes& bytes, uint32_t flags) {
  qxr_options o = sized_options();
  o.flags = flags;
  qxr_decoder* raw = nullptr;
  Described d;
  d.open = qxr_open_memory(bytes.data(), bytes.size(), &o, &raw);
  DecoderPtr decoder(raw);
  if (d.open != QXR_OK) {
    d.message = qxr_message(nullptr);
    return d;
  }
  d.info = info_of(raw);
  d.reason = d.info.reason;
  d.damage = d.info.damage;
  d.repair = d.info.repair;
  for (uint32_t i = 0; i < d.info.note_count; ++i) d.notes.emplace_back(d.info.notes[i]);
  if (d.info.profile != nullptr)
    d.profile.assign(d.info.profile, d.info.profile + d.info.profile_size);
  return d;
}

Decoded decode(const Bytes& bytes, uint32_t flags) {
  qxr_options o = sized_options();
  o.flags = flags;
  return decode_memory(bytes, {}, &o);
}

// ---- Pixel data offsets -------------------------------------------------------

class Offsets : public ::testing::TestWithParam<OffsetCase> {};

// The pixels come from where the table ends, as the same bitmap with its
// offset right shows them; the file is OK, and says so.
TEST_P(Offsets, ReadFromTheTablesEndWithANote) {
  const OffsetCase& c = GetParam();
  BmpRecipe bad = c.good;
  bad.off_bits = c.off_bits;
  const Decoded want = decode(testkit::build_bmp(c.good), 0);
  const Decoded got = decode(testkit::build_bmp(bad), 0);
  ASSERT_TRUE(want.ok()) << want.message;
  ASSERT_TRUE(got.ok()) << got.message;
  EXPECT_EQ(got.last, QXR_OK);
  EXPECT_EQ(got.info.status, QXR_OK);
  EXPECT_EQ(got.pixels, want.pixels);
  EXPECT_EQ(got.info.pixel_start, want.info.pixel_start);

  const Described d = describe(testkit::build_bmp(bad), 0);
  ASSERT_EQ(d.open, QXR_OK);
  EXPECT_EQ(d.repair, c.repair);
  EXPECT_TRUE(d.has(c.repair));
  EXPECT_EQ(d.info.off_bits, c.off_bits);  // as the file gives it
  EXPECT_EQ(d.info.shown_as, QXR_SHOWN_VIEW);
  EXPECT_EQ(describe(testkit::build_bmp(c.good), 0).repair, "");

  // At an offset in its input, the bytes named are the input's.
  Bytes later(100, 0x55);
  const Bytes whole = testkit::build_bmp(bad);
  later.insert(later.end(), whole.begin(), whole.end());
  qxr_options o = sized_options();
  o.offset = 100;
  const Decoded moved = decode_memory(later, {}, &o);
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_EQ(moved.pixels, want.pixels);
  EXPECT_EQ(moved.info.pixel_start, want.info.pixel_start + 100);
}

INSTANTIATE_TEST_SUITE_P(Read, Offsets, ::testing::ValuesIn(offset_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class KeptOffsets : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptOffsets, ReadFromBfOffBitsWithoutARepair) {
  const KeptCase& c = GetParam();
  const Described d = describe(testkit::build_bmp(c.recipe), 0);
  ASSERT_EQ(d.open, QXR_OK) << d.message;
  EXPECT_EQ(d.info.status, QXR_OK) << d.reason;
  EXPECT_EQ(d.repair, "");
  EXPECT_EQ(d.info.pixel_start, c.pixel_start);
  EXPECT_EQ(d.info.off_bits, c.pixel_start);
  EXPECT_TRUE(decode(testkit::build_bmp(c.recipe), 0).ok());
}

INSTANTIATE_TEST_SUITE_P(Read, KeptOffsets, ::testing::ValuesIn(kept_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A repair whose table's end leaves too few bytes is a truncation, from
// the table's end: every row delivered, the read that ends it DAMAGED.
TEST(Offsets, ARepairThatLeavesTooFewBytesIsTruncated) {
  struct Short {
    const char* name;
    Bytes bmp;
    uint64_t start;
    const char* damage;
  };
  OffsetCase header = offset_cases()[0];  // 24-bit, 2 rows of 12 bytes, offset 10
  header.good.off_bits = header.off_bits;
  Bytes cut = testkit::build_bmp(header.good);
  cut.resize(cut.size() - 5);
  // An 8-bit picture that carries 16 colours where 256 are implied, its
  // offset in the file header: the table's end is past the file's.
  BmpRecipe implied = picture(40, 8, 4, 2, 50);
  implied.palette = testkit::make_palette(16, 4);
  implied.off_bits = 6;
  const std::vector<Short> cases = {
      {"cut_after_the_headers", cut, 54,
       "the pixel data needs 24 bytes from byte 54, but the file holds only 19 of them"},
      {"table_end_past_the_file", testkit::build_bmp(implied), 1078,
       "the pixel data needs 8 bytes from byte 1078, but the file holds only 0 of them"},
  };
  for (const Short& c : cases) {
    SCOPED_TRACE(c.name);
    const Described d = describe(c.bmp, 0);
    ASSERT_EQ(d.open, QXR_OK) << d.message;
    EXPECT_EQ(d.info.status, QXR_DAMAGED);
    EXPECT_NE(d.damage.find(c.damage), std::string::npos) << d.damage;
    EXPECT_EQ(d.info.pixel_start, c.start);
    EXPECT_NE(d.repair, "");
    const Decoded got = decode(c.bmp, 0);
    EXPECT_EQ(got.last, QXR_DAMAGED);
    EXPECT_EQ(got.rows, got.info.height);
  }
}

// The suite's files that bfOffBits cuts short, or leaves a gap in, read as
// they always have: from bfOffBits, with nothing repaired.
TEST(Offsets, SuiteFilesReadFromTheirOffsets) {
  for (const char* file : {"q/pal8os2sp.bmp", "b/badpalettesize.bmp", "q/pal8offs.bmp"}) {
    SCOPED_TRACE(file);
    const std::string path = hosttest::suite_file(file);
    SKIP_WITHOUT_CORPUS(testkit::corpus_dir());
    const Bytes bytes = hosttest::read_bytes(path);
    ASSERT_GT(bytes.size(), 14u);
    const Described d = describe(bytes, QXR_OPEN_DESCRIBE);
    ASSERT_EQ(d.open, QXR_OK);
    EXPECT_EQ(d.repair, "");
    EXPECT_EQ(d.info.pixel_start, d.info.off_bits);
  }
}

// ---- Packed DIBs ----------------------------------------------------------------

class Packed : public ::testing::TestWithParam<PackedCase> {};

// Without its file header, with the flag, the bitmap shows the same
// pixels; without the flag it is no bitmap.
TEST_P(Packed, ShowsTheSamePixelsAsWithItsFileHeader) {
  const PackedCase& c = GetParam();
  const Bytes bmp = testkit::build_bmp(c.recipe);
  const Bytes dib = testkit::build_packed_dib(c.recipe);
  const Decoded want = decode(bmp, 0);
  ASSERT_TRUE(want.ok()) << want.message;
  const Decoded got = decode(dib, QXR_OPEN_PACKED);
  ASSERT_TRUE(got.ok()) << got.message;
  EXPECT_EQ(got.last, QXR_OK);
  EXPECT_EQ(got.pixels, want.pixels);
  EXPECT_EQ(got.info.pixel_start + 14, want.info.pixel_start);
  if (c.recipe.bit_count <= 8) {
    qxr_options o = sized_options();
    o.flags = QXR_OPEN_PACKED;
    const Decoded indices = decode_memory(dib, {QXR_FORMAT_INDEX8}, &o);
    EXPECT_EQ(indices.pixels, decode_memory(bmp, {QXR_FORMAT_INDEX8}).pixels);
  }

  const Described d = describe(dib, QXR_OPEN_PACKED);
  ASSERT_EQ(d.open, QXR_OK);
  EXPECT_TRUE(d.info.packed);
  EXPECT_FALSE(d.info.signature);
  EXPECT_FALSE(d.info.has_file_header);
  EXPECT_EQ(d.info.off_bits, 0u);
  EXPECT_EQ(d.info.header_size, c.recipe.header_size);
  EXPECT_TRUE(d.has("packed DIB (no file header)"));
  EXPECT_EQ(d.repair, "");
  EXPECT_EQ(d.info.shown_as, QXR_SHOWN_VIEW);

  // The flag leaves a file with its file header as it is.
  const Described whole = describe(bmp, QXR_OPEN_PACKED);
  EXPECT_FALSE(whole.info.packed);
  EXPECT_TRUE(whole.info.signature);
  EXPECT_EQ(decode(bmp, QXR_OPEN_PACKED).pixels, want.pixels);

  const Decoded plain = decode(dib, 0);
  EXPECT_EQ(plain.open, QXR_NOT_BITMAP);
  EXPECT_NE(plain.message.find("not a BMP file: it begins with the bytes"), std::string::npos)
      << plain.message;
}

INSTANTIATE_TEST_SUITE_P(Read, Packed, ::testing::ValuesIn(packed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A V5 header's profile offset counts from the info header: the same
// profile is found with and without the file header.
TEST(Packed, AProfileOffsetCountsFromTheInfoHeader) {
  Bytes profile(300);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7 + 1);
  const BmpRecipe base = picture(124, 24, 3, 2, 60);
  const Described bmp = describe(with_profile(base, false, profile), 0);
  const Described dib = describe(with_profile(base, true, profile), QXR_OPEN_PACKED);
  ASSERT_EQ(bmp.open, QXR_OK) << bmp.message;
  ASSERT_EQ(dib.open, QXR_OK) << dib.message;
  EXPECT_EQ(bmp.profile, profile);
  EXPECT_EQ(dib.profile, profile);
  EXPECT_TRUE(dib.info.packed);
}

TEST(Packed, WhatIsNoPackedDibIsNoBitmap) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "it is a PNG image"},
      {"header_of_41_bytes", testkit::le32({41, 1, 1, 0x00180001}), "29 00 00 00 01 00 00 00"},
      {"three_bytes", {40, 0, 0}, "28 00 00"},
      {"empty", {}, "the file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.bytes, QXR_OPEN_PACKED);
    EXPECT_EQ(d.open, QXR_NOT_BITMAP);
    EXPECT_NE(d.message.find("not a BMP file or packed DIB: "), std::string::npos) << d.message;
    EXPECT_NE(d.message.find(c.message), std::string::npos) << d.message;
  }
}

TEST(Packed, FirstBytesThatTellAPackedDib) {
  struct Case {
    Bytes first;
    int packed;
  };
  const std::vector<Case> cases = {
      {testkit::le32({12}), 1},  {testkit::le32({16}), 1},  {testkit::le32({40}), 1},
      {testkit::le32({52}), 1},  {testkit::le32({56}), 1},  {testkit::le32({64}), 1},
      {testkit::le32({108}), 1}, {testkit::le32({124}), 1}, {testkit::le32({41}), 0},
      {testkit::le32({0}), 0},   {testkit::le32({125}), 0}, {{'B', 'M', 0, 0}, 0},
      {{40, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qxr_is_packed_dib(c.first.data(), c.first.size()), c.packed)
        << int(c.first[0]) << " of " << c.first.size() << " bytes";
  }
  EXPECT_EQ(qxr_is_packed_dib(nullptr, 4), 0);
}

// Fed as it comes, a packed DIB is told by its first 4 bytes.
TEST(Packed, FedInPieces) {
  const BmpRecipe r = packed_cases()[3].recipe;
  const Bytes dib = testkit::build_packed_dib(r);
  qxr_options o = sized_options();
  o.flags = QXR_OPEN_PACKED;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_feed(&o, &raw), QXR_OK);
  DecoderPtr d(raw);
  ASSERT_EQ(qxr_feed(raw, dib.data(), 3, 0), QXR_OK);
  qxr_info info{};
  info.size = sizeof info;
  EXPECT_EQ(qxr_get_info(raw, &info), QXR_NEED_INPUT);
  ASSERT_EQ(qxr_feed(raw, dib.data() + 3, dib.size() - 3, 1), QXR_OK);
  ASSERT_EQ(qxr_get_info(raw, &info), QXR_OK);
  EXPECT_TRUE(info.packed);
  const Decoded got = read_all(raw, {});
  EXPECT_EQ(got.last, QXR_OK);
  EXPECT_EQ(got.pixels, decode(testkit::build_bmp(r), 0).pixels);
}

// ---- Masks ------------------------------------------------------------------------

class Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masks, ThatDescribeNoPixelAreRefused) {
  const MaskCase& c = GetParam();
  const Bytes bmp = testkit::build_bmp(c.recipe);
  const Decoded d = decode(bmp, 0);
  EXPECT_EQ(d.open, QXR_REFUSED);
  EXPECT_EQ(d.message, c.reason);
  const Described described = describe(bmp, QXR_OPEN_DESCRIBE);
  ASSERT_EQ(described.open, QXR_OK);
  EXPECT_EQ(described.info.status, QXR_REFUSED);
  EXPECT_EQ(described.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Read, Masks, ::testing::ValuesIn(mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class FineMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FineMasks, AreRead) {
  const Decoded d = decode(testkit::build_bmp(GetParam().recipe), 0);
  EXPECT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.last, QXR_OK);
}

INSTANTIATE_TEST_SUITE_P(Read, FineMasks, ::testing::ValuesIn(fine_mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::readtest
