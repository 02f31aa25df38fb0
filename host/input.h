// IN, opened once. qxhost's own checks and the module's reads all go
// through one platform file handle, so a file renamed, replaced or swapped
// behind a link meanwhile cannot show the two of them different bytes.
// Standard input, and any IN that cannot seek, is first copied to an
// unnamed temporary file, since the module seeks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx::host {

struct Input {
  std::string name;   // as given; "-" is standard input
  int16_t file = 0;   // the platform handle; the module's once handed over
  uint64_t size = 0;  // the file's size when it was opened
  // The file given, for telling OUT from IN.
  dev_t device = 0;
  ino_t inode = 0;
};

// Answers false with `error` (the system's reason, or what was too large)
// when IN cannot be opened or read. `max_input` bounds what is copied from
// a stream; a stream whose bytes at `offset` are not a bitmap's signature
// is copied no further than that.
bool open_input(const std::string& name, uint64_t max_input, uint64_t offset, Input& in,
                std::string& error);

// Closes the handle unless it was handed to the module.
void close_input(Input& in);

// How IN is named in messages.
std::string input_label(const std::string& name);

}  // namespace qx::host
