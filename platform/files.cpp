// Files behind 16-bit handles. Each handle keeps its own position and reads
// with pread, so a seek costs no system call. Small reads of a regular file
// are served from a window of it that one pread fills, so that a reader
// taking 1024 bytes or one row at a time pays a system call per window,
// not per read.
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
// view from a file. The views live in this table too: a view's slot holds
// it while it lives, and each handle on it holds it until that handle
// closes.
//
// Threads: decoders on different threads read different handles at once,
// so nothing a read takes is shared with reads of other handles. Each
// handle is a record of its own, held by its slot and by every call under
// way on it, with a mutex over its position, flags and window: calls on one
// handle take turns, calls on different handles do not meet. The table's
// locks guard its slots only and are never held across a system call or a
// copy of file bytes: a lookup takes one of a few striped locks, which
// different handles seldom share, and opening, closing and the views take
// the table's mutex too. A close empties the slot first and then waits for
// the handle's mutex, so a read under way finishes on a descriptor still
// open, and a call that looked the handle up before the close finds it
// closed.
//
// Windows: each handle owns its window while it is open, taken from a pool
// at its first small read and given back when it closes, so a read copies
// out of memory no other thread touches and takes no shared lock. The pool
// lends at most kWindows at once, so memory stays bounded however many
// handles are open; a handle that finds them all lent reads straight from
// the file, as a large read does, and asks again at its next small read.
// A window is emptied when it changes hands, so a file replaced between
// two opens is read afresh.
//
// Memory files (memory_file.h) are handles too, their bytes a store
// (memory_store.h) that every handle on the file and every view piece over
// it shares. They read straight from the store, never through a window: a
// window would only add a copy, and could answer bytes let go since.
#include <fcntl.h>
#include <qx2bmp/file_view.h>
#include <qx2bmp/memory_file.h>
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
#include <vector>

#include "platform/handle_table.h"
#include "platform/memory_store.h"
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

// At most 8 MiB of windows: enough for a few handles on each of many
// threads reading at once.
constexpr uint32_t kWindows = 64;

// Slot locks: handles are issued in rising order, so the handles that
// threads read at the same time mostly fall on different stripes.
constexpr uint32_t kStripes = 64;

// Bytes [start, start + length) of its handle's file as one pread found
// them; a length short of kWindowSize means the file ended there when it
// was filled.
struct Window {
  std::unique_ptr<uint8_t[]> bytes;  // lent by the pool; null while it holds none
  bool filled = false;               // false until a pread succeeded
  int64_t start = 0;
  uint32_t length = 0;
};

// One open handle. fd, regular and memory are set before it enters the
// table and never change but for _lclose; everything else is guarded by
// `mutex`. Aligned so that handles read on different threads share no
// cache line.
struct alignas(64) Handle {
  int fd = -1;                          // -1 for a view or a memory file; closed by _lclose
  bool regular = false;                 // only regular files and views are read through the window
  std::shared_ptr<MemoryStore> memory;  // a memory file's bytes, until it closes
  std::mutex mutex;
  bool closed = false;               // set by _lclose: every call fails from then on
  std::shared_ptr<const View> view;  // what a view's handle reads, until it closes
  int64_t position = 0;
  int64_t last_read = 0;  // where the previous read began: tells the direction
  bool lost = false;      // after a failed seek: reads answer 0 until a good one
  bool fail_reads = false;
  uint32_t reads = 0;
  Window window;
};

struct alignas(64) Stripe {
  std::mutex mutex;
};

// `mutex` guards the cursors, the views and the serial, and is held by
// whoever fills or empties a file slot. A file slot is written under both
// `mutex` and its stripe's lock, so either suffices to read it.
struct FileTable {
  std::mutex mutex;
  std::array<Stripe, kStripes> stripes{};
  std::array<std::shared_ptr<Handle>, kMaxFiles + 1> files{};  // slot 0 never used
  HandleCursor cursor{kMaxFiles};
  std::array<std::shared_ptr<const View>, QX_VIEW_MAX + 1> views{};  // slot 0 never used
  HandleCursor view_cursor{QX_VIEW_MAX};
  uint64_t serial = 0;  // the newest view's: names are never given twice
};

FileTable& table() {
  static FileTable* const instance = new FileTable;
  return *instance;
}

// The windows that no handle holds, kept for the next handle; `lent` of
// them are held now. spare.size() + lent never exceeds kWindows.
struct WindowPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<uint8_t[]>> spare;
  uint32_t lent = 0;
};

WindowPool& pool() {
  static WindowPool* const instance = [] {
    auto* p = new WindowPool;
    p->spare.reserve(kWindows);  // so that giving one back never allocates
    return p;
  }();
  return *instance;
}

// A window for a handle that holds none, or null when all are lent or
// memory is short.
std::unique_ptr<uint8_t[]> lend_window() {
  WindowPool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.lent == kWindows) return nullptr;
  std::unique_ptr<uint8_t[]> bytes;
  if (p.spare.empty()) {
    bytes.reset(new (std::nothrow) uint8_t[kWindowSize]);
    if (bytes == nullptr) return nullptr;
  } else {
    bytes = std::move(p.spare.back());
    p.spare.pop_back();
  }
  ++p.lent;
  return bytes;
}

void give_back_window(std::unique_ptr<uint8_t[]> bytes) {
  if (bytes == nullptr) return;
  WindowPool& p = pool();
  std::lock_guard lock(p.mutex);
  --p.lent;
  p.spare.push_back(std::move(bytes));
}

// A handle found in its slot, its mutex held.
struct Locked {
  Handle* handle = nullptr;
  std::unique_lock<std::mutex> lock;
  Handle* operator->() const { return handle; }
  Handle& operator*() const { return *handle; }
  bool operator==(std::nullptr_t) const { return handle == nullptr; }
};

// The handle `handle` names with its mutex held, or null. Its mutex is
// taken before its stripe's lock is let go, and _lclose takes that lock to
// empty the slot and then the mutex: so every call that found the handle
// has finished with it before _lclose frees it, with no count kept of
// them.
Locked find(int16_t handle) {
  if (handle <= 0) return {};
  FileTable& t = table();
  const auto slot = static_cast<uint16_t>(handle);
  std::lock_guard lock(t.stripes[slot % kStripes].mutex);
  Handle* h = t.files[slot].get();
  if (h == nullptr) return {};
  return {h, std::unique_lock(h->mutex)};
}

std::shared_ptr<Handle> new_handle() {
  try {
    return std::make_shared<Handle>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const std::shared_ptr<const View>* live_view(FileTable& t, uint16_t view) {
  if (view == 0 || view > QX_VIEW_MAX || t.views[view] == nullptr) return nullptr;
  return &t.views[view];
}

// With t.mutex held: puts `h` in a free slot and answers its handle, or
// HFILE_ERROR when the table is full.
int16_t add_handle(FileTable& t, std::shared_ptr<Handle> h) {
  const uint32_t slot = take_handle(t.cursor, [&](uint32_t s) { return t.files[s] == nullptr; });
  if (slot == 0) return HFILE_ERROR;
  std::lock_guard lock(t.stripes[slot % kStripes].mutex);
  t.files[slot] = std::move(h);
  return static_cast<int16_t>(slot);
}

// With t.mutex held: a new handle on `view`, or HFILE_ERROR when the table
// is full or memory is short.
int16_t add_view_handle(FileTable& t, const std::shared_ptr<const View>& view,
                        std::shared_ptr<Handle> h) {
  if (h == nullptr) return HFILE_ERROR;
  h->view = view;
  h->regular = true;
  return add_handle(t, std::move(h));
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

// What the handle's file, view or memory file holds at `at`: the bytes read,
// or -1.
int64_t read_at(const Handle& f, void* dest, size_t count, int64_t at) {
  if (f.memory != nullptr) {
    return read_store(*f.memory, static_cast<uint8_t*>(dest), count, static_cast<uint64_t>(at));
  }
  if (f.view != nullptr) {
    return read_view(*f.view, static_cast<uint8_t*>(dest), count, static_cast<uint64_t>(at));
  }
  return pread_all(f.fd, dest, count, at);
}

// The size of the handle's file or memory file now, or of its view; -1 when
// unknown.
int64_t size_of(const Handle& f) {
  if (f.view != nullptr) return static_cast<int64_t>(f.view->size);
  if (f.memory != nullptr) return store_size(*f.memory);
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

// After the handle read `count` bytes at `at` straight from the file and
// got `got`: its window must not answer those bytes again as they were
// (they may have changed), nor any byte past an end that read found.
void drop_overtaken_window(Window& w, int64_t at, uint32_t count, int64_t got) {
  if (!w.filled) return;
  const int64_t end = w.start + w.length;
  const bool overlaps = w.start < at + count && end > at;
  const bool past_the_end = got < count && end > at + got;
  if (overlaps || past_the_end) w.filled = false;
}

// A read at the handle's position straight from its file or view.
int32_t read_straight(Handle& f, void* dest, uint16_t count) {
  f.last_read = f.position;
  const int64_t got = read_at(f, dest, count, f.position);
  if (got < 0) return -1;
  if (f.regular) drop_overtaken_window(f.window, f.position, count, got);
  f.position += got;
  return static_cast<int32_t>(got);
}

// A small read at the file's position through its window, refilled around
// the bytes wanted: ahead of them, or behind them when the reads go down
// the file (bands of rows are read last row first). A handle reads through
// one window only, so a fill replaces every byte it held of the file: no
// copy taken before the file changed outlives a fill, and no check of the
// file is needed to know that.
int32_t read_through_window(Handle& f, void* dest, uint16_t count) {
  Window& w = f.window;
  const int64_t at = f.position;
  if (!window_answers(w, at, count)) {
    if (w.bytes == nullptr) w.bytes = lend_window();
    if (w.bytes == nullptr) return read_straight(f, dest, count);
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

// A handle for the open descriptor `fd`, which it owns from then on; on
// failure `fd` is closed and `error` says why.
int16_t adopt(int fd, int& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return HFILE_ERROR;
  }
  std::shared_ptr<Handle> h = new_handle();
  if (h == nullptr) {
    error = ENOMEM;
    ::close(fd);
    return HFILE_ERROR;
  }
  h->fd = fd;
  h->regular = S_ISREG(info.st_mode);
  FileTable& t = table();
  int16_t handle;
  {
    std::lock_guard lock(t.mutex);
    handle = add_handle(t, std::move(h));
  }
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
  std::shared_ptr<Handle> h = new_handle();
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  for (const std::shared_ptr<const View>& view : t.views) {
    if (view != nullptr && view->serial == serial) {
      opened = true;
      return add_view_handle(t, view, std::move(h));
    }
  }
  return HFILE_ERROR;
}

// Whether the handle is open on a regular file, no view: what a view may
// read. With its mutex held.
bool is_plain_file(const Handle& f) { return !f.closed && f.view == nullptr && f.regular; }

bool is_memory_file(const Handle& f) { return !f.closed && f.memory != nullptr; }

// Whether a view's piece may read the file `handle` names.
bool names_viewable_file(int16_t handle) {
  const Locked f = find(handle);
  if (f == nullptr) return false;
  return is_plain_file(*f) || is_memory_file(*f);
}

// The bytes of the memory file `handle`, or null where it names none.
std::shared_ptr<MemoryStore> memory_of(int16_t handle) {
  const Locked f = find(handle);
  if (f == nullptr || !is_memory_file(*f)) return nullptr;
  return f->memory;
}

// A new handle on `store` positioned at 0, or HFILE_ERROR when memory is
// short or the table is full.
int16_t add_memory_handle(std::shared_ptr<MemoryStore> store) {
  if (store == nullptr) return HFILE_ERROR;
  std::shared_ptr<Handle> h = new_handle();
  if (h == nullptr) return HFILE_ERROR;
  h->memory = std::move(store);
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  return add_handle(t, std::move(h));
}

// A new descriptor of the plain file `handle`, or -1.
int duplicate(int16_t handle) {
  const Locked f = find(handle);
  if (f == nullptr) return -1;
  return is_plain_file(*f) ? ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// Checks that every file the pieces name is an open regular file and no
// view, or a memory file, and gives the view a descriptor of its own for
// each file it reads, or a share of the memory file's bytes.
bool take_descriptors(const QxViewPiece* pieces, uint32_t count, View& view) {
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].kind != QX_PIECE_BYTES && !names_viewable_file(pieces[i].file)) return false;
  }
  std::unordered_map<int16_t, int> taken;  // the host's handle -> the view's descriptor
  for (Piece& p : view.pieces) {
    if (p.kind == QX_PIECE_BYTES) continue;
    if (std::shared_ptr<MemoryStore> store = memory_of(p.handle)) {
      p.memory = std::move(store);
      continue;
    }
    const auto [it, fresh] = taken.try_emplace(p.handle, -1);
    if (fresh) {
      // Held in the list before it is taken, so that free_view closes it
      // whatever fails next.
      view.fds.push_back(-1);
      view.fds.back() = duplicate(p.handle);
      if (view.fds.back() < 0) return false;
      it->second = view.fds.back();
    }
    p.fd = it->second;
  }
  return true;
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
  const Locked f = find(file);
  if (f == nullptr) return -1;
  return f->closed ? -1 : size_of(*f);
}

extern "C" int32_t _lread(int16_t file, void* dest, uint16_t count) {
  const Locked f = find(file);
  if (f == nullptr) return -1;
  if (f->closed) return -1;
  ++f->reads;
  if (f->fail_reads || (dest == nullptr && count != 0)) return -1;
  if (f->lost || count == 0) return 0;
  if (f->regular && count < kDirectRead) return read_through_window(*f, dest, count);
  return read_straight(*f, dest, count);
}

extern "C" int32_t _llseek(int16_t file, int32_t offset, int16_t origin) {
  const Locked f = find(file);
  if (f == nullptr) return -1;
  if (f->closed) return -1;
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
  std::shared_ptr<Handle> f;
  if (file > 0) {
    FileTable& t = table();
    const auto slot = static_cast<uint16_t>(file);
    std::lock_guard lock(t.mutex);
    std::lock_guard stripe(t.stripes[slot % kStripes].mutex);
    f = std::move(t.files[slot]);
    if (f != nullptr) give_back_handle(t.cursor);
  }
  if (f == nullptr) return -1;
  std::shared_ptr<const View> view;
  std::shared_ptr<MemoryStore> memory;
  {
    std::lock_guard lock(f->mutex);
    f->closed = true;
    if (f->fd >= 0) ::close(f->fd);
    f->window.filled = false;
    give_back_window(std::move(f->window.bytes));
    view = std::move(f->view);
    memory = std::move(f->memory);
  }
  return 0;  // the last handle on a released view or a memory file frees it here
}

extern "C" void QxTestFailReads(int16_t file, int fail) {
  const Locked f = find(file);
  if (f == nullptr) return;
  f->fail_reads = fail != 0;
}

extern "C" uint32_t QxTestReadCalls(int16_t file) {
  const Locked f = find(file);
  if (f == nullptr) return 0;
  return f->closed ? 0 : f->reads;
}

extern "C" uint32_t QxTestOpenFiles(void) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  return t.cursor.live;
}

extern "C" uint16_t QxCreateView(const QxViewPiece* pieces, uint32_t count) {
  try {
    std::unique_ptr<View, void (*)(View*)> laid_out(new View, free_view);
    if (!lay_out_view(pieces, count, *laid_out) || !take_descriptors(pieces, count, *laid_out)) {
      return 0;
    }
    // Declared before the lock, so that a view that finds no slot is freed,
    // its descriptors closed, after the lock is let go.
    const std::shared_ptr<View> view(laid_out.release(), free_view);
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    const uint32_t handle =
        take_handle(t.view_cursor, [&](uint32_t h) { return t.views[h] == nullptr; });
    if (handle == 0) return 0;
    view->serial = ++t.serial;
    t.views[handle] = view;
    return static_cast<uint16_t>(handle);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" int32_t QxViewName(uint16_t view, char* name, int32_t size) {
  char text[kViewNameSize];
  {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    const std::shared_ptr<const View>* v = live_view(t, view);
    if (v == nullptr) return 0;
    view_name((*v)->serial, text);
  }
  const size_t length = std::strlen(text);
  if (name != nullptr && size > 0) {
    const size_t n = std::min(length, static_cast<size_t>(size) - 1);
    std::memcpy(name, text, n);
    name[n] = '\0';
  }
  return static_cast<int32_t>(length);
}

extern "C" int16_t QxOpenView(uint16_t view) {
  std::shared_ptr<Handle> h = new_handle();
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const std::shared_ptr<const View>* v = live_view(t, view);
  return v == nullptr ? HFILE_ERROR : add_view_handle(t, *v, std::move(h));
}

extern "C" int64_t QxViewSize(uint16_t view) {
  FileTable& t = table();
  std::lock_guard lock(t.mutex);
  const std::shared_ptr<const View>* v = live_view(t, view);
  return v == nullptr ? -1 : static_cast<int64_t>((*v)->size);
}

extern "C" int16_t QxReleaseView(uint16_t view) {
  std::shared_ptr<const View> released;
  {
    FileTable& t = table();
    std::lock_guard lock(t.mutex);
    if (live_view(t, view) == nullptr) return -1;
    released = std::move(t.views[view]);
    give_back_handle(t.view_cursor);
  }
  return 0;  // freed here unless a handle still reads it
}

extern "C" int16_t QxCreateMemoryFile(void) { return add_memory_handle(new_store()); }

extern "C" int16_t QxOpenMemoryFile(int16_t file) { return add_memory_handle(memory_of(file)); }

extern "C" int32_t QxAppendMemoryFile(int16_t file, const void* bytes, size_t length) {
  if (bytes == nullptr && length != 0) return -1;
  const Locked f = find(file);
  if (f == nullptr || !is_memory_file(*f)) return -1;
  return append_to_store(*f->memory, static_cast<const uint8_t*>(bytes), length) ? 0 : -1;
}

extern "C" int64_t QxReadMemoryFile(int16_t file, uint64_t at, void* dest, size_t count) {
  if (dest == nullptr && count != 0) return -1;
  const Locked f = find(file);
  if (f == nullptr || !is_memory_file(*f)) return -1;
  return read_store(*f->memory, static_cast<uint8_t*>(dest), count, at);
}

extern "C" int32_t QxLetGoMemoryFile(int16_t file, uint64_t from, uint64_t to) {
  const Locked f = find(file);
  if (f == nullptr || !is_memory_file(*f)) return -1;
  let_go_of_store(*f->memory, from, to);
  return 0;
}
