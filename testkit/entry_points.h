// The module as a host sees it: loaded through the platform's loader, every
// entry point resolved by name. The one resolver of the tests, the
// benchmarks and the fuzz harness.
#pragma once

#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

#include <string>

namespace qx::testkit {

struct EntryPoints {
  uint16_t instance = 0;
  QXDLEXPORTEDSTUB_FN exported_stub = nullptr;
  QXDLSET_EXT_FN set_ext = nullptr;
  QXDLINIT_IMAGE_FN init_image = nullptr;
  QXDLCLOSE_IMAGE_FN close_image = nullptr;
  QXDLOPEN_FN open = nullptr;
  QXDLCLOSE_KEEP_FN close_keep = nullptr;
  QXDLREAD_ROWS_FN read_rows = nullptr;
  QXDLSET_ROW_FN set_row = nullptr;
  QXDLBUILDDIBHEAD_FN build_dib_head = nullptr;
  QXDLUNSUPPORTED_FN print = nullptr;
  QXDLUNSUPPORTED_FN render = nullptr;
  QXDLERROR_STRING_FN error_string = nullptr;
  QXDLGET_VER_FN get_ver = nullptr;
  QXDLIMG_NAME_FN img_name = nullptr;
  QXDLUNSUPPORTED_FN escape = nullptr;
  QXDLVERIFY_IMG_FN verify_img = nullptr;
  WEP_FN wep = nullptr;
};

// The entry points of the module loaded as `instance`, by name; those it
// does not export stay null.
EntryPoints resolve_entry_points(uint16_t instance);

// The path of the built module, as the build compiled it in.
const char* module_path();

// Loads the built module once and answers its entry points (instance 0
// when the load failed). The module stays loaded for the rest of the
// process.
const EntryPoints& module_entry_points();

// The message the module gives now for last_error.
std::string last_message(const EntryPoints& qx);

}  // namespace qx::testkit
