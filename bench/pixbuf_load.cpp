// Times gdk-pixbuf loading bitmaps through whichever BMP loader its
// loaders cache (GDK_PIXBUF_MODULE_FILE) lists: whole, with
// gdk_pixbuf_new_from_file, and fed to a GdkPixbufLoader in 64 KiB pieces
// from memory; the best of RUNS runs each, until the pixbuf is had.
// bench/pixbuf.sh runs it with this project's loader alone and with
// gdk-pixbuf's own alone.
//
//   qx2bmp_pixbuf_bench RUNS PICTURE...
//
// Prints a line a picture: its name, the loader's format name, and the
// whole and fed times in milliseconds, tab-separated.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = size_t{64} << 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One whole load's time; the pixbuf must come.
double time_whole(const std::string& path) {
  const Clock::time_point start = Clock::now();
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  const double ms = ms_since(start);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
    std::exit(1);
  }
  g_object_unref(pixbuf);
  return ms;
}

// One fed load's time, and the name of the loader that answered.
double time_fed(const std::vector<guchar>& bytes, std::string& format) {
  const Clock::time_point start = Clock::now();
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size(); at += kPiece) {
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kPiece, bytes.size() - at),
                                 &error);
  }
  ok = ok && gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
  const double ms = ms_since(start);
  if (!ok) {
    std::fprintf(stderr, "fed: %s\n", error != nullptr ? error->message : "no pixbuf");
    std::exit(1);
  }
  gchar* name = gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader));
  format = name;
  g_free(name);
  g_object_unref(loader);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s RUNS PICTURE...\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    const std::vector<guchar> bytes{std::istreambuf_iterator<char>(in), {}};
    double whole = 1e300, fed = 1e300;
    std::string format;
    for (int r = 0; r < runs; ++r) {
      whole = std::min(whole, time_whole(path));
      fed = std::min(fed, time_fed(bytes, format));
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%s\t%s\t%.1f\t%.1f\n", name.c_str(), format.c_str(), whole, fed);
  }
  return 0;
}
