// Files behind 16-bit handles. Each handle keeps its own position and reads
// with pread, so a seek costs no system call. Small reads of a regular file
// are served from a window of it that one pread fills, so that a reader
// taking 1024 bytes or one row at a time pays a system call per window,
// not per read. A few windows serve all handles, so memory stays bounded
// however many files are open; a window belongs to one handle at a time and
// is emptied when it changes hands or its handle closes, so a file replaced
// between two opens is read afresh.
//
// A window answers only reads that lie wholly inside it; anything reaching
// past its end goes to the file, so a file that grows is seen growing and
// the end of the file is always pread's own answer. A read straight from
// the file drops the handle's window where that read may have seen newer
// bytes or an earlier end. What is left, bytes changed inside a window
// still in use, is the staleness of any buffered reader; platform.h says
// so.
//
// A handle on a file view reads through the same windows, the view's own
// read (views.cpp) standing in for pread, so that a reader cannot tell a
// view from a file. The views themselves live in this table too, under its
// mutex: a view's slot holds it while it lives, and each handle on it holds
// it until that handle closes.
#include <fcntl.h>
#include <qx2bmp/file_view.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/handle_table.h"
#include "platform/views.h"

namespace qx::platform {
namespace {

constexpr uint32_t kMaxFiles = 32767;  // handles stay positive as signed 16 bits

// Style bits that only choose sharing; everything else asks for more than
// reading.
constexpr uint16_t kShareBits = 0x0070;

// Reads this large go straight to the file: a window would only add a copy.
constexpr uint32_t kDirectRead = 8 * 1024;
constexpr uint32_t kWindowSize = 128 * 1024;

constexpr size_t kWindows = 8;

// Bytes [start, start + length) of its owner's file as one pread found
// them; a length short of kWindowSize means the file ended there when it
// was filled.
struct Window {
  std::unique_ptr<uint8_t[]> bytes;  // taken at the first small read it serves
  int16_t owner = 0;                 // 0 while no handle reads through it
  uint64_t used = 0;                 // when it last served a read
  bool filled = false;               // false until a pread succeeded
  int64_t start = 0;
  uint32_t length = 0;
};

struct File {
  int fd = -1;                       // -1 for a view
  std::shared_ptr<const View> view;  // what a view's handle reads
  bool regular = false;              // only regular files and views are read through the window
  int64_t position = 0;
  int64_t last_read = 0;  // where the previous read began: tells the direction
  bool lost = false;      // after a failed seek: reads answer 0 until a good one
  bool fail_reads = false;
  uint32_t reads = 0;
};

struct FileTable {
  std::mutex mutex;
  std::array<File, kMaxFiles + 1> files{};  // slot 0 never used
  HandleCursor cursor{kMaxFiles};
  std::array<Window, kWindows> windows{};
  uint64_t clock = 0;  // counts reads served through windows
  std::array<std::shared_ptr<const View>, QX_VIEW_MAX + 1> views{};  // slot 0 never used
  HandleCursor view_cursor{QX_VIEW_MAX};
  uint64_t serial = 0;  // the newest view's: names are never given twice
};

FileTable& table() {
  static FileTable* const instance = new FileTable;
  return *instance;
}

// A slot holds an open handle while it has a descriptor or a view.
bool is_open(const File& f) { return f.fd >= 0 || f.view != nullptr; }

File* open_file(FileTable& t, int16_t handle) {
  if (handle <= 0 || !is_open(t.files[static_cast<uint16_t>(handle)])) return nullptr;
  return &t.files[static_cast<uint16_t>(handle)];
}

const std::shared_ptr<const View>* live_view(FileTable& t, uint16_t view) {
  if (view == 0 || view > QX_VIEW_MAX || t.views[view] == nullptr) return nullptr;
  return &t.views[view];
}

// A handle on `file`, which it owns from then on, or HFILE_ERROR when the
// table is full.
int16_t add_handle(FileTable& t, File&& file) {
  const uint32_t handle = take_handle(t.cursor, [&](uint32_t h) { return !is_open(t.files[h]); });
  if (handle == 0) return HFILE_ERROR;
  t.files[handle] = std::move(file);
  return static_cast<int16_t>(handle);
}

int16_t add_view_handle(FileTable& t, const std::shared_ptr<const View>& view) {
  File f;
  f.view = view;
  f.regular = true;
  return add_handle(t, std::move(f));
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

ssize_t pread_all(int fd, void* dest, size_t count, int64_t at) {
  ssize_t got;
  do {
    got = ::pread(fd, dest, count, static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  return got;
}

// What the handle's file or view holds at `at`: the bytes read, or -1.
int64_t read_at(const File& f, void* dest, size_t count, int64_t at) {
  if (f.view != nullptr) {
    return read_view(*f.view, static_cast<uint8_t*>(dest), count, static_cast<uint64_t>(at));
  }
  return pread_all(f.fd, dest, count, at);
}

// The size of the handle's file now, or of its view; -1 when unknown.
int64_t size_of(const File& f) {
  if (f.view != nullptr) return static_cast<int64_t>(f.view->size);
  struct stat info {};
  if (::fstat(f.fd, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

// Whether the window holds every byte of a read of `count` at `at`. A read
// that reaches the end of a short window goes to the file even so: the file
// may have grown since, and only pread can say.
bool window_answers(const Window& w, int64_t at, uint32_t count) {
  return w.filled && at >= w.start && at + count <= w.start + w.length;
}

// The window `handle` reads through: its own, else the one that served a
// read longest ago (a free one first), taken over empty.
Window& window_for(FileTable& t, int16_t handle) {
  Window* oldest = &t.windows[0];
  for (Window& w : t.windows) {
    if (w.owner == handle) {
      w.used = ++t.clock;
      return w;
    }
    if (w.used < oldest->used) oldest = &w;
  }
  oldest->owner = handle;
  oldest->filled = false;
  oldest->used = ++t.clock;
  return *oldest;
}

void release_window(FileTable& t, int16_t handle) {
  for (Window& w : t.windows) {
    if (w.owner == handle) {
      w.owner = 0;
      w.filled = false;
      w.used = 0;
    }
  }
}

// After `handle` read `count` bytes at `at` straight from the file and got
// `got`: its window must not answer those bytes again as they were (they
// may have changed), nor any byte past an end that read found.
void drop_overtaken_windows(FileTable& t, int16_t handle, int64_t at, uint32_t count, int64_t got) {
  for (Window& w : t.windows) {
    if (w.owner != handle || !w.filled) continue;
    const int64_t end = w.start + w.length;
    const bool overlaps = w.start < at + count && end > at;
    const bool past_the_end = got < count && end > at + got;
    if (overlaps || past_the_end) w.filled = false;
  }
}

// A small read at the file's position through its window, refilled around
// the bytes wanted: ahead of them, or behind them when the reads go down
// the file (bands of rows are read last row first). A handle reads through
// one window only, so a fill replaces every byte it held of the file: no
// copy taken before the file changed outlives a fill, and no check of the
// file is needed to know that.
int32_t read_through_window(FileTable& t, int16_t handle, File& f, void* dest, uint16_t count) {
  Window& w = window_for(t, handle);
  const int64_t at = f.position;
  if (!window_answers(w, at, count)) {
    if (w.bytes == nullptr) w.bytes = std::make_unique_for_overwrite<uint8_t[]>(kWindowSize);
    const bool backwards = at < f.last_read;
    int64_t start = backwards ? std::max<int64_t>(0, at + count - kWindowSize) : at;
    w.filled = false;
    int64_t got = read_at(f, w.bytes.get(), kWindowSize, start);
    // A backward fill that fails, or ends at or before `at`, met a bad byte
    // or an end that tells nothing of `at` itself: a view may go on past a
    // piece whose file ended early, and a read answers 0 at an end but -1
    // where its own first byte fails. So `at` is asked itself.
    if (start < at && (got < 0 || start + got <= at)) {
      start = at;
      got = read_at(f, w.bytes.get(), kWindowSize, start);
    }
    if (got < 0) return -1;
    w.filled = true;
    w.start = start;
    w.length = static_cast<uint32_t>(got);
  }
  f.last_read = at;
  // The window holds `at`, or ends there when nothing can be had at `at`.
  const int64_t there = w.start + w.length - at;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(count, there));
  std::memcpy(dest, w.bytes.get() + (at - w.start), n);
  f.position += n;
  return static_cast<int32_t>(n);
}

}  // namespace
}  // namespace qx::platform

using namespace qx::platform;

static_assert(sizeof(OFSTRUCT) == 136, "OFSTRUCT layout");

namespace qx::platform {
namespace {

// A handle for the open descriptor `fd`, which it owns from then on; on
// failure `fd` is closed and `error` says why.
int16_t adopt(int fd, int& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return HFILE_ERROR;
  }
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  File f;
  f.fd = fd;
  f.regular = S_ISREG(info.st_mode);
  const int16_t handle = add_handle(t, std::move(f));
  if (handle == HFILE_ERROR) {
    error = EMFILE;
    ::close(fd);
  }
  return handle;
}

// A handle on the live view that `name` names, which `opened` says, or
// HFILE_ERROR when there is none or the table is full.
int16_t open_named_view(const char* name, bool& opened) {
  opened = false;
  const uint64_t serial = view_serial(name);
  if (serial == 0) return HFILE_ERROR;
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  for (const std::shared_ptr<const View>& view : t.views) {
    if (view != nullptr && view->serial == serial) {
      opened = true;
      return add_view_handle(t, view);
    }
  }
  return HFILE_ERROR;
}

// Checks that every file the pieces name is an open regular file and no
// view, and gives the view a descriptor of its own for each file it reads.
bool take_descriptors(FileTable& t, const QxViewPiece* pieces, uint32_t count, View& view) {
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].kind == QX_PIECE_BYTES) continue;
    const File* f = open_file(t, pieces[i].file);
    if (f == nullptr || f->view != nullptr || !f->regular) return false;
  }
  std::unordered_map<int16_t, int> taken;  // the host's handle -> the view's descriptor
  for (Piece& p : view.pieces) {
    if (p.kind == QX_PIECE_BYTES) continue;
    const auto [it, fresh] = taken.try_emplace(p.handle, -1);
    if (fresh) {
      // Held in the list before it is taken, so that free_view closes it
      // whatever fails next.
      view.fds.push_back(-1);
      view.fds.back() = ::fcntl(t.files[static_cast<uint16_t>(p.handle)].fd, F_DUPFD_CLOEXEC, 0);
      if (view.fds.back() < 0) return false;
      it->second = view.fds.back();
    }
    p.fd = it->second;
  }
  return true;
}

}  // namespace
}  // namespace qx::platform

extern "C" int16_t OpenFile(const char* name, OFSTRUCT* of, uint16_t style) {
  if (name == nullptr || (style & ~kShareBits) != OF_READ) {
    fill_ofstruct(of, name, EINVAL);
    return HFILE_ERROR;
  }
  bool is_view = false;
  const int16_t view_handle = open_named_view(name, is_view);
  if (is_view) {
    fill_ofstruct(of, name, view_handle == HFILE_ERROR ? EMFILE : 0);
    return view_handle;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  int error = errno;
  const int16_t handle = fd < 0 ? HFILE_ERROR : adopt(fd, error);
  fill_ofstruct(of, name, handle == HFILE_ERROR ? error : 0);
  return handle;
}

extern "C" int16_t QxOpenDescriptor(int fd) {
  if (fd < 0) return HFILE_ERROR;
  int error = 0;
  return adopt(fd, error);
}

extern "C" int64_t QxFileSize(int16_t file) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const File* f = open_file(t, file);
  return f == nullptr ? -1 : size_of(*f);
}

extern "C" int32_t _lread(int16_t file, void* dest, uint16_t count) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  File* f = open_file(t, file);
  if (f == nullptr) return -1;
  ++f->reads;
  if (f->fail_reads || (dest == nullptr && count != 0)) return -1;
  if (f->lost || count == 0) return 0;
  if (f->regular && count < kDirectRead) return read_through_window(t, file, *f, dest, count);
  f->last_read = f->position;
  const int64_t got = read_at(*f, dest, count, f->position);
  if (got < 0) return -1;
  if (f->regular) drop_overtaken_windows(t, file, f->position, count, got);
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
    case 2:
      base = size_of(*f);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  // A view's size may come near INT64_MAX; past it, the target is lost too.
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > INT32_MAX) {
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
  if (f->fd >= 0) ::close(f->fd);
  *f = File{};  // the last handle on a released view frees it
  release_window(t, file);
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

extern "C" uint16_t QxCreateView(const QxViewPiece* pieces, uint32_t count) {
  try {
    std::unique_ptr<View, void (*)(View*)> laid_out(new View, free_view);
    if (!lay_out_view(pieces, count, *laid_out)) return 0;
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    if (!take_descriptors(t, pieces, count, *laid_out)) return 0;
    laid_out->serial = t.serial + 1;
    std::shared_ptr<const View> view(laid_out.release(), free_view);
    const uint32_t handle =
        take_handle(t.view_cursor, [&](uint32_t h) { return t.views[h] == nullptr; });
    if (handle == 0) return 0;
    t.serial = view->serial;
    t.views[handle] = std::move(view);
    return static_cast<uint16_t>(handle);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" int32_t QxViewName(uint16_t view, char* name, int32_t size) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const std::shared_ptr<const View>* v = live_view(t, view);
  if (v == nullptr) return 0;
  char text[kViewNameSize];
  view_name((*v)->serial, text);
  const size_t length = std::strlen(text);
  if (name != nullptr && size > 0) {
    const size_t n = std::min(length, static_cast<size_t>(size) - 1);
    std::memcpy(name, text, n);
    name[n] = '\0';
  }
  return static_cast<int32_t>(length);
}

extern "C" int16_t QxOpenView(uint16_t view) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const std::shared_ptr<const View>* v = live_view(t, view);
  return v == nullptr ? HFILE_ERROR : add_view_handle(t, *v);
}

extern "C" int64_t QxViewSize(uint16_t view) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const std::shared_ptr<const View>* v = live_view(t, view);
  return v == nullptr ? -1 : static_cast<int64_t>((*v)->size);
}

extern "C" int16_t QxReleaseView(uint16_t view) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  if (live_view(t, view) == nullptr) return -1;
  t.views[view].reset();  // freed here unless a handle still reads it
  give_back_handle(t.view_cursor);
  return 0;
}
