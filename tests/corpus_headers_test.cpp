// The BMP Suite corpus through QXDLINIT_IMAGE and QXDLBUILDDIBHEAD: every
// image with a 40- or 12-byte info header opens and describes itself as its
// own bytes and the manifest say; every other image is refused with the code
// its bytes call for.
#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "format/bitmap.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;
using namespace qx::format;

namespace {

// The three text cells are compared with std::to_string of what the module reports. An empty cell
// can therefore never match, and an image with a 40- or 12-byte header needs all three filled in.
struct ManifestRow {
  std::string file;
  uint32_t info_header_size = 0;
  std::string width, height, bit_count;  // empty where the manifest has none
};

// A manifest that cannot be opened gives no rows instead of an error; SetUp turns that into a
// failure. The header size cell must start with a number, because std::stoul throws otherwise.
std::vector<ManifestRow> read_manifest(const std::string& dir) {
  std::ifstream in(dir + "/bmpsuite/MANIFEST.tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    // Fields 0 to 6 are used below, so a shorter line is passed over before it can be indexed.
    if (fields.size() < 7) continue;
    // file bytes bfOffBits info_header_size width height bit_count ...
    rows.push_back(
        {fields[0], static_cast<uint32_t>(std::stoul(fields[3])), fields[4], fields[5], fields[6]});
  }
  return rows;
}

// A file that cannot be opened comes back empty, which expected_refusal then treats as too short.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A little-endian field of the file, 0 where the file has ended.
uint32_t field(const Bytes& b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    // The lowest address holds the lowest byte: 02 01 gives 0x02 | 0x01 << 8 = 0x0102. Bytes past
    // the end add nothing, so a field cut by the end of the file keeps the bytes it has.
    if (at + i < b.size()) v |= uint32_t{b[at + i]} << (8 * i);
  }
  return v;
}

// The message QXDLINIT_IMAGE should leave for a file, or "" when it should
// accept it.
std::string expected_refusal(const Bytes& b) {
  // The order of the three checks is part of the expectation. A file with both an odd header size
  // and a wrong signature must give the compression message, because the header size is judged
  // first. The length check also guarantees that the signature bytes can be indexed.
  if (b.size() < file_header::kLength) return "Error reading from file.";
  const uint32_t header = field(b, kInfoHeaderAt + info_header::kHeaderSize, 4);
  if (header != info_length::kInfo && header != info_length::kCore) {
    return "Compressed BMP images are not currently supported.";
  }
  if (!has_signature(&b[file_header::kType])) return "Invalid BMP header information.";
  return "";
}

class Corpus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corpus_dir();
    // GTEST_SKIP returns from SetUp and the test body does not run, so a checkout without the
    // corpus skips instead of failing.
    if (dir_.empty()) GTEST_SKIP() << "the BMP Suite corpus (../shared/corpus) is absent";
    manifest_ = read_manifest(dir_);
    ASSERT_FALSE(manifest_.empty()) << "MANIFEST.tsv has no rows";
  }
  std::string path(const ManifestRow& row) const { return dir_ + "/bmpsuite/" + row.file; }

  const EntryPoints& qx_ = module_entry_points();
  std::string dir_;
  std::vector<ManifestRow> manifest_;
};

TEST_F(Corpus, ImagesWithA40Or12ByteHeaderGiveTheirOwnHeader) {
  for (const ManifestRow& row : manifest_) {
    if (row.info_header_size != 40 && row.info_header_size != 12) continue;
    SCOPED_TRACE(row.file);
    const Bytes b = read_bytes(path(row));
    // Guards the test itself: if the file's bytes call for a refusal although the manifest lists a
    // supported size, the fault lies in the corpus and not in the module.
    ASSERT_EQ(expected_refusal(b), "");
    OFSTRUCT of;
    const int16_t fh = OpenFile(path(row).c_str(), &of, OF_READ);
    uint16_t image = 0;
    ASSERT_EQ(qx_.init_image(path(row).c_str(), &image, fh, 0, 0), ST_OK);
    DibHeadInfo info{};
    ASSERT_EQ(qx_.build_dib_head(image, &info), ST_OK);
    const auto* head = static_cast<const uint8_t*>(info.header);
    const Bytes block(head, head + info_header::kLength);

    const bool core = row.info_header_size == core_header::kLength;
    const auto info_field = [&](uint32_t at, size_t width) {
      return field(b, kInfoHeaderAt + at, width);
    };
    // The 12-byte header has 16-bit sizes, which widen without a sign: 40000 stays 40000. The
    // 40-byte header has 32-bit sizes, where the cast keeps a negative height negative.
    const auto width = static_cast<int32_t>(core ? info_field(core_header::kWidth, 2)
                                                 : info_field(info_header::kWidth, 4));
    const auto height = static_cast<int32_t>(core ? info_field(core_header::kHeight, 2)
                                                  : info_field(info_header::kHeight, 4));
    const auto bit_count =
        core ? info_field(core_header::kBitCount, 2) : info_field(info_header::kBitCount, 2);
    EXPECT_EQ(int32_t{info.width}, width);
    EXPECT_EQ(int32_t{info.height}, height);
    EXPECT_EQ(std::to_string(info.width), row.width);
    EXPECT_EQ(std::to_string(info.height), row.height);
    // The block has the 40-byte layout for both kinds of source header, so the info_header offsets
    // apply even when the file has the 12-byte one.
    EXPECT_EQ(std::to_string(field(block, info_header::kBitCount, 2)), row.bit_count);
    EXPECT_EQ(field(block, info_header::kBitCount, 2), bit_count);
    EXPECT_EQ(field(block, info_header::kHeaderSize, 4), 40u);
    EXPECT_EQ(field(block, info_header::kCompression, 4), 0u) << "biCompression";
    EXPECT_EQ(field(block, info_header::kSizeImage, 4), 0u) << "biSizeImage";

    // The colour table, entry by entry, against the file's own bytes up to
    // the pixel data.
    const uint32_t off_bits = field(b, file_header::kOffBits, 4);
    uint32_t entries;
    if (core) {
      entries = core_colour_count(static_cast<uint16_t>(bit_count));
    } else {
      const uint32_t clr_used = info_field(info_header::kClrUsed, 4);
      // A colour count in the header wins. Otherwise the bit count decides: 8 bits give 256
      // entries, 24 bits give none.
      entries = clr_used != 0 ? clr_used : bit_count <= 8 ? 1u << bit_count : 0;
    }
    const uint32_t source = kInfoHeaderAt + row.info_header_size;
    const uint32_t entry_size = core ? kTripleSize : kQuadSize;
    const uint32_t block_size = off_bits + kDibHeadRoom;
    for (uint32_t k = 0; k < entries; ++k) {
      // The block's size comes from bfOffBits, not from the colour count, so it may end before the
      // table does. Entries that do not fit whole are not looked at.
      if (info_header::kLength + kQuadSize * (k + 1) > block_size) break;
      const uint8_t* quad = head + info_header::kLength + kQuadSize * k;
      const uint32_t at = source + entry_size * k;
      // An entry counts as read only if all its bytes lie before the pixel data and inside the
      // file; otherwise zeros are expected.
      const bool in_file = at + entry_size <= off_bits && at + entry_size <= b.size();
      for (uint32_t c : {kBlue, kGreen, kRed}) {
        const uint8_t want = in_file ? b[at + c] : 0;
        ASSERT_EQ(quad[c], want) << "entry " << k << " byte " << c;
      }
      // A 12-byte header's colours have three bytes, so the fourth byte of the converted entry
      // must be zero.
      ASSERT_EQ(quad[kReserved], core || !in_file ? 0 : b[at + kReserved]) << "entry " << k;
    }

    // The header block belongs to the caller and arrives locked. It is released only here because
    // `head` points into it throughout the comparisons above.
    const uint16_t block_handle = GlobalHandle(info.header);
    GlobalUnlock(block_handle);
    EXPECT_EQ(GlobalFree(block_handle), 0);
    EXPECT_EQ(qx_.close_image(image), ST_OK);
  }
}

TEST_F(Corpus, OtherImagesAreRefusedAsTheirBytesSay) {
  for (const ManifestRow& row : manifest_) {
    if (row.info_header_size == 40 || row.info_header_size == 12) continue;
    SCOPED_TRACE(row.file);
    const Bytes b = read_bytes(path(row));
    const std::string refusal = expected_refusal(b);
    // The bytes must call for a refusal too, or the manifest and the file disagree.
    ASSERT_NE(refusal, "") << "the manifest gives header size " << row.info_header_size;
    OFSTRUCT of;
    const int16_t fh = OpenFile(path(row).c_str(), &of, OF_READ);
    ASSERT_GT(fh, 0);
    // A marker value, so that the check below can tell that a refused init leaves the caller's
    // handle unwritten.
    uint16_t image = 0xBEEF;
    EXPECT_EQ(qx_.init_image(path(row).c_str(), &image, fh, 0, 0), ST_BAD_FILE);
    EXPECT_EQ(last_message(qx_), refusal);
    EXPECT_EQ(image, 0xBEEF);
    // Moving by 0 from the current position fails only because the handle is no longer open: the
    // refusing call must have closed the file itself.
    EXPECT_EQ(_llseek(fh, 0, 1), -1) << "the file is closed";
  }
}

}  // namespace
