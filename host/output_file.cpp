#include "host/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qx::host {

bool output_create(OutputFile& out, const std::string& path, std::string& error) {
  out = OutputFile{};
  out.path = path;
  if (path == "-") {
    out.file = stdout;
    return true;
  }
  // Hidden, and in OUT's folder, so that the rename cannot cross devices.
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.parent_path();
  std::string pattern = folder.empty() ? std::string() : (folder / "").string();
  pattern += '.';
  pattern += target.filename().string();
  pattern += ".qxhost-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; OUT gets the mode a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  out.temp_path = buffer.data();
  out.file = ::fdopen(fd, "wb");
  if (out.file == nullptr) {
    error = "cannot write " + out.temp_path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(out.temp_path.c_str());
    out.temp_path.clear();
    return false;
  }
  return true;
}

bool output_commit(OutputFile& out, std::string& error) {
  if (out.temp_path.empty()) {
    const bool ok = std::fflush(out.file) == 0 && std::ferror(out.file) == 0;
    if (!ok) error = std::string("cannot write to standard output: ") + std::strerror(errno);
    out.file = nullptr;
    return ok;
  }
  const bool written = std::ferror(out.file) == 0;
  const bool closed = std::fclose(out.file) == 0;
  out.file = nullptr;
  if (!written || !closed) {
    error = "cannot write " + out.path + ": " + std::strerror(errno);
    output_abandon(out);
    return false;
  }
  if (std::rename(out.temp_path.c_str(), out.path.c_str()) != 0) {
    error = "cannot rename the output to " + out.path + ": " + std::strerror(errno);
    output_abandon(out);
    return false;
  }
  out.temp_path.clear();
  return true;
}

void output_abandon(OutputFile& out) {
  if (out.file != nullptr && !out.temp_path.empty()) std::fclose(out.file);
  out.file = nullptr;
  if (!out.temp_path.empty()) ::unlink(out.temp_path.c_str());
  out.temp_path.clear();
}

}  // namespace qx::host
