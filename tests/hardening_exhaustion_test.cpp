// The platform's tables run full: all 65535 blocks taken, all file handles
// taken, and the process out of file descriptors. Every entry point must
// still answer what is documented for an allocation or an open that fails,
// and work again once there is room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/harness/host.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace {

using namespace qx::testkit;
using qx::fuzz::Census;
using qx::fuzz::error_code;
using qx::fuzz::free_dib_head;
using qx::fuzz::host_open;
using qx::fuzz::HostImage;

constexpr int32_t kWidth = 16;
constexpr int32_t kHeight = 4;

Bytes bitmap(uint32_t compression) {
  const Picture picture = make_picture(kWidth, kHeight, 256, 9, false);
  BmpRecipe layout;
  layout.width = kWidth;
  layout.height = kHeight;
  layout.compression = compression;
  layout.palette = make_palette(256, 4);
  layout.pixels = compression == 1 ? encode_rle8(picture) : pack_rows(picture, 8);
  return build_bmp(layout);
}

// A run-length and an uncompressed image, made while there was room.
struct Images {
  TempPath rle_path{"exhaust-rle"}, flat_path{"exhaust-flat"}, spare_path{"exhaust-spare"};
  bool written = write_file(rle_path.path, bitmap(1)) && write_file(flat_path.path, bitmap(0)) &&
                 write_file(spare_path.path, bitmap(0));
  const EntryPoints& qx;
  HostImage rle, flat;
  explicit Images(const EntryPoints& qx)
      : qx(qx), rle(qx, rle_path.path), flat(qx, flat_path.path) {}
};

uint16_t last_error(const EntryPoints& qx) { return error_code(qx.instance, qx.error_string); }

// Takes every block the platform has left; answers their handles.
std::vector<uint16_t> fill_block_table() {
  std::vector<uint16_t> taken;
  for (uint16_t h; (h = GlobalAlloc(GMEM_MOVEABLE, 0)) != 0;) taken.push_back(h);
  return taken;
}

TEST(BlockTableFull, EveryEntryPointAnswersAsDocumented) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Census before;
  {
    Images im(qx);
    ASSERT_TRUE(im.written);
    ASSERT_EQ(im.rle.status, ST_OK);
    ASSERT_EQ(im.flat.status, ST_OK);
    std::vector<uint16_t> filler = fill_block_table();
    ASSERT_EQ(QxTestLiveBlocks(), QX_GLOBAL_MAX_BLOCKS);

    // init_image: no record block. The host's file is closed all the same.
    const uint32_t files = QxTestOpenFiles();
    uint16_t image = 0xBEEF;
    EXPECT_EQ(
        qx.init_image(im.spare_path.path.c_str(), &image, host_open(im.spare_path.path), 0, 0),
        ST_NO_MEMORY);
    EXPECT_EQ(last_error(qx), ERR_MEMORY);
    EXPECT_EQ(image, 0);
    EXPECT_EQ(QxTestOpenFiles(), files);

    // buildDIBhead: no header block; the host's record is not written.
    DibHeadInfo info{};
    info.width = -5;
    EXPECT_EQ(qx.build_dib_head(im.flat.image, &info), ST_NO_MEMORY);
    EXPECT_EQ(last_error(qx), ERR_MEMORY);
    EXPECT_EQ(static_cast<const void*>(info.header), nullptr);
    EXPECT_EQ(int32_t{info.width}, -5);

    // Working row blocks: set_row and a part-row read of run-length data
    // fail; what needs no block works.
    const uint16_t rl = static_cast<uint16_t>(row_length(kWidth, 8));
    std::vector<uint8_t> dest(kHeight * rl, 0x11);
    ProgressRecord progress{};
    EXPECT_EQ(qx.set_row(im.rle.image, 0), ST_BAD_HANDLE);
    EXPECT_EQ(last_error(qx), ERR_HANDLE);
    EXPECT_EQ(qx.read_rows(im.rle.image, dest.data(), 2, rl / 2, 1, &progress), ST_BAD_HANDLE);
    EXPECT_EQ(last_error(qx), ERR_HANDLE);
    EXPECT_EQ(dest, std::vector<uint8_t>(dest.size(), 0x11));
    EXPECT_EQ(int32_t{progress.pending}, 0);
    EXPECT_EQ(qx.read_rows(im.rle.image, dest.data(), 1, rl, 0, &progress), ST_OK);

    EXPECT_EQ(qx.set_row(im.flat.image, 0), ST_OK);
    EXPECT_EQ(qx.close_keep(im.flat.image), ST_OK);
    EXPECT_EQ(qx.open(im.flat.image, 0), ST_OK);  // a file, not a block
    EXPECT_EQ(qx.read_rows(im.flat.image, dest.data(), kHeight, rl, 0, &progress), ST_OK);
    const Bytes pixels = pack_rows(make_picture(kWidth, kHeight, 256, 9, false), 8);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), dest.begin()));
    uint16_t name = 0;
    EXPECT_EQ(qx.img_name(im.flat.image, &name), ST_OK);
    EXPECT_NE(name, 0);
    char text[64];
    EXPECT_EQ(qx.error_string(text, sizeof text), ST_OK);
    EXPECT_STREQ(text, "Invalid image handle.");
    const uint8_t bm[2] = {'B', 'M'};
    EXPECT_EQ(qx.verify_img(bm, 0), 1);
    EXPECT_STREQ(qx.get_ver(), "Bitmap File Reader V1.0");
    EXPECT_EQ(qx.print(0, 0, 0, 0), ST_NOT_SUPPORTED);
    EXPECT_EQ(qx.render(0, 0, 0, 0), ST_NOT_SUPPORTED);
    EXPECT_EQ(qx.escape(0, 0, 0, 0), 9);
    EXPECT_EQ(qx.set_ext(0, ""), ST_OK);
    EXPECT_EQ(qx.exported_stub(), 0);

    // Room for the record but not the name: the record is given back, and
    // the handle written names no image.
    GlobalFree(filler.back());
    filler.pop_back();
    image = 0;
    EXPECT_EQ(
        qx.init_image(im.spare_path.path.c_str(), &image, host_open(im.spare_path.path), 0, 0),
        ST_NO_MEMORY);
    EXPECT_EQ(last_error(qx), ERR_MEMORY);
    EXPECT_NE(image, 0);
    EXPECT_EQ(QxTestLiveBlocks(), QX_GLOBAL_MAX_BLOCKS - 1);
    EXPECT_EQ(qx.close_image(image), ST_BAD_HANDLE);
    EXPECT_EQ(QxTestOpenFiles(), files);

    // Closing an image makes room, and the table works again.
    for (uint16_t h : filler) GlobalFree(h);
    EXPECT_EQ(qx.set_row(im.rle.image, 0), ST_OK);
    EXPECT_EQ(qx.build_dib_head(im.flat.image, &info), ST_OK);
    free_dib_head(info);
  }
  EXPECT_EQ(Census(), before);
}

// Raises the soft limit on open files to `wanted` if the hard limit allows;
// answers whether it now holds.
bool allow_open_files(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Every reopen fails while no file can be opened; the rest works.
void expect_reopen_fails_and_the_rest_works(const EntryPoints& qx, Images& im) {
  EXPECT_EQ(qx.open(im.flat.image, 0), ST_OPEN_FAILED);
  EXPECT_EQ(last_error(qx), ERR_OPEN);
  EXPECT_EQ(qx.open(im.flat.image, 0), ST_OPEN_FAILED);  // tried again, fails again
  // Without a file the image still answers, and delivers nothing.
  const uint16_t rl = static_cast<uint16_t>(row_length(kWidth, 8));
  std::vector<uint8_t> dest(kHeight * rl, 0x22);
  ProgressRecord progress{};
  EXPECT_EQ(qx.set_row(im.flat.image, 1), ST_OK);
  EXPECT_EQ(qx.read_rows(im.flat.image, dest.data(), kHeight, rl, 0, &progress), ST_OK);
  EXPECT_EQ(dest, std::vector<uint8_t>(dest.size(), 0x22));
  DibHeadInfo info{};
  EXPECT_EQ(qx.build_dib_head(im.flat.image, &info), ST_OK);
  free_dib_head(info);
  EXPECT_EQ(qx.close_keep(im.flat.image), ST_OK);
  // The run-length image kept its file and reads on.
  EXPECT_EQ(qx.set_row(im.rle.image, 0), ST_OK);
  EXPECT_EQ(qx.read_rows(im.rle.image, dest.data(), kHeight, rl, 0, &progress), ST_OK);
}

TEST(FileTableFull, ReopenFailsAsDocumentedAndWorksOnceAHandleIsFree) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  constexpr uint32_t kHandles = 32767;
  if (!allow_open_files(kHandles + 256)) {
    GTEST_SKIP() << "the process may not open " << kHandles + 256
                 << " files (RLIMIT_NOFILE), so the platform's 32767 file handles cannot be "
                    "filled; the descriptor-limit test covers the same failure";
  }
  const Census before;
  {
    Images im(qx);
    ASSERT_TRUE(im.written);
    ASSERT_EQ(qx.close_keep(im.flat.image), ST_OK);
    std::vector<int16_t> taken;
    for (int16_t f; (f = host_open(im.spare_path.path)) > 0;) taken.push_back(f);
    ASSERT_EQ(QxTestOpenFiles(), kHandles);
    expect_reopen_fails_and_the_rest_works(qx, im);
    _lclose(taken.back());
    taken.pop_back();
    EXPECT_EQ(qx.open(im.flat.image, 0), ST_OK);
    for (int16_t f : taken) _lclose(f);
  }
  EXPECT_EQ(Census(), before);
}

TEST(DescriptorsExhausted, ReopenFailsAsDocumentedAndWorksOnceOneIsFree) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Census before;
  {
    Images im(qx);
    ASSERT_TRUE(im.written);
    ASSERT_EQ(qx.close_keep(im.flat.image), ST_OK);
    // A low limit keeps the filling quick; it is put back afterwards.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto in_use =
        static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator{}));
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, in_use + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fds;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    expect_reopen_fails_and_the_rest_works(qx, im);
    ::close(fds.back());
    fds.pop_back();
    EXPECT_EQ(qx.open(im.flat.image, 0), ST_OK);
    for (int fd : fds) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_EQ(Census(), before);
}

}  // namespace
