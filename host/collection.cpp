#include "host/collection.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace qx::host {
namespace {

using Id = std::pair<dev_t, ino_t>;

std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Opens `dir` as the folder walked next; false, errno set, when it cannot
// be read.
bool push_frame(Walk& w, const std::string& dir, const std::string& relative, Id id) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  Frame f{dir, relative, {}, 0, id};
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      f.names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(f.names.begin(), f.names.end());
  w.above.insert(id);
  w.frames.push_back(std::move(f));
  return true;
}

void pop_frame(Walk& w) {
  w.above.erase(w.frames.back().id);
  w.frames.pop_back();
}

// With --follow, whether a folder or file is met for the first time.
bool first_sight(Walk& w, const struct stat& info) {
  if (!w.options.follow || w.seen.insert({info.st_dev, info.st_ino}).second) return true;
  ++w.repeats;
  return false;
}

bool kept(const Walk& w, const Item& item) {
  return !w.options.shard || in_shard(item, *w.options.shard);
}

// The next entry of the folders being walked, or false when they are done.
bool next_entry(Walk& w, Item& item) {
  while (!w.frames.empty()) {
    Frame& f = w.frames.back();
    if (f.next == f.names.size()) {
      pop_frame(w);
      continue;
    }
    const std::string path = joined(f.dir, f.names[f.next]);
    const std::string shown = joined(f.relative, f.names[f.next]);
    ++f.next;
    struct stat link {
    }, target{};
    if (::lstat(path.c_str(), &link) != 0) {
      item = Item{path, shown, w.root, 0, std::strerror(errno)};
      return true;
    }
    const bool is_link = S_ISLNK(link.st_mode);
    if (is_link && ::stat(path.c_str(), &target) != 0) {
      item = Item{path, shown, w.root, 0, std::strerror(errno)};
      return true;
    }
    const struct stat& info = is_link ? target : link;
    const Id id{info.st_dev, info.st_ino};
    if (S_ISDIR(info.st_mode)) {
      if (is_link && !w.options.follow) continue;
      if (w.options.leave_out == id || w.above.count(id) != 0) continue;  // the out-dir, a loop
      if (!first_sight(w, info)) continue;
      if (!push_frame(w, path, shown, id)) {
        item = Item{path, shown, w.root, 0, std::strerror(errno)};
        return true;
      }
    } else if (S_ISREG(info.st_mode) && first_sight(w, info)) {
      item = Item{path, shown, w.root, static_cast<uint64_t>(info.st_size), ""};
      return true;
    }
  }
  return false;
}

// A path given: a folder becomes the one walked next, answering false; a
// file, or one that cannot be looked at, is an item (its check says why).
bool start_path(Walk& w, const std::string& path, Item& item) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (w.options.files_only) {
      item = Item{path, path, "", 0, "--out-dir DIR converts the bitmaps in it", true};
      return true;
    }
    w.root = path;
    w.above.clear();
    if (w.options.follow) w.seen.insert({info.st_dev, info.st_ino});
    if (push_frame(w, path, "", {info.st_dev, info.st_ino})) return false;
    item = Item{path, path, path, 0, std::strerror(errno)};
    return true;
  }
  item = Item{path, path, "", S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0, ""};
  return true;
}

// The next path given, from the command line or from the list; false when
// there are no more. An entry of the list too long to be a path is an item
// of its own, with its error.
bool next_path(Walk& w, std::string& path, Item& item) {
  if (w.next_path != w.paths->size()) {
    path = (*w.paths)[w.next_path++];
    return true;
  }
  if (w.list == nullptr) return false;
  std::string error;
  switch (next_listed(*w.list, path, error)) {
    case Listed::path:
      return true;
    case Listed::too_long:
      item = Item{path + "...", path + "...", "", 0,
                  "an entry of the list longer than " + std::to_string(kLongestListedPath) +
                      " bytes, which is no path"};
      path.clear();
      return true;
    case Listed::failed:
      w.list_error = error;
      break;
    case Listed::end:
      break;
  }
  w.list = nullptr;
  return false;
}

}  // namespace

uint64_t path_hash(const std::string& path) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : path) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // change the hash.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::string output_stem(const Item& item) {
  std::string relative =
      item.root.empty() ? item.shown.substr(item.shown.rfind('/') + 1) : item.shown;
  const size_t slash = relative.rfind('/');
  const size_t dot = relative.rfind('.');
  // A name's leading dot begins no extension.
  const bool named = slash == std::string::npos ? dot != 0 : dot > slash + 1;
  if (dot != std::string::npos && named) relative.erase(dot);
  return relative;
}

bool in_shard(const Item& item, const Shard& shard) {
  std::string key = output_stem(item);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path_hash(key) % shard.parts + 1 == shard.part;
}

void start_walk(Walk& w, const std::vector<std::string>& paths, PathList* list,
                const WalkOptions& options) {
  w = Walk{};
  w.paths = &paths;
  w.list = list;
  w.options = options;
}

bool next_item(Walk& w, Item& item) {
  std::string path;
  for (;;) {
    if (next_entry(w, item)) {
      if (kept(w, item)) return true;
      continue;
    }
    if (!next_path(w, path, item)) return false;
    if (path.empty()) return true;  // an entry that is no path
    if (start_path(w, path, item) && kept(w, item)) return true;
  }
}

}  // namespace qx::host
