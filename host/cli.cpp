#include "host/cli.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::host {
namespace {

// Each after "usage: " or its width of spaces.
constexpr const char* kInfoUsage =
    "qxhost info FILE [--offset N] [--max-pixels N] [--json] [--module PATH]\n";
constexpr const char* kConvertUsage =
    "qxhost convert FILE OUT [--offset N] [--band ROWS] [--max-pixels N]\n"
    "                      [--partial] [--quiet] [--debug] [--module PATH]\n";
constexpr const char* kPrefix = "usage: ";
constexpr const char* kIndent = "       ";

constexpr const char* kInfoHelp =
    "Describes a bitmap as the reader module sees it: the module's version and\n"
    "file types, whether the file carries the bitmap signature, and the DIB\n"
    "header the module builds, with the compression read from the file.\n"
    "\n"
    "  --offset N      the bitmap starts at byte N of FILE (0 to 2147483647)\n"
    "  --max-pixels N  the largest run-length picture that converts (default 2^28)\n"
    "  --json          print one JSON object instead of text\n"
    "  --module PATH   the reader module to load (default: ../lib/libqx2bmp.so\n"
    "                  beside qxhost)\n";

constexpr const char* kConvertHelp =
    "Decodes FILE through the reader module, band by band, and writes OUT: PNG,\n"
    "or PPM / PAM when OUT ends in .ppm / .pam; '-' writes PNG to standard\n"
    "output. OUT is replaced only when the whole conversion succeeded.\n"
    "\n"
    "  --offset N      the bitmap starts at byte N of FILE (0 to 2147483647)\n"
    "  --band ROWS     rows per band, 1 to 65535 (default: as many as fit 1 MiB;\n"
    "                  a band holds 16 MiB at most)\n"
    "  --max-pixels N  refuse run-length pictures of more pixels (default 2^28)\n"
    "  --partial       convert a truncated file anyway, missing rows black\n"
    "  --quiet         no progress bar\n"
    "  --debug         show the module's debugger output on standard error\n"
    "  --module PATH   the reader module to load (default: ../lib/libqx2bmp.so\n"
    "                  beside qxhost)\n";

constexpr const char* kExitHelp =
    "\n"
    "Exit status: 0 done; 1 the module failed, the file is truncated or the output\n"
    "could not be written; 2 refused input or a usage error; 130 interrupted.\n";

// A whole decimal number from `lo` to `hi`, nothing else.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t lo, uint64_t hi) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

ParsedCommandLine fail(Command command, std::string error) {
  ParsedCommandLine p;
  p.options.command = command;
  p.error = std::move(error);
  return p;
}

struct OptionSpec {
  const char* name;
  bool takes_value;
  bool for_info;
  bool for_convert;
};

constexpr OptionSpec kOptions[] = {
    {"--offset", true, true, true},    {"--max-pixels", true, true, true},
    {"--module", true, true, true},    {"--help", false, true, true},
    {"--json", false, true, false},    {"--band", true, false, true},
    {"--partial", false, false, true}, {"--quiet", false, false, true},
    {"--debug", false, false, true},
};

const OptionSpec* find_option(std::string_view name, Command command) {
  for (const OptionSpec& o : kOptions) {
    if (name == o.name && (command == Command::info ? o.for_info : o.for_convert)) return &o;
  }
  return nullptr;
}

// Applies one option; answers an error text, empty when it was fine.
std::string apply(Options& o, std::string_view name, std::string_view value) {
  if (name == "--offset") {
    // The module keeps the position as a signed 32-bit value.
    const auto n = parse_number(value, 0, INT32_MAX);
    if (!n) return "--offset takes a byte position from 0 to 2147483647";
    o.offset = static_cast<int64_t>(*n);
  } else if (name == "--band") {
    // The module counts the rows of a band in 16 bits.
    const auto n = parse_number(value, 1, UINT16_MAX);
    if (!n) return "--band takes a number of rows from 1 to 65535";
    o.band = static_cast<uint32_t>(*n);
  } else if (name == "--max-pixels") {
    const auto n = parse_number(value, 1, INT64_MAX);
    if (!n) return "--max-pixels takes a positive number of pixels";
    o.max_pixels = *n;
  } else if (name == "--module") {
    if (value.empty()) return "--module takes the path of the reader module";
    o.module_path = value;
  } else if (name == "--help") {
    o.help = true;
  } else if (name == "--json") {
    o.json = true;
  } else if (name == "--partial") {
    o.partial = true;
  } else if (name == "--quiet") {
    o.quiet = true;
  } else if (name == "--debug") {
    o.debug = true;
  }
  return "";
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char** argv) {
  ParsedCommandLine p;
  Options& o = p.options;
  if (argc < 2) return fail(Command::none, "no command given");
  const std::string_view first = argv[1];
  if (first == "--help" || first == "--version") {
    if (argc > 2) return fail(Command::none, std::string("unexpected argument '") + argv[2] + "'");
    o.help = first == "--help";
    o.version = first == "--version";
    p.ok = true;
    return p;
  }
  if (first == "info") {
    o.command = Command::info;
  } else if (first == "convert") {
    o.command = Command::convert;
  } else {
    return fail(Command::none, (first.starts_with("-") ? "unknown option '" : "unknown command '") +
                                   std::string(first) + "'");
  }

  std::string positional[2];
  int positionals = 0;
  const int wanted = o.command == Command::info ? 1 : 2;
  bool options_end = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    // "-" alone is a name: standard output as OUT.
    if (options_end || !arg.starts_with("-") || arg == "-") {
      if (positionals == wanted) {
        return fail(o.command, "unexpected argument '" + std::string(arg) + "'");
      }
      positional[positionals++] = arg;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* option = find_option(name, o.command);
    if (option == nullptr) return fail(o.command, "unknown option '" + std::string(name) + "'");
    std::string_view value;
    if (option->takes_value) {
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return fail(o.command, std::string(name) + " needs a value");
      }
    } else if (equals != std::string_view::npos) {
      return fail(o.command, std::string(name) + " takes no value");
    }
    const std::string error = apply(o, name, value);
    if (!error.empty()) return fail(o.command, error);
  }
  if (!o.help && positionals < wanted) {
    return fail(o.command, positionals == 0 ? "no FILE given" : "no OUT given");
  }
  o.file = positional[0];
  o.out = positional[1];
  p.ok = true;
  return p;
}

void print_usage(std::FILE* to, Command command) {
  switch (command) {
    case Command::info:
      std::fprintf(to, "%s%s", kPrefix, kInfoUsage);
      return;
    case Command::convert:
      std::fprintf(to, "%s%s", kPrefix, kConvertUsage);
      return;
    case Command::none:
      std::fprintf(to, "%s%s%s%s%sqxhost --help | --version\n", kPrefix, kInfoUsage, kIndent,
                   kConvertUsage, kIndent);
      return;
  }
}

void print_help(std::FILE* to, Command command) {
  print_usage(to, command);
  const bool both = command == Command::none;
  if (command != Command::convert)
    std::fprintf(to, "\n%s%s", both ? "qxhost info\n" : "", kInfoHelp);
  if (command != Command::info) {
    std::fprintf(to, "\n%s%s", both ? "qxhost convert\n" : "", kConvertHelp);
  }
  std::fputs(kExitHelp, to);
}

}  // namespace qx::host
