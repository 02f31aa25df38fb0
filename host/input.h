// IN, opened once. The reading library reads it through a descriptor of
// its own taken from this one, so a file renamed, replaced or swapped
// behind a link meanwhile cannot show qxhost two different files. Standard
// input, and any IN that cannot seek, is first copied to an unnamed
// temporary file, since the library reads it at random.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx::host {

struct Input {
  std::string name;  // as given; "-" is standard input
  int fd = -1;
  // The file given, for telling OUT from IN.
  dev_t device = 0;
  ino_t inode = 0;
};

enum class InputOpen { file, failed, not_a_file };

// Opens IN; answers `failed` with `error` (the system's reason, or what was
// too large) when it cannot be opened or read. `max_input` bounds what is
// copied from a stream; a stream whose bytes at `offset` are not a
// bitmap's signature is copied no further than that. A file found in a
// folder (`found`) is opened without waiting and must still be a file: a
// FIFO, device or socket found in its place is `not_a_file`, `error`
// saying what it is, and never read. A path given and "-" may be streams.
InputOpen open_input(const std::string& name, uint64_t max_input, uint64_t offset, bool found,
                     Input& in, std::string& error);

// What a path holds that is no file: "a FIFO", "a device", ...
const char* kind_of_file(mode_t mode);
void close_input(Input& in);

// How IN is named in messages.
std::string input_label(const std::string& name);

}  // namespace qx::host
