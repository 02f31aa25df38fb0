// A list of paths (--files-from), read as it is used: a line each, or
// NUL-separated (-0), never held whole, so a list of any length costs a
// buffer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx::host {

// The longest path a list may hold; a longer entry is no path any system
// opens.
constexpr size_t kLongestListedPath = 4096;

struct PathList {
  std::string name;  // as given; "-" is standard input
  int fd = -1;
  bool owned = false;
  char separator = '\n';
  std::vector<char> buffer;
  size_t begin = 0, end = 0;  // the bytes of `buffer` not taken yet
  bool at_end = false;
};

// Opens the list; false with `error` when it cannot be.
bool open_path_list(PathList& list, const std::string& name, bool null_separated,
                    std::string& error);

enum class Listed {
  path,      // `path` holds the next entry
  too_long,  // an entry longer than kLongestListedPath: `path` holds its start
  failed,    // the list could not be read further: `error` says why
  end,
};
// The next entry; empty entries (and, in lines, a CR before the line
// break) are passed over.
Listed next_listed(PathList& list, std::string& path, std::string& error);
void close_path_list(PathList& list);

}  // namespace qx::host
