// Running the built qxhost and reading what it wrote, for the end-to-end
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value, added to the inherited ones
  bool stderr_terminal = false;  // standard error on a pseudo-terminal
  int timeout_seconds = 120;
};

// Runs qxhost with `args`; standard input is /dev/null.
RunResult run_qxhost(const std::vector<std::string>& args, const RunOptions& options = {});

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

// Through libpng, every PNG expanded to 8-bit RGB; "" or an error text.
std::string read_png(const Bytes& png, RgbImage& image);
// Bit depth and colour type from a PNG's IHDR.
struct PngKind {
  int bit_depth = 0;
  int colour_type = -1;
};
PngKind png_kind(const Bytes& png);
// Binary PPM (P6) or PAM (P7, RGB, 8 bits).
std::string read_pnm(const Bytes& pnm, RgbImage& image);

// The first row and column where two images differ, or "" when equal.
std::string first_difference(const RgbImage& got, const RgbImage& want);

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
