#include "host/signals.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qx::host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};

// Read by the handler: written only with the signals held back.
char g_temporary[4096] = {};
char g_message[4096] = {};

void on_signal(int signal) {
  if (g_temporary[0] != '\0') ::unlink(g_temporary);
  // A reader that went away ends qxhost quietly, as it ends cat.
  const size_t length = signal == SIGPIPE ? 0 : std::strlen(g_message);
  if (length != 0) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, g_message, length);
  }
  ::_exit(128 + signal);
}

// Holds the signals back for as long as it lives.
struct HeldSignals {
  sigset_t before;
  HeldSignals() {
    sigset_t all;
    sigemptyset(&all);
    for (const int s : kSignals) sigaddset(&all, s);
    sigprocmask(SIG_BLOCK, &all, &before);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &before, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
};

void copy_text(char (&to)[4096], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof to - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

}  // namespace

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int s : kSignals) sigaction(s, &action, nullptr);
  // A write past the file-size limit then fails with EFBIG, which is said
  // of OUT and cleaned up like any write error, instead of ending qxhost
  // with the temporary file left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int create_temporary_file(std::string& pattern) {
  const HeldSignals held;
  if (pattern.size() >= sizeof g_temporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) copy_text(g_temporary, pattern);
  return fd;
}

int rename_temporary_file(const std::string& target, bool no_replace) {
  const HeldSignals held;
  const int done =
      no_replace ? ::renameat2(AT_FDCWD, g_temporary, AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                 : std::rename(g_temporary, target.c_str());
  if (done != 0) return errno;
  g_temporary[0] = '\0';
  return 0;
}

void remove_temporary_file() {
  const HeldSignals held;
  if (g_temporary[0] != '\0') ::unlink(g_temporary);
  g_temporary[0] = '\0';
}

void set_signal_message(const std::string& text) {
  const HeldSignals held;
  copy_text(g_message, text);
}

void raise_at_report(unsigned long long report) {
  static const char* const hook = std::getenv("QXHOST_TEST_SIGNAL_AT_REPORT");
  if (hook == nullptr) return;
  char* rest = nullptr;
  const unsigned long long at = std::strtoull(hook, &rest, 10);
  if (at != report) return;
  std::raise(*rest == ':' ? std::atoi(rest + 1) : SIGINT);
}

}  // namespace qx::host
