#include "host/cli.h"

#include <qx2bmp/read.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "host/option_table.h"

namespace qx::host {
namespace {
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

// Whether a name's extension fits the format: its own, or .pnm for any of
// netpbm's.
bool extension_takes(const std::string& name, OutputFormat format) {
  const std::optional<OutputFormat> named = format_for_name(name);
  if (named == format) return true;
  const size_t dot = name.rfind('.');
  return named && ::strcasecmp(name.c_str() + dot, ".pnm") == 0 && format != OutputFormat::png &&
         format != OutputFormat::pam;
}

bool is_a_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the paths given stand for, the commands' own way: "" when they are
// right, else the usage error. `output` is -o's OUT.
std::string settle_paths(CommandLine& o, const std::string& output, bool format_given) {
  const bool list = !o.batch.files_from.empty();
  const long standard_inputs = std::count(o.paths.begin(), o.paths.end(), "-");
  if (o.paths.empty() && !list)
    return o.command == Command::check ? "no PATH given" : "no IN given";
  if (o.batch.null_separated && !list) return "-0 is for the paths of --files-from";
  if (o.command != Command::convert) {
    if (standard_inputs > 1) return "- (standard input) given twice";
    if (standard_inputs == 1 && o.batch.files_from == "-") {
      return "standard input cannot be both a bitmap (-) and the list of --files-from";
    }
    return "";
  }
  if (!o.batch.out_dir.empty()) {
    o.placement = Placement::out_dir;
    if (!output.empty()) return "--out-dir takes no OUT";
    if (standard_inputs != 0) {
      return "a bitmap on standard input has no name for --out-dir: convert - OUT converts it";
    }
    return "";
  }
  if (!output.empty()) {
    if (o.paths.size() != 1 || list) return "--output names the OUT of one IN";
    o.output.out = output;
  } else if (!list && o.paths.size() >= 2 &&
             (o.paths.back() == "-" || format_for_name(o.paths.back()))) {
    o.output.out = o.paths.back();
    o.paths.pop_back();
    if (o.paths.size() > 1) {
      return "one OUT, " + o.output.out +
             ", for several INs: --out-dir DIR converts them into DIR, " +
             "and with no OUT each is written beside its bitmap";
    }
  } else if (!list && o.paths.size() >= 2 && is_a_folder(o.paths.back())) {
    return o.paths.back() + " is a folder: --out-dir " + o.paths.back() + " writes into it";
  }
  if (!o.output.out.empty()) {
    o.placement = Placement::named;
    // A format the extension contradicts is refused rather than written
    // under a misleading name.
    if (format_given) {
      if (format_for_name(o.output.out) && !extension_takes(o.output.out, *o.output.format)) {
        const char* ending = format_extension(*o.output.format);
        return std::string("--format ") + (ending + 1) + " does not write what the name " +
               o.output.out + " says; name it " + ending + " or leave --format out";
      }
    }
    return "";
  }
  o.placement = Placement::beside;
  for (const std::string& path : o.paths) {
    if (path == "-") {
      return "a bitmap on standard input has no file to be written beside: name OUT (- for "
             "standard output)";
    }
    if (is_a_folder(path)) {
      return path + " is a folder: --out-dir DIR converts the bitmaps in it into DIR";
    }
  }
  return "";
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

const char* format_extension(OutputFormat format) {
  switch (format) {
    case OutputFormat::ppm:
      return ".ppm";
    case OutputFormat::pam:
      return ".pam";
    case OutputFormat::pgm:
      return ".pgm";
    case OutputFormat::pbm:
      return ".pbm";
    case OutputFormat::png:
      break;
  }
  return ".png";
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  ParsedCommandLine p;
  CommandLine& o = p.line;
  CLI::App app;
  OptionTexts texts;
  build_option_table(app, o, texts, qxr_default_module_path());
  const std::string version = std::string("qxhost ") + QXHOST_VERSION;
  std::string& output = texts.output;
  std::string& format = texts.format;
  std::string& shard = texts.shard;
  CLI::App* help = app.get_subcommand("help");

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
    p.out = help_text(app, texts.help_topic);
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
  if (const std::string problem = settle_paths(o, output, !format.empty()); !problem.empty()) {
    p.err = usage_error(problem, topic);
    p.status = kExitRefused;
    return p;
  }
  p.run = true;
  return p;
}

}  // namespace qx::host
