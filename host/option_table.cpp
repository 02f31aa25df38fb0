#include "host/option_table.h"

#include <cctype>
#include <charconv>
#include <iterator>

namespace qx::host {
namespace {

constexpr const char* kDescriptionText =
    "Describes and converts Windows and OS/2 bitmaps through the qx2bmp reader module.";

constexpr const char* kExitStatusText =
    "Exit status: 0 done (also when an existing output was kept); 1 the module failed, the\n"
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

constexpr const char* kFormatNames[] = {"png", "ppm", "pam", "pgm", "pbm"};

CLI::Validator format_name() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string names;
        for (const char* name : kFormatNames) {
          if (text == name) return "";
          names += (names.empty()                                       ? ""
                    : name == kFormatNames[std::size(kFormatNames) - 1] ? " or "
                                                                        : ", ") +
                   std::string(name);
        }
        return "takes " + names + ", not '" + text + "'";
      },
      "");
}

void add_module(CLI::App& command, CommandLine& o, const std::string& module_default) {
  command
      .add_option("--module", o.read.module_path,
                  "the reader module to load (default: " + module_default + ")")
      ->type_name("PATH");
}

// Where more paths come from: a list, as tar -T and rsync --files-from
// take one.
void add_list(CLI::App& command, CommandLine& o) {
  command
      .add_option("--files-from", o.batch.files_from,
                  "read more paths from FILE, one a line (- reads standard input)")
      ->type_name("FILE");
  command.add_flag("-0,--null", o.batch.null_separated,
                   "the paths of --files-from end with a NUL byte, as find -print0 writes them");
}

// Files that begin with their info header, which names ending .dib are
// taken to be without it.
void add_packed(CLI::App& command, CommandLine& o) {
  command.add_flag("--packed", o.input.packed,
                   "read a file without \"BM\" as a packed DIB: its info header first, no\n"
                   "file header, as the clipboard holds one (a name ending .dib is read so\n"
                   "without it)");
}

// The options both commands take.
void add_common(CLI::App& command, CommandLine& o, const std::string& module_default) {
  add_packed(command, o);
  command
      .add_option("--offset", o.input.offset, "the bitmap starts at byte N of IN (0 to 2147483647)")
      ->type_name("N")
      ->check(whole_number(0, INT32_MAX, "a byte position from 0 to 2147483647"));
  command
      .add_option("--max-pixels", o.read.max_pixels,
                  "the largest picture held in memory (run-length data, embedded images,\n"
                  "or a truncated file with --partial); default 2^28")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of pixels"));
  command
      .add_option("--max-input", o.input.max_input,
                  "the most bytes taken from a stream (IN - or a FIFO); default 2^30")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of bytes"));
  add_module(command, o, module_default);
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

void add_check(CLI::App& app, CommandLine& o, std::string& shard,
               const std::string& module_default) {
  CLI::App* check = app.add_subcommand(
      "check",
      "Checks many bitmaps: each file, and every file in each folder (recursed), is\n"
      "decoded whole and found ok, damaged, refused, unreadable or not a bitmap. A file\n"
      "named that is not a bitmap fails; in a folder, such files are counted. Nothing\n"
      "is written but the report.");
  check->add_option("PATH", o.paths, "files and folders; - reads a bitmap from standard input")
      ->type_name("");
  add_list(*check, o);
  check->add_flag("--json", o.report.json, "JSON Lines: one object per file, then a summary");
  check->add_flag("--all", o.batch.all, "list the files that are not bitmaps too");
  check->add_flag("-q,--quiet", o.report.quiet,
                  "no progress bar, no lines for files found ok, and a summary only where a\n"
                  "file failed (JSON stays whole)");
  add_collection(*check, o, shard);
  add_packed(*check, o);
  check
      ->add_option("--max-pixels", o.read.max_pixels,
                   "the largest picture held in memory (run-length data, embedded images);\n"
                   "default 2^28")
      ->type_name("N")
      ->check(whole_number(1, INT64_MAX, "a positive number of pixels"));
  add_module(*check, o, module_default);
  check->footer(
      "Exit status: 0 every bitmap is ok (files in folders that are no bitmaps do not\n"
      "count); 1 a file is damaged, refused or unreadable, or a file named is no\n"
      "bitmap; 2 a usage error; 130 interrupted (no output is left).");
  check->callback([&o] { o.command = Command::check; });
}

void add_info(CLI::App& app, CommandLine& o, const std::string& module_default) {
  CLI::App* info = app.add_subcommand(
      "info",
      "Describes a bitmap as the reader module sees it: the module's version and file\n"
      "types, whether the file carries the bitmap signature, the DIB header the module\n"
      "builds, the compression read from the file, and whether convert takes it.");
  info->add_option("IN", o.paths, "the bitmaps; - reads standard input")->type_name("");
  add_list(*info, o);
  info->add_flag("--json", o.report.json,
                 "print a JSON object a line, one for each IN, instead of text");
  add_common(*info, o, module_default);
  info->callback([&o] { o.command = Command::info; });
}

void add_convert(CLI::App& app, CommandLine& o, std::string& output, std::string& format,
                 std::string& shard, const std::string& module_default) {
  CLI::App* convert = app.add_subcommand(
      "convert",
      "Decodes each IN through the reader module, band by band, and writes it as PNG\n"
      "(in its smallest exact form: grey, a palette of the colours used, RGB or RGBA),\n"
      "PPM, PAM, PGM or PBM: to OUT, where the last argument is -\n"
      "or has an output extension; into --out-dir DIR; else beside each IN, its\n"
      "extension replaced, an existing file kept. A regular OUT is written under a\n"
      "temporary name beside it and replaced only when the whole conversion succeeded;\n"
      "a device, FIFO or socket is written directly, as '-' (standard output) is.");
  convert
      ->add_option("IN", o.paths,
                   "the bitmaps, - for standard input; the last is OUT where it is - or\n"
                   "ends .png, .ppm, .pnm, .pam, .pgm or .pbm (with --out-dir: files and\n"
                   "folders)")
      ->type_name("");
  add_list(*convert, o);
  convert
      ->add_option("--out-dir", o.batch.out_dir,
                   "convert every IN (folders recursed) into DIR, each at its path\n"
                   "relative to the folder given, its extension replaced")
      ->type_name("DIR");
  convert->add_option("-o,--output", output, "the output file, for one IN")->type_name("OUT");
  convert
      ->add_option("-f,--format", format,
                   "png, ppm, pam, pgm (grey pictures) or pbm (black and white ones)\n"
                   "(default: from OUT's extension .png, .ppm, .pnm, .pam, .pgm, .pbm;\n"
                   "else PNG)")
      ->type_name("FORMAT")
      ->transform(format_name());
  CLI::Option* no_clobber =
      convert->add_flag("-n,--no-clobber", o.output.no_clobber, "leave an existing OUT as it is");
  convert
      ->add_flag("--force", o.output.force,
                 "replace what is otherwise kept: a write-protected OUT, an existing file\n"
                 "beside IN; and write to a terminal")
      ->excludes(no_clobber);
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
  convert->add_flag("-q,--quiet", o.report.quiet,
                    "no progress bar, warnings or notes of files kept; with several INs, a\n"
                    "summary only where a file failed");
  convert->add_flag("--debug", o.read.debug, "show the module's debugger output on standard error");
  add_common(*convert, o, module_default);
  add_collection(*convert, o, shard);
  convert->callback([&o] { o.command = Command::convert; });
}

}  // namespace

std::string command_synopsis(const std::string& command) {
  if (command == "info") return "IN...";
  if (command == "convert") return "IN... [OUT]";
  if (command == "check") return "PATH...";
  if (command == "help") return "[COMMAND]";
  return "";
}

std::vector<const char*> format_names() {
  return {std::begin(kFormatNames), std::end(kFormatNames)};
}

const char* const kDescription = kDescriptionText;
const char* const kExitStatus = kExitStatusText;

void build_option_table(CLI::App& app, CommandLine& o, OptionTexts& texts,
                        const std::string& module_default) {
  app.description(kDescription);
  app.name("qxhost");
  app.set_version_flag("--version", std::string("qxhost ") + QXHOST_VERSION,
                       "print the version and exit");
  app.footer(kExitStatus);
  app.get_formatter()->column_width(26);
  add_info(app, o, module_default);
  add_convert(app, o, texts.output, texts.format, texts.shard, module_default);
  add_check(app, o, texts.shard, module_default);
  CLI::App* help = app.add_subcommand("help", "Shows the options of a command.");
  help->add_option("COMMAND", texts.help_topic, "info, convert or check")
      ->check(CLI::IsMember({"info", "convert", "check"}));
  app.require_subcommand(0, 1);
}

}  // namespace qx::host
