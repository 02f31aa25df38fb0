// qxhost's commands and their options, in one table: the command line is
// parsed with it, and --help, the manual page and the bash completion are
// all made from it, so none can tell of an option another lacks.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/cli.h"

namespace qx::host {

// What options give as text, for the command line to settle.
struct OptionTexts {
  std::string output;  // -o, which stands in for OUT
  std::string format;
  std::string shard;
  std::string help_topic;
};

// Fills `app` with the commands, their options and their texts; the
// options write into `o` and `texts`. `module_default` is where --module's
// help says the module is found.
void build_option_table(CLI::App& app, CommandLine& o, OptionTexts& texts,
                        const std::string& module_default);

// What follows a command's options in its synopsis: "IN... [OUT]".
std::string command_synopsis(const std::string& command);
// The names --format takes.
std::vector<const char*> format_names();

extern const char* const kDescription;
extern const char* const kExitStatus;

}  // namespace qx::host
