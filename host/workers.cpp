#include "host/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "host/signals.h"

namespace qx::host {
namespace {

// Last stop signal noted, 0 for none. run_pool clears it before installing its handlers; its loop
// and read_all test it to give up early.
volatile sig_atomic_t g_signal = 0;

void note_signal(int number) { g_signal = number; }

// A write to a worker that is gone raises SIGPIPE in this process itself,
// and fails as a write: only a SIGPIPE another process sends stops the
// run, as a broken standard output does.
void note_sent_pipe(int number, siginfo_t* info, void*) {
  if (info == nullptr || info->si_pid != ::getpid()) g_signal = number;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

struct Worker {
  pid_t pid = -1;
  int to = -1;                   // items, to the worker
  int from = -1;                 // outcomes, from the worker
  std::optional<uint64_t> item;  // the item it works on
};

// One item on the wire, to a worker: its index and size, then the lengths
// of its four texts, then the texts.
struct ItemHeader {
  uint64_t index;
  uint64_t bytes;
  uint64_t lengths[4];  // path, shown, root, error
};

// One outcome on the wire, from a worker: index, status, kind, then the two
// texts, each after its length.
struct Header {
  // Sent as raw memory, which works because both ends are forks of one process and share the
  // layout.
  uint64_t index;
  int32_t status;
  uint32_t kind;
  uint64_t out_length;
  uint64_t err_length;
};

// At most this many items wait to be printed, and at most this many bytes
// of what they printed: past them, no more items are handed out until the
// earliest is printed.
constexpr size_t kMaxWaiting = 4096;
constexpr size_t kMaxWaitingText = size_t{16} << 20;

bool write_all(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count != 0) {
    const ssize_t n = ::write(fd, p, count);
    // A signal does not stop a write: cutting an index or an outcome short would leave the reader
    // out of step.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// False at the end of the pipe, or when a signal for the parent came.
bool read_all(int fd, void* bytes, size_t count) {
  auto* p = static_cast<uint8_t*>(bytes);
  while (count != 0) {
    const ssize_t n = ::read(fd, p, count);
    // The stop handlers are installed without SA_RESTART, so a signal breaks a blocked read; with
    // g_signal set the read is given up instead of retried.
    if (n < 0 && errno == EINTR && g_signal == 0) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Takes everything written to a memory file so far and empties it for the next item. The
// descriptor shares its offset with the stdout or stderr duplicated from it, so the seek rewinds
// that stream too; without it the next text would start at the old offset, behind a gap of zero
// bytes.
std::string take_text(int fd) {
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    text.resize(static_cast<size_t>(info.st_size));
    if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
  }
  if (::ftruncate(fd, 0) != 0) text += "qxhost: cannot reset the worker's output\n";
  ::lseek(fd, 0, SEEK_SET);
  return text;
}

// One write an item, and one read of its texts: a batch of many small
// files costs few system calls a file.
bool send_item(int fd, uint64_t index, const Item& item) {
  const std::string* texts[4] = {&item.path, &item.shown, &item.root, &item.error};
  ItemHeader h{index, item.bytes, {}};
  size_t total = 0;
  for (int i = 0; i < 4; ++i) total += h.lengths[i] = texts[i]->size();
  std::string message(sizeof h, '\0');
  std::memcpy(message.data(), &h, sizeof h);
  message.reserve(sizeof h + total);
  for (const std::string* t : texts) message += *t;
  return write_all(fd, message.data(), message.size());
}

bool receive_item(int fd, uint64_t& index, Item& item) {
  // The whole of an item mostly comes in the first read.
  static thread_local std::string buffer(4096, '\0');
  size_t got = 0;
  while (got < sizeof(ItemHeader)) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  ItemHeader h{};
  std::memcpy(&h, buffer.data(), sizeof h);
  const size_t total = sizeof h + h.lengths[0] + h.lengths[1] + h.lengths[2] + h.lengths[3];
  if (buffer.size() < total) buffer.resize(total);
  if (got < total && !read_all(fd, buffer.data() + got, total - got)) return false;
  index = h.index;
  item.bytes = h.bytes;
  size_t at = sizeof h;
  std::string* parts[4] = {&item.path, &item.shown, &item.root, &item.error};
  for (int i = 0; i < 4; ++i) {
    parts[i]->assign(buffer, at, h.lengths[i]);
    at += h.lengths[i];
  }
  return true;
}

// The worker: what it prints goes to two memory files, handed back with
// each outcome.
[[noreturn]] void work(WorkerStart start, Task task, const void* context, uint32_t failed_kind,
                       int from, int to) {
  install_signal_handlers();
  const int out = ::memfd_create("qxhost-out", MFD_CLOEXEC);
  const int err = ::memfd_create("qxhost-err", MFD_CLOEXEC);
  if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(1);
  }
  const int started = start(context);
  std::fflush(nullptr);
  const std::string start_err = take_text(err);
  take_text(out);
  uint64_t index = 0;
  for (Item item; receive_item(from, index, item);) {
    uint32_t kind = failed_kind;
    int status = 1;
    if (started == 0) {
      status = task(item, context, kind);
    } else {
      std::fputs(start_err.c_str(), stderr);
    }
    std::fflush(nullptr);
    const std::string o = take_text(out), e = take_text(err);
    const Header h{index, status, kind, o.size(), e.size()};
    if (!write_all(to, &h, sizeof h) || !write_all(to, o.data(), o.size()) ||
        !write_all(to, e.data(), e.size())) {
      ::_exit(1);
    }
  }
  ::_exit(0);
}

bool spawn(Worker& w, WorkerStart start, Task task, const void* context, uint32_t failed_kind) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return false;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return false;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    work(start, task, context, failed_kind, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return false;
  }
  w = Worker{pid, down[1], up[0], std::nullopt};
  return true;
}

// Closes the pipes before waiting: an idle worker leaves its loop at the end of its input, and
// waiting first could block for good. The reset to pid -1 and closed descriptors makes a second
// call harmless.
void retire(Worker& w) {
  if (w.to >= 0) ::close(w.to);
  if (w.from >= 0) ::close(w.from);
  int status = 0;
  if (w.pid > 0) {
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  w = Worker{};
}

// What a worker that ended without an answer leaves its item with.
Outcome lost(const Item& item, uint32_t failed_kind) {
  return {1, failed_kind, "",
          "qxhost: " + item.path + ": the worker process ended while it read this file\n"};
}

struct Bar {
  bool shown = false;
  const char* label = "";
  size_t files = 0;
  uint64_t bytes = 0;
  size_t files_done = 0;
  uint64_t bytes_done = 0;
  std::chrono::steady_clock::time_point start, last;
  bool drawn = false;
};

void clear_bar(Bar& b) {
  if (b.shown && b.drawn) std::fputs("\r\033[K", stderr);
  b.drawn = false;
}

void draw_bar(Bar& b, bool force) {
  if (!b.shown) return;
  const auto now = std::chrono::steady_clock::now();
  // At most ten redraws a second, unless forced or the bar was just cleared.
  if (!force && b.drawn && now - b.last < std::chrono::milliseconds(100)) return;
  b.last = now;
  b.drawn = true;
  // A total of 1 stands in for 0 to avoid dividing by zero. With 50 of 200 bytes done the bar
  // shows 25% and 50 * 30 / 200 = 7 filled cells.
  const uint64_t total = b.bytes == 0 ? 1 : b.bytes;
  const auto percent = static_cast<unsigned>(std::min<uint64_t>(b.bytes_done * 100 / total, 100));
  constexpr unsigned kWidth = 30;
  char cells[kWidth + 1];
  const auto filled =
      static_cast<unsigned>(std::min<uint64_t>(b.bytes_done * kWidth / total, kWidth));
  for (unsigned i = 0; i < kWidth; ++i) cells[i] = i < filled ? '#' : '.';
  cells[kWidth] = '\0';
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - b.start).count();
  std::fprintf(stderr, "\r%-10s %3u%% [%s] %zu/%zu files  %.1f/%.1f MB  %lld:%02lld", b.label,
               percent, cells, b.files_done, b.files, static_cast<double>(b.bytes_done) / 1e6,
               static_cast<double>(b.bytes) / 1e6, static_cast<long long>(seconds / 60),
               static_cast<long long>(seconds % 60));
  std::fflush(stderr);
}

void print(const Outcome& o) {
  errno = 0;
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  // Standard output closed by its reader ends the run as SIGPIPE would.
  if (std::fflush(stdout) != 0 && errno == EPIPE) g_signal = SIGPIPE;
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stderr);
}

// An item from the walk until it is printed.
struct Slot {
  uint64_t index = 0;
  Item item;
  bool done = false;
  Outcome outcome;
};

// The run: the walk, the items waiting to be printed (in order, the
// earliest first), the workers.
struct Pool {
  Walk& walk;
  const PoolOptions& options;
  WorkerStart start;
  Task task;
  const void* context;
  Screen screen;
  void* screen_context;
  std::deque<Slot> waiting;
  size_t waiting_text = 0;  // bytes of what the waiting items printed
  uint64_t next_index = 0;
  bool walked = false;  // the walk has no more items
  std::vector<Worker> workers;
  Bar bar;
  Tally tally;
};

Slot& slot_of(Pool& p, uint64_t index) { return p.waiting[index - p.waiting.front().index]; }

void settle(Pool& p, Slot& s, Outcome&& o) {
  s.done = true;
  p.waiting_text += o.out.size() + o.err.size();
  s.outcome = std::move(o);
  p.bar.files_done += 1;
  p.bar.bytes_done += s.item.bytes;
}

// The next item the walk gives that a worker must see, the items the
// parent settles itself put in their place on the way; false when there is
// none, or no room for more.
bool take_item(Pool& p, uint64_t& index) {
  while (!p.walked && p.waiting.size() < kMaxWaiting && p.waiting_text < kMaxWaitingText) {
    Slot s;
    if (!next_item(p.walk, s.item)) {
      p.walked = true;
      break;
    }
    s.index = p.next_index++;
    p.bar.files += 1;
    p.bar.bytes += s.item.bytes;
    Outcome o;
    const bool settled = p.screen != nullptr && p.screen(p.screen_context, s.item, o);
    p.waiting.push_back(std::move(s));
    if (settled) {
      settle(p, p.waiting.back(), std::move(o));
      continue;
    }
    index = p.waiting.back().index;
    return true;
  }
  return false;
}

// Hands an idle worker the next item; with none left to give, lets it go.
void feed(Pool& p, Worker& w) {
  uint64_t index = 0;
  if (!take_item(p, index)) {
    if (p.walked && w.to >= 0) {
      ::close(w.to);
      w.to = -1;
    }
    return;
  }
  if (send_item(w.to, index, slot_of(p, index).item)) {
    w.item = index;
    return;
  }
  // The worker is gone before it took the item: it fails, and a new worker
  // takes the next.
  settle(p, slot_of(p, index), lost(slot_of(p, index).item, p.options.failed_kind));
  retire(w);
  if (!p.walked && !spawn(w, p.start, p.task, p.context, p.options.failed_kind)) w = Worker{};
}

// More workers, up to the jobs asked for, while there are items for them:
// a run over a few files starts no more processes than it has files.
void hire(Pool& p) {
  uint64_t index = 0;
  while (g_signal == 0 && p.workers.size() < std::max(1u, p.options.jobs) && take_item(p, index)) {
    Worker w;
    if (!spawn(w, p.start, p.task, p.context, p.options.failed_kind) ||
        !send_item(w.to, index, slot_of(p, index).item)) {
      retire(w);
      settle(p, slot_of(p, index), lost(slot_of(p, index).item, p.options.failed_kind));
      // A worker that cannot be started now will not be later: the items
      // that would wait for one fail as the first did.
      if (p.workers.empty()) continue;
      return;
    }
    w.item = index;
    p.workers.push_back(w);
  }
}

// Prints the items at the front that are done, and lets them go.
bool print_ready(Pool& p) {
  bool printed = false;
  while (!p.waiting.empty() && p.waiting.front().done) {
    if (!printed) clear_bar(p.bar);
    printed = true;
    Slot& s = p.waiting.front();
    print(s.outcome);
    Tally& t = p.tally;
    t.files += 1;
    t.bytes += s.item.bytes;
    t.kinds[std::min<uint32_t>(s.outcome.kind, kKinds - 1)] += 1;
    t.status = std::max(t.status, s.outcome.status == 0 ? 0 : 1);
    p.waiting_text -= s.outcome.out.size() + s.outcome.err.size();
    p.waiting.pop_front();
  }
  return printed;
}

// Reads a worker's answer for its item; a worker that ended without one
// is replaced, its item lost.
void hear(Pool& p, Worker& w) {
  const uint64_t index = *w.item;
  Header h{};
  Outcome o;
  bool answered = read_all(w.from, &h, sizeof h) && h.index == index;
  if (answered) {
    o.status = h.status;
    o.kind = h.kind;
    o.out.resize(h.out_length);
    o.err.resize(h.err_length);
    answered = read_all(w.from, o.out.data(), o.out.size()) &&
               read_all(w.from, o.err.data(), o.err.size());
  }
  if (g_signal != 0) return;
  w.item.reset();
  if (!answered) {
    o = lost(slot_of(p, index).item, p.options.failed_kind);
    retire(w);
    if (!p.walked && !spawn(w, p.start, p.task, p.context, p.options.failed_kind)) w = Worker{};
  }
  settle(p, slot_of(p, index), std::move(o));
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  // The affinity mask counts the cores this process is allowed; the count of online processors
  // serves when the mask cannot be read.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

Tally run_pool(Walk& walk, const PoolOptions& options, WorkerStart start, Task task,
               const void* context, Screen screen, void* screen_context, int& signal) {
  signal = 0;
  g_signal = 0;
  struct sigaction stop {
  }, old[std::size(kStopSignals)];
  stop.sa_handler = note_signal;
  sigemptyset(&stop.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &stop, &old[i]);
  struct sigaction sent_pipe {
  }, old_pipe{};
  sent_pipe.sa_sigaction = note_sent_pipe;
  sent_pipe.sa_flags = SA_SIGINFO;
  sigemptyset(&sent_pipe.sa_mask);
  ::sigaction(SIGPIPE, &sent_pipe, &old_pipe);

  Pool p{walk, options, start, task, context, screen, screen_context, {}, 0, 0, false, {}, {}, {}};
  p.bar.shown = options.progress;
  p.bar.label = options.label;
  p.bar.start = std::chrono::steady_clock::now();
  draw_bar(p.bar, true);
  hire(p);
  while (g_signal == 0 && (!p.walked || !p.waiting.empty())) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : p.workers) {
      if (w.from >= 0 && w.item) {
        fds.push_back({w.from, POLLIN, 0});
        owners.push_back(&w);
      }
    }
    if (fds.empty()) {
      // No worker is busy: room has come for more items, or no worker could
      // be started or kept, and the rest fail.
      bool fed = false;
      for (Worker& w : p.workers) {
        if (w.pid > 0 && w.to >= 0 && !w.item) {
          feed(p, w);
          fed = fed || w.item.has_value();
        }
      }
      if (!fed) {
        uint64_t index = 0;
        while (take_item(p, index)) {
          settle(p, slot_of(p, index), lost(slot_of(p, index).item, options.failed_kind));
        }
        if (!print_ready(p) && !p.waiting.empty() && !p.waiting.front().done) break;
      }
    } else if (::poll(fds.data(), fds.size(), 100) > 0) {
      for (size_t k = 0; k < fds.size() && g_signal == 0; ++k) {
        if (fds[k].revents != 0) hear(p, *owners[k]);
      }
    }
    const bool printed = print_ready(p);
    // What was printed made room: the idle workers take more, and more
    // workers are started where there are more items.
    for (Worker& w : p.workers) {
      if (g_signal == 0 && w.pid > 0 && w.to >= 0 && !w.item) feed(p, w);
    }
    hire(p);
    draw_bar(p.bar, printed);
  }
  if (g_signal != 0) {
    for (Worker& w : p.workers) {
      if (w.pid > 0) ::kill(w.pid, SIGTERM);
    }
  }
  for (Worker& w : p.workers) retire(w);
  clear_bar(p.bar);
  signal = g_signal;
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &old[i], nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return p.tally;
}

}  // namespace qx::host
