#include "read/source.h"

#include <fcntl.h>
#include <qx2bmp/memory_file.h>
#include <qx2bmp/platform.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::read {
namespace {

constexpr size_t kStreamBuffer = 64 * 1024;

std::string reason(int error) { return std::strerror(error); }

// Takes over `fd`, which must be a regular file.
qxr_status adopt(int fd, Source& s, std::string& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = "cannot open: " + reason(errno);
    ::close(fd);
    return QXR_IO_ERROR;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "cannot open: " + reason(EISDIR)
                                  : "cannot open: it is not a regular file";
    ::close(fd);
    return QXR_IO_ERROR;
  }
  s.fd = fd;
  s.size = static_cast<uint64_t>(info.st_size);
  return QXR_OK;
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

}  // namespace

qxr_status open_source_path(const char* path, Source& s, std::string& error) {
  s = Source{};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open: " + reason(errno);
    return QXR_IO_ERROR;
  }
  return adopt(fd, s, error);
}

qxr_status open_source_fd(int fd, Source& s, std::string& error) {
  s = Source{};
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error = "cannot open: " + reason(errno);
    return QXR_IO_ERROR;
  }
  return adopt(own, s, error);
}

// Whether a file may grow to `size` bytes: a write past the process's
// file-size limit would raise SIGXFSZ.
bool within_file_size_limit(uint64_t size) {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

qxr_status open_source_memory(const void* bytes, size_t length, Source& s, std::string& error) {
  s = Source{};
  if (!within_file_size_limit(length)) {
    error = "cannot hold a copy of the bytes: " + reason(EFBIG);
    return QXR_NO_MEMORY;
  }
  const int fd = ::memfd_create("qxread-input", MFD_CLOEXEC);
  if (fd < 0) {
    error = "cannot hold a copy of the bytes: " + reason(errno);
    return QXR_NO_MEMORY;
  }
  if (!write_all(fd, static_cast<const uint8_t*>(bytes), length)) {
    error = "cannot hold a copy of the bytes: " + reason(errno != 0 ? errno : ENOSPC);
    ::close(fd);
    return QXR_NO_MEMORY;
  }
  return adopt(fd, s, error);
}

// Fed bytes live in the platform's memory: no file is written, so no
// file-size limit applies, and the blocks behind the rows read are let go.
qxr_status open_source_fed(Source& s, std::string& error) {
  s = Source{};
  const int16_t memory = QxCreateMemoryFile();
  if (memory == HFILE_ERROR) {
    error = "cannot hold the bytes fed: out of memory or of the platform's file handles";
    return QXR_NO_MEMORY;
  }
  s.memory = memory;
  return QXR_OK;
}

void let_go(Source& s, uint64_t from, uint64_t to) {
  if (s.memory > 0) QxLetGoMemoryFile(s.memory, from, to);
}

qxr_status open_source_scratch(uint64_t size, Source& s, std::string& error) {
  s = Source{};
  if (!within_file_size_limit(size) || size > static_cast<uint64_t>(INT64_MAX)) {
    error = "cannot hold the decoded rows: " + reason(EFBIG);
    return QXR_NO_MEMORY;
  }
  const int fd = ::memfd_create("qxread-rows", MFD_CLOEXEC);
  if (fd < 0) {
    error = "cannot hold the decoded rows: " + reason(errno);
    return QXR_NO_MEMORY;
  }
  // Sparse: a page is taken only when a row is written to it.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = "cannot hold the decoded rows: " + reason(errno);
    ::close(fd);
    return QXR_NO_MEMORY;
  }
  return adopt(fd, s, error);
}

bool write_at(Source& s, uint64_t at, const void* bytes, size_t count) {
  if (at > s.size || count > s.size - at) return false;
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; done < count;) {
    const ssize_t n = ::pwrite(s.fd, from + done, count - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

qxr_status append_to_source(Source& s, const void* bytes, size_t length, std::string& error) {
  if (s.memory <= 0 || QxAppendMemoryFile(s.memory, bytes, length) != 0) {
    error = "cannot hold the bytes fed: out of memory";
    return QXR_NO_MEMORY;
  }
  s.size += length;
  return QXR_OK;
}

void close_source(Source& s) {
  if (s.handle > 0) _lclose(s.handle);
  if (s.memory > 0) _lclose(s.memory);
  if (s.fd >= 0) ::close(s.fd);
  s = Source{};
}

int16_t platform_handle(Source& s) {
  if (s.handle == 0 && !s.handed_over && s.memory > 0) {
    const int16_t handle = QxOpenMemoryFile(s.memory);
    if (handle != HFILE_ERROR) s.handle = handle;
  } else if (s.handle == 0 && !s.handed_over && s.fd >= 0) {
    const int copy = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    const int16_t handle = copy < 0 ? HFILE_ERROR : QxOpenDescriptor(copy);
    if (handle != HFILE_ERROR) s.handle = handle;
  }
  return s.handle;
}

int16_t hand_over(Source& s) {
  const int16_t handle = platform_handle(s);
  s.handle = 0;
  s.handed_over = true;
  return handle;
}

int64_t read_at(const Source& s, uint64_t at, void* dest, size_t count) {
  if (at >= s.size) return 0;
  count = static_cast<size_t>(std::min<uint64_t>(count, s.size - at));
  if (s.memory > 0) return QxReadMemoryFile(s.memory, at, dest, count);
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(s.fd, static_cast<uint8_t*>(dest) + done, count - done,
                                static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t current_size(const Source& s) {
  if (s.memory > 0) return QxFileSize(s.memory);
  struct stat info {};
  if (::fstat(s.fd, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

void start_stream(ByteStream& b, const Source& s, uint64_t from) {
  b = ByteStream{};
  b.source = &s;
  b.next = from;
  b.buffer.resize(kStreamBuffer);
}

bool refill(ByteStream& b) {
  const int64_t got = read_at(*b.source, b.next, b.buffer.data(), b.buffer.size());
  b.position = 0;
  b.fill = got > 0 ? static_cast<size_t>(got) : 0;
  b.next += b.fill;
  b.failed = got < 0;
  return b.fill != 0;
}

size_t next_bytes(ByteStream& b, uint8_t* dest, size_t count) {
  size_t done = 0;
  while (done < count && (b.position < b.fill || refill(b))) {
    const size_t n = std::min(count - done, b.fill - b.position);
    std::memcpy(dest + done, b.buffer.data() + b.position, n);
    b.position += n;
    done += n;
  }
  return done;
}

}  // namespace qx::read
