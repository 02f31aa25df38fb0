// The manual page, the bash completion and --help come from one option
// table: each command has the same options in all three, and the page
// names every member of the JSON that info and check print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tests/host_fixtures.h"
#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

using Options = std::set<std::string>;
// Each command's options; "" for those of qxhost itself.
using OptionsByCommand = std::map<std::string, Options>;

const char* const kCommands[] = {"info", "convert", "check", "help"};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of `text` that are options (-x, --long, -0), cut at anything
// that cannot be part of one.
Options options_in(const std::string& text) {
  Options found;
  std::string word;
  const auto take = [&] {
    const size_t dashes = word.rfind("--", 0) == 0 ? 2 : word.rfind('-', 0) == 0 ? 1 : 0;
    if (dashes != 0 && word.size() > dashes &&
        std::isalnum(static_cast<unsigned char>(word[dashes]))) {
      found.insert(word);
    }
    word.clear();
  };
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      word += c;
    } else {
      take();
    }
  }
  return found;
}

// The option lines of a help text begin "  -x,--long" or "  --long".
Options help_options(const std::vector<std::string>& args) {
  const RunResult r = run_qxhost(args);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  Options all;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("  -", 0) != 0) continue;
    const Options these = options_in(line.substr(0, line.find(' ', 2)));
    all.insert(these.begin(), these.end());
  }
  return all;
}

OptionsByCommand options_of_the_help() {
  OptionsByCommand by;
  by[""] = help_options({"--help"});
  for (const char* command : kCommands) {
    if (std::string(command) != "help") by[command] = help_options({command, "--help"});
  }
  return by;
}

// A line of roff as it reads: font changes dropped, escapes undone.
std::string plain(const std::string& roff) {
  std::string text;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\') {
      text += roff[i];
    } else if (i + 1 < roff.size() && roff[i + 1] == 'f') {
      i += 2;
    } else if (i + 1 < roff.size()) {
      text += roff[++i];
    }
  }
  return text;
}

// In the page each command is a section ".SS "qxhost NAME"", each option the
// line after a .TP, written \-x or \-\-long; the program's own come before
// the first command, in the synopsis.
OptionsByCommand options_of_the_page(const std::string& page) {
  OptionsByCommand by;
  std::string command;
  const std::vector<std::string> lines = lines_of(page);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string section = ".SS \"qxhost ";
    if (lines[i].rfind(section, 0) == 0) {
      command = lines[i].substr(section.size(), lines[i].size() - section.size() - 1);
      by[command];
    } else if (lines[i].rfind(".SH", 0) == 0) {
      command.clear();
    } else if (lines[i] == ".TP" && !command.empty() && lines[i + 1].rfind(".I ", 0) != 0) {
      const Options these = options_in(plain(lines[i + 1]));
      by[command].insert(these.begin(), these.end());
    }
  }
  return by;
}

// In the completion each command's options stand on one line,
// `NAME) options="..." ;;`, the program's own on `"") options="..."`.
OptionsByCommand options_of_the_completion(const std::string& script) {
  OptionsByCommand by;
  for (const std::string& line : lines_of(script)) {
    const size_t at = line.find(") options=\"");
    if (at == std::string::npos) continue;
    std::string command = line.substr(line.find_first_not_of(' '));
    command = command.substr(0, command.find(')'));
    if (command == "\"\"") command.clear();
    const size_t from = at + 11;
    by[command] = options_in(line.substr(from, line.find('"', from) - from));
  }
  return by;
}

TEST(HostDocs, ThePageTheCompletionAndTheHelpListTheSameOptionsOfEachCommand) {
  const std::string page = read_text(QXHOST_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << QXHOST_MAN_PAGE;
  const std::string script = read_text(QXHOST_COMPLETION);
  ASSERT_FALSE(script.empty()) << QXHOST_COMPLETION;
  // `help --help` is qxhost's own help; the help command lists -h alone.
  OptionsByCommand help = options_of_the_help();
  help["help"] = {"-h", "--help"};
  EXPECT_EQ(options_of_the_completion(script), help);
  // The page lists the program's own options in its synopsis.
  help.erase("");
  EXPECT_EQ(options_of_the_page(page), help);
  // Options a command does not take are not under it: check has no
  // --offset, info and check both have --json.
  EXPECT_EQ(help["check"].count("--offset"), 0u);
  EXPECT_EQ(help["check"].count("--json"), 1u);
  EXPECT_EQ(help["info"].count("--json"), 1u);
}

// The completion, run in bash as it completes a word: the last of `words`
// is the word being completed.
struct CompletionCase {
  std::vector<std::string> words;
  std::vector<std::string> offered;  // each is among the replies
  std::vector<std::string> not_offered;
};

const CompletionCase kCompletions[] = {
    {{"qxhost", ""}, {"info", "convert", "check", "help"}, {"--json"}},
    {{"qxhost", "convert", "-f", ""}, {"png", "ppm", "pam"}, {"info"}},
    {{"qxhost", "check", "--fi"}, {"--files-from"}, {"--offset"}},
    {{"qxhost", "info", "--"}, {"--json", "--offset", "--files-from"}, {"--out-dir"}},
    {{"qxhost", "help", ""}, {"info", "convert", "check"}, {"help"}},
};

std::vector<std::string> completed(const std::vector<std::string>& words) {
  std::string script = "source '" + std::string(QXHOST_COMPLETION) + "'\nCOMP_WORDS=(";
  for (const std::string& w : words) script += "'" + w + "' ";
  script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\n_qxhost\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  ScratchDir dir;
  const std::string file = dir.file("complete.sh");
  EXPECT_TRUE(write_bytes(file, Bytes(script.begin(), script.end())));
  FILE* pipe = ::popen(("bash " + file).c_str(), "r");
  std::vector<std::string> replies;
  if (pipe == nullptr) return replies;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string reply = line;
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    replies.push_back(reply);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  return replies;
}

TEST(HostDocs, TheCompletionOffersWhatACommandTakesAtEachWord) {
  for (const CompletionCase& c : kCompletions) {
    const std::vector<std::string> replies = completed(c.words);
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    for (const std::string& word : c.offered) {
      EXPECT_NE(std::find(replies.begin(), replies.end(), word), replies.end()) << shown << word;
    }
    for (const std::string& word : c.not_offered) {
      EXPECT_EQ(std::find(replies.begin(), replies.end(), word), replies.end()) << shown << word;
    }
  }
}

// Every member info and check print, nested ones included, is named in bold
// in the page's JSON section.
void collect_keys(const nlohmann::json& j, std::set<std::string>& keys) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    keys.insert(key);
    collect_keys(value, keys);
  }
}

TEST(HostDocs, ThePageNamesEveryMemberOfTheJson) {
  const std::string page = read_text(QXHOST_MAN_PAGE);
  const size_t from = page.find(".SH JSON OUTPUT");
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> bold;
  for (const std::string& line : lines_of(page.substr(from, page.find(".SH", from + 1) - from))) {
    if (line.rfind(".B", 0) != 0 && line.rfind(".RB", 0) != 0) continue;
    std::istringstream words(plain(line));
    for (std::string word; words >> word;) bold.insert(word);
  }
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, bitmap(1)));
  std::set<std::string> keys;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "--json", in, dir.file("missing.bmp")},
        {"check", "--json", "--follow", in}}) {
    const RunResult r = run_qxhost(args);
    for (const std::string& line : lines_of(r.out)) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      collect_keys(j, keys);
    }
  }
  ASSERT_GT(keys.size(), 40u);
  for (const std::string& key : keys) EXPECT_EQ(bold.count(key), 1u) << key;
}

TEST(HostDocs, ThePageCarriesTheExitStatusesTheSynopsisAndWhereTheModuleIs) {
  const std::string page = read_text(QXHOST_MAN_PAGE);
  const RunResult help = run_qxhost({"--help"});
  ASSERT_NE(help.out.find("Exit status: 0"), std::string::npos) << help.out;
  // The help's exit statuses, filled into one paragraph.
  std::string statuses = help.out.substr(help.out.find("Exit status: 0"));
  statuses = statuses.substr(0, statuses.find("\n\n"));
  for (char& c : statuses) {
    if (c == '\n') c = ' ';
  }
  while (!statuses.empty() && statuses.back() == ' ') statuses.pop_back();
  std::string written;
  for (const char c : statuses) written += c == '-' ? std::string("\\-") : std::string(1, c);
  EXPECT_NE(page.find(".SH EXIT STATUS\n" + written), std::string::npos) << written;
  for (const char* form : {".B qxhost info\n.RI [ OPTIONS ]\n.RI IN...",
                           ".B qxhost convert\n.RI [ OPTIONS ]\n.RI IN... [OUT]",
                           ".B qxhost check\n.RI [ OPTIONS ]\n.RI PATH..."}) {
    EXPECT_NE(page.find(form), std::string::npos) << form;
  }
  EXPECT_NE(page.find("/libqx2bmp.so"), std::string::npos);
  EXPECT_EQ(page.find('@'), std::string::npos) << "a mark of the template is left";
}

}  // namespace
}  // namespace qx::hosttest
