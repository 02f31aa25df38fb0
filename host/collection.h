// The files a command over a collection is given: paths and directories
// (recursed, in name order), or a list of them on standard input, and the
// part of them one machine of several takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx::host {

struct Item {
  std::string path;   // to open
  std::string shown;  // as given, or relative to the directory given
  std::string root;   // the directory given ("" for a file given)
  uint64_t bytes = 0;
  std::string error;  // why the walk could not read it ("" when it could)
};

// Shard `part` of `parts` (1 <= part <= parts): a file belongs to the
// shard its path relative to the directory given (a file given: its path
// as given) hashes to, FNV-1a of 64 bits over the path's bytes, modulo
// `parts`, plus one.
struct Shard {
  uint32_t part = 1;
  uint32_t parts = 1;
};

uint64_t path_hash(const std::string& path);
bool in_shard(const std::string& shown, const Shard& shard);

struct WalkOptions {
  bool follow = false;  // go into symbolic links to directories
  std::optional<Shard> shard;
};

// The items of `paths` in order, a directory's files in byte order of their
// names; "-" reads more paths, one per line, from standard input. Entries
// of a directory that are neither files nor directories (FIFOs, devices,
// sockets) are passed over; a directory that cannot be read is an item
// with its error.
std::vector<Item> collect(const std::vector<std::string>& paths, const WalkOptions& options);

}  // namespace qx::host
