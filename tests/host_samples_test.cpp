// The bundled samples: the generator makes exactly the committed files, and
// qxhost converts each of them without a word.
#include <gtest/gtest.h>

#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

struct SampleCase {
  const char* name;
  double info_header_size;
  double compression;
};

const SampleCase kSamples[] = {
    {"sunset-rle8.bmp", 40, 1},
    {"sunset-rle4.bmp", 40, 2},
    {"sunset-os2.bmp", 12, 0},
};

TEST(HostSamples, TheGeneratorMakesTheCommittedFiles) {
  ScratchDir dir;
  const RunResult r = [&] {
    // make_samples is not qxhost; run it the same way through the shell.
    RunResult result;
    const std::string command = std::string(MAKE_SAMPLES_PATH) + " " + dir.path;
    result.exit_code = std::system(command.c_str());
    return result;
  }();
  ASSERT_EQ(r.exit_code, 0);
  for (const SampleCase& s : kSamples) {
    SCOPED_TRACE(s.name);
    const Bytes committed = read_bytes(std::string(SAMPLES_DIR) + "/" + s.name);
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(read_bytes(dir.file(s.name)) == committed) << "regenerate the samples";
  }
}

TEST(HostSamples, EachConvertsQuietlyAsA320By200Picture) {
  for (const SampleCase& s : kSamples) {
    SCOPED_TRACE(s.name);
    const std::string in = std::string(SAMPLES_DIR) + "/" + s.name;
    const RunResult info = run_qxhost({"info", in, "--json"});
    ASSERT_EQ(info.exit_code, 0) << describe(info);
    Json j;
    ASSERT_TRUE(parse_json(info.out, j)) << info.out;
    EXPECT_EQ(j["info_header_size"].value, s.info_header_size);
    EXPECT_EQ(j["compression"].value, s.compression);
    EXPECT_EQ(j["delta_escapes"].kind, s.compression == 0 ? Json::null : Json::number);

    ScratchDir dir;
    const RunResult r = run_qxhost({"convert", in, dir.file("out.png")});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    RgbImage image;
    ASSERT_EQ(read_png(read_bytes(dir.file("out.png")), image), "");
    EXPECT_EQ(image.width, 320u);
    EXPECT_EQ(image.height, 200u);
  }
}

// The RLE8 and the uncompressed 12-byte-header sample hold one picture.
TEST(HostSamples, TheRle8AndTheOs2SampleShowTheSamePicture) {
  ScratchDir dir;
  RgbImage rle8, os2;
  for (auto [name, image] :
       {std::pair{"sunset-rle8.bmp", &rle8}, std::pair{"sunset-os2.bmp", &os2}}) {
    const RunResult r = run_qxhost(
        {"convert", std::string(SAMPLES_DIR) + "/" + name, dir.file(std::string(name) + ".png")});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(read_png(read_bytes(dir.file(std::string(name) + ".png")), *image), "");
  }
  EXPECT_EQ(first_difference(rle8, os2), "");
}

}  // namespace
}  // namespace qx::hosttest
