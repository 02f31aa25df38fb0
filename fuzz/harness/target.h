// What each libFuzzer target does around one input: a scratch file of its
// own, and what follows a finding.
#pragma once

#include <string>

namespace qx::fuzz {

// stem-<pid>.extension: a file for this process alone, so that parallel
// workers keep apart, memory-backed where the system has it, since every
// input is written out.
std::string scratch_file(const std::string& stem, const std::string& extension);

// Removes the scratch file, so that a fork-mode job that is ended leaves
// nothing; on a finding prints it after `what` and aborts.
int finish_input(const std::string& scratch, const std::string& problem, const char* what);

}  // namespace qx::fuzz
