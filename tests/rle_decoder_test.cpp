// The run-length decoders and the read-ahead buffer, driven on real files:
// each case is an encoded stream, the destination before, and after each
// call the row and the stream bytes consumed, with the debugger texts sent.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/record.h"
#include "module/state.h"
#include "rows/read_ahead.h"
#include "rows/rle.h"
#include "testkit/rle_model.h"
#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

using module::state;

constexpr char kDeltaText[] = "\r\nDelta encountered in RLE Bitmap";

// A temp file with `lead` filler bytes and then `stream`, opened for
// reading; the record names it.
class StreamFile {
 public:
  StreamFile(const Bytes& stream, int32_t lead) : path_("rle"), lead_(lead) {
    Bytes file(static_cast<size_t>(lead), 0xCD);
    file.insert(file.end(), stream.begin(), stream.end());
    EXPECT_TRUE(testkit::write_file(path_.path, file));
    OFSTRUCT of;
    record.file_handle = OpenFile(path_.path.c_str(), &of, OF_READ);
  }
  ~StreamFile() { _lclose(record.file_handle); }

  bool ok() const { return record.file_handle > 0; }
  int16_t file() const { return record.file_handle; }

  // The decoding sequence starts: file at the stream, buffer empty.
  void rewind() {
    _llseek(file(), lead_, 0);
    module::empty_read_ahead();
  }
  // The file's position less what the buffer still holds.
  int32_t consumed() const {
    const module::ReadAhead& b = state.read_ahead;
    const int32_t held = b.position < b.fill ? b.fill - b.position : 0;
    return _llseek(file(), 0, 1) - held - lead_;
  }

  image::ImageRecord record{};

 private:
  testkit::TempPath path_;
  int32_t lead_;
};

void decode(unsigned bits, const image::ImageRecord& record, uint8_t* row, uint32_t row_length) {
  if (bits == 8) {
    rows::decode_rle8_row(record, row, row_length);
  } else {
    rows::decode_rle4_row(record, row, row_length);
  }
}

// Collects what the module sends to the debugger output.
class DebugTexts {
 public:
  DebugTexts() { QxSetDebugSink(&DebugTexts::sink, &texts); }
  ~DebugTexts() { QxSetDebugSink(nullptr, nullptr); }
  std::vector<std::string> texts;

 private:
  static void sink(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
  }
};

struct Call {
  const char* row;   // the destination after the call
  int32_t consumed;  // stream bytes consumed since the first call
};

struct RowCase {
  const char* name;
  unsigned bits;
  const char* stream;
  const char* before;  // the destination before the first call; its length is row_length
  std::vector<Call> calls;
  size_t delta_texts = 0;
};

const RowCase kRowCases[] = {
    // 8 bits per pixel.
    {"Rle8AbsoluteOddIsPadded",
     8,
     "03 41 00 03 10 20 30 00 00 00",
     "00 00 00 00 00 00 00 00",
     {{"41 41 41 10 20 30 00 00", 10}}},
    {"Rle8AbsoluteEvenHasNoPad",
     8,
     "00 04 01 02 03 04 00 00",
     "EE EE EE EE EE EE",
     {{"01 02 03 04 EE EE", 8}}},
    {"Rle8EndOfBitmapEndsTheRowAndDataAfterItIsDecoded",
     8,
     "02 05 00 01 03 06 00 00",
     "EE EE EE EE",
     {{"05 05 EE EE", 4}, {"06 06 06 EE", 8}}},
    {"Rle8DeltaDropsItsOffsetsAndEndsTheRow",
     8,
     "00 02 05 01 03 07 00 00",
     "EE EE EE EE",
     {{"EE EE EE EE", 4}, {"07 07 07 EE", 8}},
     1},
    {"Rle8DeltaAfterPixelsKeepsThem",
     8,
     "02 AA 00 02 FF FF 01 BB 00 00",
     "00 00 00",
     {{"AA AA 00", 6}, {"BB AA 00", 10}},
     1},
    {"Rle8ShortRowKeepsTheRest", 8, "01 11 00 00", "FF FF FF FF", {{"11 FF FF FF", 4}}},
    {"Rle8EncodedRunPastTheEndIsCutAndStaysInStep",
     8,
     "06 AA 02 BB 00 00 01 CC 00 01",
     "00 00 00 00",
     {{"AA AA AA AA", 6}, {"CC AA AA AA", 10}}},
    {"Rle8AbsoluteRunPastTheEndIsCutAndStaysInStep",
     8,
     "00 05 01 02 03 04 05 00 00 00 01 09 00 01",
     "00 00 00",
     {{"01 02 03", 10}, {"09 02 03", 14}}},
    {"Rle8AbsoluteRunAtAFullRowWritesNothing",
     8,
     "04 11 00 03 07 08 09 00 00 00",
     "00 00 00 00",
     {{"11 11 11 11", 10}}},
    {"Rle8LongestRunIntoAShortRow", 8, "FF 5A 00 00", "00 00 00 00 00", {{"5A 5A 5A 5A 5A", 4}}},
    {"Rle8ZeroLengthRowTakesTheWholeRow", 8, "02 AA 00 03 01 02 03 00 00 00", "", {{"", 10}}},
    {"Rle8FileEndsInsideARow",
     8,
     "03 41",
     "EE EE EE EE EE",
     {{"41 41 41 EE EE", 2}, {"41 41 41 EE EE", 2}}},
    {"Rle8FileEndsInsideAnElement", 8, "03 41 05", "EE EE EE EE EE", {{"41 41 41 EE EE", 3}}},
    {"Rle8FileEndsInsideAnAbsoluteRun",
     8,
     "00 05 01 02",
     "EE EE EE EE EE",
     {{"01 02 EE EE EE", 4}, {"01 02 EE EE EE", 4}}},
    {"Rle8FileEndsBeforeThePadByte",
     8,
     "00 03 01 02 03",
     "EE EE EE EE EE",
     {{"01 02 03 EE EE", 5}}},
    {"Rle8FileEndsRightAfterAnEscapeByte", 8, "02 05 00", "EE EE EE EE", {{"05 05 EE EE", 3}}},
    {"Rle8FileEndsInsideADelta", 8, "00 02 05", "EE EE", {{"EE EE", 3}}, 1},
    {"Rle8EmptyStream", 8, "", "EE EE", {{"EE EE", 0}, {"EE EE", 0}}},

    // 4 bits per pixel: high nibble first.
    {"Rle4OddRunEndsOnAHighNibble", 4, "05 12 00 00", "00 00 00 00", {{"12 12 10 00", 4}}},
    {"Rle4OddRunEndsOnAHighNibbleOverFF", 4, "05 12 00 00", "FF FF FF FF", {{"12 12 1F FF", 4}}},
    {"Rle4RunAtAnOddPixelStartsWithTheHighNibble",
     4,
     "03 12 02 34 00 00",
     "00 00 00 00",
     {{"12 13 40 00", 6}}},
    {"Rle4RunAtAnOddPixelOverFF", 4, "03 12 02 34 00 00", "FF FF FF FF", {{"12 13 4F FF", 6}}},
    {"Rle4AbsoluteThreeBytesIsPadded",
     4,
     "00 05 12 34 50 00 00 00",
     "00 00 00 00",
     {{"12 34 50 00", 8}}},
    {"Rle4AbsoluteThreeBytesOverFF",
     4,
     "00 05 12 34 50 00 00 00",
     "FF FF FF FF",
     {{"12 34 5F FF", 8}}},
    {"Rle4AbsoluteTwoBytesHasNoPad", 4, "00 03 12 30 00 00", "FF FF FF FF", {{"12 3F FF FF", 6}}},
    {"Rle4AbsoluteSixPixels", 4, "00 06 12 34 56 00 00 00", "00 00 00 00", {{"12 34 56 00", 8}}},
    {"Rle4AbsoluteAtAnOddPixel", 4, "01 70 00 03 12 30 00 00", "FF FF FF FF", {{"71 23 FF FF", 8}}},
    {"Rle4AbsoluteEvenCountAtAnOddPixel",
     4,
     "01 70 00 04 12 34 00 00",
     "FF FF FF",
     {{"71 23 4F", 8}}},
    {"Rle4DeltaDropsItsOffsetsWithoutText",
     4,
     "00 02 05 01 03 70 00 00",
     "EE EE",
     {{"EE EE", 4}, {"70 7E", 8}}},
    {"Rle4EndOfBitmapEndsTheRowAndDataAfterItIsDecoded",
     4,
     "02 12 00 01 01 30 00 00",
     "EE EE",
     {{"12 EE", 4}, {"32 EE", 8}}},
    {"Rle4EncodedRunPastTheEnd", 4, "06 12 00 00", "00 00", {{"12 12", 4}}},
    {"Rle4EncodedRunPastTheEndFromAnOddPixel",
     4,
     "03 12 03 45 00 00 01 F0 00 01",
     "00 00",
     {{"12 14", 6}, {"F2 14", 10}}},
    {"Rle4AbsoluteRunPastTheEnd", 4, "00 06 12 34 56 00 00 00", "00 00", {{"12 34", 8}}},
    {"Rle4AbsoluteRunPastTheEndFromAnOddPixel",
     4,
     "01 70 00 05 12 34 50 00 00 00",
     "00 00",
     {{"71 23", 10}}},
    {"Rle4AbsoluteRunCutAfterOneNibble", 4, "03 AB 00 03 12 30 00 00", "00 00", {{"AB A1", 8}}},
    {"Rle4LongestRunIntoAShortRow", 4, "FF 12 00 00", "00 00 00", {{"12 12 12", 4}}},
    {"Rle4FileEndsInsideAnAbsoluteRun", 4, "00 05 12", "EE EE EE", {{"12 EE EE", 3}}},
    {"Rle4FileEndsInsideARow", 4, "03 12", "EE EE EE", {{"12 1E EE", 2}, {"12 1E EE", 2}}},
    {"Rle4FileEndsRightAfterAnEscapeByte", 4, "02 34 00", "EE EE EE", {{"34 EE EE", 3}}},
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class RowCaseTest : public testing::TestWithParam<RowCase> {};

TEST_P(RowCaseTest, DecodesTheRowAndConsumesItsBytes) {
  const RowCase& c = GetParam();
  // The stream sits at an odd place in its file: positions are counted
  // from the stream, not from the start of the file.
  StreamFile file(hex(c.stream), 37);
  ASSERT_TRUE(file.ok());
  DebugTexts debug;
  const Bytes before = hex(c.before);
  GuardedBuffer row(before.size(), 0);
  std::copy(before.begin(), before.end(), row.data());

  file.rewind();
  for (size_t i = 0; i < c.calls.size(); ++i) {
    decode(c.bits, file.record, row.data(), static_cast<uint32_t>(before.size()));
    EXPECT_EQ(to_hex(row.contents()), to_hex(hex(c.calls[i].row))) << "call " << i;
    EXPECT_EQ(file.consumed(), c.calls[i].consumed) << "call " << i;
  }
  EXPECT_TRUE(row.fences_intact());
  EXPECT_EQ(debug.texts, std::vector<std::string>(c.delta_texts, kDeltaText));
}

INSTANTIATE_TEST_SUITE_P(Streams, RowCaseTest, testing::ValuesIn(kRowCases),
                         [](const testing::TestParamInfo<RowCase>& info) {
                           return std::string(info.param.name);
                         });

// Byte i of the refill fixtures' data.
uint8_t data_byte(uint32_t i) { return static_cast<uint8_t>(i * 7u + 3u); }

Bytes data_bytes(uint32_t size) {
  Bytes out(size);
  for (uint32_t i = 0; i < size; ++i) out[i] = data_byte(i);
  return out;
}

TEST(ReadAhead, RefillsTake1024BytesFromTheFilePosition) {
  StreamFile file(data_bytes(3000), 100);
  ASSERT_TRUE(file.ok());
  file.rewind();
  const uint32_t reads = QxTestReadCalls(file.file());

  EXPECT_EQ(rows::next_byte(file.file()), data_byte(0));
  EXPECT_EQ(QxTestReadCalls(file.file()), reads + 1);
  EXPECT_EQ(_llseek(file.file(), 0, 1), 100 + 1024);
  for (uint32_t i = 1; i < 1024; ++i) ASSERT_EQ(rows::next_byte(file.file()), data_byte(i)) << i;
  EXPECT_EQ(QxTestReadCalls(file.file()), reads + 1);

  // The 1025th request reads the next 1024.
  EXPECT_EQ(rows::next_byte(file.file()), data_byte(1024));
  EXPECT_EQ(QxTestReadCalls(file.file()), reads + 2);
  EXPECT_EQ(_llseek(file.file(), 0, 1), 100 + 2048);
}

TEST(ReadAhead, AShortFillIsNeverReadPast) {
  StreamFile file(data_bytes(1500), 10);
  ASSERT_TRUE(file.ok());
  file.rewind();
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(rows::next_byte(file.file()), data_byte(i)) << i;
  const uint32_t reads = QxTestReadCalls(file.file());
  // The buffer still holds bytes 476 and on of the first fill: none of them
  // may come out.
  EXPECT_EQ(rows::next_byte(file.file()), -1);
  EXPECT_EQ(rows::next_byte(file.file()), -1);
  EXPECT_EQ(QxTestReadCalls(file.file()), reads + 2) << "each request tries a refill";

  // Once the file stands elsewhere, the next request refills from there.
  _llseek(file.file(), 10 + 5, 0);
  EXPECT_EQ(rows::next_byte(file.file()), data_byte(5));
  EXPECT_EQ(rows::next_byte(file.file()), data_byte(6));
}

TEST(ReadAhead, AFailedRefillAnswersMinusOneAndIsTriedAgain) {
  StreamFile file(data_bytes(100), 0);
  ASSERT_TRUE(file.ok());
  file.rewind();
  const uint32_t reads = QxTestReadCalls(file.file());
  QxTestFailReads(file.file(), 1);
  EXPECT_EQ(rows::next_byte(file.file()), -1);
  EXPECT_EQ(state.read_ahead.fill, -1);
  EXPECT_GE(state.read_ahead.position, module::kReadAheadSize);
  EXPECT_EQ(rows::next_byte(file.file()), -1);
  EXPECT_EQ(QxTestReadCalls(file.file()), reads + 2);

  QxTestFailReads(file.file(), 0);
  EXPECT_EQ(rows::next_byte(file.file()), data_byte(0));
  EXPECT_EQ(rows::next_byte(file.file()), data_byte(1));
}

TEST(ReadAhead, DecodersEndTheRowWhenTheFirstRefillFails) {
  for (unsigned bits : {8u, 4u}) {
    StreamFile file(hex("03 41 00 00"), 0);
    ASSERT_TRUE(file.ok());
    file.rewind();
    GuardedBuffer row(4, 0xEE);
    QxTestFailReads(file.file(), 1);
    decode(bits, file.record, row.data(), 4);
    EXPECT_EQ(to_hex(row.contents()), "EE EE EE EE") << bits;
    // Nothing was consumed: the row comes whole once the file reads again.
    QxTestFailReads(file.file(), 0);
    decode(bits, file.record, row.data(), 4);
    EXPECT_EQ(to_hex(row.contents()), bits == 8 ? "41 41 41 EE" : "41 4E EE EE") << bits;
    EXPECT_EQ(file.consumed(), 4);
    EXPECT_TRUE(row.fences_intact());
  }
}

TEST(ReadAhead, DecodersEndTheRowWhenARefillInsideItFails) {
  for (unsigned bits : {8u, 4u}) {
    // The first 1024 bytes are 512 one-pixel runs, then the row goes on.
    Bytes stream;
    for (uint32_t i = 0; i < 512; ++i) {
      stream.push_back(1);
      stream.push_back(static_cast<uint8_t>(0x10 + i % 64));
    }
    const Bytes rest = hex("02 77 00 00");
    stream.insert(stream.end(), rest.begin(), rest.end());
    StreamFile file(stream, 3);
    ASSERT_TRUE(file.ok());
    file.rewind();
    ASSERT_EQ(rows::refill(file.file()), 1024);
    QxTestFailReads(file.file(), 1);

    const uint32_t row_length = 600;
    GuardedBuffer row(row_length, 0xEE);
    decode(bits, file.record, row.data(), row_length);
    Bytes expected(row_length, 0xEE);
    for (uint32_t k = 0; k < 512; ++k) {
      const auto v = static_cast<uint8_t>(0x10 + k % 64);
      if (bits == 8) {
        expected[k] = v;
      } else {
        uint8_t& b = expected[k / 2];
        b = k % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | (v >> 4) << 4)
                       : static_cast<uint8_t>((b & 0xF0) | (v >> 4));
      }
    }
    EXPECT_EQ(row.contents(), expected) << bits;
    EXPECT_EQ(file.consumed(), 1024) << bits;

    // The stream goes on where it stopped once the file reads again.
    QxTestFailReads(file.file(), 0);
    decode(bits, file.record, row.data(), row_length);
    EXPECT_EQ(row.contents()[0], 0x77) << bits;
    EXPECT_EQ(row.contents()[1], bits == 8 ? 0x77 : expected[1]) << bits;
    EXPECT_EQ(file.consumed(), 1028) << bits;
    EXPECT_TRUE(row.fences_intact());
  }
}

// An absolute run whose bytes straddle the end of the first refill, the
// boundary falling at each byte of the row's encoding in turn.
struct StraddleCase {
  const char* name;
  unsigned bits;
  const char* row_stream;
  const char* expected;  // decoded into zeros
};

const StraddleCase kStraddleCases[] = {
    {"Rle8", 8, "00 0D 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 00 02 E1 00 00",
     "10 11 12 13 14 15 16 17 18 19 1A 1B 1C E1 E1 00"},
    {"Rle4FromAnEvenPixel", 4, "00 0D 12 34 56 78 9A BC D0 00 03 E1 00 00",
     "12 34 56 78 9A BC DE 1E"},
    {"Rle4FromAnOddPixel", 4, "01 F0 00 0D 12 34 56 78 9A BC D0 00 02 E1 00 00",
     "F1 23 45 67 89 AB CD E1"},
};

void PrintTo(const StraddleCase& c, std::ostream* os) { *os << c.name; }

class StraddleTest : public testing::TestWithParam<StraddleCase> {};

TEST_P(StraddleTest, AbsoluteRunsAcrossARefillDecodeAlike) {
  const StraddleCase& c = GetParam();
  const Bytes row_stream = hex(c.row_stream);
  const Bytes expected = hex(c.expected);
  for (uint32_t boundary = 0; boundary <= row_stream.size(); ++boundary) {
    // A lead row of one-pixel runs puts the row `boundary` bytes before the
    // end of the first refill; an odd boundary needs one byte taken first.
    const bool odd = boundary % 2 != 0;
    const uint32_t lead = (odd ? 1023 : 1024) - boundary;
    Bytes stream;
    if (odd) stream.push_back(0x99);
    for (uint32_t i = 0; i + 2 < lead; i += 2) {
      stream.push_back(1);
      stream.push_back(0x55);
    }
    stream.push_back(0);
    stream.push_back(0);
    stream.insert(stream.end(), row_stream.begin(), row_stream.end());
    StreamFile file(stream, 11);
    ASSERT_TRUE(file.ok());
    file.rewind();
    if (odd) {
      ASSERT_EQ(rows::next_byte(file.file()), 0x99);
    }
    Bytes scratch(1024);
    decode(c.bits, file.record, scratch.data(), static_cast<uint32_t>(scratch.size()));
    ASSERT_EQ(file.consumed(), static_cast<int32_t>(stream.size() - row_stream.size()));

    GuardedBuffer row(expected.size(), 0);
    decode(c.bits, file.record, row.data(), static_cast<uint32_t>(expected.size()));
    EXPECT_EQ(to_hex(row.contents()), to_hex(expected)) << "boundary " << boundary;
    EXPECT_EQ(file.consumed(), static_cast<int32_t>(stream.size())) << "boundary " << boundary;
    EXPECT_TRUE(row.fences_intact());
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, StraddleTest, testing::ValuesIn(kStraddleCases),
                         [](const testing::TestParamInfo<StraddleCase>& info) {
                           return std::string(info.param.name);
                         });

// Whole pictures encoded by the test kit, across many refills, come back
// row for row, and each row ends exactly where the next begins.
TEST(Decoders, EncodedPicturesComeBackRowForRow) {
  struct Picture {
    unsigned bits;
    int32_t width;
    int32_t height;
    bool flat;
  };
  for (const Picture p :
       {Picture{8, 333, 40, false}, Picture{8, 1001, 9, true}, Picture{4, 333, 40, false},
        Picture{4, 1003, 9, true}, Picture{4, 2, 50, false}, Picture{8, 1, 50, false}}) {
    const auto picture = testkit::make_picture(p.width, p.height, p.bits == 8 ? 256 : 16,
                                               static_cast<uint32_t>(p.width), p.flat);
    const Bytes stream =
        p.bits == 8 ? testkit::encode_rle8(picture) : testkit::encode_rle4(picture);
    StreamFile file(stream, 5);
    ASSERT_TRUE(file.ok());
    file.rewind();
    const uint32_t row_length = testkit::row_length(p.width, static_cast<uint16_t>(p.bits));
    for (int32_t y = 0; y < p.height; ++y) {
      GuardedBuffer row(row_length, 0);
      decode(p.bits, file.record, row.data(), row_length);
      ASSERT_EQ(row.contents(),
                testkit::pack_row(picture[size_t(y)], static_cast<uint16_t>(p.bits)))
          << p.bits << "-bit width " << p.width << " row " << y;
      ASSERT_TRUE(row.fences_intact());
    }
    EXPECT_EQ(file.consumed(), static_cast<int32_t>(stream.size()));
  }
}

// Streams of every element kind at random: short and long runs, absolute
// runs of both parities, the escapes, bytes past a row's end, truncation,
// and refills falling anywhere.
Bytes random_stream(std::mt19937& rng) {
  const auto pick = [&](uint32_t below) { return uint32_t(rng() % below); };
  Bytes out;
  const size_t length = 1 + pick(5000);
  while (out.size() < length) {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:  // short encoded run
        out.push_back(uint8_t(1 + pick(20)));
        out.push_back(uint8_t(pick(256)));
        break;
      case 3:  // long encoded run
        out.push_back(uint8_t(1 + pick(255)));
        out.push_back(uint8_t(pick(256)));
        break;
      case 4:
      case 5: {  // absolute run, short or long, with its pad
        const uint32_t v = 3 + (pick(2) == 0 ? pick(30) : pick(253));
        const uint32_t bytes = pick(2) == 0 ? v : (v + 1) / 2;  // fits one depth or the other
        out.push_back(0);
        out.push_back(uint8_t(v));
        for (uint32_t i = 0; i < bytes + (bytes & 1); ++i) out.push_back(uint8_t(pick(256)));
        break;
      }
      case 6:  // end of line, end of bitmap
        out.push_back(0);
        out.push_back(uint8_t(pick(2)));
        break;
      case 7:  // delta
        out.push_back(0);
        out.push_back(2);
        out.push_back(uint8_t(pick(256)));
        out.push_back(uint8_t(pick(256)));
        break;
      default:  // anything at all
        out.push_back(uint8_t(pick(256)));
        break;
    }
  }
  out.resize(length);
  return out;
}

TEST(Decoders, RandomStreamsDecodeAsTheModelDoes) {
  std::mt19937 rng(20240611);
  DebugTexts debug;
  for (int round = 0; round < 400; ++round) {
    const unsigned bits = round % 2 == 0 ? 8 : 4;
    const Bytes stream = random_stream(rng);
    // A byte taken first puts the refills at odd places in the stream.
    const size_t skip = rng() % 2;
    const auto row_length = static_cast<uint32_t>(rng() % 2 == 0 ? rng() % 40 : rng() % 700);
    StreamFile file(stream, 0);
    ASSERT_TRUE(file.ok());
    file.rewind();
    for (size_t i = 0; i < skip; ++i) ASSERT_GE(rows::next_byte(file.file()), 0);

    testkit::ModelStream model = testkit::model_stream(stream);
    for (size_t i = 0; i < skip; ++i) testkit::model_next_byte(model);
    Bytes expected(row_length);
    for (auto& b : expected) b = static_cast<uint8_t>(rng());
    GuardedBuffer row(row_length, 0);
    std::copy(expected.begin(), expected.end(), row.data());
    // Rows until the stream is spent, and one more.
    for (int call = 0; call < 1000; ++call) {
      const bool spent = testkit::model_consumed(model) >= stream.size();
      testkit::model_decode_row(model, bits, expected.data(), row_length);
      decode(bits, file.record, row.data(), row_length);
      ASSERT_EQ(row.contents(), expected) << "round " << round << ", " << bits << "-bit, row "
                                          << call << ", row_length " << row_length;
      ASSERT_EQ(file.consumed(), static_cast<int32_t>(testkit::model_consumed(model)))
          << "round " << round << ", row " << call;
      ASSERT_TRUE(row.fences_intact());
      if (spent) break;
    }
  }
}

}  // namespace
}  // namespace qx::rowstest
