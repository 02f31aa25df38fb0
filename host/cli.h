// qxhost's command line: the commands, their options and the exit statuses
// every command shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/collection.h"

namespace qx::host {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the module failed, the file is short, output or input failed
constexpr int kExitRefused = 2;  // refused input, not a bitmap, and usage errors
// A terminating signal: 128 + its number (130 INT, 143 TERM, 129 HUP, 141 PIPE).

enum class Command { none, info, convert, check };

// Where convert writes: the OUT named, beside each IN, or into --out-dir.
enum class Placement { named, beside, out_dir };

enum class OutputFormat { png, ppm, pam, pgm, pbm };

// The options of the command line, a record for each part of qxhost that
// takes them.

// How IN is opened.
struct InputOptions {
  int64_t offset = 0;
  uint64_t max_input = uint64_t{1} << 30;  // bytes taken from standard input
  bool packed = false;  // IN may be a packed DIB, as one whose name ends .dib may
};

// What the reading library is asked for.
struct ReadOptions {
  uint64_t max_pixels = uint64_t{1} << 28;
  uint32_t band = 0;        // rows per band; 0: as many as fit 1 MiB
  bool partial = false;     // convert a truncated file
  std::string module_path;  // empty: the library's own choice
  bool debug = false;       // the module's debugger output on standard error
  bool alpha_byte = false;  // the fourth byte of 32-bit BI_RGB pixels taken as alpha
};

// How OUT is written.
struct OutputOptions {
  std::string out;                     // OUT; "-" writes standard output
  std::optional<OutputFormat> format;  // --format; else from OUT's extension
  bool no_clobber = false;
  bool force = false;  // replace what would be kept: a write-protected OUT, an
                       // existing file beside IN; write to a terminal
  bool keep_profile = false;
  uint32_t threads = 0;  // PNG's compressing threads; 0: one per core
  int32_t level = -1;    // PNG's zlib level, 0 to 9; -1: zlib's default
  uint32_t depth = 0;    // bits a channel, 8 or 16; 0: as the bitmap needs
};

// The commands over collections.
struct BatchOptions {
  std::string out_dir;          // convert --out-dir: many INs, one folder of outputs
  unsigned jobs = 0;            // worker processes; 0: one per core
  std::optional<Shard> shard;   // --shard K/N
  bool follow = false;          // into symbolic links to folders
  bool all = false;             // check: list files that are no bitmaps too
  std::string files_from;       // --files-from: a list of more paths; "-" standard input
  bool null_separated = false;  // -0: the list's paths end with NUL, not a line break
};

// What is printed.
struct ReportOptions {
  bool json = false;
  bool quiet = false;  // no progress bar, and no lines for files that went well
};

struct CommandLine {
  Command command = Command::none;
  Placement placement = Placement::named;
  std::vector<std::string> paths;  // every IN given (files and, for collections, folders)
  InputOptions input;
  ReadOptions read;
  OutputOptions output;
  BatchOptions batch;
  ReportOptions report;
};

// What the command line asks for: a command to run, or text to print and
// the status to exit with (help, the version, or a usage error).
struct ParsedCommandLine {
  bool run = false;
  CommandLine line;
  std::string out;  // for standard output
  std::string err;  // for standard error
  int status = kExitOk;
};

ParsedCommandLine parse_command_line(int argc, char** argv);

// The output format an extension names (.png, .ppm, .pnm, .pam, .pgm,
// .pbm, any case).
std::optional<OutputFormat> format_for_name(const std::string& name);
// The extension of a format's files, ".png", ...
const char* format_extension(OutputFormat format);

}  // namespace qx::host
