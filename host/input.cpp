#include "host/input.h"

#include <fcntl.h>
#include <qx2bmp/read.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx::host {
namespace {

// A file of its own that no name leads to, so that nothing is left behind
// however qxhost ends.
int unnamed_file() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = std::string(dir) + "/.qxhost-input-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count != 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the stream `from` into `to`, at most `max_input` bytes; stops as
// soon as the bytes at `offset` are there and begin neither with a
// bitmap's signature nor as a packed DIB does.
bool spool(int from, int to, uint64_t max_input, uint64_t offset, std::string& error) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t total = 0;
  bool checked = false;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (total + static_cast<uint64_t>(n) > max_input) {
      error =
          "it holds more than the " + std::to_string(max_input) + " bytes that --max-input allows";
      return false;
    }
    if (!write_all(to, buffer.data(), static_cast<size_t>(n))) {
      error = std::string("cannot keep a copy of it: ") + std::strerror(errno);
      return false;
    }
    total += static_cast<uint64_t>(n);
    if (!checked && total >= offset + 4) {
      checked = true;
      uint8_t first[4];
      if (::pread(to, first, 4, static_cast<off_t>(offset)) == 4 && !qxr_is_bitmap(first, 4) &&
          !qxr_is_packed_dib(first, 4)) {
        return true;
      }
    }
  }
}

}  // namespace

std::string input_label(const std::string& name) { return name == "-" ? "standard input" : name; }

const char* kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

InputOpen open_input(const std::string& name, uint64_t max_input, uint64_t offset, bool found,
                     Input& in, std::string& error) {
  in = Input{};
  in.name = name;
  const int flags = O_RDONLY | O_CLOEXEC | (found ? O_NONBLOCK : 0);
  int fd = name == "-" ? ::dup(STDIN_FILENO) : ::open(name.c_str(), flags);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return InputOpen::failed;
  }
  if (found && !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = std::string("it is ") + kind_of_file(info.st_mode) + " now, not a file";
    return InputOpen::not_a_file;
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return InputOpen::failed;
  }
  in.device = info.st_dev;
  in.inode = info.st_ino;
  if (!S_ISREG(info.st_mode)) {
    const int copy = unnamed_file();
    if (copy < 0) {
      error = std::string("cannot keep a copy of it: ") + std::strerror(errno);
      ::close(fd);
      return InputOpen::failed;
    }
    const bool copied = spool(fd, copy, max_input, offset, error);
    ::close(fd);
    fd = copy;
    if (!copied || ::fstat(fd, &info) != 0) {
      if (error.empty()) error = std::strerror(errno);
      ::close(fd);
      return InputOpen::failed;
    }
  }
  in.fd = fd;
  return InputOpen::file;
}

void close_input(Input& in) {
  if (in.fd >= 0) ::close(in.fd);
  in.fd = -1;
}

}  // namespace qx::host
