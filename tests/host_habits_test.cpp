// The habits users bring from cp, mogrify, tar and netpbm: where convert
// writes when no OUT is named, what it may replace, what check says of a
// file named, lists of paths, -q, and the messages that tell what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host_fixtures.h"
#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

namespace fs = std::filesystem;

const Bytes kOld{'o', 'l', 'd'};
// What a PNG file begins with; the library names such a file.
const Bytes kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

bool is_png(const Bytes& bytes) {
  return bytes.size() > 8 && std::equal(kPng.begin(), kPng.begin() + 8, bytes.begin());
}

// ---- Where convert writes ---------------------------------------------------

// The folder holds a.bmp, b.bmp and pic (bitmaps) and notes.txt; each case
// names what its run makes there, and nothing else changes.
struct PlacementCase {
  const char* name;
  std::vector<std::string> args;  // names in the folder; "-" as given
  std::vector<std::string> made;
  int exit_code;
  const char* said;  // on standard error, "" for nothing
};

const PlacementCase kPlacements[] = {
    {"one_beside", {"a.bmp"}, {"a.png"}, 0, ""},
    {"several_beside",
     {"a.bmp", "b.bmp"},
     {"a.png", "b.png"},
     0,
     "qxhost: 2 files: 2 converted, 0 kept, 0 not bitmaps, 0 failed"},
    {"beside_in_a_format", {"-f", "ppm", "a.bmp"}, {"a.ppm"}, 0, ""},
    {"beside_a_name_without_extension", {"pic"}, {"pic.png"}, 0, ""},
    {"last_with_an_output_extension_is_out", {"a.bmp", "x.PPM"}, {"x.PPM"}, 0, ""},
    {"last_without_one_is_another_in", {"a.bmp", "b.bmp"}, {"a.png", "b.png"}, 0, "2 converted"},
    {"quiet_summary", {"-q", "a.bmp", "b.bmp"}, {"a.png", "b.png"}, 0, ""},
    {"one_file_counted", {"a.bmp", "notes.txt"}, {"a.png"}, 1, "qxhost: 2 files: 1 converted"},
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, WritesWhereTheArgumentsSay) {
  const PlacementCase& c = GetParam();
  ScratchDir dir;
  for (const char* name : {"a.bmp", "b.bmp", "pic"}) {
    ASSERT_TRUE(write_bytes(dir.file(name), bitmap(name[0])));
  }
  ASSERT_TRUE(write_bytes(dir.file("notes.txt"), Bytes{'h', 'i', '\n'}));
  const std::vector<std::string> before = dir.entries();
  std::vector<std::string> args{"convert"};
  for (const std::string& a : c.args) {
    args.push_back(a.front() == '-' || a == "ppm" ? a : dir.file(a));
  }
  const RunResult r = run_qxhost(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  if (*c.said == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  std::vector<std::string> want = before;
  want.insert(want.end(), c.made.begin(), c.made.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = dir.entries();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const std::string& made : c.made) {
    if (!fs::exists(dir.file(made))) continue;
    const Bytes written = read_bytes(dir.file(made));
    EXPECT_TRUE(made.ends_with(".png") ? is_png(written) : written[0] == 'P') << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, Placement, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

// An output beside its bitmap is never named by the user: one that exists
// is kept and said to be, unless --force.
TEST(HostHabits, BesideItsBitmapAnExistingFileIsKeptUnlessForced) {
  ScratchDir dir;
  const std::string in = dir.file("a.bmp"), out = dir.file("a.png");
  ASSERT_TRUE(write_bytes(in, bitmap(1)));
  ASSERT_TRUE(write_bytes(out, kOld));
  RunResult r = run_qxhost({"convert", in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "qxhost: " + in + ": its output " + out +
                       " exists; it is kept (--force replaces it)\n");
  EXPECT_EQ(read_bytes(out), kOld);
  r = run_qxhost({"convert", "-q", in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(out), kOld);
  r = run_qxhost({"convert", "--force", in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(read_bytes(out)));
  // In a batch, the kept ones are counted.
  ASSERT_TRUE(write_bytes(out, kOld));
  ASSERT_TRUE(write_bytes(dir.file("b.bmp"), bitmap(2)));
  r = run_qxhost({"convert", in, dir.file("b.bmp")});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_NE(r.err.find("2 files: 1 converted, 1 kept"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(out), kOld);
}

// IN and OUT swapped: the PNG is said to be no bitmap, and the bitmap's
// output, that PNG, is kept.
TEST(HostHabits, InAndOutSwappedSayWhatQxhostDoes) {
  ScratchDir dir;
  const std::string png = dir.file("pic.png"), bmp = dir.file("pic.bmp");
  ASSERT_TRUE(write_bytes(png, kPng));
  ASSERT_TRUE(write_bytes(bmp, bitmap(3)));
  const RunResult r = run_qxhost({"convert", png, bmp});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_NE(r.err.find("qxhost: " + png +
                       ": not a BMP file: it is a PNG image; qxhost reads bitmaps and does not "
                       "write them\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("qxhost: " + bmp + ": its output " + png +
                       " exists; it is kept (--force replaces it)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_bytes(png), kPng);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"pic.bmp", "pic.png"}));
}

// ---- What may be replaced ---------------------------------------------------

// A folder of the test's own that user nobody may write in, removed at the
// end.
struct SharedFolder {
  std::string path;
  SharedFolder() {
    char pattern[] = "/tmp/qxhost-shared-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
    ::chmod(path.c_str(), 0777);
  }
  ~SharedFolder() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// As an unprivileged user, an OUT the user may not write is refused, as cp
// refuses it, though the folder would let it be replaced; --force replaces
// it, and the new file is the user's.
TEST(HostHabits, AnOutTheUserMayNotWriteIsRefusedUnlessForced) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root, to run qxhost as user nobody";
  }
  SharedFolder shared;
  ASSERT_FALSE(shared.path.empty());
  const std::string in = shared.file("pic.bmp"), locked = shared.file("locked.png");
  ASSERT_TRUE(write_bytes(in, bitmap(4)));
  ::chmod(in.c_str(), 0644);
  ASSERT_TRUE(write_bytes(locked, kOld));
  ::chmod(locked.c_str(), 0444);
  RunOptions as_nobody;
  as_nobody.uid = nobody->pw_uid;
  as_nobody.gid = nobody->pw_gid;

  RunResult r = run_qxhost({"convert", in, locked}, as_nobody);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.err,
            "qxhost: " + locked + ": cannot write: Permission denied (--force replaces it)\n");
  EXPECT_EQ(read_bytes(locked), kOld);
  r = run_qxhost({"convert", "--force", in, locked}, as_nobody);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(read_bytes(locked)));
  struct stat info {};
  ASSERT_EQ(::stat(locked.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
  // A file the user may write is replaced as ever.
  const std::string open_file = shared.file("open.png");
  ASSERT_TRUE(write_bytes(open_file, kOld));
  ::chmod(open_file.c_str(), 0666);
  r = run_qxhost({"convert", in, open_file}, as_nobody);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(read_bytes(open_file)));
}

// A terminal, whether named or standard output, gets no picture unless
// --force.
// The bytes a terminal's other end is given, until a PNG's last chunk (or
// none comes for five seconds).
Bytes read_png_from(int master) {
  static const Bytes kEnd{'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  Bytes got;
  while (got.size() < kEnd.size() || !std::equal(kEnd.begin(), kEnd.end(), got.end() - 8)) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) break;
    uint8_t piece[4096];
    const ssize_t n = ::read(master, piece, sizeof piece);
    if (n <= 0) break;
    got.insert(got.end(), piece, piece + n);
  }
  return got;
}

TEST(HostHabits, ATerminalGetsNoPictureUnlessForced) {
  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ScratchDir dir;
  const std::string in = dir.file("a.bmp");
  ASSERT_TRUE(write_bytes(in, bitmap(5)));
  RunOptions to_terminal;
  to_terminal.stdout_path = name;
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "standard output");
    const std::vector<std::string> args = named
                                              ? std::vector<std::string>{"convert", in, "-o", name}
                                              : std::vector<std::string>{"convert", in, "-"};
    RunResult r = run_qxhost(args, named ? RunOptions{} : to_terminal);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_EQ(r.err, "qxhost: " + std::string(named ? name : "standard output") +
                         ": is a terminal: PNG is not written to one (> FILE, or --force "
                         "writes it)\n");
    std::vector<std::string> forced = args;
    forced.push_back("--force");
    r = run_qxhost(forced, named ? RunOptions{} : to_terminal);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // A terminal passes the bytes on in pieces and after the writer has
    // gone: read the whole PNG, up to its IEND chunk, before the next run.
    const Bytes got = read_png_from(master);
    EXPECT_TRUE(is_png(got)) << got.size() << " bytes";
  }
  ::close(slave);
  ::close(master);
}

// A reader that goes away ends qxhost at once and quietly, with 141, as it
// ends cat.
TEST(HostHabits, AClosedPipeEndsTheRunQuietly) {
  ScratchDir dir;
  const std::string in = dir.file("big.bmp");
  ASSERT_TRUE(write_bytes(in, bitmap(6, 1500, 1500)));
  const std::string script = "set -o pipefail\n'" + std::string(QXHOST_PATH) + "' convert '" + in +
                             "' - 2>'" + dir.file("err") +
                             "' | head -c 100 >/dev/null\necho \"${PIPESTATUS[0]}\"\n";
  ASSERT_TRUE(write_bytes(dir.file("run.sh"), Bytes(script.begin(), script.end())));
  FILE* pipe = ::popen(("bash '" + dir.file("run.sh") + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char status[16] = {};
  ASSERT_NE(std::fgets(status, sizeof status, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_EQ(std::string(status), "141\n");
  EXPECT_EQ(read_bytes(dir.file("err")), Bytes{});
}

// ---- check and info: a line for each file named ------------------------------

struct NotABitmapCase {
  const char* name;
  Bytes bytes;
  const char* reason;
};

const NotABitmapCase kNotBitmaps[] = {
    {"empty", {}, "the file is empty"},
    {"png_renamed", kPng, "it is a PNG image"},
};

TEST(HostHabits, CheckFailsAFileNamedThatIsNoBitmapAndCountsOnesInAFolder) {
  for (const NotABitmapCase& c : kNotBitmaps) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string folder = dir.file("in");
    ::mkdir(folder.c_str(), 0755);
    const std::string file = folder + "/x.bmp";
    ASSERT_TRUE(write_bytes(file, c.bytes));
    ASSERT_TRUE(write_bytes(folder + "/ok.bmp", bitmap(7)));
    const RunResult named = run_qxhost({"check", file});
    EXPECT_EQ(named.exit_code, 1) << describe(named);
    EXPECT_EQ(named.out.rfind("not-bitmap ", 0), 0u) << named.out;
    EXPECT_NE(named.out.find(file + "  (not a BMP file: " + c.reason + ")\n"), std::string::npos)
        << named.out;
    EXPECT_NE(named.out.find("1 file, "), std::string::npos) << named.out;
    const RunResult found = run_qxhost({"check", folder});
    EXPECT_EQ(found.exit_code, 0) << describe(found);
    EXPECT_EQ(found.out.find("not-bitmap "), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("1 ok, 0 damaged, 0 refused, 0 unreadable, 1 not a bitmap"),
              std::string::npos)
        << found.out;
    const RunResult all = run_qxhost({"check", "--all", folder});
    EXPECT_EQ(all.exit_code, 0) << describe(all);
    EXPECT_NE(all.out.find("not-bitmap "), std::string::npos) << all.out;
  }
}

// - is a bitmap on standard input for every command.
TEST(HostHabits, StandardInputIsABitmapForEveryCommand) {
  RunOptions piped;
  piped.stdin_bytes = bitmap(8);
  RunResult r = run_qxhost({"check", "-"}, piped);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
  r = run_qxhost({"info", "--json", "-"}, piped);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_NE(r.out.find("\"convertible\":true"), std::string::npos) << r.out;
  r = run_qxhost({"convert", "-", "-"}, piped);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(Bytes(r.out.begin(), r.out.end())));
  piped.stdin_bytes = Bytes(kPng);
  r = run_qxhost({"check", "-"}, piped);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.out.rfind("not-bitmap ", 0), 0u) << r.out;
}

// info --json prints a line for each IN, the ones it cannot read included.
TEST(HostHabits, InfoJsonHasALineForEveryInput) {
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("a.bmp"), bitmap(9)));
  ASSERT_TRUE(write_bytes(dir.file("empty.bmp"), {}));
  const RunResult r = run_qxhost(
      {"info", "--json", dir.file("a.bmp"), dir.file("missing.bmp"), dir.file("empty.bmp")});
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(lines.back().is_discarded()) << line;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["convertible"], true);
  EXPECT_EQ(lines[1]["file"], dir.file("missing.bmp"));
  EXPECT_EQ(lines[1]["error"], "cannot open: No such file or directory");
  EXPECT_EQ(lines[1].size(), 2u);
  EXPECT_EQ(lines[2]["file"], dir.file("empty.bmp"));
  EXPECT_TRUE(lines[2]["error"].is_string());
}

// ---- Lists of paths ------------------------------------------------------------

// --files-from takes a line each (CR LF too) or, with -0, NUL-ended paths,
// after the paths given; an entry too long to be a path fails on its own
// and the list goes on.
TEST(HostHabits, FilesFromTakesTheListsPathsAsItReadsThem) {
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("a.bmp"), bitmap(10)));
  ASSERT_TRUE(write_bytes(dir.file("b c.bmp"), bitmap(11)));
  ASSERT_TRUE(write_bytes(dir.file("line\nbreak.bmp"), bitmap(12)));
  const auto bytes_of = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  const std::string lines = dir.file("a.bmp") + "\r\n\n" + dir.file("b c.bmp") + "\n";
  ASSERT_TRUE(write_bytes(dir.file("list"), bytes_of(lines)));
  RunResult r = run_qxhost({"check", "--json", "--files-from", dir.file("list")});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_NE(r.out.find("\"files\":2"), std::string::npos) << r.out;

  const std::string nul = dir.file("line\nbreak.bmp") + std::string(1, '\0') + dir.file("a.bmp");
  RunOptions piped;
  piped.stdin_bytes = bytes_of(nul);
  r = run_qxhost({"check", "--json", "-0", "--files-from", "-", dir.file("b c.bmp")}, piped);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_NE(r.out.find("\"files\":3,"), std::string::npos) << r.out;
  // The paths given come first.
  EXPECT_LT(r.out.find("b c.bmp"), r.out.find("line\\nbreak.bmp")) << r.out;

  // Ten megabytes with no line break, then a path.
  const std::string junk = std::string(10 << 20, 'x') + "\n" + dir.file("a.bmp") + "\n";
  piped.stdin_bytes = bytes_of(junk);
  r = run_qxhost({"check", "--files-from", "-"}, piped);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_NE(r.out.find("an entry of the list longer than 4096 bytes, which is no path"),
            std::string::npos)
      << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("1 ok"), std::string::npos) << r.out.substr(0, 400);

  // convert writes each listed bitmap beside itself, or into --out-dir.
  r = run_qxhost({"convert", "--files-from", dir.file("list")});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(read_bytes(dir.file("a.png"))));
  EXPECT_TRUE(is_png(read_bytes(dir.file("b c.png"))));
  r = run_qxhost({"convert", "--out-dir", dir.file("out"), "--files-from", dir.file("list")});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(is_png(read_bytes(dir.file("out/b c.png"))));
  // info describes each.
  r = run_qxhost({"info", "--json", "--files-from", dir.file("list")});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  r = run_qxhost({"check", "--files-from", dir.file("no-list")});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.err, "qxhost: " + dir.file("no-list") +
                       ": cannot read the list of paths: No such file or directory\n");
}

// ---- -q -------------------------------------------------------------------

// -q leaves out the lines of the files that went well, kept ones included,
// and the summary unless one failed; errors stay, and JSON stays whole.
TEST(HostHabits, QuietLeavesOutWhatWentWell) {
  ScratchDir dir;
  const std::string in = dir.file("in");
  ::mkdir(in.c_str(), 0755);
  ASSERT_TRUE(write_bytes(in + "/a.bmp", bitmap(13)));
  ASSERT_TRUE(write_bytes(in + "/b.bmp", bitmap(14)));
  const std::string out = dir.file("out");
  ASSERT_EQ(run_qxhost({"convert", "--out-dir", out, in}).exit_code, 0);
  RunResult r = run_qxhost({"convert", "-q", "-n", "--out-dir", out, in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  r = run_qxhost({"check", "-q", in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  r = run_qxhost({"check", "-q", "--json", in});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;

  Bytes cut = bitmap(15);
  cut.resize(cut.size() - 10);
  ASSERT_TRUE(write_bytes(in + "/cut.bmp", cut));
  r = run_qxhost({"convert", "-q", "-n", "--out-dir", out, in});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_NE(r.err.find(in + "/cut.bmp: truncated"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 files: 0 converted, 2 kept, 0 not bitmaps, 1 failed"), std::string::npos)
      << r.err;
  r = run_qxhost({"check", "-q", in});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.out.rfind("damaged ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// --module's default is where the library finds the module: beside itself,
// or where QXREAD_MODULE says.
TEST(HostHabits, TheHelpShowsWhereTheModuleIs) {
  const fs::path beside = fs::canonical(fs::path(QXHOST_PATH).parent_path() / ".." / "lib");
  RunResult r = run_qxhost({"convert", "--help"});
  EXPECT_NE(r.out.find("(default: " + (beside / "libqx2bmp.so").string() + ")"), std::string::npos)
      << r.out;
  RunOptions named;
  named.env = {"QXREAD_MODULE=/opt/elsewhere/libqx2bmp.so"};
  r = run_qxhost({"check", "--help"}, named);
  EXPECT_NE(r.out.find("(default: /opt/elsewhere/libqx2bmp.so)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qx::hosttest
