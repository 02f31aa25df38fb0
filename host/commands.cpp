// What the commands share: their messages and their first steps.
#include "host/commands.h"

#include <cstdio>

namespace qx::host {

void say(const std::string& file, const std::string& text) {
  std::fprintf(stderr, "qxhost: %s: %s\n", file.c_str(), text.c_str());
}

void warn(const std::string& file, const std::string& text) { say(file, "warning: " + text); }

bool load_reader_for(const Options& o, Reader& reader) {
  std::string error;
  if (load_reader(o.module_path.empty() ? default_module_path() : o.module_path, reader, error)) {
    return true;
  }
  std::fprintf(stderr, "qxhost: %s\n", error.c_str());
  return false;
}

bool read_facts_for(const Options& o, const Reader& reader, BitmapFacts& facts) {
  std::string error;
  if (!read_bitmap_facts(o.file, static_cast<uint64_t>(o.offset), facts, error)) {
    say(o.file, "cannot open: " + error);
    return false;
  }
  facts.signature = facts.first_count == 2 && reader.verify_img(facts.first_bytes, 0) == 1;
  return true;
}

}  // namespace qx::host
