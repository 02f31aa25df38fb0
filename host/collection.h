// The files a command over a collection is given: paths and directories
// (recursed, in name order), and those of a list (--files-from), and the
// part of them one machine of several takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/path_list.h"

namespace qx::host {

struct Item {
  std::string path;   // to open
  std::string shown;  // as given, or relative to the directory given
  std::string root;   // the directory given ("" for a file given)
  uint64_t bytes = 0;
  std::string error;    // why the walk could not read it ("" when it could)
  bool folder = false;  // a folder: `error` says why it is not walked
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
  // A folder the walk leaves out, by device and inode: the out-dir of a
  // batch, where it lies inside a folder given.
  std::optional<std::pair<dev_t, ino_t>> leave_out;
  // A folder given is an item with an error, not walked: outputs beside
  // their files are made of files named.
  bool files_only = false;
};

// A folder on the way down, its entries sorted, the next to take.
struct Frame {
  std::string dir;       // to open
  std::string relative;  // below the folder given
  std::vector<std::string> names;
  size_t next = 0;
  std::pair<dev_t, ino_t> id;
};

// The walk over the paths given, an item at a time, so that nothing of
// the files already handed out is kept. Without --follow, a folder on its
// own way down is passed over, so a loop through links ends; with it,
// each folder and each file (by device and inode) is taken once, by its
// first path, as `du` counts hard links once.
struct Walk {
  const std::vector<std::string>* paths = nullptr;
  WalkOptions options;
  size_t next_path = 0;
  PathList* list = nullptr;  // more paths, after those given; null without
  std::string list_error;    // why the list could not be read to its end
  std::string root;          // the folder given that is walked
  std::vector<Frame> frames;
  std::set<std::pair<dev_t, ino_t>> above;  // the folders on the way down
  std::set<std::pair<dev_t, ino_t>> seen;   // --follow: every folder and file taken
  uint64_t repeats = 0;                     // --follow: files and folders passed over as seen
};

// The items of `paths` in order, then those of `list` (which may be null),
// a directory's files in byte order of their names. Entries
// of a directory that are neither files nor directories (FIFOs, devices,
// sockets) are passed over; a directory that cannot be read is an item
// with its error.
void start_walk(Walk& w, const std::vector<std::string>& paths, PathList* list,
                const WalkOptions& options);
// The next item, or false when there are no more.
bool next_item(Walk& w, Item& item);

}  // namespace qx::host
