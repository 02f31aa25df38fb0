// Writes the seed inputs of the fuzz targets, the module's, the decoders',
// the views' and the reading library's, from generated bitmaps:
//   qx2bmp_fuzz_seeds <dir>   ->  <dir>/module/..., <dir>/rle/..., <dir>/view/..., <dir>/read/...,
//                                 <dir>/huffman/...
// Each seed walks one road through the module or the views; the fuzzer
// takes it from there.
#include <lcms2.h>
#include <qx2bmp/read.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "format/le.h"
#include "fuzz/harness/module_driver.h"
#include "fuzz/harness/read_driver.h"
#include "fuzz/harness/rle_driver.h"
#include "fuzz/harness/view_driver.h"
#include "testkit/bmp_writer.h"
#include "testkit/embedded.h"
#include "testkit/huffman_writer.h"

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

// The Huffman target's input: the width and rows in its header, then the
// stream.
Bytes huffman_input(uint32_t width, uint32_t rows, bool white_is_one, const Bytes& stream) {
  Bytes input{static_cast<uint8_t>((width - 1) & 0xFF), static_cast<uint8_t>((width - 1) >> 8),
              static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(white_is_one)};
  input.insert(input.end(), stream.begin(), stream.end());
  return input;
}

void huffman_seeds(Writer& w) {
  namespace tk = qx::testkit;
  // Short runs of text, ends of line before every row and six at the end.
  tk::HuffmanStream text = tk::huffman_stream(61, false);
  for (uint32_t r = 0; r < 5; ++r) {
    tk::huffman_end_of_line(text, r);
    tk::huffman_row(text, {r, 3, 1, 7 + r, 2, 20, 5, 23 - 2 * r});
  }
  for (int i = 0; i < 6; ++i) tk::huffman_end_of_line(text);
  w.put("huffman-text", huffman_input(61, 5, false, text.bytes));
  // Make-up codes of both colours and the shared ones, no ends of line.
  tk::HuffmanStream long_runs = tk::huffman_stream(4000, false);
  tk::huffman_row(long_runs, {1800, 130, 2000, 70});
  tk::huffman_row(long_runs, {0, 2600, 1400});
  tk::huffman_row(long_runs, {4000});
  w.put("huffman-make-up", huffman_input(4000, 3, true, long_runs.bytes));
  // Rows on byte boundaries, then a stream cut off in its last row.
  tk::HuffmanStream aligned = tk::huffman_stream(19, false);
  for (uint32_t r = 0; r < 4; ++r) {
    tk::huffman_aligned_end_of_line(aligned);
    tk::huffman_row(aligned, {0, 19 - r, r});
  }
  aligned.bytes.resize(aligned.bytes.size() - 1);
  w.put("huffman-aligned-cut", huffman_input(19, 4, false, aligned.bytes));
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

// ---- libqxread --------------------------------------------------------------

// An ICC profile of sRGB's primaries and a gamma of 2.2, as LittleCMS
// writes it; with `gray`, a grey profile, which is no RGB one.
Bytes icc_profile(bool gray) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile;
  if (gray) {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    profile = cmsCreateGrayProfile(&white, curve);
  } else {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    profile = cmsCreateRGBProfile(&white, &primaries, curves);
  }
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

// A header of `header_size` bytes (more than 40) whose tail holds the masks
// (from byte 40), a colour space (56), an intent (108) and where a profile
// lies (112, 116).
Bytes long_tail(uint32_t header_size, const std::vector<uint32_t>& masks, uint32_t colour_space = 0,
                uint32_t intent = 0, uint32_t profile_at = 0, uint32_t profile_size = 0) {
  Bytes tail(header_size - 40, 0);
  for (size_t i = 0; i < masks.size() && 4 * i + 4 <= tail.size(); ++i) {
    const Bytes m = qx::testkit::le32({masks[i]});
    std::copy(m.begin(), m.end(), tail.begin() + static_cast<std::ptrdiff_t>(4 * i));
  }
  const auto put = [&](uint32_t at, uint32_t value) {
    if (at + 4 > header_size) return;
    const Bytes v = qx::testkit::le32({value});
    std::copy(v.begin(), v.end(), tail.begin() + (at - 40));
  };
  put(56, colour_space);
  put(108, intent);
  put(112, profile_at);
  put(116, profile_size);
  return tail;
}

// Pixels of `bits` (16 or 32) bits with every channel of `masks` varied.
BmpRecipe masked(int32_t width, int32_t height, uint16_t bits, uint32_t header_size,
                 uint32_t compression, const std::vector<uint32_t>& masks) {
  BmpRecipe s;
  s.header_size = header_size;
  s.width = width;
  s.height = height;
  s.bit_count = bits;
  s.compression = compression;
  if (header_size == 40) {
    for (const uint32_t m : masks) {
      const Bytes b = qx::testkit::le32({m});
      s.masks.insert(s.masks.end(), b.begin(), b.end());
    }
  } else {
    s.header_tail = long_tail(header_size, masks);
  }
  Picture picture(static_cast<size_t>(std::abs(height)));
  for (int32_t y = 0; y < std::abs(height); ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t v = static_cast<uint32_t>(x * 0x9E3779B1u + y * 0x85EBCA77u + 0x1234567u);
      picture[static_cast<size_t>(y)].push_back(bits == 16 ? v & 0xFFFF : v);
    }
  }
  s.pixels = qx::testkit::pack_rows(picture, bits);
  return s;
}

// A V5 bitmap carrying `profile` after its pixels, as its colour space says.
BmpRecipe with_profile(BmpRecipe s, const Bytes& profile, uint32_t colour_space, uint32_t intent) {
  const uint32_t at =
      124 + static_cast<uint32_t>(s.masks.size() + s.palette.size() + s.pixels.size());
  std::vector<uint32_t> masks;
  if (s.header_size > 40 && s.header_tail.size() >= 16) {
    for (int i = 0; i < 4; ++i)
      masks.push_back(qx::format::read_u32le(s.header_tail.data() + 4 * i));
  }
  s.header_size = 124;
  s.header_tail = long_tail(124, masks, colour_space, intent, profile.empty() ? 0 : at,
                            static_cast<uint32_t>(profile.size()));
  s.pixels.insert(s.pixels.end(), profile.begin(), profile.end());
  return s;
}

// A picture too large to make: its header and colour table, and `bytes`
// bytes of pixels.
BmpRecipe sized(int32_t width, int32_t height, uint16_t bits, size_t bytes) {
  BmpRecipe s = indexed(1, 1, bits);
  s.width = width;
  s.height = height;
  s.pixels.assign(bytes, 0);
  for (size_t i = 0; i < bytes; ++i) s.pixels[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  return s;
}

Bytes cut(Bytes b, size_t keep) {
  b.resize(std::min(b.size(), keep));
  return b;
}

// The plainest road: opened at 0, started in `format`, every row read.
ReadPlan plain(uint8_t format, uint8_t band = 0) {
  ReadPlan p;
  p.format = format;
  p.band = band;
  return p;
}

void read_seeds(Writer& w) {
  using qx::testkit::build_bmp;
  const auto put = [&](const std::string& name, const Bytes& file, const ReadPlan& plan) {
    w.put(name, join_input(file, plan.bytes()));
  };
  // Every bitmap in every format, in bands and whole, beside a twin in some.
  const auto every_format = [&](const std::string& name, const Bytes& file) {
    put(name + "-rgba8", file, plain(QXR_FORMAT_RGBA8));
    ReadPlan rgb = plain(QXR_FORMAT_RGB8, 2);
    rgb.start |= kStartTwin;
    rgb.layout = 3;  // 3 bytes of slack
    rgb.read(1).read(kRowsU8).then(2);
    rgb.drain = 3;
    put(name + "-rgb8", file, rgb);
    ReadPlan index = plain(QXR_FORMAT_INDEX8, 1);
    index.start |= kStartTwin;
    index.drain = kRowsHeight;
    put(name + "-index8", file, index);
    ReadPlan wide = plain(QXR_FORMAT_RGBA16, 3);
    wide.start |= kStartTwin | kStartSrgb;
    wide.layout = 4;  // 4 bytes of slack
    wide.drain = 2;
    put(name + "-rgba16", file, wide);
  };

  const Bytes pal8 = build_bmp(indexed(13, 7, 8));
  every_format("pal8", pal8);
  every_format("pal1", build_bmp(indexed(40, 6, 1)));
  every_format("pal2", build_bmp(indexed(11, 3, 2)));
  every_format("pal4", build_bmp(indexed(31, 5, 4)));
  every_format("rgb24", build_bmp(indexed(21, 4, 24)));
  every_format("rgb16", build_bmp(masked(10, 3, 16, 40, 0, {})));
  every_format("rgb32", build_bmp(masked(6, 3, 32, 40, 0, {})));
  every_format("rgb565", build_bmp(masked(9, 4, 16, 40, 3, {0xF800, 0x07E0, 0x001F})));
  every_format("argb8888", build_bmp(masked(7, 3, 32, 40, 6,
                                            {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000})));
  every_format("v2-bgrx", build_bmp(masked(5, 2, 32, 52, 3, {0x0000FF00, 0x00FF0000, 0xFF000000})));
  every_format("v3-argb4444", build_bmp(masked(6, 3, 16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000})));
  every_format("v4-rgba", build_bmp(masked(5, 3, 32, 108, 3,
                                           {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF})));
  every_format(
      "v5-rgba1010102",
      build_bmp(masked(4, 2, 32, 124, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000})));
  every_format("wide-channel", build_bmp(masked(3, 2, 32, 40, 3, {0x00000001, 0xFFFFFFF0, 0})));
  {
    BmpRecipe s = indexed(5, 7, 8);
    s.height = -7;
    every_format("top-down-pal8", build_bmp(s));
    BmpRecipe t = indexed(6, 4, 24);
    t.height = -4;
    every_format("top-down-rgb24", build_bmp(t));
    BmpRecipe v = masked(4, -3, 32, 124, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000});
    every_format("top-down-v5", build_bmp(v));
  }

  // 64-bit pixels, which the library reads itself: values past both ends,
  // both row orders, and a file cut inside a row.
  {
    qx::testkit::WidePicture rows(5, std::vector<uint64_t>(6));
    for (size_t y = 0; y < rows.size(); ++y) {
      for (size_t x = 0; x < rows[y].size(); ++x) {
        const auto v = static_cast<int16_t>(int32_t(x * 2100 + y * 700) - 1500);
        rows[y][x] = qx::testkit::wide_pixel(v, static_cast<int16_t>(8192 - v),
                                             static_cast<int16_t>(v * 3), 8192);
      }
    }
    BmpRecipe s;
    s.width = 6;
    s.height = 5;
    s.bit_count = 64;
    s.pixels = qx::testkit::pack_wide_rows(rows);
    const Bytes wide = build_bmp(s);
    every_format("rgba64", wide);
    put("rgba64-cut", cut(wide, wide.size() - 100), plain(QXR_FORMAT_RGBA16, 2));
    s.height = -5;
    every_format("top-down-rgba64", build_bmp(s));
  }

  // Run-length data: plain, with deltas and early ends, cut off.
  const Bytes rle8 = build_bmp(rle(37, 9, 8, false));
  const Bytes rle4 = build_bmp(rle(29, 8, 4, false));
  every_format("rle8", rle8);
  every_format("rle4", rle4);
  {
    BmpRecipe s = indexed(8, 4, 8);
    s.compression = 1;
    s.pixels = {0x03, 0x41, 0x00, 0x03, 0x10, 0x20, 0x30, 0x00, 0x00, 0x00,
                0x00, 0x02, 0x05, 0x01, 0x20, 0x07, 0x00, 0x00, 0x00, 0x05,
                1,    2,    3,    4,    5,    0x00, 0x00, 0x01, 0x00, 0x04};
    every_format("rle8-escapes", build_bmp(s));
    s.pixels = {0x02, 0x11, 0x00, 0x02, 0x03,
                0x01, 0x04, 0x22, 0x00, 0x01};  // a delta, an early end
    every_format("rle8-delta-early-end", build_bmp(s));
    s.pixels = {0x02, 0x11, 0x00, 0x02, 0x01,
                0x09, 0x04, 0x22, 0x00, 0x01};  // a delta past the top
    every_format("rle8-delta-past-top", build_bmp(s));
    s.pixels = {0x08, 0x11, 0x00, 0x00, 0x00, 0x05, 1, 2};  // cut inside an absolute run
    every_format("rle8-cut", build_bmp(s));
    s.compression = 2;
    s.bit_count = 4;
    s.palette = qx::testkit::make_palette(16, 4);
    s.pixels = {0x05, 0x12, 0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01,
                0x03, 0x12, 0x02, 0x34, 0x00, 0x06, 0x12, 0x34, 0x56, 0x00, 0x40, 0x77, 0x00, 0x01};
    every_format("rle4-escapes", build_bmp(s));
  }
  {
    BmpRecipe s = rle(12, 5, 8, false);
    s.header_size = 108;  // not a header the module reads: shown through a view
    s.header_tail = long_tail(108, {}, 0x73524742);
    every_format("v4-rle8", build_bmp(s));
    BmpRecipe o = rle(12, 5, 4, false);
    o.header_size = 64;
    every_format("os2-rle4", build_bmp(o));
  }
  {
    // 65535 rows of one pixel, every one skipped by an early end.
    BmpRecipe s = sized(1, 65535, 8, 0);
    s.compression = 1;
    s.pixels = {0x01, 0x05, 0x00, 0x01};
    put("rle8-65535-rows-early-end", build_bmp(s),
        plain(QXR_FORMAT_INDEX8, 243));  // bands of 4095 rows
    // One row of 65535 pixels in runs.
    BmpRecipe t = sized(65535, 1, 8, 0);
    t.compression = 1;
    for (int i = 0; i < 257; ++i) {
      t.pixels.push_back(255);
      t.pixels.push_back(static_cast<uint8_t>(i));
    }
    t.pixels.push_back(0x00);
    t.pixels.push_back(0x01);
    put("rle8-65535-wide", build_bmp(t), plain(QXR_FORMAT_RGB8));
  }
  {
    // Past the module's 16-bit row length and row count: tiles, each from
    // a stream of its own. RLE8: runs, then a delta and a run across the
    // first tile's edge, then an early end.
    BmpRecipe w = sized(70001, 2, 8, 0);
    w.compression = 1;
    for (int i = 0; i < 256; ++i) w.pixels.insert(w.pixels.end(), {255, static_cast<uint8_t>(i)});
    w.pixels.insert(w.pixels.end(), {0x00, 0x02, 250, 0, 0x03, 0x09, 0x00, 0x00, 0x00, 0x01});
    put("rle8-70001-wide-tiles", build_bmp(w), plain(QXR_FORMAT_RGBA8, 1));
    // RLE4: runs of two nibbles, then an absolute run across the edge at
    // an odd pixel.
    BmpRecipe u = sized(140003, 1, 4, 0);
    u.compression = 2;
    for (int i = 0; i < 513; ++i) u.pixels.insert(u.pixels.end(), {255, 0x12});
    u.pixels.insert(u.pixels.end(),
                    {0x00, 0x02, 190, 0, 0x00, 0x07, 0x12, 0x34, 0x56, 0x70, 0x00, 0x01});
    put("rle4-140003-wide-tiles", build_bmp(u), plain(QXR_FORMAT_INDEX8));
    // Two groups of rows: a run, a delta up 255 rows, an early end.
    BmpRecipe v = sized(2, 65600, 4, 0);
    v.compression = 2;
    v.pixels = {0x02, 0x12, 0x00, 0x00, 0x00, 0x02, 0x01, 0xFF, 0x01, 0x30, 0x00, 0x01};
    put("rle4-65600-rows-tiles", build_bmp(v), plain(QXR_FORMAT_RGBA8, 200));
  }

  // Pixel data offsets inside the headers or a stated colour table: read
  // from the table's end; one that leaves too few bytes is cut short.
  {
    BmpRecipe s = indexed(13, 7, 8);
    s.off_bits = 20;
    every_format("offset-inside-info-header", build_bmp(s));
    s.off_bits = 0;
    every_format("offset-zero", build_bmp(s));
    BmpRecipe t = indexed(9, 4, 8);
    t.clr_used = 16;
    t.palette = qx::testkit::make_palette(16, 4);
    t.pixels = qx::testkit::pack_rows(qx::testkit::make_picture(9, 4, 16, 7, false), 8);
    t.off_bits = 14 + 40 + 20;
    every_format("offset-inside-stated-table", build_bmp(t));
    BmpRecipe m = masked(6, 3, 16, 40, 3, {0xF800, 0x07E0, 0x001F});
    m.off_bits = 58;
    every_format("offset-inside-masks", build_bmp(m));
    BmpRecipe c = indexed(7, 5, 24);
    c.off_bits = 10;
    Bytes cut = build_bmp(c);
    cut.resize(cut.size() - 30);
    every_format("offset-repaired-cut-short", cut);
    BmpRecipe o = indexed(8, 3, 4, 64);
    o.clr_used = 3;
    o.palette = qx::testkit::make_palette(3, 4);
    o.off_bits = 14 + 64 + 4;
    every_format("offset-inside-os2-table", build_bmp(o));
  }

  // Packed DIBs, read with QXR_OPEN_PACKED: every header kind, and the
  // flag on a file with its file header.
  {
    const auto packed = [&](const std::string& name, const BmpRecipe& r) {
      const Bytes dib = qx::testkit::build_packed_dib(r);
      ReadPlan bands = plain(QXR_FORMAT_RGBA8, 2);
      bands.layout = kLayoutPacked;
      bands.start |= kStartTwin;
      put("packed-" + name, dib, bands);
      ReadPlan whole = plain(r.bit_count <= 8 ? QXR_FORMAT_INDEX8 : QXR_FORMAT_RGBA16, 0);
      whole.layout = kLayoutPacked | 3;
      whole.describe = true;
      put("packed-" + name + "-whole", dib, whole);
    };
    packed("os2-pal4", indexed(9, 3, 4, 12));
    packed("os2v2-short-rgb24", indexed(7, 3, 24, 16));
    packed("os2v2-pal8", indexed(9, 3, 8, 64));
    packed("pal1", indexed(40, 6, 1));
    BmpRecipe stated = indexed(11, 3, 8);
    stated.clr_used = 5;
    stated.palette = qx::testkit::make_palette(5, 4);
    stated.pixels = qx::testkit::pack_rows(qx::testkit::make_picture(11, 3, 5, 7, false), 8);
    packed("pal8-stated-table", stated);
    packed("rgb24", indexed(21, 4, 24));
    packed("rle8", rle(37, 9, 8, false));
    packed("rle4", rle(29, 8, 4, false));
    packed("rgb565", masked(9, 4, 16, 40, 3, {0xF800, 0x07E0, 0x001F}));
    packed("argb8888", masked(7, 3, 32, 40, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}));
    packed("v2-bgrx", masked(5, 2, 32, 52, 3, {0x0000FF00, 0x00FF0000, 0xFF000000}));
    packed("v3-argb4444", masked(6, 3, 16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}));
    packed("v4-rgba", masked(5, 3, 32, 108, 3, {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF}));
    packed("v5-top-down", masked(4, -3, 32, 124, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}));
    ReadPlan asked = plain(QXR_FORMAT_RGB8, 1);
    asked.layout = kLayoutPacked;
    put("packed-flag-on-a-bmp", pal8, asked);
    Bytes cut = qx::testkit::build_packed_dib(indexed(13, 7, 8));
    cut.resize(cut.size() - 20);
    put("packed-cut-short", cut, asked);
  }

  // Masks that describe no pixel: refused, described.
  {
    ReadPlan d = plain(QXR_FORMAT_RGBA8);
    d.describe = true;
    put("masks-beyond-16-bits", build_bmp(masked(4, 2, 16, 40, 3, {0x00FFFFFF, 0, 0x1F})), d);
    put("masks-sharing-bits",
        build_bmp(masked(4, 2, 32, 40, 3, {0x01000000, 0x0000FF00, 0x01000000})), d);
    put("masks-alpha-sharing",
        build_bmp(masked(4, 2, 32, 56, 3, {0xFF0000, 0xFF00, 0xFF, 0x000000F0})), d);
    every_format("masks-one-zero", build_bmp(masked(4, 2, 16, 40, 3, {0x7C00, 0, 0x1F})));
  }

  // Pixel data the library decodes itself: RLE24 with its escapes, cut
  // off, and embedded PNG and JPEG images, whole, interlaced or
  // progressive, cut off and spoilt.
  {
    using qx::testkit::embedded_recipe;
    using qx::testkit::make_raster;
    using qx::testkit::rle24_recipe;
    const Picture picture = qx::testkit::make_picture(19, 6, 1u << 24, 13, false);
    const Bytes rle24 = build_bmp(rle24_recipe(qx::testkit::encode_rle24(picture), 19, 6));
    every_format("rle24", rle24);
    every_format("rle24-cut", cut(rle24, rle24.size() - 40));
    const Bytes escapes = {3, 1, 2, 3,    0,    3, 9, 9, 9, 8, 8, 8, 7, 7, 7,
                           0, 0, 0, 0x00, 0x02, 1, 1, 2, 4, 5, 6, 0, 0, 0, 1};
    every_format("rle24-escapes", build_bmp(rle24_recipe(escapes, 5, 4)));
    // OS/2 Huffman 1D: rows with and without ends of line, then cut off.
    qx::testkit::HuffmanStream code = qx::testkit::huffman_stream(70, false);
    for (const qx::testkit::HuffmanRuns& runs :
         {qx::testkit::HuffmanRuns{3, 64, 3}, {0, 70}, {70}, {1, 1, 1, 67}}) {
      qx::testkit::huffman_end_of_line(code, runs.size() % 2 == 0 ? 4 : 0);
      qx::testkit::huffman_row(code, runs);
    }
    BmpRecipe huffman;
    huffman.header_size = 64;
    huffman.width = 70;
    huffman.height = 4;
    huffman.bit_count = 1;
    huffman.compression = 3;
    huffman.palette = qx::testkit::make_palette(2, 4);
    huffman.pixels = code.bytes;
    const Bytes huffman_bmp = build_bmp(huffman);
    every_format("huffman", huffman_bmp);
    every_format("huffman-cut", cut(huffman_bmp, huffman_bmp.size() - 5));
    const qx::testkit::Raster rgb = make_raster(11, 7, 3, 1);
    const qx::testkit::Raster rgba = make_raster(9, 5, 4, 2);
    const Bytes png = build_bmp(embedded_recipe(qx::testkit::encode_png(rgb), 5, 11, 7));
    every_format("png", png);
    every_format("png-cut", cut(png, png.size() - 60));
    every_format("png-rgba-interlaced",
                 build_bmp(embedded_recipe(qx::testkit::encode_png(rgba, true), 5, 9, 5, 124)));
    every_format("png-grey", build_bmp(embedded_recipe(
                                 qx::testkit::encode_png(make_raster(6, 4, 1, 3)), 5, 6, 4, 108)));
    const Bytes jpeg = build_bmp(embedded_recipe(qx::testkit::encode_jpeg(rgb), 4, 11, 7));
    every_format("jpeg", jpeg);
    every_format("jpeg-cut", cut(jpeg, jpeg.size() - 100));
    every_format("jpeg-progressive", build_bmp(embedded_recipe(
                                         qx::testkit::encode_jpeg(rgb, 70, true), 4, 11, 7, 124)));
    Bytes spoilt = jpeg;
    spoilt[spoilt.size() - 50] = 0xFF;
    spoilt[spoilt.size() - 49] = 0xD5;
    every_format("jpeg-spoilt", spoilt);
    put("png-other-size", build_bmp(embedded_recipe(qx::testkit::encode_png(rgb), 5, 12, 7)),
        plain(QXR_FORMAT_RGBA8));
    ReadPlan tiny = plain(QXR_FORMAT_RGB8);
    tiny.max_pixels = kMaxTiny;
    tiny.max_amount = 60;
    tiny.describe = true;
    put("jpeg-over-max-pixels-described", jpeg, tiny);
    ReadPlan fed = plain(QXR_FORMAT_RGBA8, 2);
    fed.start |= kStartTwin;
    put("png-bands-twin", png, fed);
  }

  // OS/2: 1.x's 12-byte header, 2.x's 64 and 16 bytes.
  every_format("os2-pal8", build_bmp(indexed(9, 3, 8, 12)));
  every_format("os2-pal1", build_bmp(indexed(9, 3, 1, 12)));
  every_format("os2-rgb24", build_bmp(indexed(9, 3, 24, 12)));
  every_format("os2v2-pal8", build_bmp(indexed(9, 3, 8, 64)));
  every_format("os2v2-rgb24", build_bmp(indexed(7, 2, 24, 64)));
  every_format("os2v2-short-pal4", build_bmp(indexed(9, 3, 4, 16)));

  // Past the module's 16-bit counts and 32-bit positions, kept small by
  // files that end early: the rows they lack are made.
  {
    BmpRecipe s = sized(3, 70000, 8, 40);
    const Bytes tall = build_bmp(s);
    put("tall-70000-rows", tall, plain(QXR_FORMAT_INDEX8, 0));
    ReadPlan bands = plain(QXR_FORMAT_RGBA8, 244);  // bands of 65535 rows
    bands.drain = kRows1000;
    put("tall-70000-rows-bands", tall, bands);
    s.height = -70000;
    put("tall-70000-rows-top-down", build_bmp(s), plain(QXR_FORMAT_RGB8, 255));
    put("wide-600000-1bit", build_bmp(sized(600000, 2, 1, 3000)), plain(QXR_FORMAT_INDEX8, 1));
    const BmpRecipe w24 = sized(30000, 2, 24, 2000);
    ReadPlan wp = plain(QXR_FORMAT_RGB8, 1);
    wp.drain = 1;
    put("wide-30000-rgb24", build_bmp(w24), wp);
    BmpRecipe far = indexed(4, 3, 8);
    far.off_bits = 0x80000010u;
    put("pixels-past-2gib", build_bmp(far), plain(QXR_FORMAT_RGBA8));
    const BmpRecipe both = sized(70000, 70000, 1, 100);
    ReadPlan bp = plain(QXR_FORMAT_INDEX8, 2);
    bp.max_pixels = kMaxRaw;
    bp.max_amount = 0xFFFFFFFFu;
    bp.drain = 2;
    bp.ops = {op(kOpRead, 5), op(kOpClose)};
    put("wide-and-tall", build_bmp(both), bp);
  }

  // Files that end early: in the pixels, a row, the colour table, the
  // masks, the info header, the file header.
  every_format("cut-in-pixels", cut(pal8, pal8.size() - 30));
  every_format("cut-in-row-rgb24", cut(build_bmp(indexed(21, 4, 24)), 14 + 40 + 64 * 2 + 10));
  {
    BmpRecipe s = indexed(5, 6, 8);
    s.height = -6;
    every_format("cut-top-down", cut(build_bmp(s), build_bmp(s).size() - 13));
  }
  every_format("cut-in-palette", cut(pal8, 14 + 40 + 300));
  every_format("cut-in-masks",
               cut(build_bmp(masked(9, 4, 16, 40, 3, {0xF800, 0x07E0, 0x001F})), 14 + 40 + 6));
  every_format("cut-in-info-header", cut(pal8, 14 + 30));
  every_format("cut-after-file-header", cut(pal8, 14 + 2));
  every_format("cut-in-file-header", cut(pal8, 9));

  // Colour profiles: applied, kept, not RGB, broken, outside the file.
  {
    const Bytes rgb = icc_profile(false);
    const Bytes gray = icc_profile(true);
    const uint32_t embedded = 0x4D424544;
    every_format("icc-rgb24", build_bmp(with_profile(indexed(6, 3, 24), rgb, embedded, 4)));
    every_format("icc-pal8", build_bmp(with_profile(indexed(6, 3, 8), rgb, embedded, 2)));
    every_format("icc-argb", build_bmp(with_profile(
                                 masked(5, 2, 32, 56, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}), rgb,
                                 embedded, 8)));
    every_format("icc-gray", build_bmp(with_profile(indexed(6, 3, 24), gray, embedded, 1)));
    Bytes broken = rgb;
    for (size_t i = 128; i < broken.size(); i += 7) broken[i] ^= 0x5A;
    every_format("icc-broken", build_bmp(with_profile(indexed(6, 3, 24), broken, embedded, 4)));
    BmpRecipe outside = with_profile(indexed(6, 3, 24), rgb, embedded, 4);
    outside.pixels.resize(outside.pixels.size() - rgb.size() / 2);
    every_format("icc-outside", build_bmp(outside));
    const Bytes path = {'/', 'n', 'o', '.', 'i', 'c', 'c', 0};
    every_format("icc-linked", build_bmp(with_profile(indexed(6, 3, 24), path, 0x4C494E4B, 4)));
    every_format("srgb-v5", build_bmp(with_profile(indexed(6, 3, 24), {}, 0x73524742, 4)));
  }

  // Refused forms, described and not.
  {
    const auto refused = [&](const std::string& name, const BmpRecipe& s) {
      const Bytes file = build_bmp(s);
      put(name, file, plain(QXR_FORMAT_RGBA8));
      ReadPlan d = plain(QXR_FORMAT_RGBA8);
      d.describe = true;
      d.start |= kStartBadFormat;
      put(name + "-described", file, d);
    };
    BmpRecipe s = indexed(4, 2, 24);
    s.compression = 4;
    refused("jpeg-that-is-none", s);
    s.compression = 5;
    refused("png-that-is-none", s);
    s.compression = 3;
    s.header_size = 64;
    s.bit_count = 1;
    refused("os2-huffman", s);
    refused("bits-64", masked(2, 2, 32, 40, 0, {}));
    BmpRecipe b3 = indexed(4, 2, 8);
    b3.bit_count = 3;
    refused("bits-3", b3);
    refused("mask-with-holes", masked(4, 2, 16, 40, 3, {0xF00F, 0x0FF0, 0}));
    BmpRecipe top = rle(8, 4, 8, false);
    top.height = -4;
    refused("rle-top-down", top);
    BmpRecipe h41 = indexed(4, 2, 8);
    h41.header_size = 41;
    refused("header-41", h41);
    BmpRecipe zero = indexed(4, 2, 8);
    zero.width = 0;
    refused("width-0", zero);
    BmpRecipe inside = indexed(4, 2, 8);
    inside.off_bits = 30;
    refused("pixels-inside-headers", inside);
    BmpRecipe big = rle(8, 4, 8, false);
    big.width = 70000;
    refused("rle-rows-too-long", big);
    BmpRecipe held = sized(2000, 2000, 8, 0);
    held.compression = 1;
    held.pixels = {0x00, 0x01};
    ReadPlan tiny = plain(QXR_FORMAT_RGBA8);
    tiny.max_pixels = kMaxTiny;
    tiny.max_amount = 200;
    put("rle-over-max-pixels", build_bmp(held), tiny);
    tiny.describe = true;
    put("rle-over-max-pixels-described", build_bmp(held), tiny);
    const BmpRecipe claimed = sized(300, 300, 8, 50);
    tiny.max_pixels = kMaxSmall;
    tiny.max_amount = 5000;
    put("claimed-over-max-pixels-described", build_bmp(claimed), tiny);
    BmpRecipe sig = indexed(4, 2, 8);
    sig.signature[1] = 'A';
    refused("bad-signature", sig);
    refused("no-palette", BmpRecipe{});
    put("empty", {}, plain(QXR_FORMAT_RGBA8));
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    ReadPlan d = plain(QXR_FORMAT_RGBA8);
    d.describe = true;
    put("png-signature-described", png, d);
  }

  // Where the bitmap lies, and the options record.
  {
    ReadPlan p = plain(QXR_FORMAT_RGBA8);
    p.place = kPlaceAfterJunk;
    p.place_amount = 40;
    put("after-junk", pal8, p);
    p.place = kPlacePastEnd;
    p.place_amount = 3;
    put("past-the-end", pal8, p);
    p.place = kPlaceFar;
    put("far-offset", pal8, p);
    ReadPlan o = plain(QXR_FORMAT_RGB8);
    o.options = kOptionsNull;
    put("no-options", rle8, o);
    o.options = kOptionsOld;
    put("old-options", rle8, o);
    o.options = kOptionsShort;
    put("short-options", rle8, o);
    ReadPlan i = plain(QXR_FORMAT_RGBA8);
    for (uint8_t form = 1; form < 4; ++form) {
      i.layout = static_cast<uint8_t>(form << 4);
      put("info-form-" + std::to_string(form), pal8, i);
    }
    ReadPlan m = plain(QXR_FORMAT_RGBA16);
    m.layout = 8 | 1;  // off alignment, a byte of slack
    put("misaligned-rgba16", pal8, m);
  }

  // The progress report: cancelling, closing its decoder, closing the
  // twin, and the calls it may not make.
  {
    const auto reporting = [&](const std::string& name, const Bytes& file, uint8_t format,
                               uint8_t cancel_at, uint8_t action, bool twin) {
      ReadPlan p = plain(format, 1);
      p.start |= kStartProgress | (twin ? kStartTwin : 0);
      p.cancel_at = cancel_at;
      p.report = action;
      p.read(2).read(kRowsLeft);
      put(name, file, p);
    };
    reporting("report-cancels", pal8, QXR_FORMAT_RGBA8, 3, kReportCancel, false);
    reporting("report-cancels-rle", rle8, QXR_FORMAT_INDEX8, 4, kReportCancel, true);
    reporting("report-closes", pal8, QXR_FORMAT_RGB8, 2, kReportCloseSelf, false);
    reporting("report-closes-rle", rle4, QXR_FORMAT_RGBA8, 2, kReportCloseAndCancel, false);
    reporting("report-closes-twin", pal8, QXR_FORMAT_RGBA16, 1, kReportCloseTwin, true);
    reporting("report-closes-twin-rle", rle8, QXR_FORMAT_RGBA8, 3, kReportCloseTwin, true);
    reporting("report-reenters", pal8, QXR_FORMAT_RGBA8, 0, kReportReenter, true);
    reporting("report-reenters-rle", rle4, QXR_FORMAT_RGB8, 5, kReportReenter | kReportCancel,
              false);
  }

  // Calls out of order and with arguments that cannot be taken, fills, and
  // closing at every point.
  {
    ReadPlan p = plain(QXR_FORMAT_INDEX8, 2);
    p.start |= kStartFill | kStartEarlyCalls | kStartBadFormat;
    p.fill[0] = 10, p.fill[1] = 20, p.fill[2] = 30, p.fill[3] = 40, p.fill[4] = 7;
    p.read(1)
        .op(kOpBadRead, 0)
        .op(kOpBadRead, 1)
        .op(kOpBadRead, 2)
        .op(kOpRestart, 1)
        .op(kOpQuery)
        .op(kOpFill, 0)
        .then(1)
        .then(2)
        .then(3)
        .then(4)
        .then(5)
        .op(kOpFill, 1)
        .then(0)
        .then(0)
        .then(0)
        .then(0)
        .then(0)
        .read(kRowsHeightMore1)
        .read(3)
        .op(kOpQuery);
    put("calls-refused", cut(pal8, pal8.size() - 20), p);
    put("calls-refused-rgb24", build_bmp(indexed(21, 4, 24)), p);
    ReadPlan late = plain(QXR_FORMAT_RGBA8);
    late.start = kStartEarlyCalls;
    late.format = QXR_FORMAT_INDEX8;  // refused for 24 bits: read before a start
    late.read(2).op(kOpRestart, QXR_FORMAT_RGB8).read(kRowsMax);
    put("start-refused-then-another", build_bmp(indexed(5, 3, 24)), late);
    for (uint8_t at = 0; at < 4; ++at) {
      ReadPlan c = plain(QXR_FORMAT_RGBA8, 1);
      c.start |= kStartTwin;
      c.drain = 0;
      for (uint8_t k = 0; k < at; ++k) c.read(2);
      c.op(kOpClose);
      put("close-after-" + std::to_string(at) + "-reads", rle8, c);
    }
    ReadPlan never = plain(QXR_FORMAT_RGBA8);
    never.drain = 0;
    put("never-read", pal8, never);
    ReadPlan after = plain(QXR_FORMAT_RGB8);
    after.read(kRowsHeight).read(3).op(kOpBadRead, 1).read(kRowsMax).op(kOpQuery);
    put("after-the-end", cut(pal8, pal8.size() - 3), after);
  }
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

// The same bitmaps for libqxread: every row in RGBA8, and in bands of 3
// rows in RGBA16 through the profile beside a twin.
void wrapped_read_seeds(Writer& w, const fs::path& dir) {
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
    const std::string stem = entry.path().stem().string();
    ReadPlan whole = plain(QXR_FORMAT_RGBA8);
    w.put(stem, join_input(file, whole.bytes()));
    ReadPlan bands = plain(QXR_FORMAT_RGBA16, 3);
    bands.start |= kStartTwin | kStartSrgb;
    bands.drain = 3;
    w.put(stem + "-bands", join_input(file, bands.bytes()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [<folder of bitmaps to wrap>...]\n", argv[0]);
    return 2;
  }
  Writer module{fs::path(argv[1]) / "module"}, rle{fs::path(argv[1]) / "rle"},
      view{fs::path(argv[1]) / "view"}, read{fs::path(argv[1]) / "read"},
      huffman{fs::path(argv[1]) / "huffman"};
  fs::create_directories(module.dir);
  fs::create_directories(rle.dir);
  fs::create_directories(view.dir);
  fs::create_directories(read.dir);
  fs::create_directories(huffman.dir);
  module_seeds(module);
  rle_seeds(rle);
  view_seeds(view);
  read_seeds(read);
  huffman_seeds(huffman);
  for (int i = 2; i < argc; ++i) {
    wrapped_seeds(module, argv[i]);
    wrapped_read_seeds(read, argv[i]);
  }
  std::printf("%d module seeds, %d rle seeds, %d view seeds, %d read seeds, %d huffman seeds\n",
              module.count, rle.count, view.count, read.count, huffman.count);
  return 0;
}
