// Files behind 16-bit handles. Each handle keeps its own position and reads
// with pread, so a seek costs no system call and a read exactly one.
#include <fcntl.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "handle_table.h"

namespace qx::platform {
namespace {

constexpr uint32_t kMaxFiles = 32767;  // handles stay positive as signed 16 bits

// Style bits that only choose sharing; everything else asks for more than
// reading.
constexpr uint16_t kShareBits = 0x0070;

struct File {
  int fd = -1;  // -1 while the slot is free
  int64_t position = 0;
  bool lost = false;  // after a failed seek: reads answer 0 until a good one
  bool fail_reads = false;
  uint32_t reads = 0;
};

struct FileTable {
  std::mutex mutex;
  std::array<File, kMaxFiles + 1> files{};  // slot 0 never used
  HandleCursor cursor{kMaxFiles};
};

FileTable& table() {
  static FileTable* const instance = new FileTable;
  return *instance;
}

File* open_file(FileTable& t, int16_t handle) {
  if (handle <= 0 || t.files[static_cast<uint16_t>(handle)].fd < 0) return nullptr;
  return &t.files[static_cast<uint16_t>(handle)];
}

void fill_ofstruct(OFSTRUCT* of, const char* name, int error) {
  if (of == nullptr) return;
  std::memset(of, 0, sizeof *of);
  of->cBytes = sizeof *of;
  of->fFixedDisk = 1;
  of->nErrCode = static_cast<uint16_t>(error);
  if (name != nullptr) {
    std::strncpy(of->szPathName, name, sizeof of->szPathName - 1);
  }
}

}  // namespace
}  // namespace qx::platform

using namespace qx::platform;

static_assert(sizeof(OFSTRUCT) == 136, "OFSTRUCT layout");

extern "C" int16_t OpenFile(const char* name, OFSTRUCT* of, uint16_t style) {
  if (name == nullptr || (style & ~kShareBits) != OF_READ) {
    fill_ofstruct(of, name, EINVAL);
    return HFILE_ERROR;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fill_ofstruct(of, name, errno);
    return HFILE_ERROR;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    fill_ofstruct(of, name, EISDIR);
    return HFILE_ERROR;
  }
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const uint32_t handle = take_handle(t.cursor, [&](uint32_t h) { return t.files[h].fd < 0; });
  if (handle == 0) {
    ::close(fd);
    fill_ofstruct(of, name, EMFILE);
    return HFILE_ERROR;
  }
  t.files[handle] = File{fd};
  fill_ofstruct(of, name, 0);
  return static_cast<int16_t>(handle);
}

extern "C" int32_t _lread(int16_t file, void* dest, uint16_t count) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  File* f = open_file(t, file);
  if (f == nullptr) return -1;
  ++f->reads;
  if (f->fail_reads || (dest == nullptr && count != 0)) return -1;
  if (f->lost || count == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(f->fd, dest, count, static_cast<off_t>(f->position));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  f->position += got;
  return static_cast<int32_t>(got);
}

extern "C" int32_t _llseek(int16_t file, int32_t offset, int16_t origin) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  File* f = open_file(t, file);
  if (f == nullptr) return -1;
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      if (f->lost) return -1;  // nowhere to count from
      base = f->position;
      break;
    case 2: {
      struct stat info {};
      if (::fstat(f->fd, &info) != 0) return -1;
      base = info.st_size;
      break;
    }
    default:
      return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) {
    f->lost = true;
    return -1;
  }
  f->position = target;
  f->lost = false;
  return static_cast<int32_t>(target);
}

extern "C" int16_t _lclose(int16_t file) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  File* f = open_file(t, file);
  if (f == nullptr) return -1;
  ::close(f->fd);
  *f = File{};
  give_back_handle(t.cursor);
  return 0;
}

extern "C" void QxTestFailReads(int16_t file, int fail) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  if (File* f = open_file(t, file)) f->fail_reads = fail != 0;
}

extern "C" uint32_t QxTestReadCalls(int16_t file) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const File* f = open_file(t, file);
  return f == nullptr ? 0 : f->reads;
}

extern "C" uint32_t QxTestOpenFiles(void) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  return t.cursor.live;
}
