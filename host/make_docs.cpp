// Makes qxhost's manual page and bash completion from its option table, at
// build time:
//
//   qxhost_make_docs man TEMPLATE MODULE DOCDIR > qxhost.1
//   qxhost_make_docs bash > qxhost.bash
//
// The manual page's template holds the prose; the synopsis, each command's
// description and options, and the exit statuses come from the table.
// MODULE is where an installed qxhost finds the module, DOCDIR where its
// documents are installed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/option_table.h"

namespace qx::host {
namespace {

// Text as roff shows it: backslashes and hyphens escaped, and no line that
// begins as a request.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// The help's lines joined into one paragraph: roff fills them itself.
std::string paragraph(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Flags expect no value.
bool takes_value(const CLI::Option& o) { return o.get_expected_max() != 0; }

std::vector<const CLI::Option*> named_options(const CLI::App& command) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* o : command.get_options()) {
    if (o->nonpositional()) options.push_back(o);
  }
  return options;
}

// "-o, --output OUT" in bold and italics.
std::string option_tag(const CLI::Option& o) {
  std::string tag;
  for (const std::string& name : o.get_snames()) tag += (tag.empty() ? "" : ", ") + ("-" + name);
  for (const std::string& name : o.get_lnames()) tag += (tag.empty() ? "" : ", ") + ("--" + name);
  std::string line = "\\fB" + roff(tag) + "\\fR";
  if (takes_value(o)) line += " \\fI" + roff(o.get_type_name()) + "\\fR";
  return line;
}

std::string synopsis(const CLI::App& app) {
  std::string text;
  for (const CLI::App* command : app.get_subcommands({})) {
    text += ".B qxhost " + command->get_name() + "\n";
    if (!named_options(*command).empty()) text += ".RI [ OPTIONS ]\n";
    const std::string form = command_synopsis(command->get_name());
    if (!form.empty()) text += ".RI " + roff(form) + "\n";
    text += ".br\n";
  }
  return text + ".B qxhost\n.BR \\-\\-help \" | \" \\-\\-version\n";
}

std::string commands(const CLI::App& app) {
  std::string text;
  for (const CLI::App* command : app.get_subcommands({})) {
    text += ".SS \"qxhost " + command->get_name() + "\"\n";
    text += roff(paragraph(command->get_description())) + "\n";
    for (const CLI::Option* o : command->get_options()) {
      if (!o->get_positional()) continue;
      text +=
          ".TP\n.I " + roff(o->get_name()) + "\n" + roff(paragraph(o->get_description())) + "\n";
    }
    for (const CLI::Option* o : named_options(*command)) {
      text += ".TP\n" + option_tag(*o) + "\n" + roff(paragraph(o->get_description())) + "\n";
    }
    // A footer of its own; the program's, which it inherits, ends the page.
    if (!command->get_footer().empty() && command->get_footer() != app.get_footer()) {
      text += ".PP\n" + roff(paragraph(command->get_footer())) + "\n";
    }
  }
  return text;
}

void replace_all(std::string& text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
}

int manual_page(const std::string& template_path, const std::string& module,
                const std::string& docdir) {
  std::ifstream in(template_path);
  if (!in) {
    std::fprintf(stderr, "qxhost_make_docs: cannot read %s\n", template_path.c_str());
    return 1;
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CLI::App app;
  CommandLine line;
  OptionTexts texts;
  build_option_table(app, line, texts, module);
  replace_all(page, "@VERSION@", QXHOST_VERSION);
  replace_all(page, "@SYNOPSIS@\n", synopsis(app));
  replace_all(page, "@COMMANDS@\n", commands(app));
  replace_all(page, "@EXIT_STATUS@", roff(paragraph(kExitStatus)));
  replace_all(page, "@MODULE@", roff(module));
  replace_all(page, "@DOCDIR@", roff(docdir));
  std::fputs(page.c_str(), stdout);
  return 0;
}

// Words for bash: the options of a command, one string.
std::string option_words(const CLI::App& command) {
  std::string words;
  for (const CLI::Option* o : named_options(command)) {
    for (const std::string& name : o->get_snames()) words += " -" + name;
    for (const std::string& name : o->get_lnames()) words += " --" + name;
  }
  return words.empty() ? words : words.substr(1);
}

// What follows an option that takes a value: a file, a folder, a word of
// a few, or nothing to offer (a number).
std::string value_reply(const CLI::Option& o) {
  const std::string type = o.get_type_name();
  if (type == "PATH" || type == "FILE" || type == "OUT")
    return "COMPREPLY=($(compgen -f -- \"$cur\"))";
  if (type == "DIR") return "COMPREPLY=($(compgen -d -- \"$cur\"))";
  if (type == "FORMAT") {
    std::string words;
    for (const char* name : format_names()) words += (words.empty() ? "" : " ") + std::string(name);
    return "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
  }
  return "COMPREPLY=()";
}

int bash_completion() {
  CLI::App app;
  CommandLine line;
  OptionTexts texts;
  build_option_table(app, line, texts, "");
  std::string script =
      "# bash completion for qxhost, made from its option table: the commands,\n"
      "# their options, the values an option takes, and file names elsewhere.\n\n"
      "_qxhost() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  local prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "  local command=\"\" word options\n"
      "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "    case $word in\n";
  std::string command_names;
  for (const CLI::App* command : app.get_subcommands({})) {
    command_names += (command_names.empty() ? "" : " ") + command->get_name();
  }
  std::string alternatives = command_names;
  replace_all(alternatives, " ", " | ");
  script += "      " + alternatives +
            ")\n"
            "        command=$word\n"
            "        break\n"
            "        ;;\n"
            "    esac\n"
            "  done\n\n"
            "  case $command in\n"
            "    \"\") options=\"" +
            option_words(app) + "\" ;;\n";
  std::string value_cases;
  for (const CLI::App* command : app.get_subcommands({})) {
    script += "    " + command->get_name() + ") options=\"" + option_words(*command) + "\" ;;\n";
    for (const CLI::Option* o : named_options(*command)) {
      if (!takes_value(*o)) continue;
      std::string tags;
      for (const std::string& name : o->get_snames())
        tags += " | " + command->get_name() + ":-" + name;
      for (const std::string& name : o->get_lnames()) {
        tags += " | " + command->get_name() + ":--" + name;
      }
      value_cases +=
          "    " + tags.substr(3) + ")\n      " + value_reply(*o) + "\n      return\n      ;;\n";
    }
  }
  script += "  esac\n\n  case $command:$prev in\n" + value_cases + "  esac\n\n";
  std::string topics = command_names;
  replace_all(topics, " help", "");
  script +=
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "  elif [[ -z $command ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      command_names +
      "\" -- \"$cur\"))\n"
      "  elif [[ $command == help ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      topics +
      "\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  fi\n"
      "}\n\n"
      "complete -o filenames -F _qxhost qxhost\n";
  std::fputs(script.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace qx::host

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "man" && argc == 5) return qx::host::manual_page(argv[2], argv[3], argv[4]);
  if (mode == "bash" && argc == 2) return qx::host::bash_completion();
  std::fprintf(stderr, "usage: qxhost_make_docs man TEMPLATE MODULE DOCDIR | bash\n");
  return 2;
}
