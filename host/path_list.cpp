/*
 * Hands out the entries of a path list one call at a time, through a 64 KiB buffer that is
 * refilled from a descriptor. The bytes from `begin` to `end` are read but not taken: next_listed
 * takes entries off the front, refill adds bytes behind them, and skip_entry drops an entry that
 * is too long. The list is opened first, then asked until it answers `end` or `failed`, then
 * closed.
 */
#include "host/path_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::host {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
// An entry of the longest length must leave room behind it: with a full buffer refill would ask
// for 0 bytes, and take the 0 it gets for the end of the list.
static_assert(kBufferBytes > kLongestListedPath);

// Reads more bytes behind those not taken yet, moved to the front first;
// false with `error` when the read fails.
bool refill(PathList& list, std::string& error) {
  if (list.begin != 0) {
    std::memmove(list.buffer.data(), list.buffer.data() + list.begin, list.end - list.begin);
    list.end -= list.begin;
    list.begin = 0;
  }
  for (;;) {
    const ssize_t n = ::read(list.fd, list.buffer.data() + list.end, list.buffer.size() - list.end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) list.at_end = true;
    list.end += static_cast<size_t>(n);
    return true;
  }
}

// Drops the bytes up to the next separator, or to the end of the list.
bool skip_entry(PathList& list, std::string& error) {
  for (;;) {
    const char* from = list.buffer.data() + list.begin;
    const char* to = list.buffer.data() + list.end;
    const char* at = std::find(from, to, list.separator);
    if (at != to) {
      list.begin = static_cast<size_t>(at - list.buffer.data()) + 1;
      return true;
    }
    // No separator in what is buffered, so all of it belongs to the entry; emptying the buffer
    // gives refill its whole size.
    list.begin = list.end = 0;
    if (list.at_end) return true;
    if (!refill(list, error)) return false;
  }
}

}  // namespace

bool open_path_list(PathList& list, const std::string& name, bool null_separated,
                    std::string& error) {
  list = PathList{};
  list.name = name;
  list.separator = null_separated ? '\0' : '\n';
  if (name == "-") {
    list.fd = STDIN_FILENO;
  } else {
    list.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (list.fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    list.owned = true;
  }
  list.buffer.resize(kBufferBytes);
  return true;
}

Listed next_listed(PathList& list, std::string& path, std::string& error) {
  for (;;) {
    const char* from = list.buffer.data() + list.begin;
    const char* to = list.buffer.data() + list.end;
    const char* at = std::find(from, to, list.separator);
    const size_t length = static_cast<size_t>(at - from);
    // Tested before the separator is looked at, so an entry without one stops at the limit too.
    // Its first 64 bytes are copied out before skip_entry lets refill overwrite them.
    if (length > kLongestListedPath) {
      path.assign(from, std::min<size_t>(length, 64));
      return skip_entry(list, error) ? Listed::too_long : Listed::failed;
    }
    // The last entry needs no separator: of "a\nb", "a" moves `begin` to 2, and "b" is taken once
    // `at_end` is set.
    if (at != to || (list.at_end && from != to)) {
      path.assign(from, length);
      list.begin += length + (at != to ? 1 : 0);
      // Lists written on other systems end their lines with CR LF.
      if (list.separator == '\n' && !path.empty() && path.back() == '\r') path.pop_back();
      if (!path.empty()) return Listed::path;
      continue;
    }
    if (list.at_end) return Listed::end;
    if (!refill(list, error)) return Listed::failed;
  }
}

void close_path_list(PathList& list) {
  // Standard input is not owned and stays open.
  if (list.owned && list.fd >= 0) ::close(list.fd);
  list.fd = -1;
  list.owned = false;
  list.buffer = {};
}

}  // namespace qx::host
