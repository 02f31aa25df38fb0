// 100,000 images opened, read and closed in one process: the live blocks,
// the open files and the heap must not grow.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "fuzz/harness/host.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

#if defined(__SANITIZE_ADDRESS__)
#define QX2BMP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX2BMP_ASAN 1
#endif
#endif
#ifdef QX2BMP_ASAN
// From the sanitizer runtime, which replaces malloc (and mallinfo) there.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace qx::testkit;
using qx::fuzz::Census;
using qx::fuzz::HostImage;

// Bytes the process has allocated and not freed.
size_t heap_in_use() {
#ifdef QX2BMP_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct Kind {
  uint16_t bit_count;
  uint32_t compression;
};

constexpr int32_t kWidth = 24;
constexpr int32_t kHeight = 6;

Bytes bitmap(const Kind& kind) {
  const Picture picture = make_picture(kWidth, kHeight, 1u << kind.bit_count, 2, false);
  BmpRecipe layout;
  layout.width = kWidth;
  layout.height = kHeight;
  layout.bit_count = kind.bit_count;
  layout.compression = kind.compression;
  layout.palette = make_palette(16, 4);
  layout.pixels = kind.compression == 1   ? encode_rle8(picture)
                  : kind.compression == 2 ? encode_rle4(picture)
                                          : pack_rows(picture, kind.bit_count);
  return build_bmp(layout);
}

TEST(LongRun, HundredThousandImagesLeaveNoGrowth) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Kind kinds[] = {{8, 1}, {4, 2}, {8, 0}};
  const TempPath paths[] = {TempPath("long-run"), TempPath("long-run"), TempPath("long-run")};
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(write_file(paths[k].path, bitmap(kinds[k])));
  std::vector<uint8_t> dest(kHeight * row_length(kWidth, 8));
  ProgressRecord progress{};

  // One image: opened, its header built and given back, all rows read in
  // one band and part rows in another, closed.
  auto one_image = [&](int i) {
    const Kind& kind = kinds[i % 3];
    const auto rl = static_cast<uint16_t>(row_length(kWidth, kind.bit_count));
    HostImage im(qx, paths[i % 3].path);
    if (im.status != ST_OK) return false;
    if (kind.compression != 0) {
      if (qx.set_row(im.image, 0) != ST_OK) return false;
      if (qx.read_rows(im.image, dest.data(), kHeight / 2, rl, 0, &progress) != ST_OK) return false;
      return qx.read_rows(im.image, dest.data(), kHeight / 2, rl - 3, 2, &progress) == ST_OK;
    }
    if (qx.read_rows(im.image, dest.data(), kHeight, rl, 0, &progress) != ST_OK) return false;
    if (qx.open(im.image, 0) != ST_OK) return false;
    return qx.read_rows(im.image, dest.data(), 2, rl - 3, 2, &progress) == ST_OK;
  };

  // The warm-up lets every table and cache reach its working size.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(one_image(i)) << "image " << i;
  const Census census;
  const size_t heap = heap_in_use();
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(one_image(i)) << "image " << i;
  EXPECT_EQ(Census(), census);
  // Not a byte per image; some slack for the allocator's own bookkeeping.
  EXPECT_LE(heap_in_use(), heap + 16 * 1024) << "the heap grew from " << heap;
}

}  // namespace
