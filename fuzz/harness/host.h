// What a host does around the module, for the hardening tests and the
// corpus replay: the entry points of the loaded module as a ModuleApi, a
// count of live blocks and open files, and handing a file to init_image.
#pragma once

#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>

#include <cstring>
#include <string>

#include "fuzz/harness/module_driver.h"

namespace qx::fuzz {

// last_error as the host can learn it: the id of the message the module
// gives now, found in the module's string table.
inline uint16_t error_code(uint16_t instance, QXDLERROR_STRING_FN error_string) {
  char text[256];
  error_string(text, sizeof text);
  if (text[0] == '\0') return 0;
  const QxModuleDefinition* d = QxModuleInfo(instance);
  for (uint16_t i = 0; d != nullptr && i < d->string_count; ++i) {
    if (std::strcmp(d->strings[i].text, text) == 0) return d->strings[i].id;
  }
  return 0xFFFF;
}

// Any record of resolved entry points under the test kit's names.
template <typename EntryPoints>
ModuleApi module_api(const EntryPoints& e) {
  const uint16_t instance = e.instance;
  const QXDLERROR_STRING_FN error_string = e.error_string;
  return {e.init_image,     e.close_image,
          e.open,           e.close_keep,
          e.read_rows,      e.set_row,
          e.build_dib_head, e.error_string,
          e.img_name,       [=] { return error_code(instance, error_string); }};
}

// Live blocks and open files, to compare before and after.
struct Census {
  uint32_t blocks = QxTestLiveBlocks();
  uint32_t files = QxTestOpenFiles();
  bool operator==(const Census&) const = default;
};

inline int16_t host_open(const std::string& path) {
  OFSTRUCT of;
  return OpenFile(path.c_str(), &of, OF_READ);
}

// Gives the DIB header block back, as its new owner must.
inline void free_dib_head(DibHeadInfo& info) {
  if (info.header == nullptr) return;
  const uint16_t block = GlobalHandle(info.header);
  GlobalUnlock(block);
  GlobalFree(block);
  info.header = nullptr;
}

// A file the host opens and hands to the module, whose DIB header it then
// builds and gives back; the image is closed with the object.
struct HostImage {
  QXDLCLOSE_IMAGE_FN close_image;
  int16_t file = 0;  // the module's own from init_image on
  uint16_t image = 0;
  uint16_t status = 0;  // init_image's answer, then buildDIBhead's

  template <typename EntryPoints>
  HostImage(const EntryPoints& qx, const std::string& path) : close_image(qx.close_image) {
    file = host_open(path);
    status = qx.init_image(path.c_str(), &image, file, 0, 0);
    if (status != ST_OK) return;
    DibHeadInfo info{};
    status = qx.build_dib_head(image, &info);
    free_dib_head(info);
  }
  ~HostImage() {
    if (image != 0) close_image(image);
  }
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;
};

}  // namespace qx::fuzz
