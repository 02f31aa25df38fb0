#include "host/output_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "host/signals.h"

namespace qx::host {
namespace {

constexpr const char* kTemporaryEnding = ".qxhost-XXXXXX";

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Links to an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
// name whatever that descriptor is; they are written, never replaced.
bool names_a_descriptor(const std::string& path) {
  return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
}

// Where OUT's links lead: the last path of the chain, existing or not.
// `descriptor` is set when the chain passes through a descriptor's link.
bool follow_links(const std::string& out, std::string& target, bool& descriptor, int& error) {
  target = out;
  descriptor = names_a_descriptor(out);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
      error = errno;
      return errno == ENOENT;
    }
    if (!S_ISLNK(info.st_mode)) return true;
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size() - 1);
    if (n < 0) {
      error = errno;
      return false;
    }
    const std::string to(link.data(), static_cast<size_t>(n));
    target = !to.empty() && to.front() == '/' ? to : folder_of(target) + "/" + to;
    descriptor = descriptor || names_a_descriptor(target);
  }
  error = ELOOP;
  return false;
}

// "." + the target's name + the ending, the name cut so that the whole stays
// within the folder's limit on a name's length.
std::string temporary_pattern(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  long limit = ::pathconf(folder_of(target).c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  const size_t room = static_cast<size_t>(limit) - 1 - std::strlen(kTemporaryEnding);
  return prefix + "." + name_of(target).substr(0, room) + kTemporaryEnding;
}

// The permission bits, owner and group of the file it replaces, or the
// umask's bits for a new file.
void take_mode(int fd, const struct stat* replaced) {
  if (replaced == nullptr) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return;
  }
  // Owner and group only where the process may set them; the group alone
  // is often allowed where the owner is not.
  if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
  }
  ::fchmod(fd, replaced->st_mode & 07777);
}

std::string system_reason(int error) { return std::strerror(error); }

bool same_file(const struct stat& a, const Input& in) {
  return a.st_dev == in.device && a.st_ino == in.inode;
}

}  // namespace

std::string output_label(const std::string& out) { return out == "-" ? "standard output" : out; }

bool output_is_a_stream(const std::string& out) {
  if (out == "-") return true;
  std::string target;
  bool descriptor = false;
  int error = 0;
  struct stat info {};
  if (!follow_links(out, target, descriptor, error)) return false;
  return descriptor ||
         (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode));
}

Prepared output_prepare(const std::string& out, const Input& in, const Replacing& replacing,
                        OutputFile& o, std::string& error) {
  o = OutputFile{};
  o.name = out;
  o.no_clobber = replacing.keep;
  struct stat info {};
  if (out == "-") {
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) && same_file(info, in)) {
      return Prepared::same_as_input;
    }
    if (!replacing.force && ::isatty(STDOUT_FILENO) == 1) return Prepared::terminal;
    o.file = stdout;
    return Prepared::ready;
  }

  bool descriptor = false;
  int reason = 0;
  if (!follow_links(out, o.target, descriptor, reason)) {
    error = "cannot write: " + system_reason(reason);
    return Prepared::failed;
  }
  struct stat lstat_info {};
  const bool out_exists = ::lstat(out.c_str(), &lstat_info) == 0;
  const bool target_exists = ::stat(o.target.c_str(), &info) == 0;
  if (target_exists && same_file(info, in)) return Prepared::same_as_input;
  if (replacing.keep && out_exists) return Prepared::kept;
  if (target_exists && S_ISDIR(info.st_mode)) {
    error = "is a folder: --out-dir " + out + " writes into it";
    return Prepared::failed;
  }
  // The user's own right to the file, as cp and a shell's redirection ask
  // it, though the folder would let it be replaced.
  if (target_exists && S_ISREG(info.st_mode) && !replacing.force &&
      ::access(o.target.c_str(), W_OK) != 0 && errno == EACCES) {
    error = "cannot write: " + system_reason(EACCES) + " (--force replaces it)";
    return Prepared::failed;
  }

  if (descriptor || (target_exists && !S_ISREG(info.st_mode))) {
    // Written as it is: no O_CREAT, no O_TRUNC, so a FIFO or device stays.
    const int fd = ::open(out.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && !replacing.force && ::isatty(fd) == 1) {
      ::close(fd);
      return Prepared::terminal;
    }
    if (fd < 0 || (o.file = ::fdopen(fd, "wb")) == nullptr) {
      error = "cannot write: " + system_reason(errno);
      if (fd >= 0) ::close(fd);
      return Prepared::failed;
    }
    return Prepared::ready;
  }

  std::string pattern = temporary_pattern(o.target);
  const int fd = create_temporary_file(pattern);
  if (fd < 0) {
    error = "cannot write into the folder " + folder_of(o.target) + ": " + system_reason(errno);
    return Prepared::failed;
  }
  o.temporary = true;
  take_mode(fd, target_exists ? &info : nullptr);
  o.file = ::fdopen(fd, "wb");
  if (o.file == nullptr) {
    error = "cannot write: " + system_reason(errno);
    ::close(fd);
    remove_temporary_file();
    o.temporary = false;
    return Prepared::failed;
  }
  return Prepared::ready;
}

bool output_commit(OutputFile& o, bool& kept, std::string& error) {
  kept = false;
  errno = 0;
  bool written = std::fflush(o.file) == 0 && std::ferror(o.file) == 0;
  int reason = errno;
  if (o.file != stdout) {
    const bool closed = std::fclose(o.file) == 0;
    if (written && !closed) reason = errno;
    written = written && closed;
  }
  o.file = nullptr;
  if (!written) {
    error = "cannot write: " + system_reason(reason != 0 ? reason : EIO);
    output_abandon(o);
    return false;
  }
  if (!o.temporary) return true;
  reason = rename_temporary_file(o.target, o.no_clobber);
  o.temporary = reason != 0;
  if (reason == EEXIST && o.no_clobber) {
    kept = true;
    output_abandon(o);
    return true;
  }
  if (reason != 0) {
    error = "cannot write: " + system_reason(reason);
    output_abandon(o);
    return false;
  }
  return true;
}

void output_abandon(OutputFile& o) {
  if (o.name == "-") {
    // The failure is said already: what is still buffered goes, and the
    // final flush of standard output must not report it a second time.
    __fpurge(stdout);
    std::clearerr(stdout);
  }
  if (o.file != nullptr && o.file != stdout) std::fclose(o.file);
  o.file = nullptr;
  if (o.temporary) remove_temporary_file();
  o.temporary = false;
}

}  // namespace qx::host
