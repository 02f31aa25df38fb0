// qxhost's command line: the two commands, their options and the exit
// statuses every command shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qx::host {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // the module failed, the file is short, output failed
constexpr int kExitRefused = 2;  // refused input, and usage errors
// Interrupted: 128 + the signal's number, 130 for Ctrl-C.

enum class Command { none, info, convert };

struct Options {
  Command command = Command::none;
  bool help = false;
  bool version = false;
  std::string file;
  std::string out;  // "-" writes PNG to standard output
  int64_t offset = 0;
  uint32_t band = 0;  // rows per band; 0: as many as fit 1 MiB
  uint64_t max_pixels = uint64_t{1} << 28;
  bool json = false;
  bool quiet = false;
  bool debug = false;
  bool partial = false;
  std::string module_path;  // empty: beside the executable
};

struct ParsedCommandLine {
  bool ok = false;
  std::string error;  // what was wrong, when !ok
  Options options;
};

ParsedCommandLine parse_command_line(int argc, char** argv);

// The usage line of one command, or of all when `command` is none.
void print_usage(std::FILE* to, Command command);
// The usage and what every option does.
void print_help(std::FILE* to, Command command);

}  // namespace qx::host
