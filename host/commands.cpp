// What the commands share: their messages and their first steps.
#include "host/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx::host {

void say(const std::string& name, const std::string& text) {
  std::fprintf(stderr, "qxhost: %s: %s\n", name.c_str(), text.c_str());
}

void warn(const std::string& name, const std::string& text) { say(name, "warning: " + text); }

bool load_reader_for(const Options& o, Reader& reader) {
  std::string error;
  if (load_reader(o.module_path.empty() ? default_module_path() : o.module_path, reader, error)) {
    return true;
  }
  std::fprintf(stderr, "qxhost: %s\n", error.c_str());
  return false;
}

bool open_input_for(const Options& o, Input& in) {
  std::string error;
  if (open_input(o.file, o.max_input, static_cast<uint64_t>(o.offset), in, error)) return true;
  say(input_label(o.file), "cannot open: " + error);
  return false;
}

bool read_facts_for(const Options& o, const Reader& reader, const Input& in, BitmapFacts& facts) {
  std::string error;
  if (!read_bitmap_facts(in, static_cast<uint64_t>(o.offset), facts, error)) {
    say(input_label(o.file), "cannot read: " + error);
    return false;
  }
  facts.signature = facts.first_count >= 2 && reader.verify_img(facts.first_bytes, 0) == 1;
  return true;
}

int finish_standard_output(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const int reason = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "qxhost: cannot write to standard output: %s\n", std::strerror(reason));
  return kExitFailed;
}

}  // namespace qx::host
