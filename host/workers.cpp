/*
 * Runs a task over items in forked processes and gathers what each one printed. The parent sends
 * an item's index down a worker's pipe; the worker runs the task with stdout and stderr pointing
 * at memory files, then answers with a fixed header and both texts. run_pool polls the busy
 * workers, files each answer under its index and prints the finished items at the front of the
 * list. A worker that dies costs the item it held and is replaced while items remain. A stop
 * signal sets g_signal, which ends the loop; the workers are then terminated and reaped.
 */
#include "host/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/signals.h"

namespace qx::host {
namespace {

// Last stop signal noted, 0 for none. run_pool clears it before installing its handlers; its loop
// and read_all test it to give up early.
volatile sig_atomic_t g_signal = 0;

void note_signal(int number) { g_signal = number; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

struct Worker {
  pid_t pid = -1;
  int to = -1;                 // item numbers, to the worker
  int from = -1;               // outcomes, from the worker
  // Empty while the worker is idle: run_pool leaves such a worker out of its poll.
  std::optional<size_t> item;  // the item it works on
};

// One outcome on the wire: index, status, kind, then the two texts, each
// after its length.
struct Header {
  // Sent as raw memory, which works because both ends are forks of one process and share the
  // layout.
  uint64_t index;
  int32_t status;
  uint32_t kind;
  uint64_t out_length;
  uint64_t err_length;
};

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

// The worker: what it prints goes to two memory files, handed back with
// each outcome.
[[noreturn]] void work(const std::vector<Item>& items, WorkerStart start, Task task,
                       const void* context, uint32_t failed_kind, int from, int to) {
  // Replaces the handlers inherited from run_pool, which merely note a signal, so that SIGTERM
  // from the parent really ends the worker.
  install_signal_handlers();
  const int out = ::memfd_create("qxhost-out", MFD_CLOEXEC);
  const int err = ::memfd_create("qxhost-err", MFD_CLOEXEC);
  if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(1);
  }
  const int started = start(context);
  // stdio may still hold text in its buffers; it has to reach the memory files before take_text
  // measures them.
  std::fflush(nullptr);
  const std::string start_err = take_text(err);
  take_text(out);
  for (uint64_t index = 0; read_all(from, &index, sizeof index);) {
    uint32_t kind = failed_kind;
    int status = 1;
    // After a failed start the worker stays and answers each item with status 1, failed_kind and
    // the text the start left on stderr.
    if (started == 0 && index < items.size()) {
      status = task(items, static_cast<size_t>(index), context, kind);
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

bool spawn(Worker& w, const std::vector<Item>& items, WorkerStart start, Task task,
           const void* context, uint32_t failed_kind) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return false;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return false;
  }
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    work(items, start, task, context, failed_kind, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  // Tested after the child's two ends are closed, which a failed fork needs as well. The parent
  // must not keep up[1] in any case: while it did, a dead worker would not show as the end of its
  // pipe.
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

bool dispatch(Worker& w, size_t index) {
  const uint64_t i = index;
  if (!write_all(w.to, &i, sizeof i)) return false;
  // Set after the index went out whole, so a failed dispatch leaves the item unassigned.
  w.item = index;
  return true;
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
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stderr);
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

std::vector<Outcome> run_pool(const std::vector<Item>& items, const PoolOptions& options,
                              WorkerStart start, Task task, const void* context, int& signal) {
  signal = 0;
  g_signal = 0;
  struct sigaction stop {
  }, old[std::size(kStopSignals)];
  stop.sa_handler = note_signal;
  sigemptyset(&stop.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &stop, &old[i]);
  // A worker's broken pipe shows as a failed write, not as a signal.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  // One slot per item, filled in whatever order the answers come and emptied from the front by the
  // printing loop.
  std::vector<std::optional<Outcome>> done(items.size());
  std::vector<Outcome> outcomes;
  Bar bar;
  bar.shown = options.progress;
  bar.label = options.label;
  bar.files = items.size();
  for (const Item& item : items) bar.bytes += item.bytes;
  bar.start = std::chrono::steady_clock::now();
  draw_bar(bar, true);

  // Never more workers than items, and at least one if there are items: 8 jobs for 3 items give 3
  // workers, 0 jobs give 1. With no items the loop below is skipped.
  std::vector<Worker> workers(std::min<size_t>(std::max(1u, options.jobs), items.size()));
  size_t next = 0;
  // Hands out the next item. When none is left, closing the pipe tells the worker to finish. When
  // the write fails, `next` stays put, so another worker can take the item.
  auto feed = [&](Worker& w) {
    if (next < items.size() && dispatch(w, next)) {
      ++next;
    } else {
      w.item.reset();
      if (w.to >= 0) ::close(w.to);
      w.to = -1;
    }
  };
  for (Worker& w : workers) {
    if (spawn(w, items, start, task, context, options.failed_kind)) feed(w);
  }
  size_t printed = 0;
  while (printed < items.size() && g_signal == 0) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : workers) {
      if (w.from >= 0 && w.item) {
        fds.push_back({w.from, POLLIN, 0});
        owners.push_back(&w);
      }
    }
    // Nobody is busy, so every item before `next` already has its outcome.
    if (fds.empty()) {
      // No worker could be started or kept: the rest fail.
      for (size_t i = next; i < items.size(); ++i) done[i] = lost(items[i], options.failed_kind);
      next = items.size();
    } else if (::poll(fds.data(), fds.size(), 100) > 0) {
      for (size_t k = 0; k < fds.size(); ++k) {
        // A closed pipe also sets revents, so a dead worker gets here and fails in read_all.
        if (fds[k].revents == 0) continue;
        Worker& w = *owners[k];
        const size_t index = *w.item;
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
        // Comes before the test of `answered`: a read broken off by a signal must not be recorded
        // as a lost worker.
        if (g_signal != 0) break;
        if (!answered) {
          o = lost(items[index], options.failed_kind);
          retire(w);
          // The lost item is not tried again; a new worker goes on from `next`.
          if (next < items.size() && !spawn(w, items, start, task, context, options.failed_kind))
            w = Worker{};
        }
        done[index] = std::move(o);
        bar.files_done += 1;
        bar.bytes_done += items[index].bytes;
        if (w.pid > 0) feed(w);
      }
    }
    bool cleared = false;
    // If items 1 and 2 finish before item 0, nothing is printed until 0 arrives, then all three
    // are. The bar is wiped once per batch and redrawn after it.
    for (; printed < items.size() && done[printed]; ++printed) {
      if (!cleared) clear_bar(bar);
      cleared = true;
      print(*done[printed]);
      outcomes.push_back(std::move(*done[printed]));
    }
    draw_bar(bar, cleared);
  }
  // A busy worker would not notice its closed pipe until its task was over, so it is signalled
  // before retire waits for it.
  if (g_signal != 0) {
    for (Worker& w : workers) {
      if (w.pid > 0) ::kill(w.pid, SIGTERM);
    }
  }
  for (Worker& w : workers) retire(w);
  clear_bar(bar);
  // Read after the workers are reaped, so a signal that came during the wait is reported too.
  signal = g_signal;
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &old[i], nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return outcomes;
}

}  // namespace qx::host
