/*
 * Takes one small RLE8 bitmap through the loaded module from start to finish: it is written to
 * disk, opened, decoded in a single read and compared with the same picture packed without
 * compression. Each call up to the read is asserted, since the later ones use the handle or state
 * it leaves behind.
 */
#include <gtest/gtest.h>

#include "bmp_writer.h"
#include "loaded_module.h"

using namespace qx::testkit;

TEST(Smoke, LoadsAndReadsAnRle8Image) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Picture picture = make_picture(37, 11, 256, 3, false);
  BmpSpec spec;
  spec.width = 37;
  spec.height = 11;
  spec.bit_count = 8;
  spec.compression = 1;
  spec.palette = make_palette(256, 4);
  spec.pixels = encode_rle8(picture);
  TempPath file("smoke");
  ASSERT_TRUE(write_file(file.path, build_bmp(spec)));
  OFSTRUCT of;
  const int16_t fh = OpenFile(file.path.c_str(), &of, OF_READ);
  ASSERT_GT(fh, 0);
  uint16_t image = 0;
  ASSERT_EQ(qx.init_image(file.path.c_str(), &image, fh, 0, 0), ST_OK);
  DibHeadInfo info{};
  ASSERT_EQ(qx.build_dib_head(image, &info), ST_OK);
  EXPECT_EQ(info.width, 37);
  EXPECT_EQ(info.height, 11);
  ASSERT_EQ(qx.set_row(image, 0), ST_OK);
  // Rows sit rl bytes apart in the buffer, so byte x of row y is at y * rl + x in both arrays.
  const uint32_t rl = row_length(37, 8);
  std::vector<uint8_t> dest(rl * 11, 0xEE);
  ProgressRecord progress{};
  ASSERT_EQ(qx.read_rows(image, dest.data(), 11, static_cast<uint16_t>(rl), 0, &progress), ST_OK);
  const Bytes expected = pack_rows(picture, 8);
  // The decoder leaves the row padding as the buffer had it.
  for (size_t y = 0; y < 11; ++y)
    for (size_t x = 0; x < 37; ++x) ASSERT_EQ(dest[y * rl + x], expected[y * rl + x]) << y << "," << x;
  // The block is unlocked before it is freed.
  GlobalFree(GlobalHandle(info.header) ? (GlobalUnlock(GlobalHandle(info.header)), GlobalHandle(info.header)) : 0);
  EXPECT_EQ(qx.close_image(image), ST_OK);
}
