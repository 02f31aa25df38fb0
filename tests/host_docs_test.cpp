// The manual page and the bash completion list the options that qxhost's
// own help lists, no more and no fewer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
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

Options options_in(const std::string& text, const std::regex& pattern) {
  Options found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// Options of the help texts: the option lines begin "  -x,--long" or
// "  --long".
Options help_options() {
  static const std::regex option(R"((?:^ {2}|,)(--?[a-z][a-z-]*))", std::regex::multiline);
  Options all;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"help", "info"}, {"help", "convert"}}) {
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const Options these = options_in(r.out, option);
    all.insert(these.begin(), these.end());
  }
  return all;
}

TEST(HostDocs, TheManualPageListsTheOptionsOfTheHelp) {
  const std::string page = read_text(QXHOST_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << QXHOST_MAN_PAGE;
  // Each option stands on the line after a .TP, written \-x or \-\-long.
  static const std::regex tagged(R"(\.TP\n[^\n]*)");
  std::string tags;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tagged);
       it != std::sregex_iterator(); ++it) {
    tags += it->str() + "\n";
  }
  tags = std::regex_replace(tags, std::regex(R"(\\-)"), "-");
  static const std::regex option(R"re((?:^|[ "])(--?[a-z][a-z-]*))re", std::regex::multiline);
  EXPECT_EQ(options_in(tags, option), help_options());
}

TEST(HostDocs, TheCompletionOffersTheOptionsOfTheHelp) {
  const std::string script = read_text(QXHOST_COMPLETION);
  ASSERT_FALSE(script.empty()) << QXHOST_COMPLETION;
  // The words offered stand in the -W lists and in the common ones.
  static const std::regex word(R"re((?:["= ])(--?[a-z][a-z-]*)(?=[ "]))re");
  std::string lists;
  static const std::regex list(R"re((?:-W "|common=")([^"]*)")re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), list);
       it != std::sregex_iterator(); ++it) {
    lists += " " + (*it)[1].str() + " ";
  }
  EXPECT_EQ(options_in(lists, word), help_options());
}

}  // namespace
}  // namespace qx::hosttest
