/*
 * Loads the module under test once per process and hands every caller the same table of its
 * exported functions, resolved by name. It also gives the tests unique scratch file names and the
 * place of the image corpus.
 */
#include "loaded_module.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace qx::testkit {
namespace {

template <typename Fn>
void resolve(uint16_t instance, Fn& fn, const char* name) {
  // Fn is deduced from the field passed in, so each export is cast to the signature that its field
  // declares.
  fn = reinterpret_cast<Fn>(GetProcAddress(instance, name));
}

EntryPoints load() {
  EntryPoints e;
  e.instance = LoadLibrary(QX2BMP_MODULE_PATH);
  if (e.instance == 0) return e;
  resolve(e.instance, e.exported_stub, "___EXPORTEDSTUB");
  resolve(e.instance, e.set_ext, "QXDLSET_EXT");
  resolve(e.instance, e.init_image, "QXDLINIT_IMAGE");
  resolve(e.instance, e.close_image, "QXDLCLOSE_IMAGE");
  resolve(e.instance, e.open, "QXDLOPEN");
  resolve(e.instance, e.close_keep, "QXDLCLOSE_KEEP");
  resolve(e.instance, e.read_rows, "QXDLREAD_ROWS");
  resolve(e.instance, e.set_row, "QXDLSET_ROW");
  resolve(e.instance, e.build_dib_head, "QXDLBUILDDIBHEAD");
  resolve(e.instance, e.print, "QXDLPRINT");
  resolve(e.instance, e.render, "QXDLRENDER");
  resolve(e.instance, e.error_string, "QXDLERROR_STRING");
  resolve(e.instance, e.get_ver, "QXDLGET_VER");
  resolve(e.instance, e.img_name, "QXDLIMG_NAME");
  resolve(e.instance, e.escape, "QXDLESCAPE");
  resolve(e.instance, e.verify_img, "QXDLVERIFY_IMG");
  resolve(e.instance, e.wep, "WEP");
  return e;
}

}  // namespace

const EntryPoints& module_entry_points() {
  // The static is initialised on the first call only, so a failed load is kept as well and not
  // tried again.
  static const EntryPoints entry_points = load();
  return entry_points;
}

std::string last_message(const EntryPoints& qx) {
  char buffer[256];
  qx.error_string(buffer, sizeof buffer);
  return buffer;
}

TempPath::TempPath(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  // The process id separates test programs running at once, and the counter separates names within
  // one, as in rows-0 and rows-1.
  const auto dir = std::filesystem::temp_directory_path() / ("qx2bmp-tests-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  path = (dir / (stem + "-" + std::to_string(counter++))).string();
}

// Only the file goes; the directory stays for other paths of this process.
TempPath::~TempPath() { std::remove(path.c_str()); }

std::string corpus_dir() {
  const std::filesystem::path dir = QX2BMP_CORPUS_DIR;
  // An empty string tells the caller that there is no corpus to read.
  return std::filesystem::is_directory(dir / "bmpsuite") ? dir.string() : "";
}

}  // namespace qx::testkit
