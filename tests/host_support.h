// Running the built qxhost and reading what it wrote, for the end-to-end
// tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"
#include "testkit/files.h"

namespace qx::hosttest {

using testkit::Bytes;
using testkit::ScratchDir;

struct RunResult {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  // The child's peak resident set in KiB, wait4's ru_maxrss once it has
  // ended; 0 when it never ran.
  int64_t peak_rss_kib = 0;
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value, added to the inherited ones
  bool stderr_terminal = false;  // standard error on a pseudo-terminal
  int timeout_seconds = 120;
  // Standard input: these bytes through a pipe, else the file stdin_path
  // names, else /dev/null.
  std::optional<Bytes> stdin_bytes;
  std::string stdin_path;
  // Standard output: the file stdout_path names, opened for writing as it
  // is (neither made nor truncated), or no descriptor 1 at all; else
  // captured into RunResult::out.
  std::string stdout_path;
  bool close_stdout = false;
  int umask = -1;  // the child's umask; -1 keeps the inherited one
  // The size a file the child writes may reach (RLIMIT_FSIZE); -1 for no
  // limit beyond the inherited one.
  int64_t file_size_limit = -1;
  std::string cwd;  // the child's working folder; empty keeps the inherited one
  // The user and group the child runs as, with no other groups; -1 keeps
  // the test's own (setting them takes a test run as root).
  int64_t uid = -1;
  int64_t gid = -1;
};

// Runs qxhost with `args` and waits for it to end.
RunResult run_qxhost(const std::vector<std::string>& args, const RunOptions& options = {});

// qxhost started in the background, for the tests that act on it while it
// runs: stop it, change its files, signal it.
class StartedQxhost {
 public:
  explicit StartedQxhost(const std::vector<std::string>& args, const RunOptions& options = {});
  ~StartedQxhost();  // kills and reaps it unless finish() did
  StartedQxhost(const StartedQxhost&) = delete;
  StartedQxhost& operator=(const StartedQxhost&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it started; else finish() says why in its err.
  bool started() const { return pid_ > 0; }
  // Whether it has not ended yet.
  bool running();
  // Waits until it has stopped (a SIGSTOP); false when it ended instead or
  // the timeout passed.
  bool wait_until_stopped();
  // Waits for it to end, killing it once the timeout has passed, and
  // collects what it wrote.
  RunResult finish();

 private:
  bool reap();  // true once it has ended
  pid_t pid_ = -1;
  pid_t feeder_ = -1;  // writes stdin_bytes into the pipe
  int out_fd_ = -1, err_fd_ = -1, master_ = -1;
  int status_ = 0;
  bool ended_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
  RunResult result_;
};

// What the child did, for failure messages.
std::string describe(const RunResult& r);

bool write_bytes(const std::string& path, const Bytes& bytes);
Bytes read_bytes(const std::string& path);

// 8-bit RGB triples, top row first.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// 8-bit RGBA quadruples, straight alpha, top row first.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// 16-bit RGBA quadruples, straight alpha, top row first.
struct Rgba16Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> rgba;
};

// Through libpng, every PNG expanded to 8-bit RGBA: palettes and grey to
// RGB, tRNS to alpha, 16-bit samples cut to their high byte, opaque alpha
// where the file has none; "" or an error text.
std::string read_png_rgba(const Bytes& png, RgbaImage& image);
// The same to 16-bit RGBA, 8-bit samples widened as PNG widens them (times
// 257), 16-bit ones as they are.
std::string read_png16(const Bytes& png, Rgba16Image& image);
// The same PNG with its alpha dropped.
std::string read_png(const Bytes& png, RgbImage& image);
// Bit depth and colour type from a PNG's IHDR.
struct PngKind {
  int bit_depth = 0;
  int colour_type = -1;
};
PngKind png_kind(const Bytes& png);
// Binary PPM (P6) or PAM (P7, RGB, 8 bits).
std::string read_pnm(const Bytes& pnm, RgbImage& image);
// Binary PPM (P6) or PAM (P7, RGB or RGB_ALPHA, 8 bits); what has no alpha
// is opaque.
std::string read_pnm_rgba(const Bytes& pnm, RgbaImage& image);
// What a binary Netpbm file's header says.
struct NetpbmKind {
  std::string magic;       // "P4", "P5", "P6", "P7"
  std::string tuple_type;  // P7's TUPLTYPE; for the others what they hold
  uint32_t maxval = 0;     // 1 for PBM
};
// Binary PBM (P4, 1 black), PGM (P5), PPM (P6) or PAM (P7: GRAYSCALE,
// GRAYSCALE_ALPHA, RGB, RGB_ALPHA) of any maxval up to 65535, to 16-bit
// RGBA, each sample widened as round(v x 65535 / maxval).
std::string read_netpbm16(const Bytes& pnm, Rgba16Image& image, NetpbmKind& kind);

// The first row and column where two images differ, or "" when equal.
std::string first_difference(const RgbImage& got, const RgbImage& want);

// How an output holds up against an accepted rendering. Where the
// rendering is opaque the output must be opaque and each colour channel
// within 1; where it is fully transparent only the output's alpha must be
// 0; partial alpha wants all four channels within 1.
enum class AlphaRule : uint8_t {
  compared,
  absent,  // the output cannot carry alpha: only opaque rendering pixels count
};
struct RenderingMatch {
  bool same_size = false;
  uint64_t differing = 0;  // pixels breaking the rule
  std::string first;       // the size or first differing pixel; "" when it matches
};
RenderingMatch match_rendering(const RgbaImage& got, const RgbaImage& want, AlphaRule rule);

// The rows of a tab-separated table in the BMP Suite's folder, each keyed
// by the header line's names; none when the corpus is absent.
using TableRow = std::map<std::string, std::string>;
std::vector<TableRow> read_suite_table(const std::string& name);

// A row of the suite's RENDERINGS.tsv: the bitmap, "must" or "may", and the
// renderings of which any one is accepted.
struct SuiteRow {
  std::string file;
  std::string expect;
  std::vector<std::string> renderings;
};
// The table's rows, or one placeholder row when the corpus is absent, so
// that the tests can say so.
std::vector<SuiteRow> suite_rows();
void PrintTo(const SuiteRow& row, std::ostream* os);
// A path inside the BMP Suite's folder.
std::string suite_file(const std::string& relative);
// A suite file's path as a test name (letters, digits and '_'), or
// "corpus_absent" for the placeholder row that stands in for a missing
// corpus.
std::string suite_test_name(const std::string& file);
// For a test given the placeholder row, in a file that includes gtest.
#define SKIP_WITHOUT_CORPUS(file) \
  if ((file).empty()) GTEST_SKIP() << "the BMP Suite corpus (../shared/corpus) is absent"

// Just enough JSON for qxhost's one flat object (one level of nesting).
struct Json {
  enum Kind { null, boolean, number, string, object } kind = null;
  bool flag = false;
  double value = 0;
  std::string text;
  std::map<std::string, Json> members;
  const Json& operator[](const std::string& key) const;
};
// Answers false when `text` is not one JSON object.
bool parse_json(const std::string& text, Json& out);

}  // namespace qx::hosttest
