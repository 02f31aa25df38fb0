/*
 * Generates the bitmaps the bench decodes, with the rows a correct decode must give. Each entry of
 * kKinds becomes a picture that is encoded one way for the file and packed uncompressed for
 * `expected`, so the reference never passes through a decoder. The read_pixel_data and stream_mix
 * functions work from the written files instead, so they need make_bench_images to have run and
 * the folder to be still there.
 */
#include "bench/images.h"

#include <fstream>
#include <iterator>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::bench {
namespace {

using testkit::Bytes;
using testkit::Picture;

// The name serves as file stem, as prefix of the benchmark rows and as the key by which the
// summary's targets find their image, so a rename must reach those targets too.
struct Kind {
  const char* name;
  uint16_t bit_count;
  uint16_t compression;
  bool flat;
};

// Photo-like pictures come from the test kit's gradient with noise: in RLE8
// about half the pixels land in absolute runs and the encoded runs are a
// few pixels long, as a palettised photo gives. Flat ones are wide bands of
// one colour: runs of about a hundred pixels.
constexpr Kind kKinds[] = {
    {"rle8-photo", 8, 1, false}, {"rle8-flat", 8, 1, true}, {"rle4-photo", 4, 2, false},
    {"rle4-flat", 4, 2, true},   {"pal8", 8, 0, false},     {"bgr24", 24, 0, false},
};

// The number of values a pixel can take: 16 for 4 bits, 256 for 8 and 16777216 for 24.
uint32_t colours_of(uint16_t bit_count) {
  // 24-bit values are packed channels; keep three bytes of them.
  return bit_count == 24 ? 1u << 24 : 1u << bit_count;
}

// Compression 0 takes the default branch, the same packing that fills `expected`, so stored and
// decoded rows are then identical.
Bytes stored_pixels(const Picture& picture, const Kind& kind) {
  switch (kind.compression) {
    case 1:
      return testkit::encode_rle8(picture);
    case 2:
      return testkit::encode_rle4(picture);
    default:
      return testkit::pack_rows(picture, kind.bit_count);
  }
}

}  // namespace

// All or nothing: one failed write returns an empty list, which main treats as an error, though
// files already written stay in `dir`. Seeds count up from 1 in table order, so inserting a kind
// changes the seeds of those after it.
std::vector<BenchImage> make_bench_images(const std::string& dir, int32_t width, int32_t height) {
  std::vector<BenchImage> images;
  uint32_t seed = 1;
  for (const Kind& kind : kKinds) {
    const Picture picture =
        testkit::make_picture(width, height, colours_of(kind.bit_count), seed++, kind.flat);
    testkit::BmpRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.bit_count = kind.bit_count;
    recipe.compression = kind.compression;
    // Only depths up to 8 bits index a palette, of 16 or 256 entries here; 24-bit pixels carry
    // their own colour.
    if (kind.bit_count <= 8) recipe.palette = testkit::make_palette(1u << kind.bit_count, 4);
    recipe.pixels = stored_pixels(picture, kind);

    BenchImage image;
    image.name = kind.name;
    image.path = dir + "/" + kind.name + ".bmp";
    image.width = width;
    image.height = height;
    image.bit_count = kind.bit_count;
    image.compression = kind.compression;
    image.row_length = testkit::row_length(width, kind.bit_count);
    const Bytes file = testkit::build_bmp(recipe);
    // Taken from the finished header, so it follows whatever layout build_bmp chose.
    image.pixel_offset = format::read_u32le(&file[format::file_header::kOffBits]);
    image.pixel_bytes = static_cast<uint32_t>(recipe.pixels.size());
    image.output_bytes = image.row_length * static_cast<uint32_t>(height);
    image.expected = testkit::pack_rows(picture, kind.bit_count);
    if (!testkit::write_file(image.path, file)) return {};
    images.push_back(std::move(image));
  }
  return images;
}

Bytes read_pixel_data(const BenchImage& image) {
  std::ifstream in(image.path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened yields no bytes and so ends here as well, with an empty result.
  if (all.size() < image.pixel_offset) return {};
  return Bytes(all.begin() + image.pixel_offset, all.end());
}

// Walks the stream in byte pairs without decoding it. For RLE8, the bytes 05 20 00 03 0A 0B 0C 00
// 00 01 count one encoded run of 5 pixels and one absolute run of 3; the closing 00 01 adds
// nothing. Uncompressed images give all zeros, which the report uses to leave the stream column
// blank.
StreamMix stream_mix(const BenchImage& image) {
  StreamMix mix;
  if (image.compression == 0) return mix;
  const Bytes s = read_pixel_data(image);
  size_t i = 0;
  while (i + 1 < s.size()) {
    const uint8_t n = s[i], v = s[i + 1];
    i += 2;
    if (n != 0) {
      ++mix.encoded_runs;
      mix.encoded_pixels += n;
    } else if (v == 2) {
      // A delta escape is followed by two offset bytes; the pixels it skips are not counted.
      i += 2;
    } else if (v > 2) {
      ++mix.absolute_runs;
      mix.absolute_pixels += v;
      // RLE4 packs two pixels a byte and both forms pad to an even length: 5 pixels take 3 bytes
      // plus 1 of padding in RLE4, and 5 plus 1 in RLE8. Missing the padding would put every later
      // pair out of step.
      const size_t bytes = image.compression == 1 ? v : (v + 1u) / 2;
      i += bytes + bytes % 2;
    }
  }
  return mix;
}

}  // namespace qx::bench
