// The gdk-pixbuf loader's tests drive it through gdk-pixbuf, as programs
// do, with a loaders cache that lists this loader alone
// (GDK_PIXBUF_MODULE_FILE, set by the tests' main), so that nothing else
// can answer. These helpers load pictures whole and fed, and run the
// desktop's programs on them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/host_support.h"

namespace qx::pixbuftest {

using hosttest::RgbaImage;
using testkit::Bytes;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A pixbuf's pixels as straight RGBA, opaque where it has no alpha.
RgbaImage rgba_of(GdkPixbuf* pixbuf);

// Where `got` shows `want` in rows [first, first + count): opaque pixels
// equal, fully transparent ones with alpha 0; "" when it does, else the
// first difference.
std::string rows_difference(GdkPixbuf* got, const RgbaImage& want, uint32_t first, uint32_t count);

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// How one load went.
struct Loaded {
  PixbufPtr pixbuf;
  ErrorPtr error;           // the load's error: a whole load's, or the write's or close's
  int prepared = 0;         // area-prepared signals
  std::vector<Area> areas;  // area-updated signals, in order
  std::string wrong_area;   // the first area whose rows were not `want`'s when reported
  std::vector<uint32_t> rows_painted_after_write;  // rows of all areas so far, after each write
};

// gdk_pixbuf_new_from_file.
Loaded load_whole(const std::string& path);

// Fed to a GdkPixbufLoader of this loader's type, in chunks of the sizes of
// `chunks` in turn, then closed. Each area reported is checked against
// `want` where given; `size` answers the size-prepared signal where given.
struct FeedPlan {
  std::vector<size_t> chunks{1000};
  const RgbaImage* want = nullptr;
  std::function<void(GdkPixbufLoader*, int width, int height)> size;
};
Loaded load_fed(const Bytes& bmp, const FeedPlan& plan = {});

// ---- The desktop's programs -------------------------------------------------

// What a program needs beside the inherited environment to load this
// loader: the sanitizers' runtime where the build is instrumented.
std::vector<std::string> loader_env();

// A program run in the background, its output to `log`; stopped (TERM, then
// KILL) and reaped when the object goes. `fd3`, where not -1, becomes its
// descriptor 3.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& log, int fd3 = -1);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits up to `seconds` for it to end; its exit status, or -1 when it is
  // still running or a signal ended it.
  int wait(int seconds);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to its end (at most `seconds`); its exit status (-1 for a
// signal or the timeout) and what it wrote.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                int seconds = 120);

// A tool the build found, or "" when it is absent.
#define SKIP_WITHOUT_TOOL(path, name) \
  if (std::string(path).empty()) GTEST_SKIP() << name << " is not installed"

}  // namespace qx::pixbuftest
