// qxhost's batches where they could lose a picture or hang: outputs over
// other inputs, files that turn into FIFOs, links shared by many folders,
// names that hold control bytes, a SIGPIPE sent to the parent, and a
// profile nobody can read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/host_fixtures.h"

namespace qx::hosttest {
namespace {

using nlohmann::json;

// The out-dir is the input folder: y.png there is really a bitmap, an input
// like y.bmp, whose output it would be. It is never written over; z.png, a
// PNG of an earlier run, is replaced as ever.
TEST(HostBatch, NoOutputIsWrittenOverABitmap) {
  ScratchDir dir;
  const std::string in = dir.file("in");
  ::mkdir(in.c_str(), 0755);
  const Bytes other = bitmap(2);
  ASSERT_TRUE(write_bytes(in + "/y.bmp", bitmap(1)));
  ASSERT_TRUE(write_bytes(in + "/y.png", other));
  ASSERT_TRUE(write_bytes(in + "/z.bmp", bitmap(3)));
  const RunResult earlier =
      run_qxhost({"convert", in + "/z.bmp", dir.file("earlier.png"), "--quiet"});
  ASSERT_EQ(earlier.exit_code, 0) << describe(earlier);
  ASSERT_TRUE(write_bytes(in + "/z.png", read_bytes(dir.file("earlier.png"))));
  ::truncate((in + "/z.png").c_str(), 40);  // no longer what z.bmp makes

  const RunResult r = run_qxhost({"convert", "--out-dir", in, "-j", "1", in});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(read_bytes(in + "/y.png"), other) << "an input was written over";
  EXPECT_NE(r.err.find(in + "/y.bmp: its output " + in + "/y.png is a bitmap"), std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find(in + "/y.png: its output " + in + "/y.png is also the output of " + in + "/y.bmp"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(read_bytes(in + "/z.png"), read_bytes(dir.file("earlier.png")));
}

// An out-dir inside the folder given is not walked: a second run finds
// the same inputs as the first, not the first's outputs beside them.
TEST(HostBatch, AnOutDirInsideTheFolderGivenIsNotWalked) {
  ScratchDir dir;
  const std::string in = dir.file("in");
  ::mkdir(in.c_str(), 0755);
  ASSERT_TRUE(write_bytes(in + "/a.bmp", bitmap(1)));
  ASSERT_TRUE(write_bytes(in + "/b.bmp", bitmap(2)));
  for (int run = 0; run < 2; ++run) {
    const RunResult r = run_qxhost({"convert", "--out-dir", in + "/out", in});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("qxhost: 2 files: 2 converted, 0 kept, 0 not bitmaps, 0 failed"),
              std::string::npos)
        << "run " << run << ": " << r.err;
  }
  const Checked c = check({"--all", in});
  EXPECT_EQ(c.summary["files"], 4) << "check takes every file, outputs included";
}

// The processes whose parent is `parent` and that are stopped.
std::vector<pid_t> stopped_children(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state == 'T') {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

// b.bmp turns into a FIFO while a.bmp converts: the batch passes it over
// instead of waiting on it for ever, in convert --out-dir and in check.
TEST(HostBatch, AFileThatBecomesAFifoIsPassedOver) {
  for (const bool converting : {true, false}) {
    SCOPED_TRACE(converting ? "convert" : "check");
    ScratchDir dir;
    const std::string in = dir.file("in");
    ::mkdir(in.c_str(), 0755);
    ASSERT_TRUE(write_bytes(in + "/a.bmp", bitmap(1, 64, 64)));
    ASSERT_TRUE(write_bytes(in + "/b.bmp", bitmap(2)));
    std::vector<std::string> args =
        converting ? std::vector<std::string>{"convert", "--out-dir", dir.file("out")}
                   : std::vector<std::string>{"check"};
    for (const char* a : {"-j", "1"}) args.push_back(a);
    args.push_back(in);
    RunOptions options;
    // The worker stops at its first progress report, inside a.bmp.
    options.env = {"QXHOST_TEST_SIGNAL_AT_REPORT=1:" + std::to_string(SIGSTOP)};
    options.timeout_seconds = 20;
    StartedQxhost q(args, options);
    ASSERT_TRUE(q.started());
    std::vector<pid_t> worker;
    for (int i = 0; i < 2000 && worker.empty(); ++i) {
      ::usleep(5000);
      worker = stopped_children(q.pid());
    }
    ASSERT_EQ(worker.size(), 1u);
    ASSERT_EQ(::unlink((in + "/b.bmp").c_str()), 0);
    ASSERT_EQ(::mkfifo((in + "/b.bmp").c_str(), 0600), 0);
    ASSERT_EQ(::kill(worker[0], SIGCONT), 0);
    const RunResult r = q.finish();
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    if (converting) {
      EXPECT_TRUE(std::filesystem::exists(dir.file("out/a.png")));
      EXPECT_FALSE(std::filesystem::exists(dir.file("out/b.png")));
    } else {
      EXPECT_NE(r.out.find("1 ok"), std::string::npos) << r.out;
    }
  }
}

// Folders that each hold two links to the next: with --follow each folder
// and each file is taken once, by its first path, and the repeats passed
// over are counted; so are hard links. Without --follow nothing changes.
TEST(HostBatch, FollowTakesEachFolderAndFileOnce) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  constexpr int kLevels = 12;
  for (int i = 0; i <= kLevels; ++i) ::mkdir((root + std::to_string(i)).c_str(), 0755);
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = root + std::to_string(i + 1);
    for (const char* link : {"/one", "/two"}) {
      ASSERT_EQ(::symlink(next.c_str(), (root + std::to_string(i) + link).c_str()), 0);
    }
  }
  const std::string bottom = root + std::to_string(kLevels);
  ASSERT_TRUE(write_bytes(bottom + "/pic.bmp", bitmap(1)));
  ASSERT_EQ(::link((bottom + "/pic.bmp").c_str(), (bottom + "/same.bmp").c_str()), 0);
  const Checked followed = check({"--follow", root + "0"});
  EXPECT_EQ(followed.run.exit_code, 0) << describe(followed.run);
  ASSERT_EQ(followed.files.size(), 1u);
  std::string first_path;
  for (int i = 0; i < kLevels; ++i) first_path += "one/";
  EXPECT_EQ(followed.files[0]["path"], first_path + "pic.bmp");
  // A second link at each level, and the hard link.
  EXPECT_EQ(followed.summary["repeats"], kLevels + 1);

  const Checked plain = check({root + std::to_string(kLevels)});
  EXPECT_EQ(plain.files.size(), 2u) << "without --follow, hard links are files of their own";
  EXPECT_FALSE(plain.summary.contains("repeats"));
}

// Names with control bytes are quoted in check's text, so that none
// reaches a terminal as a command; JSON keeps the name as it is.
TEST(HostBatch, ControlBytesInNamesAreQuoted) {
  ScratchDir dir;
  const std::string in = dir.file("in");
  ::mkdir(in.c_str(), 0755);
  ASSERT_TRUE(write_bytes(in + "/red\x1b[31m'it.bmp", bitmap(1)));
  ASSERT_TRUE(write_bytes(in + "/line\nbreak.bmp", bitmap(2)));
  ASSERT_TRUE(write_bytes(in + "/plain.bmp", bitmap(3)));
  const RunResult r = run_qxhost({"check", in});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("$'" + in + "/red\\033[31m\\'it.bmp'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("$'" + in + "/line\\012break.bmp'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + in + "/plain.bmp\n"), std::string::npos) << r.out;
  const Checked c = check({in});
  std::set<std::string> names;
  for (const json& f : c.files) names.insert(f["path"]);
  EXPECT_EQ(names, (std::set<std::string>{"line\nbreak.bmp", "plain.bmp", "red\x1b[31m'it.bmp"}));
}

// A SIGPIPE sent to a batch's parent ends it as a broken pipe does.
TEST(HostBatch, ASigpipeSentToTheParentEndsTheRun) {
  ScratchDir dir;
  // A FIFO given is read: its worker waits on it until the run ends.
  const std::string fifo = dir.file("stall.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* command : {"check", "convert"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command};
    if (std::string(command) == "convert") {
      args.push_back("--out-dir");
      args.push_back(dir.file("out"));
    }
    args.push_back(fifo);
    RunOptions options;
    options.timeout_seconds = 20;
    StartedQxhost q(args, options);
    ASSERT_TRUE(q.started());
    ::usleep(200000);
    ASSERT_EQ(::kill(q.pid(), SIGPIPE), 0);
    const RunResult r = q.finish();
    EXPECT_EQ(r.exit_code, 141) << describe(r);
  }
}

// --keep-profile hands the profile on into iCCP; one LittleCMS cannot read
// is left out with a warning, as it is without the flag.
TEST(HostBatch, AProfileNobodyCanReadIsSaidWithOrWithoutKeepProfile) {
  ScratchDir dir;
  const Fixture f = v5_fixture(Picture{{0xC80A32, 0x320AC8}}, 24, 0x4D424544, Bytes(64, 0x5A));
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
  for (const bool keep : {false, true}) {
    std::vector<std::string> args{"convert", dir.file("in.bmp"), dir.file("out.png")};
    if (keep) args.push_back("--keep-profile");
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("warning: its embedded colour profile cannot be read; " +
                         std::string(keep ? "it is left out" : "the pixels show as stored")),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace qx::hosttest
