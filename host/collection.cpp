#include "host/collection.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

namespace qx::host {
namespace {

struct Walker {
  const WalkOptions& options;
  std::vector<Item>& items;
  // The directories on the way down, by device and inode, against loops
  // through links.
  std::set<std::pair<dev_t, ino_t>> above;
};

void add(Walker& w, Item item) {
  if (!w.options.shard || in_shard(item, *w.options.shard)) w.items.push_back(std::move(item));
}

std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

void walk_directory(Walker& w, const std::string& root, const std::string& dir,
                    const std::string& relative) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    add(w, Item{dir, relative.empty() ? root : relative, root, 0, std::strerror(errno)});
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = joined(dir, name);
    const std::string shown = joined(relative, name);
    struct stat link {
    }, target{};
    if (::lstat(path.c_str(), &link) != 0) {
      add(w, Item{path, shown, root, 0, std::strerror(errno)});
      continue;
    }
    const bool is_link = S_ISLNK(link.st_mode);
    if (is_link && ::stat(path.c_str(), &target) != 0) {
      add(w, Item{path, shown, root, 0, std::strerror(errno)});
      continue;
    }
    const struct stat& info = is_link ? target : link;
    if (S_ISDIR(info.st_mode)) {
      if (is_link && !w.options.follow) continue;
      if (!w.above.insert({info.st_dev, info.st_ino}).second) continue;  // a loop
      walk_directory(w, root, path, shown);
      w.above.erase({info.st_dev, info.st_ino});
    } else if (S_ISREG(info.st_mode)) {
      add(w, Item{path, shown, root, static_cast<uint64_t>(info.st_size), ""});
    }
  }
}

void collect_one(Walker& w, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    w.above.insert({info.st_dev, info.st_ino});
    walk_directory(w, path, path, "");
    w.above.clear();
    return;
  }
  // A file given, or one that cannot be looked at: its check says why.
  add(w, Item{path, path, "", S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0, ""});
}

}  // namespace

uint64_t path_hash(const std::string& path) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : path) {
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

std::vector<Item> collect(const std::vector<std::string>& paths, const WalkOptions& options) {
  std::vector<Item> items;
  Walker w{options, items, {}};
  for (const std::string& path : paths) {
    if (path != "-") {
      collect_one(w, path);
      continue;
    }
    for (std::string line; std::getline(std::cin, line);) {
      // Lists written on other systems end their lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) collect_one(w, line);
    }
  }
  return items;
}

}  // namespace qx::host
