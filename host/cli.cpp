#include "host/cli.h"

#include <strings.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

namespace qx::host {
namespace {

constexpr const char* kDescription =
    "Describes and converts Windows and OS/2 bitmaps through the qx2bmp reader module.";

constexpr const char* kExitStatus =
    "Exit status: 0 done (also when --no-clobber kept OUT); 1 the module failed, the\n"
    "file is truncated, or input or output failed; 2 refused input, not a bitmap, or a\n"
    "usage error; 128 + the signal's number when a signal ended it (130 INT, 143 TERM,\n"
    "129 HUP, 131 QUIT, 138 USR1, 140 USR2, 142 ALRM, 141 PIPE), leaving no output file\n"
    "behind.";

// A whole decimal number from `lo` to `hi`, nothing else; the message says
// what the option takes.
CLI::Validator whole_number(uint64_t lo, uint64_t hi, std::string takes) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        const bool fine =
            !text.empty() && error == std::errc{} && stop == end && value >= lo && value <= hi;
        return fine ? "" : "takes " + takes + ", not '" + text + "'";
      },
      "");
}

CLI::Validator format_name() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text == "png" || text == "ppm" || text == "pam" || text == "pgm" || text == "pbm"
                   ? ""
                   : "takes png, ppm, pam, pgm or pbm, not '" + text + "'";
      },
      "");
}

// The options both commands take.
void add_common(CLI::App& command, CommandLine& o) {
  command
      .add_option("--offset", o.input.offset, "the bitmap starts at byte N of IN (0 to 2147483647)")
      ->type_name("N")
      ->check(whole_number(0, INT32_MAX, "a byte position from 0 to 2147483647"));
  command
      .add_option("--max-pixels", o.read.max_pixels,
                  "the largest picture held in memory (run-length data, or a truncated file\n"
                  "with --partial); default 2^28")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of pixels"));
  command
      .add_option("--max-input", o.input.max_input,
                  "the most bytes taken from a stream (IN - or a FIFO); default 2^30")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of bytes"));
  command
      .add_option("--module", o.read.module_path,
                  "the reader module to load (default: ../lib/libqx2bmp.so beside qxhost)")
      ->type_name("PATH");
}

// "K/N", 1 <= K <= N.
CLI::Validator shard_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::string refusal = "takes K/N with 1 <= K <= N, not '" + text + "'";
        const size_t slash = text.find('/');
        if (slash == std::string::npos) return refusal;
        uint32_t part = 0, parts = 0;
        const char* begin = text.data();
        const char* middle = begin + slash;
        const char* end = begin + text.size();
        const auto a = std::from_chars(begin, middle, part);
        const auto b = std::from_chars(middle + 1, end, parts);
        const bool fine = a.ec == std::errc{} && a.ptr == middle && b.ec == std::errc{} &&
                          b.ptr == end && part >= 1 && part <= parts;
        return fine ? "" : refusal;
      },
      "");
}

// The options of the commands over collections.
void add_collection(CLI::App& command, CommandLine& o, std::string& shard) {
  command.add_option("-j,--jobs", o.batch.jobs, "worker processes (default: one per core)")
      ->type_name("N")
      ->check(whole_number(1, 1024, "a number of workers from 1 to 1024"));
  command
      .add_option("--shard", shard,
                  "take only the files whose output name hashes to part K of N (see\n"
                  "docs/qxhost.md)")
      ->type_name("K/N")
      ->check(shard_text());
  command.add_flag("--follow", o.batch.follow,
                   "go into symbolic links to folders, each folder and file once");
}

void add_check(CLI::App& app, CommandLine& o, std::string& shard) {
  CLI::App* check = app.add_subcommand(
      "check",
      "Checks many bitmaps: each file, and every file in each folder (recursed), is\n"
      "decoded whole and found ok, damaged, refused, unreadable or not a bitmap; - reads\n"
      "paths from standard input, one per line. Nothing is written but the report.");
  check->add_option("PATH", o.paths, "files and folders; - reads a list of paths")
      ->required()
      ->type_name("");
  check->add_flag("--json", o.report.json, "JSON Lines: one object per file, then a summary");
  check->add_flag("--all", o.batch.all, "list the files that are not bitmaps too");
  check->add_flag("-q,--quiet", o.report.quiet, "no progress bar");
  add_collection(*check, o, shard);
  check
      ->add_option("--max-pixels", o.read.max_pixels,
                   "the largest picture held in memory (run-length data); default 2^28")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of pixels"));
  check
      ->add_option("--module", o.read.module_path,
                   "the reader module to load (default: ../lib/libqx2bmp.so beside qxhost)")
      ->type_name("PATH");
  check->footer(
      "Exit status: 0 every bitmap is ok (files that are no bitmaps do not count); 1 a\n"
      "file is damaged, refused or unreadable; 2 a usage error; 130 interrupted (no\n"
      "output is left).");
  check->callback([&o] { o.command = Command::check; });
}

void add_info(CLI::App& app, CommandLine& o) {
  CLI::App* info = app.add_subcommand(
      "info",
      "Describes a bitmap as the reader module sees it: the module's version and file\n"
      "types, whether the file carries the bitmap signature, the DIB header the module\n"
      "builds, the compression read from the file, and whether convert takes it.");
  info->add_option("IN", o.paths, "the bitmaps; - reads standard input")->required()->type_name("");
  info->add_flag("--json", o.report.json, "print one JSON object instead of text");
  add_common(*info, o);
  info->callback([&o] { o.command = Command::info; });
}

void add_convert(CLI::App& app, CommandLine& o, std::string& output, std::string& format,
                 std::string& shard) {
  CLI::App* convert = app.add_subcommand(
      "convert",
      "Decodes IN through the reader module, band by band, and writes OUT as PNG\n"
      "(in its smallest exact form: grey, a palette of the colours used, RGB or RGBA),\n"
      "PPM, PAM, PGM or PBM. A regular OUT is written under a\n"
      "temporary name beside it and replaced only when the whole conversion succeeded;\n"
      "a device, FIFO or socket is written directly, as '-' (standard output) is.");
  convert
      ->add_option("IN", o.paths,
                   "the bitmap; - reads standard input (with --out-dir: files and folders)")
      ->required()
      ->type_name("");
  convert->add_option("OUT", o.output.out, "the output file; - writes standard output")
      ->type_name("");
  convert
      ->add_option("--out-dir", o.batch.out_dir,
                   "convert every IN (folders recursed) into DIR, each at its path\n"
                   "relative to the folder given, its extension replaced")
      ->type_name("DIR");
  convert->add_option("-o,--output", output, "the output file, instead of OUT")->type_name("OUT");
  convert
      ->add_option("-f,--format", format,
                   "png, ppm, pam, pgm (grey pictures) or pbm (black and white ones)\n"
                   "(default: from OUT's extension .png, .ppm, .pnm, .pam, .pgm, .pbm;\n"
                   "PNG for standard output)")
      ->type_name("FORMAT")
      ->transform(format_name());
  convert->add_flag("-n,--no-clobber", o.output.no_clobber, "leave an existing OUT as it is");
  convert
      ->add_option("--band", o.read.band,
                   "rows per band, 1 to 65535 (default: as many as fit 1 MiB;\n"
                   "a band holds 16 MiB at most)")
      ->type_name("ROWS")
      ->check(whole_number(1, UINT16_MAX, "a number of rows from 1 to 65535"));
  convert->add_flag("--partial", o.read.partial,
                    "convert a truncated file anyway, missing rows black");
  convert->add_flag("--keep-profile", o.output.keep_profile,
                    "PNG: keep the pixels of a bitmap with an embedded ICC profile as\n"
                    "stored and put the profile in iCCP (default: turn them into sRGB)");
  convert
      ->add_option("--threads", o.output.threads,
                   "PNG: threads that compress, 1 to 1024 (default: one per core, shared\n"
                   "among --jobs); any number writes the same bytes")
      ->type_name("N")
      ->check(whole_number(1, 1024, "a number of threads from 1 to 1024"));
  convert
      ->add_option("--level", o.output.level,
                   "PNG: zlib's compression level, 0 (none) to 9 (smallest); default 6")
      ->type_name("N")
      ->check(whole_number(0, 9, "a level from 0 to 9"));
  convert
      ->add_option("--depth", o.output.depth,
                   "bits a channel, 8 or 16 (default: 16 where the bitmap's masks hold\n"
                   "more than 8 bits, else 8); PBM takes neither")
      ->type_name("BITS")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "8" || text == "16" ? "" : "takes 8 or 16, not '" + text + "'";
          },
          ""));
  convert->add_flag("--alpha-byte", o.read.alpha_byte,
                    "take the fourth byte of 32-bit pixels without masks (BI_RGB) as\n"
                    "alpha, as some writers store it (default: it is ignored)");
  convert->add_flag("-q,--quiet", o.report.quiet, "no progress bar");
  convert->add_flag("--debug", o.read.debug, "show the module's debugger output on standard error");
  add_common(*convert, o);
  add_collection(*convert, o, shard);
  convert->callback([&o] { o.command = Command::convert; });
}

// The help of `topic` ("" for all), as the command line's --help prints it.
std::string help_text(CLI::App& app, const std::string& topic) {
  // Asked of the formatter: the app's own help() shows the help of the
  // last command parsed, `help` itself included.
  const CLI::App* command = topic.empty() ? &app : app.get_subcommand(topic);
  return app.get_formatter()->make_help(command, topic.empty() ? "qxhost" : "qxhost " + topic,
                                        CLI::AppFormatMode::Normal);
}

std::string usage_error(const std::string& message, const std::string& topic) {
  std::string text = "qxhost: " + message + "\n";
  text += topic.empty()
              ? "usage: qxhost COMMAND ...; qxhost --help lists the commands\n"
              : "usage: qxhost " + topic + " ...; qxhost help " + topic + " shows its options\n";
  return text;
}

}  // namespace

std::optional<OutputFormat> format_for_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const char* ending = name.c_str() + dot + 1;
  if (::strcasecmp(ending, "png") == 0) return OutputFormat::png;
  if (::strcasecmp(ending, "ppm") == 0 || ::strcasecmp(ending, "pnm") == 0)
    return OutputFormat::ppm;
  if (::strcasecmp(ending, "pam") == 0) return OutputFormat::pam;
  if (::strcasecmp(ending, "pgm") == 0) return OutputFormat::pgm;
  if (::strcasecmp(ending, "pbm") == 0) return OutputFormat::pbm;
  return std::nullopt;
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  ParsedCommandLine p;
  CommandLine& o = p.line;
  CLI::App app{kDescription, "qxhost"};
  const std::string version = std::string("qxhost ") + QXHOST_VERSION;
  app.set_version_flag("--version", version, "print the version and exit");
  app.footer(kExitStatus);
  app.get_formatter()->column_width(26);
  std::string output;  // -o, which stands in for OUT
  std::string format;
  std::string shard;
  add_info(app, o);
  add_convert(app, o, output, format, shard);
  add_check(app, o, shard);
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Shows the options of a command.");
  help->add_option("COMMAND", help_topic, "info, convert or check")
      ->check(CLI::IsMember({"info", "convert", "check"}));
  app.require_subcommand(0, 1);

  // The command that a usage error belongs to, for its usage line.
  std::string topic;
  if (argc > 1 && (std::strcmp(argv[1], "info") == 0 || std::strcmp(argv[1], "convert") == 0 ||
                   std::strcmp(argv[1], "check") == 0)) {
    topic = argv[1];
  } else if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "help") != 0) {
    p.err = usage_error(std::string("unknown command '") + argv[1] + "'", "");
    p.status = kExitRefused;
    return p;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    p.out = help_text(app, topic);
    return p;
  } catch (const CLI::CallForVersion&) {
    p.out = version + "\n";
    return p;
  } catch (const CLI::ParseError& e) {
    p.err = usage_error(e.what(), topic);
    p.status = kExitRefused;
    return p;
  }
  if (help->parsed()) {
    p.out = help_text(app, help_topic);
    return p;
  }
  if (o.command == Command::none) {
    p.err = usage_error("no command given", "");
    p.status = kExitRefused;
    return p;
  }
  if (!format.empty()) o.output.format = format_for_name("." + format);
  if (o.output.format == OutputFormat::pbm && o.output.depth != 0) {
    p.err = usage_error("--depth does not apply to PBM, which holds one bit a pixel", topic);
    p.status = kExitRefused;
    return p;
  }
  if (!shard.empty()) {
    const size_t slash = shard.find('/');
    o.batch.shard = Shard{static_cast<uint32_t>(std::stoul(shard.substr(0, slash))),
                          static_cast<uint32_t>(std::stoul(shard.substr(slash + 1)))};
  }
  // One IN, or with convert IN OUT the second is OUT.
  if (o.command == Command::convert && o.batch.out_dir.empty()) {
    if (o.paths.size() == 2 && !output.empty()) {
      p.err = usage_error("OUT given twice, as an argument and with --output", topic);
      p.status = kExitRefused;
      return p;
    }
    if (o.paths.size() > 2) {
      p.err = usage_error(
          "the argument " + o.paths[2] + " is not expected: several INs need --out-dir DIR", topic);
      p.status = kExitRefused;
      return p;
    }
    if (o.paths.size() == 2) {
      o.output.out = o.paths[1];
      o.paths.pop_back();
    }
  }
  if (o.command == Command::convert && !o.batch.out_dir.empty() &&
      (!o.output.out.empty() || !output.empty())) {
    p.err = usage_error("--out-dir takes no OUT", topic);
    p.status = kExitRefused;
    return p;
  }
  if (o.command == Command::convert && !output.empty()) {
    if (!o.output.out.empty()) {
      p.err = usage_error("OUT given twice, as an argument and with --output", topic);
      p.status = kExitRefused;
      return p;
    }
    o.output.out = output;
  }
  if (o.command == Command::convert && o.output.out.empty() && o.batch.out_dir.empty()) {
    p.err = usage_error("no OUT given", topic);
    p.status = kExitRefused;
    return p;
  }
  p.run = true;
  return p;
}

}  // namespace qx::host
