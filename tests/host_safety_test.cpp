// qxhost's care with the files around it, on the built binary: every kind of
// OUT, write errors on standard output, the terminating signals, an IN
// swapped, cut short or grown while it is read, standard input from a pipe,
// and the output format that -f or OUT's name chooses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/host_fixtures.h"

namespace qx::hosttest {
namespace {

namespace fs = std::filesystem;

// SIGUSR1 at the first progress report: a run that reaches decoding exits
// 138, so an expected status proves it stopped before.
const std::string kTripwire = "QXHOST_TEST_SIGNAL_AT_REPORT=1:" + std::to_string(SIGUSR1);

std::string signal_at_report(int report, int signal) {
  return "QXHOST_TEST_SIGNAL_AT_REPORT=" + std::to_string(report) + ":" + std::to_string(signal);
}

// A bitmap and the picture qxhost must make of it.
struct Sample {
  Fixture fixture;
  Bytes bmp;
  RgbImage want;
};

Sample sample_of(const Fixture& f) { return {f, testkit::build_bmp(f.recipe), expected_image(f)}; }

Sample small_sample(uint32_t seed = 1) {
  return sample_of(make_fixture(40, 24, 0, random_picture(13, 7, 0, seed), 0));
}

// 300 rows: with --band 10 the module reports after every row, so a signal at
// report 25 lands in the middle of the third band's read.
Sample tall_sample(uint32_t compression = 0) {
  return sample_of(
      make_fixture(40, 8, compression, random_picture(64, 300, compression ? 5 : 256, 7), 256));
}

const std::vector<std::string> kBands{"--band", "10"};

// "png", "P6", "P7", "empty" or "other", from the first bytes.
std::string kind_of(const Bytes& bytes) {
  static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.empty()) return "empty";
  if (bytes.size() >= 8 && std::equal(png, png + 8, bytes.begin())) return "png";
  if (bytes.size() >= 3 && bytes[0] == 'P' && (bytes[1] == '6' || bytes[1] == '7') &&
      bytes[2] == '\n') {
    return bytes[1] == '6' ? "P6" : "P7";
  }
  return "other";
}

// The picture in a PNG, PPM or PAM file, or the reason there is none.
std::string picture_of(const Bytes& bytes, RgbImage& image) {
  const std::string kind = kind_of(bytes);
  if (kind == "png") return read_png(bytes, image);
  if (kind == "P6" || kind == "P7") return read_pnm(bytes, image);
  return "not a picture: " + kind;
}

// Whether `bytes` show `want`; "" or what differs.
std::string shows(const Bytes& bytes, const RgbImage& want) {
  RgbImage got;
  const std::string error = picture_of(bytes, got);
  return error.empty() ? first_difference(got, want) : error;
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// qxhost's temporary files anywhere under `dir`.
std::vector<std::string> temporaries_under(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".qxhost-") != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

struct stat lstat_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

std::string link_text(const std::string& path) {
  std::error_code error;
  const fs::path to = fs::read_symlink(path, error);
  return error ? "" : to.string();
}

size_t lines_in(const std::string& text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Neither a signal nor a sanitizer ended it.
void expect_clean_end(const RunResult& r) {
  EXPECT_EQ(r.signal, 0) << describe(r);
  EXPECT_FALSE(r.timed_out) << describe(r);
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

RunOptions options_with_env(const std::vector<std::string>& env) {
  RunOptions options;
  options.env = env;
  return options;
}

RunOptions options_with_umask(int umask) {
  RunOptions options;
  options.umask = umask;
  return options;
}

// OUT is given with -o: as the last argument, a name without an output
// extension would be another IN.
std::vector<std::string> convert_args(const std::string& in, const std::string& out,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"convert", in, "-o", out};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A reader on a FIFO that never blocks the test: it holds a write end of its
// own, so that qxhost's open finds a reader at once and the reading ends only
// when finish() lets go of that end.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    keeper_ = fd_ < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0 || keeper_ < 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this] {
      uint8_t buffer[4096];
      for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes_.insert(bytes_.end(), buffer, buffer + n);
      }
    });
  }
  ~FifoReader() { finish(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool ready() const { return fd_ >= 0 && keeper_ >= 0; }
  // Everything written to the FIFO, once its writers have closed it.
  Bytes finish() {
    if (keeper_ >= 0) ::close(keeper_);
    keeper_ = -1;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return bytes_;
  }

 private:
  int fd_ = -1;
  int keeper_ = -1;
  std::thread thread_;
  Bytes bytes_;
};

// ---- Regular OUT: the permission bits --------------------------------------

struct ModeCase {
  const char* name;
  int existing_mode;  // of an OUT there before; -1 for a new one
  int umask;
  mode_t want;
};

const ModeCase kModes[] = {
    {"new_umask_022", -1, 022, 0644},   {"new_umask_027", -1, 027, 0640},
    {"new_umask_077", -1, 077, 0600},   {"new_umask_000", -1, 0, 0666},
    {"existing_0600", 0600, 022, 0600}, {"existing_0600_umask_000", 0600, 0, 0600},
    {"existing_0604", 0604, 022, 0604}, {"existing_0755_umask_077", 0755, 077, 0755},
    {"existing_0444", 0444, 022, 0444},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class OutModes : public ::testing::TestWithParam<ModeCase> {};

// A replaced OUT keeps its bits whatever the umask; a new one follows it.
TEST_P(OutModes, ReplacedKeepsItsBitsNewFollowsTheUmask) {
  const ModeCase& c = GetParam();
  ScratchDir dir;
  const Sample s = small_sample();
  const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  if (c.existing_mode >= 0) {
    ASSERT_TRUE(write_bytes(out, Bytes{'o', 'l', 'd'}));
    ASSERT_EQ(::chmod(out.c_str(), mode_t(c.existing_mode)), 0);
  }
  RunOptions options;
  options.umask = c.umask;
  const RunResult r = run_qxhost(convert_args(in, out), options);
  expect_clean_end(r);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(shows(read_bytes(out), s.want), "");
  EXPECT_TRUE(S_ISREG(lstat_of(out).st_mode));
  EXPECT_EQ(mode_of(out), c.want) << std::oct << mode_of(out);
  EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "out.png"}));
}

INSTANTIATE_TEST_SUITE_P(Host, OutModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSafety, AReplacedOutKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can give the existing OUT an owner other than itself";
  }
  ScratchDir dir;
  const Sample s = small_sample();
  const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  ASSERT_TRUE(write_bytes(out, Bytes{'o', 'l', 'd'}));
  ASSERT_EQ(::chown(out.c_str(), 4242, 4343), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  const RunResult r = run_qxhost(convert_args(in, out));
  expect_clean_end(r);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(shows(read_bytes(out), s.want), "");
  const struct stat info = lstat_of(out);
  EXPECT_EQ(info.st_uid, 4242u);
  EXPECT_EQ(info.st_gid, 4343u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// ---- Symbolic links --------------------------------------------------------

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it holds; {dir}: the folder
  const char* out;
  const char* target;  // the file the chain ends at
  bool target_exists;  // made before, mode 0600
  std::vector<std::string> folders;
};

const LinkCase kLinks[] = {
    {"to_a_file", {{"out.png", "target.png"}}, "out.png", "target.png", true, {}},
    {"chain",
     {{"out.png", "next.png"}, {"next.png", "target.png"}},
     "out.png",
     "target.png",
     true,
     {}},
    {"into_another_folder",
     {{"a/out.png", "../b/target.png"}},
     "a/out.png",
     "b/target.png",
     true,
     {"a", "b"}},
    {"absolute", {{"out.png", "{dir}/b/target.png"}}, "out.png", "b/target.png", true, {"b"}},
    {"dangling", {{"out.png", "made.png"}}, "out.png", "made.png", false, {}},
    {"dangling_chain",
     {{"out.png", "next.png"}, {"next.png", "made.png"}},
     "out.png",
     "made.png",
     false,
     {}},
    {"dangling_into_another_folder",
     {{"a/out.png", "../b/made.png"}},
     "a/out.png",
     "b/made.png",
     false,
     {"a", "b"}},
    {"dangling_absolute", {{"out.png", "{dir}/b/made.png"}}, "out.png", "b/made.png", false, {"b"}},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class OutLinks : public ::testing::TestWithParam<LinkCase> {};

// The file at the end of OUT's links is written, under a temporary name
// beside it; every link stays the link it was.
TEST_P(OutLinks, TheFileTheyLeadToIsWrittenAndTheLinksStay) {
  const LinkCase& c = GetParam();
  ScratchDir dir;
  const Sample s = small_sample(3);
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  for (const std::string& folder : c.folders) fs::create_directory(dir.file(folder));
  std::vector<std::pair<std::string, std::string>> links;
  for (auto [link, to] : c.links) {
    if (to.rfind("{dir}", 0) == 0) to = dir.path + to.substr(5);
    ASSERT_EQ(::symlink(to.c_str(), dir.file(link).c_str()), 0) << std::strerror(errno);
    links.emplace_back(link, to);
  }
  const std::string target = dir.file(c.target);
  if (c.target_exists) {
    ASSERT_TRUE(write_bytes(target, Bytes{'o', 'l', 'd'}));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  }
  const RunResult r = run_qxhost(convert_args(in, dir.file(c.out)), options_with_umask(022));
  expect_clean_end(r);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  for (const auto& [link, to] : links) {
    EXPECT_TRUE(S_ISLNK(lstat_of(dir.file(link)).st_mode)) << link;
    EXPECT_EQ(link_text(dir.file(link)), to) << link;
  }
  EXPECT_TRUE(S_ISREG(lstat_of(target).st_mode));
  EXPECT_EQ(shows(read_bytes(target), s.want), "");
  EXPECT_EQ(mode_of(target), c.target_exists ? 0600u : 0644u);
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Host, OutLinks, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- FIFOs and devices: written as they are --------------------------------

// fifo_link and dev_null_link: OUT is a link to a FIFO beside it, or to
// /dev/null.
enum class Node { fifo, fifo_link, null_device, dev_null_link, full_device, dev_full };

struct StreamCase {
  const char* name;
  Node node;
  const char* out;  // in the folder, but for dev_full
  std::vector<std::string> extra;
  int exit_code;
  const char* kind;     // of what the FIFO carried
  const char* message;  // after "qxhost: OUT: "
};

const StreamCase kStreams[] = {
    {"fifo", Node::fifo, "out.png", {}, 0, "png", nullptr},
    {"fifo_without_extension", Node::fifo, "out", {}, 0, "png", nullptr},
    {"fifo_pam", Node::fifo, "out.pam", {}, 0, "P7", nullptr},
    {"fifo_format_ppm", Node::fifo, "out", {"-f", "ppm"}, 0, "P6", nullptr},
    {"link_to_a_fifo", Node::fifo_link, "out.png", {}, 0, "png", nullptr},
    {"link_to_dev_null", Node::dev_null_link, "out.png", {}, 0, nullptr, nullptr},
    {"null_device", Node::null_device, "out.png", {}, 0, nullptr, nullptr},
    {"null_device_without_extension", Node::null_device, "sink", {}, 0, nullptr, nullptr},
    {"full_device",
     Node::full_device,
     "out.png",
     {},
     1,
     nullptr,
     "cannot write: No space left on device"},
    {"dev_full",
     Node::dev_full,
     "/dev/full",
     {},
     1,
     nullptr,
     "cannot write: No space left on device"},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class OutStreams : public ::testing::TestWithParam<StreamCase> {};

// A FIFO or a device is opened and written, never replaced: it stays what it
// was, and nothing is made beside it.
TEST_P(OutStreams, AreWrittenDirectlyAndStayWhatTheyWere) {
  const StreamCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  const std::string out = c.node == Node::dev_full ? c.out : dir.file(c.out);
  // Where the bytes go: OUT itself, or what its link leads to.
  std::string node = out;
  std::string link;
  dev_t device = 0;
  switch (c.node) {
    case Node::fifo_link:
      link = "fifo";
      node = dir.file(link);
      [[fallthrough]];
    case Node::fifo:
      ASSERT_EQ(::mkfifo(node.c_str(), 0644), 0) << std::strerror(errno);
      break;
    case Node::dev_null_link:
      link = node = "/dev/null";
      device = makedev(1, 3);
      break;
    case Node::null_device:
    case Node::full_device: {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: mknod makes the device node";
      device = c.node == Node::null_device ? makedev(1, 3) : makedev(1, 7);
      if (::mknod(out.c_str(), S_IFCHR | 0666, device) != 0) {
        GTEST_SKIP() << "mknod refused here: " << std::strerror(errno);
      }
      const int probe = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
      if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here: " << std::strerror(errno);
      ::close(probe);
      break;
    }
    case Node::dev_full:
      break;
  }
  if (!link.empty()) {
    ASSERT_EQ(::symlink(link.c_str(), out.c_str()), 0) << std::strerror(errno);
  }
  std::vector<std::string> extra = c.extra;
  extra.push_back("--quiet");
  std::optional<FifoReader> reader;
  if (c.node == Node::fifo || c.node == Node::fifo_link) {
    reader.emplace(node);
    ASSERT_TRUE(reader->ready()) << std::strerror(errno);
  }
  const RunResult r = run_qxhost(convert_args(in, out, extra));
  const Bytes carried = reader ? reader->finish() : Bytes{};
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  if (c.message != nullptr) {
    EXPECT_EQ(r.err, "qxhost: " + out + ": " + c.message + "\n");
  } else {
    EXPECT_EQ(r.err, "");
  }
  if (c.kind != nullptr) {
    EXPECT_EQ(kind_of(carried), c.kind);
    EXPECT_EQ(shows(carried, s.want), "");
  }
  if (!link.empty()) {
    EXPECT_EQ(link_text(out), link);
  }
  const struct stat info = lstat_of(node);
  if (reader) {
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
  } else {
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    if (device != 0) {
      EXPECT_EQ(info.st_rdev, device);
    }
  }
  std::vector<std::string> want{"in.bmp"};
  if (c.node != Node::dev_full) want.push_back(c.out);
  if (c.node == Node::fifo_link) want.insert(want.begin(), "fifo");
  EXPECT_EQ(sorted_entries(dir.path), want);
}

INSTANTIATE_TEST_SUITE_P(Host, OutStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Write errors on a regular OUT ------------------------------------------

struct WriteErrorCase {
  const char* name;
  const char* out;       // "-": standard output, on the file out.ppm
  const char* existing;  // what OUT holds before, or nullptr
  bool through_a_link;   // OUT is link.ppm, a link to out.ppm
};

const WriteErrorCase kWriteErrors[] = {
    {"new", "out.ppm", nullptr, false},          {"existing", "out.ppm", "old", false},
    {"through_a_link", "link.ppm", "old", true}, {"dangling_link", "link.ppm", nullptr, true},
    {"standard_output", "-", "", false},
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

class OutWriteErrors : public ::testing::TestWithParam<WriteErrorCase> {};

// A file-size limit makes the writes fail part of the way: the system's
// reason, said of OUT, and OUT as it was, with no temporary file beside it.
TEST_P(OutWriteErrors, NameOutAndLeaveItAsItWas) {
  const WriteErrorCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string in = dir.file("in.bmp"), target = dir.file("out.ppm");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  if (c.existing != nullptr) {
    ASSERT_TRUE(write_bytes(target, Bytes(c.existing, c.existing + std::strlen(c.existing))));
  }
  if (c.through_a_link) {
    ASSERT_EQ(::symlink("out.ppm", dir.file("link.ppm").c_str()), 0);
  }
  const bool to_stdout = std::string(c.out) == "-";
  const std::string out = to_stdout ? "-" : dir.file(c.out);
  RunOptions options;
  // Room for the headers and some rows; the PPM needs 57,600 bytes.
  options.file_size_limit = 8192;
  if (to_stdout) options.stdout_path = target;
  const std::vector<std::string> before = sorted_entries(dir.path);
  const RunResult r = run_qxhost(convert_args(in, out, {"-f", "ppm", "-q"}), options);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.err, "qxhost: " + (to_stdout ? std::string("standard output") : out) +
                       ": cannot write: File too large\n");
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
  EXPECT_EQ(sorted_entries(dir.path), before);
  if (c.through_a_link) {
    EXPECT_EQ(link_text(dir.file("link.ppm")), "out.ppm");
  }
  if (c.existing != nullptr && !to_stdout) {
    EXPECT_EQ(read_bytes(target), Bytes(c.existing, c.existing + std::strlen(c.existing)));
  }
}

INSTANTIATE_TEST_SUITE_P(Host, OutWriteErrors, ::testing::ValuesIn(kWriteErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OUT that is IN --------------------------------------------------------

struct SameCase {
  const char* name;
  // Names in the folder, where in.bmp holds the bitmap. IN "-": standard
  // input on in.bmp; OUT "-" or a descriptor's link: standard output on it.
  const char* in;
  const char* out;
  const char* symlink = nullptr;    // made as a link to in.bmp
  const char* hard_link = nullptr;  // made as another name of in.bmp
};

const SameCase kSame[] = {
    {"same_name", "in.bmp", "in.bmp"},
    {"another_path", "in.bmp", "./in.bmp"},
    {"out_through_a_symlink", "in.bmp", "link.png", "link.png"},
    {"in_through_a_symlink", "link.bmp", "in.bmp", "link.bmp"},
    {"both_through_a_symlink", "link.bmp", "link.bmp", "link.bmp"},
    {"out_through_a_hard_link", "in.bmp", "hard.png", nullptr, "hard.png"},
    {"in_through_a_hard_link", "hard.bmp", "in.bmp", nullptr, "hard.bmp"},
    {"standard_output_on_in", "in.bmp", "-"},
    {"dev_stdout_on_in", "in.bmp", "/dev/stdout"},
    {"proc_fd_on_in", "in.bmp", "/proc/self/fd/1"},
    {"standard_input_on_out", "-", "in.bmp"},
    {"standard_input_on_a_link_of_out", "-", "link.png", "link.png"},
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class OutIsIn : public ::testing::TestWithParam<SameCase> {};

// Refused before anything is read for decoding: IN stays byte for byte.
TEST_P(OutIsIn, IsRefusedAndInStaysAsItWas) {
  const SameCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string bitmap = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(bitmap, s.bmp));
  if (c.symlink != nullptr) {
    ASSERT_EQ(::symlink("in.bmp", dir.file(c.symlink).c_str()), 0);
  }
  if (c.hard_link != nullptr) {
    ASSERT_EQ(::link(bitmap.c_str(), dir.file(c.hard_link).c_str()), 0);
  }
  const std::vector<std::string> before = sorted_entries(dir.path);
  RunOptions options;
  options.env = {kTripwire};
  const std::string in = std::string(c.in) == "-" ? "-" : dir.file(c.in);
  if (in == "-") options.stdin_path = bitmap;
  const bool on_stdout = c.out[0] == '-' || c.out[0] == '/';
  if (on_stdout) options.stdout_path = bitmap;
  const std::string out = on_stdout ? c.out : dir.file(c.out);
  // -f, so that OUT's extension is not what refuses it.
  const RunResult r = run_qxhost(convert_args(in, out, {"-f", "png", "-q"}), options);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  EXPECT_EQ(r.err, "qxhost: " + (in == "-" ? "standard input" : in) + ": OUT " + out +
                       " is this same file; nothing converted\n");
  EXPECT_EQ(read_bytes(bitmap), s.bmp);
  EXPECT_EQ(sorted_entries(dir.path), before);
  if (c.symlink != nullptr) {
    EXPECT_EQ(link_text(dir.file(c.symlink)), "in.bmp");
  }
}

INSTANTIATE_TEST_SUITE_P(Host, OutIsIn, ::testing::ValuesIn(kSame),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OUT that cannot be written: refused before decoding -------------------

struct BlockedCase {
  const char* name;
  const char* out;
  std::vector<std::string> extra;
  const char* message;  // after "qxhost: OUT: "
};

// The folder holds in.bmp, the folders x.png and folder, link.png, a link to
// folder, and loop.png and loop2.png, links to each other.
// DIR in a message stands for the folder.
const BlockedCase kBlocked[] = {
    {"directory", "x.png", {}, "is a folder: --out-dir DIR/x.png writes into it"},
    {"directory_with_format",
     "folder",
     {"-f", "png"},
     "is a folder: --out-dir DIR/folder writes into it"},
    {"link_to_a_directory", "link.png", {}, "is a folder: --out-dir DIR/link.png writes into it"},
    {"missing_folder",
     "no/such/out.png",
     {},
     "cannot write into the folder DIR/no/such: No such file or directory"},
    {"file_as_a_folder", "in.bmp/out.png", {}, "cannot write: Not a directory"},
    {"link_loop", "loop.png", {}, "cannot write: Too many levels of symbolic links"},
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class OutBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(OutBlocked, FailsBeforeDecodingAndWritesNothing) {
  const BlockedCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), s.bmp));
  fs::create_directory(dir.file("x.png"));
  fs::create_directory(dir.file("folder"));
  ASSERT_EQ(::symlink("folder", dir.file("link.png").c_str()), 0);
  ASSERT_EQ(::symlink("loop2.png", dir.file("loop.png").c_str()), 0);
  ASSERT_EQ(::symlink("loop.png", dir.file("loop2.png").c_str()), 0);
  std::vector<std::string> extra = c.extra;
  extra.push_back("-q");
  const RunResult r = run_qxhost(convert_args(dir.file("in.bmp"), dir.file(c.out), extra),
                                 options_with_env({kTripwire}));
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  std::string message = c.message;
  if (const size_t at = message.find("DIR"); at != std::string::npos) {
    message.replace(at, 3, dir.path);
  }
  EXPECT_EQ(r.err, "qxhost: " + dir.file(c.out) + ": " + message + "\n");
  EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"folder", "in.bmp", "link.png",
                                                                "loop.png", "loop2.png", "x.png"}));
  EXPECT_TRUE(fs::is_empty(dir.file("x.png")));
  EXPECT_TRUE(fs::is_empty(dir.file("folder")));
  EXPECT_EQ(read_bytes(dir.file("in.bmp")), s.bmp);
}

INSTANTIATE_TEST_SUITE_P(Host, OutBlocked, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSafety, AnOutInAReadOnlyFolderFailsBeforeDecoding) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "runs as root, which writes into a read-only folder anyway";
  }
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), tall_sample().bmp));
  const std::string folder = dir.file("read-only");
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing OUT" : "new OUT");
    const std::string out = folder + "/out.png";
    if (existing) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      ASSERT_TRUE(write_bytes(out, Bytes{'o', 'l', 'd'}));
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    const RunResult r =
        run_qxhost(convert_args(dir.file("in.bmp"), out), options_with_env({kTripwire}));
    expect_clean_end(r);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "qxhost: " + out + ": cannot create a file beside it: Permission denied\n");
    EXPECT_EQ(sorted_entries(folder),
              existing ? std::vector<std::string>{"out.png"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(read_bytes(out), (Bytes{'o', 'l', 'd'}));
    }
  }
  ::chmod(folder.c_str(), 0755);
}

// ---- Long names ------------------------------------------------------------

struct LongNameCase {
  const char* name;
  size_t length;  // of OUT's name, ".png" included
  bool existing;
  int signal;  // raised at report 25; 0 for none
};

const LongNameCase kLongNames[] = {
    {"new_255", 255, false, 0},
    {"existing_255", 255, true, 0},
    {"new_254", 254, false, 0},
    {"new_241", 241, false, 0},  // the temporary name cut by one byte
    {"new_240", 240, false, 0},  // the whole name fits the temporary name
    {"interrupted_new_255", 255, false, SIGINT},
    {"interrupted_existing_255", 255, true, SIGTERM},
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

class OutLongNames : public ::testing::TestWithParam<LongNameCase> {};

// The temporary name beside OUT is cut to fit the folder's limit; it goes
// however the conversion ends.
TEST_P(OutLongNames, ConvertAndLeaveNoTemporaryFile) {
  const LongNameCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  const std::string name = std::string(c.length - 4, 'n') + ".png";
  const std::string out = dir.file(name);
  const Bytes old{'o', 'l', 'd'};
  if (!write_bytes(out, old)) GTEST_SKIP() << "this file system refuses a name of " << c.length;
  if (!c.existing) {
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }
  RunOptions options;
  if (c.signal != 0) options.env = {signal_at_report(25, c.signal)};
  const RunResult r = run_qxhost(convert_args(in, out, kBands), options);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.signal == 0 ? 0 : 128 + c.signal) << describe(r);
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
  if (c.signal == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shows(read_bytes(out), s.want), "");
  } else if (c.existing) {
    EXPECT_EQ(read_bytes(out), old);
  }
  std::vector<std::string> want{"in.bmp"};
  if (c.signal == 0 || c.existing) want.push_back(name);
  EXPECT_EQ(sorted_entries(dir.path), want);
}

INSTANTIATE_TEST_SUITE_P(Host, OutLongNames, ::testing::ValuesIn(kLongNames),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --no-clobber ----------------------------------------------------------

struct NoClobberCase {
  const char* name;
  const char* flag;
  bool existing;
};

const NoClobberCase kNoClobber[] = {
    {"long_flag_existing", "--no-clobber", true},
    {"short_flag_existing", "-n", true},
    {"long_flag_new", "--no-clobber", false},
    {"short_flag_new", "-n", false},
};

void PrintTo(const NoClobberCase& c, std::ostream* os) { *os << c.name; }

class NoClobber : public ::testing::TestWithParam<NoClobberCase> {};

TEST_P(NoClobber, KeepsAnExistingOutAndWritesANewOne) {
  const NoClobberCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  const Bytes old{'o', 'l', 'd'};
  if (c.existing) {
    ASSERT_TRUE(write_bytes(out, old));
  }
  RunOptions options;
  // An existing OUT is left before anything is decoded.
  if (c.existing) options.env = {kTripwire};
  const RunResult r = run_qxhost(convert_args(in, out, {c.flag}), options);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  if (c.existing) {
    EXPECT_EQ(r.err, "qxhost: " + out + ": exists; left as it is (--no-clobber)\n");
    EXPECT_EQ(read_bytes(out), old);
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shows(read_bytes(out), s.want), "");
  }
  EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "out.png"}));
}

INSTANTIATE_TEST_SUITE_P(Host, NoClobber, ::testing::ValuesIn(kNoClobber),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OUT changed while IN is converted --------------------------------------

enum class Meanwhile { file_made, dangling_link_made, folder_made, its_folder_removed };

struct MeanwhileCase {
  const char* name;
  Meanwhile change;
  bool no_clobber;
  int exit_code;
  const char* message;  // after "qxhost: OUT: "; nullptr when converted
};

const MeanwhileCase kMeanwhile[] = {
    {"file_made_no_clobber", Meanwhile::file_made, true, 0,
     "appeared meanwhile; left as it is (--no-clobber)"},
    {"dangling_link_made_no_clobber", Meanwhile::dangling_link_made, true, 0,
     "appeared meanwhile; left as it is (--no-clobber)"},
    {"folder_made_no_clobber", Meanwhile::folder_made, true, 0,
     "appeared meanwhile; left as it is (--no-clobber)"},
    {"file_made", Meanwhile::file_made, false, 0, nullptr},
    {"folder_made", Meanwhile::folder_made, false, 1, "cannot write: Is a directory"},
    {"its_folder_removed", Meanwhile::its_folder_removed, false, 1,
     "cannot write: No such file or directory"},
};

void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }

class OutMeanwhile : public ::testing::TestWithParam<MeanwhileCase> {};

// OUT is renamed into place only at the end, and with --no-clobber only
// where nothing has come meanwhile; whatever happens, the temporary file
// goes.
TEST_P(OutMeanwhile, TheRenameAtTheEndDecides) {
  const MeanwhileCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample();
  const std::string in = dir.file("in.bmp"), folder = dir.file("sub"), out = folder + "/out.png";
  ASSERT_TRUE(write_bytes(in, s.bmp));
  fs::create_directory(folder);
  std::vector<std::string> args = convert_args(in, out, kBands);
  if (c.no_clobber) args.push_back("--no-clobber");
  StartedQxhost child(args, options_with_env({signal_at_report(25, SIGSTOP)}));
  ASSERT_TRUE(child.wait_until_stopped()) << describe(child.finish());
  ASSERT_EQ(temporaries_under(dir.path).size(), 1u);
  const Bytes made{'m', 'a', 'd', 'e'};
  switch (c.change) {
    case Meanwhile::file_made:
      ASSERT_TRUE(write_bytes(out, made));
      break;
    case Meanwhile::dangling_link_made:
      ASSERT_EQ(::symlink("nowhere.png", out.c_str()), 0);
      break;
    case Meanwhile::folder_made:
      ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
      break;
    case Meanwhile::its_folder_removed:
      fs::remove_all(folder);
      break;
  }
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const RunResult r = child.finish();
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  EXPECT_EQ(r.err, c.message == nullptr ? "" : "qxhost: " + out + ": " + c.message + "\n");
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
  switch (c.change) {
    case Meanwhile::file_made:
      if (c.no_clobber) {
        EXPECT_EQ(read_bytes(out), made);
      } else {
        EXPECT_EQ(shows(read_bytes(out), s.want), "");
      }
      break;
    case Meanwhile::dangling_link_made:
      EXPECT_EQ(link_text(out), "nowhere.png");
      EXPECT_FALSE(fs::exists(folder + "/nowhere.png"));
      break;
    case Meanwhile::folder_made:
      EXPECT_TRUE(fs::is_directory(out));
      EXPECT_TRUE(fs::is_empty(out));
      break;
    case Meanwhile::its_folder_removed:
      EXPECT_FALSE(fs::exists(folder));
      break;
  }
  const std::vector<std::string> top = c.change == Meanwhile::its_folder_removed
                                           ? std::vector<std::string>{"in.bmp"}
                                           : std::vector<std::string>{"in.bmp", "sub"};
  EXPECT_EQ(sorted_entries(dir.path), top);
}

INSTANTIATE_TEST_SUITE_P(Host, OutMeanwhile, ::testing::ValuesIn(kMeanwhile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Standard output that cannot be written --------------------------------

struct StdoutCase {
  std::string name;
  std::vector<std::string> args;  // "IN" stands for a bitmap
  bool closed;                    // else standard output is /dev/full
};

std::vector<StdoutCase> stdout_cases() {
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"info", {"info", "IN"}},
      {"info_json", {"info", "--json", "IN"}},
      {"help", {"--help"}},
      {"help_command", {"help", "convert"}},
      {"convert_help", {"convert", "--help"}},
      {"version", {"--version"}},
      {"convert_to_standard_output", {"convert", "IN", "-", "--quiet"}},
  };
  std::vector<StdoutCase> cases;
  for (const auto& [name, args] : commands) {
    cases.push_back({std::string(name) + "_full", args, false});
    cases.push_back({std::string(name) + "_closed", args, true});
  }
  return cases;
}

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StdoutErrors : public ::testing::TestWithParam<StdoutCase> {};

// Output that does not reach standard output is a failure, said once, with
// the system's reason.
TEST_P(StdoutErrors, ExitOneWithOneMessage) {
  const StdoutCase& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), tall_sample().bmp));
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "IN") a = dir.file("in.bmp");
  }
  RunOptions options;
  if (c.closed) {
    options.close_stdout = true;
  } else {
    options.stdout_path = "/dev/full";
  }
  const RunResult r = run_qxhost(args, options);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.closed ? "Bad file descriptor" : "No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines_in(r.err), 1u) << r.err;
  EXPECT_EQ(sorted_entries(dir.path), std::vector<std::string>{"in.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Host, StdoutErrors, ::testing::ValuesIn(stdout_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Signals ---------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signal;
  int exit_code;
};

const SignalCase kSignals[] = {
    {"INT", SIGINT, 130},   {"TERM", SIGTERM, 143}, {"HUP", SIGHUP, 129},   {"QUIT", SIGQUIT, 131},
    {"USR1", SIGUSR1, 138}, {"USR2", SIGUSR2, 140}, {"ALRM", SIGALRM, 142}, {"PIPE", SIGPIPE, 141},
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

const Bytes kOld{'o', 'l', 'd'};

// What a signal leaves on standard error: its line, but nothing for
// SIGPIPE, which ends qxhost quietly, as it ends cat.
std::string said_for(const SignalCase& c, const std::string& line) {
  return c.signal == SIGPIPE ? "" : line;
}

// After a signal: OUT as it was (absent, or the old bytes) and no temporary
// file.
void expect_out_as_it_was(const ScratchDir& dir, bool existing) {
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
  if (existing) {
    EXPECT_EQ(read_bytes(dir.file("out.png")), kOld);
    EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "out.png"}));
  } else {
    EXPECT_EQ(sorted_entries(dir.path), std::vector<std::string>{"in.bmp"});
  }
}

TEST_P(Signals, RaisedInsideTheModulesReadLeaveNoOutput) {
  const SignalCase& c = GetParam();
  for (const uint32_t compression : {0u, 1u}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(compression ? "run-length" : "uncompressed") +
                   (existing ? ", existing OUT" : ", new OUT"));
      ScratchDir dir;
      ASSERT_TRUE(write_bytes(dir.file("in.bmp"), tall_sample(compression).bmp));
      if (existing) {
        ASSERT_TRUE(write_bytes(dir.file("out.png"), kOld));
      }
      const RunResult r = run_qxhost(convert_args(dir.file("in.bmp"), dir.file("out.png"), kBands),
                                     options_with_env({signal_at_report(25, c.signal)}));
      expect_clean_end(r);
      EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
      EXPECT_EQ(r.err, said_for(c, "qxhost: " + dir.file("in.bmp") +
                                       ": interrupted; no output written\n"));
      expect_out_as_it_was(dir, existing);
    }
  }
}

// Stopped in the middle of a read, the temporary file is there; the signal
// sent then removes it.
TEST_P(Signals, SentWhileTheTemporaryFileIsThereRemoveIt) {
  const SignalCase& c = GetParam();
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing OUT" : "new OUT");
    ScratchDir dir;
    ASSERT_TRUE(write_bytes(dir.file("in.bmp"), tall_sample().bmp));
    if (existing) {
      ASSERT_TRUE(write_bytes(dir.file("out.png"), kOld));
    }
    StartedQxhost child(convert_args(dir.file("in.bmp"), dir.file("out.png"), kBands),
                        options_with_env({signal_at_report(25, SIGSTOP)}));
    ASSERT_TRUE(child.wait_until_stopped()) << describe(child.finish());
    const std::vector<std::string> during = temporaries_under(dir.path);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(fs::path(during[0]).filename().string().rfind(".out.png.qxhost-", 0), 0u)
        << during[0];
    ASSERT_EQ(::kill(child.pid(), c.signal), 0);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const RunResult r = child.finish();
    expect_clean_end(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    EXPECT_EQ(r.err,
              said_for(c, "qxhost: " + dir.file("in.bmp") + ": interrupted; no output written\n"));
    expect_out_as_it_was(dir, existing);
  }
}

// Whether `pid` sits in system call `call` (an open for writing, when it is
// openat), its handler for `signal` installed. Where /proc/PID/syscall
// cannot be read, a sleeping process with the handler installed is taken
// for one.
bool blocked_in(pid_t pid, long call, int signal) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line, state;
  unsigned long long caught = 0;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) state = line.substr(6);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  if ((caught >> (signal - 1) & 1) == 0 || state.find('S') == std::string::npos) return false;
  std::ifstream syscall_file(proc + "/syscall");
  if (!syscall_file) return true;
  std::string number, first, second, third;
  syscall_file >> number >> first >> second >> third;
  if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) return false;
  if (std::stol(number) != call) return false;
  return call != SYS_openat || (std::stoul(third, nullptr, 16) & O_ACCMODE) == O_WRONLY;
}

// Waits, as long as it runs, until `child` blocks in `call`.
::testing::AssertionResult wait_until_blocked(StartedQxhost& child, long call, int signal) {
  // The safety net only: qxhost stays blocked there until the test acts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!blocked_in(child.pid(), call, signal)) {
    if (!child.running()) return ::testing::AssertionFailure() << "it ended first";
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure() << "it never blocked in system call " << call;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

TEST_P(Signals, SentWhileOpeningAFifoWithoutAReaderEndIt) {
  const SignalCase& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), tall_sample().bmp));
  const std::string out = dir.file("out.png");
  ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
  StartedQxhost child(convert_args(dir.file("in.bmp"), out));
  ASSERT_TRUE(wait_until_blocked(child, SYS_openat, c.signal)) << describe(child.finish());
  ASSERT_EQ(::kill(child.pid(), c.signal), 0);
  const RunResult r = child.finish();
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(S_ISFIFO(lstat_of(out).st_mode));
  EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "out.png"}));
}

// A reader that holds the FIFO open and never reads: qxhost fills the pipe
// and waits in its write.
TEST_P(Signals, SentWhileWritingToAStalledFifoEndIt) {
  const SignalCase& c = GetParam();
  ScratchDir dir;
  // 230,400 bytes of PPM pixels, well past what a pipe holds.
  const Sample s = sample_of(make_fixture(40, 24, 0, random_picture(256, 300, 0, 9), 0));
  const std::string in = dir.file("in.bmp"), out = dir.file("out.ppm");
  ASSERT_TRUE(write_bytes(in, s.bmp));
  ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
  const int stalled = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stalled, 0) << std::strerror(errno);
  StartedQxhost child(convert_args(in, out));
  const ::testing::AssertionResult blocked = wait_until_blocked(child, SYS_write, c.signal);
  if (blocked) ::kill(child.pid(), c.signal);
  const RunResult r = child.finish();
  ::close(stalled);
  ASSERT_TRUE(blocked) << describe(r);
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  EXPECT_EQ(r.err, said_for(c, "qxhost: " + in + ": interrupted\n"));
  EXPECT_TRUE(S_ISFIFO(lstat_of(out).st_mode));
  EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "out.ppm"}));
}

INSTANTIATE_TEST_SUITE_P(Host, Signals, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- IN changed while it is converted --------------------------------------

struct SwapCase {
  const char* name;
  bool symlink;  // a fresh symbolic link renamed over IN; else a hard link
};

const SwapCase kSwaps[] = {{"symlink", true}, {"hard_link", false}};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class InSwapped : public ::testing::TestWithParam<SwapCase> {};

// IN is opened once and read through that one handle: whichever file the open
// found, qxhost's checks and the module's reads see that one, so each run
// makes the picture of one of the two and nothing else.
TEST_P(InSwapped, EveryRunMakesThePictureOfOneOfTheTwo) {
  const SwapCase& c = GetParam();
  ScratchDir dir;
  const Sample a = sample_of(make_fixture(40, 8, 0, random_picture(24, 16, 256, 21), 256));
  Fixture gapped = make_fixture(40, 24, 0, random_picture(24, 16, 0, 22), 0);
  // Pixels further in, so bfOffBits and the sizes differ.
  gapped.recipe.gap = Bytes(3001, 0xA5);
  const Sample b = sample_of(gapped);
  ASSERT_TRUE(write_bytes(dir.file("a.bmp"), a.bmp));
  ASSERT_TRUE(write_bytes(dir.file("b.bmp"), b.bmp));
  const std::string in = dir.file("in.bmp"), fresh = dir.file("in.bmp.new");
  ASSERT_EQ(
      c.symlink ? ::symlink("a.bmp", in.c_str()) : ::link(dir.file("a.bmp").c_str(), in.c_str()),
      0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string targets[2] = {"a.bmp", "b.bmp"};
    for (uint64_t i = 0; !stop.load(); ++i) {
      const std::string& to = targets[i % 2];
      // A rename between two names of one file leaves both.
      ::unlink(fresh.c_str());
      const int made = c.symlink ? ::symlink(to.c_str(), fresh.c_str())
                                 : ::link(dir.file(to).c_str(), fresh.c_str());
      if (made == 0 && ::rename(fresh.c_str(), in.c_str()) == 0) ++swaps;
    }
  });

  constexpr int kWorkers = 4, kRunsEach = 75;
  struct Tally {
    int a = 0, b = 0;
    std::vector<std::string> problems;
  };
  Tally tallies[kWorkers];
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string out = dir.file("out" + std::to_string(w) + ".png");
      for (int run = 0; run < kRunsEach; ++run) {
        const RunResult r = run_qxhost(convert_args(in, out));
        const bool sanitizer = r.err.find("Sanitizer") != std::string::npos ||
                               r.err.find("runtime error") != std::string::npos;
        Tally& t = tallies[w];
        if (r.exit_code == 0 && !sanitizer) {
          const Bytes png = read_bytes(out);
          if (shows(png, a.want).empty()) {
            ++t.a;
          } else if (shows(png, b.want).empty()) {
            ++t.b;
          } else {
            t.problems.push_back("a picture of neither: " + shows(png, a.want) + " / " +
                                 shows(png, b.want));
          }
        } else {
          t.problems.push_back(describe(r));
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  stop = true;
  swapper.join();

  int total = 0;
  for (const Tally& t : tallies) {
    for (const std::string& p : t.problems) ADD_FAILURE() << p;
    total += t.a + t.b;
  }
  EXPECT_EQ(total, kWorkers * kRunsEach);
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Host, InSwapped, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Change {
  shrink_by_one,
  shrink_to_half,
  shrink_to_headers,
  grow,
  grow_the_missing_rows,  // IN short at first, converted --partial
  replace,                // another bitmap renamed over IN
  remove,
};

struct ChangeCase {
  const char* name;
  uint32_t compression;
  Change change;
};

const ChangeCase kChanges[] = {
    {"uncompressed_shrunk_by_one_byte", 0, Change::shrink_by_one},
    {"uncompressed_shrunk_to_half", 0, Change::shrink_to_half},
    {"uncompressed_shrunk_to_its_headers", 0, Change::shrink_to_headers},
    {"uncompressed_grown", 0, Change::grow},
    {"uncompressed_missing_rows_grown", 0, Change::grow_the_missing_rows},
    {"uncompressed_replaced", 0, Change::replace},
    {"uncompressed_removed", 0, Change::remove},
    {"run_length_shrunk_by_one_byte", 1, Change::shrink_by_one},
    {"run_length_shrunk_to_half", 1, Change::shrink_to_half},
    {"run_length_shrunk_to_its_headers", 1, Change::shrink_to_headers},
    {"run_length_grown", 1, Change::grow},
    {"run_length_missing_rows_grown", 1, Change::grow_the_missing_rows},
    {"run_length_replaced", 1, Change::replace},
    {"run_length_removed", 1, Change::remove},
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class InChanged : public ::testing::TestWithParam<ChangeCase> {};

// The length of the first `rows` stored rows of `f`'s pixel data.
size_t pixel_bytes_of_rows(const Fixture& f, size_t rows) {
  const Picture below(f.picture.begin(), f.picture.begin() + long(rows));
  // In the whole stream each of these rows ends with an end of line, two
  // bytes like the end of bitmap that closes `below` on its own.
  return f.recipe.compression == 1 ? testkit::encode_rle8(below).size()
                                   : rows * testkit::row_length(f.recipe.width, 8);
}

// qxhost stops itself in the middle of a read (SIGSTOP at report 25), IN
// changes, and it goes on. A file cut short fails with no output; a file
// grown, replaced or removed converts as it was when it was opened.
TEST_P(InChanged, ShrunkFailsOtherwiseConvertsAsItWas) {
  const ChangeCase& c = GetParam();
  ScratchDir dir;
  const Sample s = tall_sample(c.compression);
  const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
  const size_t size = s.bmp.size();
  const size_t headers = size - s.fixture.recipe.pixels.size();
  // Short by its top 200 rows; the rest comes while qxhost is stopped.
  const size_t short_size = headers + pixel_bytes_of_rows(s.fixture, 100);
  const bool starts_short = c.change == Change::grow_the_missing_rows;
  ASSERT_TRUE(write_bytes(
      in, starts_short ? Bytes(s.bmp.begin(), s.bmp.begin() + long(short_size)) : s.bmp));
  std::vector<std::string> args = convert_args(in, out, kBands);
  if (starts_short) args.push_back("--partial");
  StartedQxhost child(args, options_with_env({signal_at_report(25, SIGSTOP)}));
  ASSERT_TRUE(child.wait_until_stopped()) << describe(child.finish());
  size_t new_size = size;
  switch (c.change) {
    case Change::shrink_by_one:
      new_size = size - 1;
      break;
    case Change::shrink_to_half:
      new_size = size / 2;
      break;
    case Change::shrink_to_headers:
      new_size = headers;
      break;
    case Change::grow:
      std::ofstream(in, std::ios::binary | std::ios::app) << std::string(4096, '\xFF');
      new_size = size + 4096;
      break;
    case Change::grow_the_missing_rows:
      std::ofstream(in, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(s.bmp.data() + short_size),
                 std::streamsize(size - short_size));
      break;
    case Change::replace:
      ASSERT_TRUE(write_bytes(dir.file("other.bmp"), small_sample().bmp));
      ASSERT_EQ(::rename(dir.file("other.bmp").c_str(), in.c_str()), 0);
      new_size = small_sample().bmp.size();
      break;
    case Change::remove:
      ASSERT_EQ(::unlink(in.c_str()), 0);
      break;
  }
  if (c.change < Change::grow) {
    ASSERT_EQ(::truncate(in.c_str(), off_t(new_size)), 0);
  }
  if (c.change != Change::remove) {
    ASSERT_EQ(fs::file_size(in), new_size);
  }
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const RunResult r = child.finish();
  expect_clean_end(r);
  EXPECT_EQ(temporaries_under(dir.path), std::vector<std::string>{});
  if (c.change < Change::grow) {
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "qxhost: " + in + ": the file shrank from " + std::to_string(size) + " to " +
                         std::to_string(new_size) +
                         " bytes while it was converted; its rows cannot be trusted\n");
    EXPECT_EQ(sorted_entries(dir.path), std::vector<std::string>{"in.bmp"});
    return;
  }
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  if (starts_short) {
    // Said when the file was opened, and the rows it lacked then stay black.
    EXPECT_NE(r.err.find("warning: truncated"), std::string::npos) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    const RgbImage want =
        expected_image(s.fixture, [](size_t stored) { return stored < 100 ? SIZE_MAX : 0; });
    EXPECT_EQ(shows(read_bytes(out), want), "");
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shows(read_bytes(out), s.want), "");
  }
  std::vector<std::string> left{"in.bmp", "out.png"};
  if (c.change == Change::remove) left = {"out.png"};
  EXPECT_EQ(sorted_entries(dir.path), left);
}

INSTANTIATE_TEST_SUITE_P(Host, InChanged, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Standard input --------------------------------------------------------

enum class Source { pipe, file, fifo };

struct StdinCase {
  const char* name;
  Source source;
  std::vector<std::string> args;  // "OUT" stands for a file in the folder
  int exit_code;
  const char* message;  // in standard error; "" for nothing there
  const char* writes;   // "file", "stdout", "info", "json" or nullptr
};

// The bitmap is 21,078 bytes.
const StdinCase kStdin[] = {
    {"convert_from_a_pipe", Source::pipe, {"convert", "-", "OUT", "-q"}, 0, "", "file"},
    {"convert_from_a_file", Source::file, {"convert", "-", "OUT", "-q"}, 0, "", "file"},
    {"convert_pipe_to_pipe", Source::pipe, {"convert", "-", "-", "-q"}, 0, "", "stdout"},
    {"convert_from_a_named_fifo", Source::fifo, {"convert", "IN", "OUT", "-q"}, 0, "", "file"},
    {"info_from_a_pipe", Source::pipe, {"info", "-"}, 0, "", "info"},
    {"info_json_from_a_pipe", Source::pipe, {"info", "--json", "-"}, 0, "", "json"},
    {"info_from_a_file", Source::file, {"info", "-"}, 0, "", "info"},
    {"max_input_exactly_the_size",
     Source::pipe,
     {"convert", "-", "OUT", "-q", "--max-input", "21078"},
     0,
     "",
     "file"},
    {"max_input_one_byte_short",
     Source::pipe,
     {"convert", "-", "OUT", "-q", "--max-input", "21077"},
     1,
     "qxhost: standard input: cannot open: it holds more than the 21077 bytes that --max-input "
     "allows\n",
     nullptr},
    {"max_input_room_to_spare",
     Source::pipe,
     {"convert", "-", "OUT", "-q", "--max-input", "100000"},
     0,
     "",
     "file"},
    {"max_input_too_small",
     Source::pipe,
     {"convert", "-", "OUT", "-q", "--max-input", "1000"},
     1,
     "qxhost: standard input: cannot open: it holds more than the 1000 bytes that --max-input "
     "allows\n",
     nullptr},
    {"max_input_too_small_for_info",
     Source::pipe,
     {"info", "-", "--max-input", "1000"},
     1,
     "qxhost: standard input: cannot open: it holds more than the 1000 bytes that --max-input "
     "allows\n",
     nullptr},
    {"max_input_too_small_for_a_named_fifo",
     Source::fifo,
     {"convert", "IN", "OUT", "-q", "--max-input", "1000"},
     1,
     "cannot open: it holds more than the 1000 bytes that --max-input allows\n",
     nullptr},
    // A regular file is read in place, not copied: the bound is for streams.
    {"max_input_leaves_a_file_alone",
     Source::file,
     {"convert", "-", "OUT", "-q", "--max-input", "1000"},
     0,
     "",
     "file"},
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class Stdin : public ::testing::TestWithParam<StdinCase> {};

// Writes `bytes` into the FIFO from a process of its own, which blocks in its
// open until qxhost opens the other end; the test ends it afterwards.
pid_t feed_fifo(const std::string& path, const Bytes& bytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::_exit(0);
  }
  return pid;
}

TEST_P(Stdin, IsCopiedWithinMaxInput) {
  const StdinCase& c = GetParam();
  ScratchDir dir;
  const Sample s = sample_of(make_fixture(40, 8, 0, random_picture(100, 200, 256, 31), 256));
  ASSERT_EQ(s.bmp.size(), 21078u);
  const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
  RunOptions options;
  pid_t feeder = -1;
  switch (c.source) {
    case Source::pipe:
      options.stdin_bytes = s.bmp;
      break;
    case Source::file:
      ASSERT_TRUE(write_bytes(in, s.bmp));
      options.stdin_path = in;
      break;
    case Source::fifo:
      ASSERT_EQ(::mkfifo(in.c_str(), 0644), 0);
      feeder = feed_fifo(in, s.bmp);
      ASSERT_GT(feeder, 0);
      break;
  }
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "OUT") a = out;
    if (a == "IN") a = in;
  }
  const RunResult r = run_qxhost(args, options);
  if (feeder > 0) {
    // Still blocked in its open when qxhost never opened the FIFO.
    ::kill(feeder, SIGKILL);
    ::waitpid(feeder, nullptr, 0);
  }
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  if (std::string(c.message).empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
  }
  const std::string writes = c.writes == nullptr ? "" : c.writes;
  if (writes == "file") {
    EXPECT_EQ(shows(read_bytes(out), s.want), "");
  }
  if (writes == "stdout") {
    EXPECT_EQ(shows(Bytes(r.out.begin(), r.out.end()), s.want), "");
  }
  if (writes == "info") {
    EXPECT_NE(r.out.find("file size:       " + std::to_string(s.bmp.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("convert:         yes"), std::string::npos) << r.out;
  }
  if (writes == "json") {
    Json j;
    ASSERT_TRUE(parse_json(r.out, j)) << r.out;
    EXPECT_EQ(j["file"].text, "-");
    EXPECT_EQ(j["bytes"].value, double(s.bmp.size()));
    EXPECT_EQ(j["width"].value, 100);
    EXPECT_TRUE(j["convertible"].flag);
  }
  if (writes != "file") {
    EXPECT_FALSE(fs::exists(out));
  }
  if (writes != "stdout" && writes != "info" && writes != "json") {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Host, Stdin, ::testing::ValuesIn(kStdin),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The output format -----------------------------------------------------

struct FormatCase {
  const char* name;
  const char* out;     // in the folder; "-" or /dev/stdout for standard output
  const char* format;  // -f, or nullptr
  int exit_code;
  const char* kind;  // of what is written; nullptr for nothing
};

const FormatCase kFormats[] = {
    {"png", "out.png", nullptr, 0, "png"},
    {"png_upper_case", "out.PNG", nullptr, 0, "png"},
    {"ppm", "out.ppm", nullptr, 0, "P6"},
    {"pnm", "out.pnm", nullptr, 0, "P6"},
    {"pam", "out.pam", nullptr, 0, "P7"},
    {"pam_mixed_case", "out.PaM", nullptr, 0, "P7"},
    {"jpg", "out.jpg", nullptr, 2, nullptr},
    {"bmp", "out.bmp", nullptr, 2, nullptr},
    {"no_extension", "out", nullptr, 2, nullptr},
    {"dot_only_in_the_folder", "sub.png/out", nullptr, 2, nullptr},
    {"trailing_dot", "out.", nullptr, 2, nullptr},
    {"jpg_format_png", "out.jpg", "png", 0, "png"},
    {"bmp_format_pam", "out.bmp", "pam", 0, "P7"},
    {"no_extension_format_ppm", "out", "ppm", 0, "P6"},
    {"format_contradicting_the_extension", "out.png", "ppm", 2, nullptr},
    {"format_upper_case", "out.PNG", "PNG", 0, "png"},
    {"format_netpbm_for_pnm", "out.pnm", "ppm", 0, "P6"},
    {"standard_output", "-", nullptr, 0, "png"},
    {"standard_output_format_ppm", "-", "ppm", 0, "P6"},
    {"standard_output_format_pam", "-", "pam", 0, "P7"},
    {"dev_stdout", "/dev/stdout", nullptr, 0, "png"},
    {"dev_stdout_format_pam", "/dev/stdout", "pam", 0, "P7"},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public ::testing::TestWithParam<FormatCase> {};

// An OUT whose name tells no format, or another than --format, is refused
// before IN is even opened.
TEST_P(Formats, FromTheFlagElseTheExtensionElsePngForAStream) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const Sample s = small_sample(5);
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), s.bmp));
  fs::create_directory(dir.file("sub.png"));
  const bool to_stdout = c.out[0] == '-' || c.out[0] == '/';
  const std::string out = to_stdout ? c.out : dir.file(c.out);
  std::vector<std::string> extra{"-q"};
  if (c.format != nullptr) extra.insert(extra.end(), {"-f", c.format});
  const RunResult r = run_qxhost(convert_args(dir.file("in.bmp"), out, extra));
  expect_clean_end(r);
  EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
  if (c.kind == nullptr) {
    const std::string said =
        c.format == nullptr ? "qxhost: " + out + ": cannot tell the output format from its name"
                            : std::string("qxhost: --format ") + c.format +
                                  " does not write what the name " + out + " says";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(lines_in(r.err), c.format == nullptr ? 1u : 2u) << r.err;
    EXPECT_EQ(sorted_entries(dir.path), (std::vector<std::string>{"in.bmp", "sub.png"}));
    EXPECT_TRUE(fs::is_empty(dir.file("sub.png")));
    // Said of OUT before IN is looked at: a missing IN changes nothing.
    const RunResult missing = run_qxhost(convert_args(dir.file("none.bmp"), out, extra));
    EXPECT_EQ(missing.exit_code, 2) << describe(missing);
    EXPECT_EQ(missing.err, r.err);
    return;
  }
  EXPECT_EQ(r.err, "");
  const Bytes written = to_stdout ? Bytes(r.out.begin(), r.out.end()) : read_bytes(out);
  EXPECT_EQ(kind_of(written), c.kind);
  EXPECT_EQ(shows(written, s.want), "");
  if (!to_stdout) {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Host, Formats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::hosttest
