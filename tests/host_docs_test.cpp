// The manual page and the bash completion list the options that qxhost's
// own help lists, no more and no fewer.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

using Options = std::set<std::string>;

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

// The words of `text` that are options (-x, --long), cut at anything that
// cannot be part of one.
Options options_in(const std::string& text) {
  Options found;
  std::string word;
  const auto take = [&] {
    const size_t dashes = word.rfind("--", 0) == 0 ? 2 : word.rfind('-', 0) == 0 ? 1 : 0;
    if (dashes != 0 && word.size() > dashes &&
        std::islower(static_cast<unsigned char>(word[dashes]))) {
      found.insert(word);
    }
    word.clear();
  };
  for (const char c : text + " ") {
    if (std::islower(static_cast<unsigned char>(c)) || c == '-') {
      word += c;
    } else {
      take();
    }
  }
  return found;
}

// Options of the help texts: their option lines begin "  -x,--long" or
// "  --long", the rest of the line describing them.
Options help_options() {
  Options all;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"help", "info"},
                                               {"help", "convert"},
                                               {"help", "check"}}) {
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const std::string& line : lines_of(r.out)) {
      if (line.rfind("  -", 0) != 0) continue;
      const Options these = options_in(line.substr(0, line.find(' ', 2)));
      all.insert(these.begin(), these.end());
    }
  }
  return all;
}

TEST(HostDocs, TheManualPageListsTheOptionsOfTheHelp) {
  const std::string page = read_text(QXHOST_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << QXHOST_MAN_PAGE;
  // Each option stands on the line after a .TP, written \-x or \-\-long.
  std::string tags;
  const std::vector<std::string> lines = lines_of(page);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    for (const char c : lines[i + 1]) {
      if (c != '\\') tags += c;
    }
    tags += '\n';
  }
  EXPECT_EQ(options_in(tags), help_options());
}

TEST(HostDocs, TheCompletionOffersTheOptionsOfTheHelp) {
  const std::string script = read_text(QXHOST_COMPLETION);
  ASSERT_FALSE(script.empty()) << QXHOST_COMPLETION;
  // The words offered stand in quotes after -W, and in the common ones.
  std::string offered;
  for (const std::string opening : {"-W \"", "common=\""}) {
    for (size_t at = script.find(opening); at != std::string::npos;
         at = script.find(opening, at + 1)) {
      const size_t from = at + opening.size();
      offered += script.substr(from, script.find('"', from) - from) + " ";
    }
  }
  EXPECT_EQ(options_in(offered), help_options());
}

}  // namespace
}  // namespace qx::hosttest
