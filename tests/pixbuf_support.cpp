#include "tests/pixbuf_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace qx::pixbuftest {

RgbaImage rgba_of(GdkPixbuf* pixbuf) {
  RgbaImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const guchar* p = pixels + y * stride;
    for (uint32_t x = 0; x < image.width; ++x, p += channels) {
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar{255}});
    }
  }
  return image;
}

std::string rows_difference(GdkPixbuf* got, const RgbaImage& want, uint32_t first, uint32_t count) {
  if (uint32_t(gdk_pixbuf_get_width(got)) != want.width ||
      uint32_t(gdk_pixbuf_get_height(got)) != want.height) {
    return "the sizes differ";
  }
  const int channels = gdk_pixbuf_get_n_channels(got);
  const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(got));
  const guchar* pixels = gdk_pixbuf_read_pixels(got);
  for (uint32_t y = first; y < first + count && y < want.height; ++y) {
    for (uint32_t x = 0; x < want.width; ++x) {
      const guchar* p = pixels + y * stride + size_t{x} * channels;
      const uint8_t g[4] = {p[0], p[1], p[2], channels == 4 ? p[3] : guchar{255}};
      const uint8_t* w = &want.rgba[(size_t{y} * want.width + x) * 4];
      const bool same = w[3] == 0 ? g[3] == 0 : std::memcmp(g, w, 4) == 0;
      if (!same) {
        std::ostringstream text;
        text << "x " << x << ", y " << y << ": got " << +g[0] << "," << +g[1] << "," << +g[2] << ","
             << +g[3] << ", want " << +w[0] << "," << +w[1] << "," << +w[2] << "," << +w[3];
        return text.str();
      }
    }
  }
  return "";
}

Loaded load_whole(const std::string& path) {
  Loaded loaded;
  GError* error = nullptr;
  loaded.pixbuf.reset(gdk_pixbuf_new_from_file(path.c_str(), &error));
  loaded.error.reset(error);
  return loaded;
}

namespace {

struct Watch {
  Loaded& loaded;
  const FeedPlan& plan;
};

void on_prepared(GdkPixbufLoader*, gpointer data) { ++static_cast<Watch*>(data)->loaded.prepared; }

void on_updated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer data) {
  Watch& watch = *static_cast<Watch*>(data);
  watch.loaded.areas.push_back({x, y, width, height});
  if (watch.plan.want == nullptr || !watch.loaded.wrong_area.empty()) return;
  const std::string difference =
      rows_difference(gdk_pixbuf_loader_get_pixbuf(loader), *watch.plan.want,
                      static_cast<uint32_t>(y), static_cast<uint32_t>(height));
  if (!difference.empty()) {
    watch.loaded.wrong_area = "rows " + std::to_string(y) + " to " + std::to_string(y + height) +
                              " reported: " + difference;
  }
}

void on_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const Watch& watch = *static_cast<Watch*>(data);
  if (watch.plan.size) watch.plan.size(loader, width, height);
}

uint32_t rows_painted(const Loaded& loaded) {
  uint32_t rows = 0;
  for (const Area& a : loaded.areas) rows += static_cast<uint32_t>(a.height);
  return rows;
}

}  // namespace

Loaded load_fed(const Bytes& bmp, const FeedPlan& plan) {
  Loaded loaded;
  Watch watch{loaded, plan};
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qx2bmp", &error);
  if (loader == nullptr) {
    loaded.error.reset(error);
    return loaded;
  }
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_prepared), &watch);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_updated), &watch);
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &watch);
  bool written = true;
  for (size_t at = 0, k = 0; at < bmp.size() && written; ++k) {
    const size_t n = std::min(plan.chunks[k % plan.chunks.size()], bmp.size() - at);
    written = gdk_pixbuf_loader_write(loader, bmp.data() + at, n, &error);
    at += n;
    loaded.rows_painted_after_write.push_back(rows_painted(loaded));
  }
  // A failed write has closed the loader already.
  if (written) gdk_pixbuf_loader_close(loader, &error);
  loaded.error.reset(error);
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf != nullptr) {
    loaded.pixbuf.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
  }
  g_object_unref(loader);
  return loaded;
}

// ---- Programs ---------------------------------------------------------------

std::vector<std::string> loader_env() {
  std::vector<std::string> env;
  std::istringstream settings(QX2BMP_FOREIGN_ENV);
  for (std::string setting; std::getline(settings, setting, '|');) {
    if (!setting.empty()) env.push_back(setting);
  }
  return env;
}

namespace {

// The inherited environment with `env`'s settings in place of any of the
// same name.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string setting = *e;
    const std::string name = setting.substr(0, setting.find('=') + 1);
    bool replaced = false;
    for (const std::string& s : env) replaced = replaced || s.compare(0, name.size(), name) == 0;
    if (!replaced) all.push_back(setting);
  }
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log, int fd3) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  // Its own process group, so that stopping it stops what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, &attributes, pointers(args).data(),
                  pointers(envs).data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

}  // namespace

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log, int fd3)
    : pid_(spawn(argv, env, log, fd3)) {}

Program::~Program() {
  if (pid_ <= 0 || !running()) return;
  ::kill(-pid_, SIGTERM);
  if (wait(10) == -1 && running()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Program::running() {
  if (pid_ <= 0 || reaped_) return false;
  reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
  return !reaped_;
}

int Program::wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                int seconds) {
  const testkit::TempPath log("program-log");
  Ran ran;
  {
    Program program(argv, env, log.path);
    if (!program.started()) {
      ran.output = "cannot start " + argv[0];
      return ran;
    }
    ran.status = program.wait(seconds);
  }
  const Bytes output = hosttest::read_bytes(log.path);
  ran.output.assign(output.begin(), output.end());
  return ran;
}

}  // namespace qx::pixbuftest

// The loaders cache that lists this loader alone, before gdk-pixbuf reads
// any: for these tests and the programs they start. gdk-pixbuf's warnings
// (a loader that fails without an error, say) end the run.
int main(int argc, char** argv) {
  setenv("GDK_PIXBUF_MODULE_FILE", QX2BMP_PIXBUF_CACHE, 1);
  g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
