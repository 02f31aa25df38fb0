/*
 * Looks up the module's functions by name and gathers them in one EntryPoints table.
 * module_entry_points loads the module and fills the table, which callers then pass to helpers
 * such as last_message.
 */
#include "testkit/entry_points.h"

namespace qx::testkit {
namespace {

// Fn is deduced from the field passed in, so the cast always matches that field's pointer type.
template <typename Fn>
void resolve(uint16_t instance, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(GetProcAddress(instance, name));
}

}  // namespace

EntryPoints resolve_entry_points(uint16_t instance) {
  EntryPoints e;
  e.instance = instance;
  if (instance == 0) return e;
  resolve(instance, e.exported_stub, "___EXPORTEDSTUB");
  resolve(instance, e.set_ext, "QXDLSET_EXT");
  resolve(instance, e.init_image, "QXDLINIT_IMAGE");
  resolve(instance, e.close_image, "QXDLCLOSE_IMAGE");
  resolve(instance, e.open, "QXDLOPEN");
  resolve(instance, e.close_keep, "QXDLCLOSE_KEEP");
  resolve(instance, e.read_rows, "QXDLREAD_ROWS");
  resolve(instance, e.set_row, "QXDLSET_ROW");
  resolve(instance, e.build_dib_head, "QXDLBUILDDIBHEAD");
  resolve(instance, e.print, "QXDLPRINT");
  resolve(instance, e.render, "QXDLRENDER");
  resolve(instance, e.error_string, "QXDLERROR_STRING");
  resolve(instance, e.get_ver, "QXDLGET_VER");
  resolve(instance, e.img_name, "QXDLIMG_NAME");
  resolve(instance, e.escape, "QXDLESCAPE");
  resolve(instance, e.verify_img, "QXDLVERIFY_IMG");
  resolve(instance, e.wep, "WEP");
  return e;
}

const char* module_path() { return QX2BMP_MODULE_PATH; }

const EntryPoints& module_entry_points() {
  // The static is initialised once, even with several threads calling. A failed load is remembered
  // too: later calls do not retry.
  static const EntryPoints entry_points = resolve_entry_points(LoadLibrary(module_path()));
  return entry_points;
}

std::string last_message(const EntryPoints& qx) {
  char buffer[256];
  // error_string must have been resolved, so a table with instance 0 must not be passed.
  qx.error_string(buffer, sizeof buffer);
  return buffer;
}

}  // namespace qx::testkit
