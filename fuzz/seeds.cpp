// Writes the seed inputs of the fuzz targets, the module's and the
// decoders' from generated bitmaps:
//   qx2bmp_fuzz_seeds <dir>   ->  <dir>/module/..., <dir>/rle/..., <dir>/view/...
// Each seed walks one road through the module or the views; the fuzzer
// takes it from there.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/harness/module_driver.h"
#include "fuzz/harness/rle_driver.h"
#include "fuzz/harness/view_driver.h"
#include "testkit/bmp_writer.h"

namespace {

using namespace qx::fuzz;
using qx::testkit::BmpRecipe;
using qx::testkit::Picture;

namespace fs = std::filesystem;

struct Writer {
  fs::path dir;
  int count = 0;
  void put(const std::string& name, const Bytes& bytes) {
    const fs::path file = dir / (std::to_string(count++) + "-" + name);
    if (!qx::testkit::write_file(file.string(), bytes))
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
  }
};

BmpRecipe indexed(int32_t width, int32_t height, uint16_t bits, uint32_t header_size = 40) {
  BmpRecipe s;
  s.header_size = header_size;
  s.width = width;
  s.height = height;
  s.bit_count = bits;
  const uint32_t colours = bits <= 8 ? 1u << bits : 0;
  s.palette = qx::testkit::make_palette(colours, header_size == 12 ? 3 : 4);
  s.pixels = qx::testkit::pack_rows(
      qx::testkit::make_picture(width, height, colours == 0 ? 1u << 24 : colours, 7, false), bits);
  return s;
}

BmpRecipe rle(int32_t width, int32_t height, uint16_t bits, bool flat) {
  BmpRecipe s = indexed(width, height, bits);
  const Picture picture = qx::testkit::make_picture(width, height, 1u << bits, 11, flat);
  s.compression = bits == 8 ? 1 : 2;
  s.pixels = bits == 8 ? qx::testkit::encode_rle8(picture) : qx::testkit::encode_rle4(picture);
  return s;
}

constexpr uint8_t kWhole = kReadAllRows | kReadWholeRow | kReadFromStart;

// Build, then read the picture the way a host does for its compression.
Script host_road(bool run_length, uint8_t mode = kAtZero, uint8_t position = 0) {
  Script s(mode, position);
  s.build();
  if (run_length) {
    s.set_row(0).read(0, 0, 0, kReadAllRows | kReadWholeRow);
  } else {
    s.open().read(0, 0, 0, kWhole);
  }
  return s;
}

void module_seeds(Writer& w) {
  using qx::testkit::build_bmp;
  const Bytes pal8 = build_bmp(indexed(13, 7, 8));
  const Bytes rle8 = build_bmp(rle(37, 9, 8, false));
  const Bytes rle4 = build_bmp(rle(29, 8, 4, false));
  const Bytes rle8_flat = build_bmp(rle(300, 5, 8, true));

  w.put("pal8-whole", join_input(pal8, host_road(false).bytes()));
  w.put("pal8-bands", join_input(pal8, Script()
                                           .build()
                                           .open()
                                           .read(3, 13, 0, kReadWholeRow)
                                           .read(3, 5, 2, 0)
                                           .set_row(6)
                                           .read(2, 16, 0, 0)
                                           .close_keep()
                                           .open()
                                           .read(0, 7, 9, kReadAllRows)
                                           .bytes()));
  w.put("pal8-embedded", join_input(pal8, host_road(false, kAfterPrefix, 37).bytes()));
  w.put("pal1", join_input(build_bmp(indexed(40, 6, 1)), host_road(false).bytes()));
  w.put("pal4", join_input(build_bmp(indexed(31, 5, 4)), host_road(false).bytes()));
  w.put("rgb24", join_input(build_bmp(indexed(21, 4, 24)), host_road(false).bytes()));
  w.put("os2-pal8", join_input(build_bmp(indexed(9, 3, 8, 12)), host_road(false).bytes()));
  w.put("os2-pal4", join_input(build_bmp(indexed(9, 3, 4, 12)), host_road(false).bytes()));
  w.put("os2-rgb24", join_input(build_bmp(indexed(9, 3, 24, 12)), host_road(false).bytes()));
  {
    BmpRecipe s = indexed(9, 3, 8, 12);
    s.palette.resize(3 * 20);  // a short table: the converted one would pass the pixel data
    w.put("os2-short-palette", join_input(build_bmp(s), host_road(false).bytes()));
  }
  {
    // 40000 bytes of rows, two chunks, from a file that holds a few of them.
    Bytes big = build_bmp(indexed(200, 200, 8));
    big.resize(big.size() - 39000);
    w.put("pal8-chunks",
          join_input(big, Script()
                              .build()
                              .open()
                              .read(0, 0, 0, kWhole | kReadCallback, 0, {1, 10, 0, 0, 9})
                              .raw(kGoOn)
                              .raw(kStop)
                              .bytes()));
  }
  w.put("rle8", join_input(rle8, host_road(true).bytes()));
  w.put("rle4", join_input(rle4, host_road(true).bytes()));
  w.put("rle8-flat", join_input(rle8_flat, host_road(true).bytes()));
  w.put("rle8-part-rows",
        join_input(rle8, Script().build().set_row(2).read(4, 10, 5, 0).read(9, 60, 30, 0).bytes()));
  w.put(
      "rle4-part-rows",
      join_input(
          rle4, Script().build().set_row(1).read(3, 7, 3, 0).set_row(9).read(2, 16, 0, 0).bytes()));
  {
    // Deltas, an odd absolute run, a run longer than the row, and an early end.
    BmpRecipe s = indexed(8, 4, 8);
    s.compression = 1;
    s.pixels = {0x03, 0x41, 0x00, 0x03, 0x10, 0x20, 0x30, 0x00, 0x00, 0x00,
                0x00, 0x02, 0x05, 0x01, 0x20, 0x07, 0x00, 0x00, 0x00, 0x05,
                1,    2,    3,    4,    5,    0x00, 0x00, 0x01, 0x00, 0x04};
    w.put("rle8-escapes", join_input(build_bmp(s), host_road(true).read(4, 8, 0, 0).bytes()));
    s.compression = 2;
    s.bit_count = 4;
    s.palette = qx::testkit::make_palette(16, 4);
    s.pixels = {0x05, 0x12, 0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01,
                0x03, 0x12, 0x02, 0x34, 0x00, 0x06, 0x12, 0x34, 0x56, 0x00, 0x40, 0x77, 0x00, 0x01};
    w.put("rle4-escapes", join_input(build_bmp(s), host_road(true).read(4, 4, 0, 0).bytes()));
  }
  {
    BmpRecipe s = indexed(4, 2, 8);
    s.compression = 3;
    w.put("compression-3",
          join_input(build_bmp(s), host_road(false).set_row(1).read(2, 4, 0, 0).bytes()));
  }
  {
    BmpRecipe s = indexed(4, 2, 8);
    s.off_bits = 20u << 20;  // a DIB header block beyond what the platform grants
    w.put("huge-off-bits", join_input(build_bmp(s), host_road(false).bytes()));
    s.off_bits = 6;  // below the file header: the read count wraps
    w.put("tiny-off-bits", join_input(build_bmp(s), host_road(false).bytes()));
    s.off_bits = 0xFFFFFFF0u;
    w.put("wrapping-off-bits",
          join_input(build_bmp(s), host_road(false).set_row(1).read(1, 4, 0, 0).bytes()));
  }
  {
    BmpRecipe s = indexed(5, 3, 8);
    s.height = -3;  // top-down: the row count keeps the low 16 bits
    w.put("top-down",
          join_input(build_bmp(s), host_road(false).set_row(1).read(2, 8, 0, 0).bytes()));
    s.height = 70000;
    w.put("tall", join_input(build_bmp(s), host_road(false).read(3, 8, 0, 0).bytes()));
    s.height = 2;
    s.width = 0x40000001;
    w.put("wide", join_input(build_bmp(s), host_road(false).read(2, 8, 0, 0).bytes()));
  }
  {
    BmpRecipe s = indexed(4, 2, 8);
    s.signature[1] = 'A';
    w.put("bad-signature", join_input(build_bmp(s), Script().bytes()));
    s.signature[1] = 'M';
    s.header_size = 64;
    w.put("header-64", join_input(build_bmp(s), Script().bytes()));
    Bytes cut = build_bmp(indexed(4, 2, 8));
    cut.resize(20);
    w.put("cut-in-info-header", join_input(cut, Script().bytes()));
    cut.resize(16);
    w.put("cut-in-header-length", join_input(cut, Script().bytes()));
    cut.resize(9);
    w.put("cut-in-file-header", join_input(cut, Script().bytes()));
    w.put("beyond-end", join_input(pal8, Script(kBeyondEnd, 3).bytes()));
    w.put("negative-position", join_input(pal8, Script(kNegative, 0).bytes()));
    w.put("failing-init-reads", join_input(pal8, Script(kFailInitReads).bytes()));
  }
  // Allocations that fail: in init, the DIB header, and the working rows.
  w.put("fail-record", join_input(pal8, Script(kFailInitAlloc).bad_handles(2).bytes()));
  w.put("fail-name",
        join_input(pal8, Script(kFailInitAlloc | kFailSecondAlloc).bad_handles(2).bytes()));
  w.put("fail-dib", join_input(rle8, Script().fail_next_alloc(0).build().build().bytes()));
  w.put("fail-set-row",
        join_input(rle8, Script().build().fail_next_alloc(0).set_row(2).set_row(0).bytes()));
  w.put("fail-read", join_input(rle4, Script()
                                          .build()
                                          .set_row(0)
                                          .fail_next_alloc(0)
                                          .read(2, 4, 1, 0)
                                          .read(2, 4, 1, 0)
                                          .bytes()));
  w.put("fail-reads", join_input(pal8, Script()
                                           .fail_reads()
                                           .build()
                                           .open()
                                           .read(0, 0, 0, kWhole)
                                           .fail_reads()
                                           .read(0, 0, 0, kWhole)
                                           .bytes()));
  // Names, reopening, and handles that name no image.
  w.put("null-name", join_input(pal8, Script(kNullName).img_name().close_keep().open().bytes()));
  w.put("missing-name",
        join_input(pal8, Script(kMissingName).build().close_keep().open().build().bytes()));
  w.put(
      "reopen",
      join_input(rle8, Script().build().close_keep().open().set_row(0).read(9, 40, 0, 0).bytes()));
  w.put("bad-handles", join_input(pal8, Script()
                                            .build(0, kBuildKeepBlock)
                                            .close_image()
                                            .bad_handles(0)
                                            .bad_handles(1)
                                            .bad_handles(2)
                                            .bad_handles(4)
                                            .bad_handles(5)
                                            .init_another()
                                            .bad_handles(3)
                                            .close_image()
                                            .close_image()
                                            .bytes()));
  w.put("two-images", join_input(rle8, Script()
                                           .init_another()
                                           .build(1)
                                           .build(0)
                                           .set_row(0, 1)
                                           .read(2, 40, 0, 0, 1)
                                           .set_row(1, 0)
                                           .read(2, 40, 0, 0, 0)
                                           .error_string(300)
                                           .bytes()));
  // Callbacks that stop, rewrite the record, and call back into the module.
  w.put("callback-stop", join_input(rle8, Script()
                                              .build()
                                              .set_row(0)
                                              .read(9, 40, 0, kReadCallback, 0, {1, 7, 0, 0, 3})
                                              .raw(kGoOn)
                                              .raw(kStop)
                                              .bytes()));
  w.put("callback-rewrite", join_input(pal8, Script()
                                                 .build()
                                                 .open()
                                                 .read(6, 16, 0, kReadCallback, 0, {0, 0, 2, 0, 1})
                                                 .raw(kRewrite)
                                                 .raw(2)
                                                 .raw(12)
                                                 .raw(1)
                                                 .raw(kRewrite | kQuiet)
                                                 .raw(0)
                                                 .raw(0)
                                                 .raw(13)
                                                 .bytes()));
  w.put("callback-closes-image",
        join_input(rle8, Script()
                             .build()
                             .set_row(0)
                             .read(9, 40, 0, kReadCallback, 0, {1, 7, 0, 0, 0})
                             .raw(kNested | kQuiet)
                             .raw(kCloseImage)
                             .raw(0)
                             .img_name()
                             .build()
                             .open()
                             .close_image()
                             .bytes()));
  w.put("callback-reenters", join_input(pal8, Script()
                                                  .build()
                                                  .open()
                                                  .read(6, 16, 0, kReadCallback, 0, {1, 7, 0, 0, 0})
                                                  .raw(kNested)
                                                  .raw(kCloseKeep)
                                                  .raw(0)
                                                  .raw(kNested)
                                                  .raw(kOpen)
                                                  .raw(0)
                                                  .raw(kNested)
                                                  .raw(kBuild)
                                                  .raw(0)
                                                  .raw(0)
                                                  .raw(kNested)
                                                  .raw(kSetRow)
                                                  .raw(0)
                                                  .u16(3)
                                                  .raw(kNested | kStop)
                                                  .raw(kInitAnother)
                                                  .raw(0)
                                                  .raw(0)
                                                  .bytes()));
  w.put("callback-nested-read",
        join_input(rle4, Script()
                             .init_another()
                             .build(0)
                             .build(1)
                             .set_row(0)
                             .read(8, 16, 0, kReadCallback, 0, {1, 7, 0, 0, 0})
                             .raw(kNested)
                             .read(3, 16, 0, kReadCallback, 1, {1, 7, 0, 0, 0})
                             .raw(kQuiet)
                             .raw(kNested | kStop)
                             .raw(kCloseImage)
                             .raw(1)
                             .bytes()));
  // Corners of the arguments: no variable for the handle, no DibHeadInfo,
  // no place for the name block's handle, a file closed twice.
  w.put("null-out", join_input(pal8, Script(kNullImageOut).build().close_image().bytes()));
  w.put("null-info", join_input(pal8, Script().build(0, kBuildNullInfo).img_name(0, 1).bytes()));
  w.put("close-keep-twice",
        join_input(pal8, Script().build().close_keep().close_keep().open().bytes()));
  {
    BmpRecipe s = indexed(4, 2, 8);
    s.signature[0] = 'X';
    w.put("bad-first-byte", join_input(build_bmp(s), Script().bytes()));
  }
  w.put("os2-pal1", join_input(build_bmp(indexed(9, 3, 1, 12)), host_road(false).bytes()));
  // Reads at the edges of their ways: all rows from a start byte, part rows
  // of all rows stopped by the callback, run-length rows from beyond the
  // row, and a record whose interval is never passed.
  w.put("whole-from-start-byte",
        join_input(pal8, Script().build().read(0, 0, 3, kReadAllRows | kReadWholeRow).bytes()));
  w.put("whole-part-rows-stopped",
        join_input(pal8, Script()
                             .build()
                             .read(0, 5, 2, kReadAllRows | kReadCallback, 0, {1, 7, 0, 0, 0})
                             .raw(kGoOn)
                             .raw(kStop)
                             .bytes()));
  w.put("rle-beyond-row", join_input(rle8, Script().build().set_row(0).read(3, 8, 60, 0).bytes()));
  w.put("interval-never-passed",
        join_input(
            rle8,
            Script().build().set_row(0).read(9, 40, 0, kReadCallback, 0, {9, 7, 0, 0, 0}).bytes()));
  w.put("null-dest", join_input(pal8, Script()
                                          .build()
                                          .open()
                                          .read(3, 16, 0, kReadNullDest)
                                          .read(0, 16, 0, kReadNullDest | kReadNoRecord)
                                          .read(3, 16, 0, kReadNoRecord)
                                          .bytes()));
}

void rle_seeds(Writer& w) {
  const Picture p8 = qx::testkit::make_picture(37, 6, 256, 5, false);
  const Picture p4 = qx::testkit::make_picture(29, 6, 16, 5, false);
  w.put("rle8", rle_input(kRowZeros, 37, 6, 0, qx::testkit::encode_rle8(p8)));
  w.put("rle4", rle_input(kRle4 | kRowOnes, 15, 6, 0, qx::testkit::encode_rle4(p4)));
  w.put("rle8-kept", rle_input(kRowKept, 37, 6, 0, qx::testkit::encode_rle8(p8)));
  w.put("rle8-short-row", rle_input(kRowPattern, 20, 6, 0, qx::testkit::encode_rle8(p8)));
  w.put("rle4-short-row", rle_input(kRle4 | kRowPattern, 9, 6, 0, qx::testkit::encode_rle4(p4)));
  w.put("rle8-escapes",
        rle_input(kRowPattern, 6, 4, 0,
                  {0x03, 0x41, 0x00, 0x03, 0x10, 0x20, 0x30, 0x00, 0x00, 0x00, 0x00, 0x02,
                   0x05, 0x01, 0x03, 0x07, 0x00, 0x04, 1,    2,    3,    4,    0x00, 0x01}));
  w.put("rle4-escapes", rle_input(kRle4 | kRowPattern, 3, 5, 0,
                                  {0x05, 0x12, 0x00, 0x00, 0x03, 0x12, 0x02, 0x34, 0x00, 0x00, 0x00,
                                   0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x03, 0x12, 0x30,
                                   0x00, 0x02, 0x01, 0x02, 0x00, 0x06, 0x12, 0x34, 0x56, 0x00}));
  w.put("rle8-cut", rle_input(kRowZeros, 8, 3, 0, {0x02, 0x05, 0x00, 0x05, 1, 2}));
  w.put("rle4-cut", rle_input(kRle4, 8, 3, 0, {0x02, 0x05, 0x00, 0x07, 0x12}));
  w.put("rle8-failing", rle_input(kRowZeros, 37, 6, 0b010, qx::testkit::encode_rle8(p8)));
  w.put("rle4-failing", rle_input(kRle4, 15, 6, 0b101, qx::testkit::encode_rle4(p4)));
  w.put("rle8-empty-row", rle_input(kRowOnes, 0, 2, 0, {0x05, 0x01, 0x00, 0x03, 1, 2, 3, 0, 0, 0}));
  {
    // Longer than one refill of the read-ahead buffer.
    const Picture big = qx::testkit::make_picture(700, 4, 256, 9, false);
    w.put("rle8-refills",
          rle_input(kLongRows | kRowKept, 700, 4, 0, qx::testkit::encode_rle8(big)));
    const Picture big4 = qx::testkit::make_picture(1500, 3, 16, 9, false);
    w.put("rle4-refills", rle_input(kLongRows | kRle4, 750, 3, 0, qx::testkit::encode_rle4(big4)));
  }
}

// Operations of view seeds, each appended to `ops`.
void seek_op(Bytes& ops, uint8_t handle, ViewOp origin, int32_t offset) {
  put_op(ops, handle, origin);
  put_number(ops, static_cast<uint32_t>(offset));
}

void read_op(Bytes& ops, uint8_t handle, uint16_t count) {
  put_op(ops, handle, count < 8192 ? kReadSmall : kReadLarge);
  const uint16_t n = count < 8192 ? count : static_cast<uint16_t>(count - 8192);
  ops.push_back(static_cast<uint8_t>(n));
  ops.push_back(static_cast<uint8_t>(n >> 8));
}

void piece_op(Bytes& ops, uint8_t handle, uint8_t index, int8_t distance, uint8_t size_shift) {
  put_op(ops, handle, kSeekPiece, size_shift);
  ops.push_back(index);
  ops.push_back(static_cast<uint8_t>(distance));
}

void view_seeds(Writer& w) {
  // File A holds 100000 bytes, file B 1700.
  Bytes whole;
  for (int i = 0; i < 4; ++i) read_op(whole, 0, 1000);
  read_op(whole, 0, 30000);
  seek_op(whole, 1, kSeekEnd, -500);
  read_op(whole, 1, 1000);
  seek_op(whole, 2, kSeekStart, 99000);
  read_op(whole, 2, 20000);
  read_op(whole, 2, 10);
  w.put("whole-file", view_input(20000, 100, {{1, kFileA, 0, 100000, 0, 0}}, whole));

  Bytes mixed;
  for (uint8_t i = 0; i < 5; ++i) {
    piece_op(mixed, i % 3, i, -3, 3);
    piece_op(mixed, i % 3, i, 1, 7);
  }
  for (const uint16_t n : {100, 8191, 8192, 3, 60000}) read_op(mixed, 0, n);
  for (int32_t back = 1000; back < 40000; back += 3000) {
    seek_op(mixed, 1, kSeekEnd, -back);
    read_op(mixed, 1, 900);
  }
  w.put("mixed", view_input(20000, 100,
                            {{0, kFileA, 5, 300, 0, 0},
                             {1, kFileB, 100, 1500, 0, 0},
                             {2, kFileA, 7, 300, 1000, 50},
                             {2, kFileA2, 3, 64, 64, 100},
                             {1, kFileA, 90000, 20000, 0, 0},
                             {0, kFileA, 0, 17, 0, 0}},
                            mixed));

  Bytes past;
  for (uint8_t i = 0; i < 4; ++i) {
    piece_op(past, 0, i, 0, 5);
    read_op(past, 0, 100);
    read_op(past, 0, 100);
  }
  seek_op(past, 0, kSeekStart, 0);
  read_op(past, 0, 20000);
  seek_op(past, 0, kSeekEnd, -2000);
  read_op(past, 0, 8000);
  w.put("past-the-end", view_input(20000, 100,
                                   {{1, kFileB, 1690, 100, 0, 0},
                                    {0, kFileA, 0, 50, 0, 0},
                                    {2, kFileB, 1500, 50, 100, 10},
                                    {1, kFileB, 5000, 100, 0, 0},
                                    {1, kFileA, 99990, 20, 0, 0}},
                                   past));

  Bytes life;
  read_op(life, 0, 100);
  put_op(life, 1, kOther, kOtherReopenByName);
  read_op(life, 1, 50);
  put_op(life, 0, kOther, kOtherToggleFailing);
  read_op(life, 0, 10);
  put_op(life, 0, kOther, kOtherToggleFailing);
  read_op(life, 0, 10);
  put_op(life, 2, kOther, kOtherNullRead);
  life.push_back(4);
  seek_op(life, 2, kSeekStart, 7);
  put_op(life, 2, kOther, kOtherFileSize);
  put_op(life, 0, kOther, kOtherRelease);
  put_op(life, 1, kOther, kOtherReopenByName);
  read_op(life, 1, 3000);
  put_op(life, 0, kOther, kOtherReopenView);
  put_op(life, 2, kOther, kOtherTell);
  read_op(life, 2, 9000);
  w.put("lifetime", view_input(4000, 30, {{2, kFileA, 11, 7, 9, 2000}}, life));

  // Reads of this process's memory where nothing is mapped fail.
  Bytes failing;
  for (uint8_t i = 0; i < 4; ++i) {
    piece_op(failing, i % 3, i, -2, 3);
    piece_op(failing, i % 3, i, 1, 7);
  }
  seek_op(failing, 0, kSeekStart, 9000);
  read_op(failing, 0, 1000);
  seek_op(failing, 0, kSeekStart, 5000);
  read_op(failing, 0, 1000);
  w.put("failing-reads", view_input(20000, 100,
                                    {{0, kFileA, 0, 100, 0, 0},
                                     {1, kFailingFile, 0, 4000, 0, 0},
                                     {2, kFailingFile, 100, 10, 50, 20},
                                     {1, kFileA, 0, 20000, 0, 0}},
                                    failing));

  Bytes far;
  seek_op(far, 0, kSeekEnd, 0);
  read_op(far, 0, 10);
  seek_op(far, 0, kSeekStart, INT32_MAX - 10);
  read_op(far, 0, 60000);
  seek_op(far, 0, kSeekHere, 0);
  seek_op(far, 1, kSeekEnd, INT32_MIN);
  read_op(far, 1, 10);
  w.put("larger-than-seeks", view_input(200, 100, {{1, kFileB, 0, 3ull << 30, 0, 0}}, far));

  Bytes one_read;
  read_op(one_read, 0, 10);
  w.put("malformed",
        view_input(200, 100, {{1, kFileA, 0, 10, 0, 0}, {2, kFileB, 0, 10, 9, 3}}, one_read));
  w.put("a-view-of-a-view", view_input(200, 100, {{1, kViewHandle, 0, 1, 0, 0}}, one_read));
}

// Bitmaps found under `dir`, each with the host's road for its compression
// and with a band read of part rows.
void wrapped_seeds(Writer& w, const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".bmp") continue;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (f == nullptr) continue;
    Bytes file;
    uint8_t buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) != 0;) {
      file.insert(file.end(), buffer, buffer + got);
    }
    std::fclose(f);
    const bool run_length = file.size() >= 34 && file[14] == 40 && (file[30] == 1 || file[30] == 2);
    const std::string stem = entry.path().stem().string();
    w.put(stem, join_input(file, host_road(run_length).bytes()));
    w.put(stem + "-band", join_input(file, Script().build().set_row(3).read(5, 12, 3, 0).bytes()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [<folder of bitmaps to wrap>...]\n", argv[0]);
    return 2;
  }
  Writer module{fs::path(argv[1]) / "module"}, rle{fs::path(argv[1]) / "rle"},
      view{fs::path(argv[1]) / "view"};
  fs::create_directories(module.dir);
  fs::create_directories(rle.dir);
  fs::create_directories(view.dir);
  module_seeds(module);
  rle_seeds(rle);
  view_seeds(view);
  for (int i = 2; i < argc; ++i) wrapped_seeds(module, argv[i]);
  std::printf("%d module seeds, %d rle seeds, %d view seeds\n", module.count, rle.count,
              view.count);
  return 0;
}
