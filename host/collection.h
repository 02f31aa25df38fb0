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

// What an item's output is named from: its path relative to the directory
// given (a file given: its name), without its extension.
std::string output_stem(const Item& item);

// Shard `part` of `parts` (1 <= part <= parts): a file belongs to the
// shard its output stem, its letters folded to lower case, hashes to,
// FNV-1a of 64 bits over the bytes, modulo `parts`, plus one. So every
// input of one output (a.bmp and a.dib, x.bmp and x.BMP) falls in one
// shard, where their clash is seen, and the shards do not depend on where
// the data is mounted.
struct Shard {
  uint32_t part = 1;
  uint32_t parts = 1;
};

uint64_t path_hash(const std::string& path);
bool in_shard(const Item& item, const Shard& shard);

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
