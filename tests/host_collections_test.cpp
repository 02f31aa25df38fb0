// qxhost over collections: check, convert --out-dir and info with several
// files, on a tree built here with a file of every verdict, nested folders,
// a symbolic link to a folder and names with spaces and line breaks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/host_fixtures.h"
#include "tests/repair_fixtures.h"

namespace qx::hosttest {
namespace {

using nlohmann::json;

// The tree, and the verdict each file must get. Paths are relative to its
// root.
struct Tree {
  ScratchDir dir;
  std::map<std::string, std::string> verdicts;
};

std::string root_of(const Tree& t) { return t.dir.file("tree"); }

// A file of the tree, with the folders it needs, and its verdict.
void put(Tree& t, const std::string& relative, const Bytes& bytes, const char* verdict) {
  const std::string path = root_of(t) + "/" + relative;
  for (size_t at = path.find('/', root_of(t).size() + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
  EXPECT_TRUE(write_bytes(path, bytes)) << path;
  if (verdict != nullptr) t.verdicts[relative] = verdict;
}

void build_tree(Tree& t) {
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "a.bmp", bitmap(1), "ok");
  put(t, "nested/deeper/b.bmp", bitmap(2, 300, 40), "ok");
  put(t, "nested/with space.bmp", bitmap(3), "ok");
  put(t, "nested/line\nbreak.bmp", bitmap(4), "ok");
  const Bytes whole = bitmap(5, 20, 10);
  put(t, "damaged.bmp", Bytes(whole.begin(), whole.end() - 50), "damaged");
  Fixture jpeg = make_fixture(124, 8, 0, random_picture(4, 2, 2, 1), 2);
  jpeg.recipe.bit_count = 0;
  jpeg.recipe.compression = 4;
  put(t, "refused.bmp", testkit::build_bmp(jpeg.recipe), "refused");
  put(t, "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o'}, "not-bitmap");
  // A link to a folder outside the tree: walked only with --follow.
  const std::string outside = t.dir.file("outside");
  ::mkdir(outside.c_str(), 0755);
  EXPECT_TRUE(write_bytes(outside + "/c.bmp", bitmap(6)));
  EXPECT_EQ(::symlink(outside.c_str(), (root_of(t) + "/linked").c_str()), 0);
}

TEST(HostCollections, CheckGivesEachFileItsVerdictInNameOrder) {
  Tree t;
  build_tree(t);
  const Checked c = check({"--all", root_of(t)});
  EXPECT_EQ(c.run.exit_code, 1) << describe(c.run);  // a damaged and a refused file
  std::vector<std::string> paths;
  for (const json& f : c.files) {
    const std::string path = f["path"];
    paths.push_back(path);
    ASSERT_TRUE(t.verdicts.count(path)) << path;
    EXPECT_EQ(f["verdict"], t.verdicts[path]) << path;
    EXPECT_EQ(f["root"], root_of(t));
  }
  std::vector<std::string> want;
  for (const auto& [path, verdict] : t.verdicts) want.push_back(path);
  ASSERT_EQ(paths, want);  // byte order, and the linked folder left out

  const auto field = [&](const std::string& path) {
    return *std::find_if(c.files.begin(), c.files.end(),
                         [&](const json& f) { return f["path"] == path; });
  };
  const json ok = field("nested/deeper/b.bmp");
  EXPECT_EQ(ok["width"], 300);
  EXPECT_EQ(ok["height"], 40);
  EXPECT_EQ(ok["bit_count"], 8);
  EXPECT_EQ(ok["compression"], "none");
  EXPECT_EQ(ok["header"], "BITMAPINFOHEADER");
  EXPECT_EQ(ok["colour_entries"], 256);
  EXPECT_TRUE(ok["reason"].is_null());
  EXPECT_EQ(ok["bytes"], bitmap(2, 300, 40).size());
  const json damaged = field("damaged.bmp");
  // 50 bytes of 20-pixel rows of 20 bytes: two rows whole and a half one.
  EXPECT_EQ(damaged["missing_rows"], 3);
  EXPECT_EQ(damaged["missing_pixels"], 50);
  EXPECT_NE(std::string(damaged["reason"]).find("truncated"), std::string::npos);
  EXPECT_NE(std::string(field("refused.bmp")["reason"]).find("embedded JPEG"), std::string::npos);

  const json& s = c.summary;
  EXPECT_EQ(s["files"], t.verdicts.size());
  EXPECT_EQ(s["ok"], 4);
  EXPECT_EQ(s["damaged"], 1);
  EXPECT_EQ(s["refused"], 1);
  EXPECT_EQ(s["unreadable"], 0);
  EXPECT_EQ(s["not-bitmap"], 1);

  // Without --all the file that is no bitmap is counted, not listed; with
  // --follow the linked folder is walked.
  const Checked plain = check({"--follow", root_of(t)});
  EXPECT_EQ(plain.files.size(), t.verdicts.size() - 1 + 1);
  EXPECT_EQ(plain.summary["not-bitmap"], 1);
  EXPECT_TRUE(std::any_of(plain.files.begin(), plain.files.end(),
                          [](const json& f) { return f["path"] == "linked/c.bmp"; }));
}

TEST(HostCollections, EveryBitmapOkExitsZeroAndAnUnreadableFileIsNamed) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "one.bmp", bitmap(1), "ok");
  put(t, "two.bmp", bitmap(2), "ok");
  const Checked fine = check({root_of(t)});
  EXPECT_EQ(fine.run.exit_code, 0) << describe(fine.run);
  EXPECT_EQ(fine.summary["ok"], 2);

  // --files-from - reads the paths from standard input, one per line.
  RunOptions listed;
  const std::string list = root_of(t) + "/two.bmp\n" + root_of(t) + "\n";
  listed.stdin_bytes = Bytes(list.begin(), list.end());
  const RunResult from_list = run_qxhost({"check", "--files-from", "-"}, listed);
  EXPECT_EQ(from_list.exit_code, 0) << describe(from_list);
  EXPECT_NE(from_list.out.find("3 files"), std::string::npos) << from_list.out;

  // A path that is not there, given as a file.
  const Checked missing = check({root_of(t) + "/one.bmp", root_of(t) + "/gone.bmp"});
  EXPECT_EQ(missing.run.exit_code, 1);
  ASSERT_EQ(missing.files.size(), 2u);
  EXPECT_EQ(missing.files[1]["verdict"], "unreadable");
  EXPECT_EQ(missing.files[1]["path"], root_of(t) + "/gone.bmp");
  EXPECT_EQ(missing.files[1]["reason"], "No such file or directory");
  if (::geteuid() != 0) {
    ::chmod((root_of(t) + "/two.bmp").c_str(), 0);
    const Checked locked = check({root_of(t)});
    ASSERT_EQ(locked.files.size(), 2u);
    EXPECT_EQ(locked.files[1]["verdict"], "unreadable");
    EXPECT_EQ(locked.files[1]["reason"], "Permission denied");
  }
}

TEST(HostCollections, AnyNumberOfWorkersPrintsTheSameLines) {
  Tree t;
  build_tree(t);
  for (int i = 0; i < 40; ++i)
    put(t, "many/" + std::to_string(i) + ".bmp", bitmap(uint32_t(i)), "ok");
  const auto lines = [&](const char* jobs, bool json_lines) {
    std::vector<std::string> args{"check", "--all", "--quiet", "-j", jobs, root_of(t)};
    if (json_lines) args.push_back("--json");
    RunResult r = run_qxhost(args);
    // The tree's damaged and refused files.
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    // The summary's time differs from run to run.
    const size_t summary = r.out.rfind(json_lines ? "{\"summary\"" : "\n", r.out.size() - 2);
    EXPECT_NE(summary, std::string::npos) << r.out;
    if (summary != std::string::npos) r.out.erase(summary);
    return r.out;
  };
  for (const bool json_lines : {false, true}) {
    const std::string one = lines("1", json_lines);
    EXPECT_EQ(lines("8", json_lines), one);
    EXPECT_EQ(lines("3", json_lines), one);
  }
}

TEST(HostCollections, ShardsAreDisjointAndCoverEveryFile) {
  Tree t;
  build_tree(t);
  for (int i = 0; i < 30; ++i) put(t, "s/" + std::to_string(i) + ".bmp", bitmap(uint32_t(i)), "ok");
  std::set<std::string> all;
  for (const json& f : check({"--all", root_of(t)}).files) all.insert(f["path"]);
  std::multiset<std::string> parts;
  for (int k = 1; k <= 4; ++k) {
    const Checked part = check({"--all", "--shard", std::to_string(k) + "/4", root_of(t)});
    EXPECT_FALSE(part.files.empty());
    for (const json& f : part.files) parts.insert(f["path"]);
  }
  EXPECT_EQ(parts.size(), all.size());  // no file twice
  EXPECT_EQ(std::set<std::string>(parts.begin(), parts.end()), all);

  for (const char* bad : {"0/4", "5/4", "1/0", "2", "a/b"}) {
    const RunResult r = run_qxhost({"check", "--shard", bad, root_of(t)});
    EXPECT_EQ(r.exit_code, 2) << bad << " " << describe(r);
  }
}

TEST(HostCollections, BatchOutputsEqualSingleConversions) {
  Tree t;
  build_tree(t);
  const std::string out = t.dir.file("out");
  const RunResult r = run_qxhost({"convert", "--out-dir", out, "-j", "4", "--quiet", root_of(t)});
  EXPECT_EQ(r.exit_code, 1) << describe(r);  // the damaged and the refused file fail
  EXPECT_NE(r.err.find("damaged.bmp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("4 converted, 0 kept, 1 not a bitmap, 2 failed"), std::string::npos)
      << r.err;
  for (const auto& [path, verdict] : t.verdicts) {
    const std::string png = out + "/" + path.substr(0, path.rfind('.')) + ".png";
    SCOPED_TRACE(path);
    if (verdict != std::string("ok")) {
      EXPECT_NE(::access(png.c_str(), F_OK), 0);
      continue;
    }
    const RunResult single =
        run_qxhost({"convert", root_of(t) + "/" + path, t.dir.file("single.png"), "--quiet"});
    ASSERT_EQ(single.exit_code, 0) << describe(single);
    EXPECT_EQ(read_bytes(png), read_bytes(t.dir.file("single.png")));
  }

  // -n keeps what is there.
  const RunResult again =
      run_qxhost({"convert", "--out-dir", out, "-n", root_of(t) + "/a.bmp", "--format", "ppm"});
  EXPECT_EQ(again.exit_code, 0) << describe(again);
  const RunResult kept = run_qxhost({"convert", "--out-dir", out, "-n", root_of(t) + "/a.bmp"});
  EXPECT_EQ(kept.exit_code, 0) << describe(kept);
  EXPECT_NE(kept.err.find("0 converted, 1 kept"), std::string::npos) << kept.err;
}

// With --offset, a folder's bitmaps are told by their signature there.
TEST(HostCollections, ABatchWithAnOffsetFindsTheBitmapsThere) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  Bytes wrapped(100, 'x');
  const Bytes inner = bitmap(1);
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  put(t, "wrapped.bmp", wrapped, "ok");
  const std::string out = t.dir.file("out");
  const RunResult r = run_qxhost({"convert", "--out-dir", out, "--offset", "100", root_of(t)});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_NE(r.err.find("1 converted, 0 kept, 0 not bitmaps, 0 failed"), std::string::npos) << r.err;
  EXPECT_EQ(::access((out + "/wrapped.png").c_str(), F_OK), 0);
}

// Workers that cannot load the module read nothing: every file counts as
// failed, never as ok or converted.
TEST(HostCollections, WorkersWithoutTheModuleFailEveryFile) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "one.bmp", bitmap(1), "ok");
  put(t, "two.bmp", bitmap(2), "ok");
  const std::string missing = t.dir.file("no-module.so");
  const Checked checked = check({"--module", missing, "-j", "2", root_of(t)});
  EXPECT_EQ(checked.run.exit_code, 1) << describe(checked.run);
  EXPECT_EQ(checked.summary["ok"], 0);
  EXPECT_EQ(checked.summary["unreadable"], 2);

  const RunResult converted = run_qxhost(
      {"convert", "--out-dir", t.dir.file("out"), "--module", missing, "--quiet", root_of(t)});
  EXPECT_EQ(converted.exit_code, 1) << describe(converted);
  EXPECT_NE(converted.err.find("0 converted, 0 kept, 0 not bitmaps, 2 failed"), std::string::npos)
      << converted.err;
}

// Two inputs whose outputs would share a name: the first is converted,
// the second fails and says which it would overwrite, whatever the workers.
TEST(HostCollections, AnOutputTwoInputsWouldShareIsWrittenOnce) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "pic.bmp", bitmap(1), "ok");
  put(t, "pic.dib", bitmap(2), "ok");
  const std::string out = t.dir.file("out");
  const RunResult r = run_qxhost({"convert", "--out-dir", out, "-j", "2", "--quiet", root_of(t)});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_NE(r.err.find("pic.dib: its output " + out + "/pic.png is also the output of " +
                       root_of(t) + "/pic.bmp"),
            std::string::npos)
      << r.err;
  const RunResult single =
      run_qxhost({"convert", root_of(t) + "/pic.bmp", t.dir.file("single.png"), "--quiet"});
  EXPECT_EQ(read_bytes(out + "/pic.png"), read_bytes(t.dir.file("single.png")));
}

TEST(HostCollections, InfoDescribesEachFile) {
  Tree t;
  build_tree(t);
  const RunResult r =
      run_qxhost({"info", "--json", root_of(t) + "/a.bmp", root_of(t) + "/nested/deeper/b.bmp"});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  std::istringstream lines(r.out);
  std::vector<json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["width"], 9);
  EXPECT_EQ(objects[1]["width"], 300);
}

// Ctrl-C stops every worker: what they finished stays whole, nothing else
// is left, not even a temporary file.
TEST(HostCollections, AnInterruptStopsEveryWorkerAndLeavesNoPartialOutput) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "a.bmp", bitmap(1), "ok");
  put(t, "b.bmp", bitmap(2), "ok");
  // A FIFO nobody writes to: its worker waits on it until stopped.
  const std::string fifo = t.dir.file("stall.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = t.dir.file("out");
  StartedQxhost q({"convert", "--out-dir", out, "-j", "3", "--quiet", root_of(t) + "/a.bmp",
                   root_of(t) + "/b.bmp", fifo});
  ASSERT_TRUE(q.started());
  const auto done = [&] {
    return ::access((out + "/a.png").c_str(), F_OK) == 0 &&
           ::access((out + "/b.png").c_str(), F_OK) == 0;
  };
  for (int i = 0; i < 2000 && !done(); ++i) ::usleep(5000);
  ASSERT_TRUE(done());
  ::usleep(50000);  // the third worker is inside its open of the FIFO by now
  ::kill(q.pid(), SIGINT);
  const RunResult r = q.finish();
  EXPECT_EQ(r.exit_code, 130) << describe(r);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.png", "b.png"}));
}

}  // namespace
}  // namespace qx::hosttest

namespace qx::hosttest {
namespace {

// The exit status convert gives a file check found `verdict` for.
int exit_for_verdict(const std::string& verdict) {
  if (verdict == "ok") return 0;
  if (verdict == "damaged" || verdict == "unreadable") return 1;
  return 2;  // refused, not-bitmap
}

// check's verdict on a file foretells what convert does with it, over every
// file of the BMP Suite and the module fuzzer's corpus: one decision
// serves both.
TEST(HostCollections, CheckVerdictsForetellConvertsExitStatus) {
  std::vector<std::string> roots{std::string(FUZZ_CORPUS_DIR) + "/module"};
  if (const std::string corpus = testkit::corpus_dir(); !corpus.empty()) {
    for (const char* part : {"g", "q", "b"}) roots.push_back(corpus + "/bmpsuite/" + part);
  }
  // And bitmaps whose offsets are repaired, packed DIBs by name and not,
  // masks refused and masks read.
  ScratchDir made;
  int n = 0;
  const auto put_made = [&](const std::string& name, const Bytes& bytes) {
    ASSERT_TRUE(write_bytes(made.file(std::to_string(n++) + name), bytes));
  };
  for (const repairs::OffsetCase& c : repairs::offset_cases()) {
    repairs::BmpRecipe bad = c.good;
    bad.off_bits = c.off_bits;
    put_made(".bmp", testkit::build_bmp(bad));
  }
  for (const repairs::PackedCase& c : repairs::packed_cases()) {
    put_made(".dib", testkit::build_packed_dib(c.recipe));
    put_made(".bin", testkit::build_packed_dib(c.recipe));
  }
  for (const auto& cases : {repairs::mask_cases(), repairs::fine_mask_cases()}) {
    for (const repairs::MaskCase& c : cases) put_made(".bmp", testkit::build_bmp(c.recipe));
  }
  roots.push_back(made.path);
  std::vector<std::string> args{"--all", "-j", "4"};
  args.insert(args.end(), roots.begin(), roots.end());
  const Checked checked = check(args);
  ASSERT_GT(checked.files.size(), 90u) << describe(checked.run);
  ScratchDir dir;
  std::vector<std::string> problems(checked.files.size());
  std::vector<std::thread> threads;
  constexpr size_t kThreads = 8;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < checked.files.size(); i += kThreads) {
        const json& f = checked.files[i];
        const std::string path = std::string(f["root"]) + "/" + std::string(f["path"]);
        const std::string verdict = f["verdict"];
        const RunResult r =
            run_qxhost({"convert", path, dir.file(std::to_string(i) + ".png"), "--quiet"});
        if (r.exit_code != exit_for_verdict(verdict)) {
          problems[i] = path + ": check says " + verdict + ", convert exits " +
                        std::to_string(r.exit_code) + ": " + r.err;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& p : problems) {
    if (!p.empty()) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace qx::hosttest

namespace qx::hosttest {
namespace {

// What a batch conversion made: each output's bytes by its path below the
// out-dir, and the inputs it failed on.
struct Made {
  std::map<std::string, Bytes> outputs;
  std::set<std::string> failed;
};

void collect_outputs(const std::string& dir, const std::string& below, Made& made) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      collect_outputs(e.path().string(), below + name + "/", made);
    } else {
      made.outputs[below + name] = read_bytes(e.path().string());
    }
  }
}

// Failures are said "qxhost: PATH: ...", PATH the input as it opens.
void collect_failures(const std::string& err, const std::string& root, Made& made) {
  std::istringstream lines(err);
  const std::string prefix = "qxhost: " + root + "/";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    made.failed.insert(line.substr(prefix.size(), line.find(": ", prefix.size()) - prefix.size()));
  }
}

// Two inputs of one output fall in one shard whatever the number of
// shards, so the shards together make what one run makes: the same
// outputs and the same clashes refused. check takes the same files.
TEST(HostCollections, ShardsTogetherMakeWhatOneRunMakes) {
  Tree t;
  ::mkdir(root_of(t).c_str(), 0755);
  put(t, "a.bmp", bitmap(1), "ok");
  put(t, "a.dib", bitmap(2), "ok");
  put(t, "x.bmp", bitmap(3), "ok");
  put(t, "x.BMP", bitmap(4), "ok");
  put(t, "sub/Pic.bmp", bitmap(5), "ok");
  put(t, "sub/pic.rle", bitmap(6), "ok");
  for (int i = 0; i < 12; ++i) put(t, "n" + std::to_string(i) + ".bmp", bitmap(10 + i), "ok");
  const auto run = [&](const std::string& out, const std::vector<std::string>& extra, Made& made) {
    std::vector<std::string> args{"convert", "--out-dir", out, "--quiet", "-j", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(root_of(t));
    const RunResult r = run_qxhost(args);
    if (std::filesystem::exists(out)) collect_outputs(out, "", made);
    collect_failures(r.err, root_of(t), made);
  };
  Made whole;
  run(t.dir.file("whole"), {}, whole);
  ASSERT_EQ(whole.failed, (std::set<std::string>{"a.dib", "x.bmp"}));
  for (uint32_t n = 1; n <= 8; ++n) {
    const std::string out = t.dir.file("out-" + std::to_string(n));
    Made sharded;
    for (uint32_t k = 1; k <= n; ++k) {
      const std::string shard = std::to_string(k) + "/" + std::to_string(n);
      Made part;
      run(out, {"--shard", shard}, part);
      sharded.failed.insert(part.failed.begin(), part.failed.end());
      // check takes the files this shard converts or refuses.
      std::set<std::string> checked;
      for (const json& f : check({"--shard", shard, root_of(t)}).files) checked.insert(f["path"]);
      std::set<std::string> stems;
      for (const std::string& p : checked) stems.insert(p.substr(0, p.rfind('.')));
      std::set<std::string> made_here;
      std::map<std::string, Bytes> before = sharded.outputs;
      collect_outputs(out, "", sharded);
      for (const auto& [name, bytes] : sharded.outputs) {
        if (!before.count(name)) made_here.insert(name.substr(0, name.rfind('.')));
      }
      for (const std::string& f : part.failed) made_here.insert(f.substr(0, f.rfind('.')));
      EXPECT_EQ(stems, made_here) << "shard " << shard;
    }
    EXPECT_EQ(sharded.outputs, whole.outputs) << n << " shards";
    EXPECT_EQ(sharded.failed, whole.failed) << n << " shards";
  }
}

}  // namespace
}  // namespace qx::hosttest
