// OUT is written under a temporary name in its own folder and renamed into
// place only when everything succeeded, so an existing OUT is never replaced
// by a failed or partial result. "-" is standard output.
#pragma once

#include <cstdio>
#include <string>

namespace qx::host {

struct OutputFile {
  std::string path;       // OUT
  std::string temp_path;  // beside OUT; empty for standard output
  std::FILE* file = nullptr;
};

bool output_create(OutputFile& out, const std::string& path, std::string& error);
// Closes the file and renames it to OUT.
bool output_commit(OutputFile& out, std::string& error);
// Closes and removes the temporary file.
void output_abandon(OutputFile& out);

}  // namespace qx::host
