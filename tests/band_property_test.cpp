// Bands against the whole picture: for images whose rows are complete (the
// file sets every byte of every stored row), reading in bands of any height,
// from any starting row, whole rows or part rows, gives the bytes of one
// whole read, and the whole read gives the picture the file was built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

using testkit::Picture;

struct Kind {
  const char* name;
  uint16_t bits;
  uint32_t compression;
};

struct Shape {
  int32_t width;  // run-length widths fill whole rows: no pad pixels
  int32_t height;
  uint32_t seed;
  bool flat;
};

const Kind kKinds[] = {{"Uncompressed1Bit", 1, 0},
                       {"Uncompressed4Bit", 4, 0},
                       {"Uncompressed8Bit", 8, 0},
                       {"Uncompressed24Bit", 24, 0},
                       {"Rle8", 8, 1},
                       {"Rle4", 4, 2}};

const Shape kUncompressedShapes[] = {
    {1, 1, 1, false}, {13, 5, 2, false}, {31, 17, 3, false}, {100, 40, 4, false}};
const Shape kRunLengthShapes[] = {
    {8, 1, 5, false}, {24, 9, 6, false}, {64, 33, 7, true}, {200, 20, 8, false}, {48, 27, 9, true}};

// Pixels that differ from their neighbours, for the uncompressed kinds.
Picture scattered_picture(const Shape& s, uint16_t bits) {
  Picture rows(size_t(s.height), std::vector<uint32_t>(size_t(s.width)));
  uint32_t state = s.seed * 2654435761u + 7;
  for (auto& row : rows) {
    for (auto& v : row) {
      state = state * 1664525u + 1013904223u;
      v = bits == 24 ? state >> 8 : (state >> 16) % (1u << bits);
    }
  }
  return rows;
}

struct Image {
  BmpRecipe recipe;
  Bytes stored;  // the stored rows the whole read should give
  uint16_t row_length;
};

Image make_image(const Kind& k, const Shape& s) {
  Image image;
  image.recipe.width = s.width;
  image.recipe.height = s.height;
  image.recipe.bit_count = k.bits;
  image.recipe.compression = k.compression;
  if (k.bits <= 8) image.recipe.palette = testkit::make_palette(1u << k.bits, 4);
  const Picture picture =
      k.compression == 0 ? scattered_picture(s, k.bits)
                         : testkit::make_picture(s.width, s.height, 1u << k.bits, s.seed, s.flat);
  image.stored = testkit::pack_rows(picture, k.bits);
  image.recipe.pixels = k.compression == 0   ? image.stored
                        : k.compression == 1 ? testkit::encode_rle8(picture)
                                             : testkit::encode_rle4(picture);
  image.row_length = static_cast<uint16_t>(testkit::row_length(s.width, k.bits));
  return image;
}

Bytes read_band(const ModuleImage& img, uint16_t rows, uint16_t row_bytes, uint16_t start_byte) {
  GuardedBuffer dest(size_t{rows} * row_bytes, 0x5A);
  EXPECT_EQ(img.read(dest.data(), rows, row_bytes, start_byte, nullptr), ST_OK);
  EXPECT_TRUE(dest.fences_intact());
  EXPECT_EQ(img.locks(), 0);
  return dest.contents();
}

// Bytes start_byte on of stored row s, as the whole read gave them.
Bytes whole_part(const Bytes& whole, uint32_t row_length, uint32_t s, uint32_t start_byte,
                 uint32_t row_bytes) {
  const auto first = whole.begin() + static_cast<ptrdiff_t>(s * row_length + start_byte);
  return Bytes(first, first + static_cast<ptrdiff_t>(row_bytes));
}

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class BandProperty : public testing::TestWithParam<Kind> {};

TEST_P(BandProperty, BandsGiveTheRowsOfOneWholeRead) {
  const Kind& kind = GetParam();
  const bool rle = kind.compression != 0;
  const auto& shapes =
      rle ? std::vector<Shape>(std::begin(kRunLengthShapes), std::end(kRunLengthShapes))
          : std::vector<Shape>(std::begin(kUncompressedShapes), std::end(kUncompressedShapes));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
    const Image image = make_image(kind, shape);
    ModuleImage img(image.recipe);
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img.build(), ST_OK);
    const uint16_t rows = static_cast<uint16_t>(shape.height);
    const uint16_t row_length = image.row_length;

    ASSERT_EQ(rle ? img.set_row(0) : img.open(), ST_OK);
    const Bytes whole = read_band(img, rows, row_length, 0);
    ASSERT_EQ(whole, image.stored);

    // Whole rows, and a part from the middle of each row.
    struct Part {
      uint16_t start_byte;
      uint16_t row_bytes;
    };
    const Part parts[] = {{0, row_length},
                          {static_cast<uint16_t>(row_length / 3),
                           static_cast<uint16_t>(row_length - row_length / 3 - row_length / 4)}};
    for (const Part part : parts) {
      if (part.row_bytes == 0) continue;
      // From the top down for uncompressed images, from the bottom up for
      // run-length ones, whole bands of n rows and a last one of what is
      // left.
      for (const uint16_t band : {uint16_t{1}, uint16_t{2}, uint16_t{7}, rows}) {
        for (const uint16_t start : {uint16_t{0}, uint16_t{1}, static_cast<uint16_t>(rows / 2),
                                     static_cast<uint16_t>(rows - 1)}) {
          if (start >= rows) continue;
          ASSERT_EQ(img.set_row(start), ST_OK);
          for (uint16_t done = start; done < rows;) {
            const auto n = static_cast<uint16_t>(std::min<uint32_t>(band, rows - done));
            const Bytes got = read_band(img, n, part.row_bytes, part.start_byte);
            for (uint32_t k = 0; k < n; ++k) {
              // Slot 0 holds the band's lowest row either way.
              const uint32_t stored = rle ? done + k : rows - done - n + k;
              ASSERT_EQ(
                  Bytes(got.begin() + k * part.row_bytes, got.begin() + (k + 1) * part.row_bytes),
                  whole_part(whole, row_length, stored, part.start_byte, part.row_bytes))
                  << "bands of " << band << " from row " << start << ", part from "
                  << part.start_byte << ", stored row " << stored;
            }
            done = static_cast<uint16_t>(done + n);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BandProperty, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qx::rowstest
