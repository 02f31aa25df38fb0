// The reader module as the library holds it: loaded through the platform's
// loader and reached only through the entry points it exports, as any
// host reaches it.
//
// The module keeps module-wide state (its last error, its read-ahead
// buffer, the images it issued), so one copy serves one caller at a time.
// Each decoder is bound to a copy of its own, loaded privately, while the
// pool allows; past that, decoders share copies, each call taking the
// copy's lock, and a run-length picture is decoded whole inside one call,
// so that no other image's call comes between its positioning and its
// last band.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace qx::read {

struct EntryPoints {
  QXDLINIT_IMAGE_FN init_image = nullptr;
  QXDLCLOSE_IMAGE_FN close_image = nullptr;
  QXDLOPEN_FN open = nullptr;
  QXDLREAD_ROWS_FN read_rows = nullptr;
  QXDLSET_ROW_FN set_row = nullptr;
  QXDLBUILDDIBHEAD_FN build_dib_head = nullptr;
  QXDLERROR_STRING_FN error_string = nullptr;
  QXDLGET_VER_FN get_ver = nullptr;
  QXDLVERIFY_IMG_FN verify_img = nullptr;
};

struct ModuleCopy {
  std::string path;
  uint16_t instance = 0;
  bool shared = false;  // the module as the loader loads it for anyone, not a private copy
  EntryPoints call;
  // Held across every sequence of calls into the copy. Recursive, so that
  // a progress report may close an image of another decoder on the same
  // copy.
  std::recursive_mutex lock;
  uint32_t bound = 0;      // decoders bound to it, under the pool's lock
  std::string version;     // QXDLGET_VER's text
  std::string file_types;  // string 1000
};

// The module to load: `option` where given, else $QXREAD_MODULE, else
// libqx2bmp.so beside this library.
std::string module_path_for(const char* option);

// A copy of the module at `path` for one decoder, bound to it until
// unbind_module; null with `error` when the module cannot be loaded.
ModuleCopy* bind_module(const std::string& path, std::string& error);
void unbind_module(ModuleCopy* copy);

// The module's message for its last failure (QXDLERROR_STRING), under the
// copy's lock.
std::string module_message(const ModuleCopy& m);

// One image taken through the module's calling order up to its DIB header.
struct OpenImage {
  uint16_t image = 0;
  DibHeadInfo head{};
  uint16_t head_block = 0;  // the header block, ours once handed over
  uint32_t head_size = 0;   // its size, which bounds every read of it
};

// QXDLINIT_IMAGE on `file`, which is the module's from then on, opened as
// `name`, and QXDLBUILDDIBHEAD, under the copy's lock. On failure answers
// false with the module's message in `error`, and nothing is left open.
bool start_image(ModuleCopy& m, const std::string& name, int16_t file, int32_t offset,
                 OpenImage& image, std::string& error);
// QXDLCLOSE_IMAGE, and frees the header block.
void finish_image(ModuleCopy& m, OpenImage& image);

// The header block's fields, as the BITMAPINFOHEADER it holds gives them,
// and its RGBQUAD colour table: as many entries as the bit count gives and
// the block holds, fewer where biClrUsed or, after a 12-byte header
// (`core`), the converted count says so.
struct DibFields {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bit_count = 0;
  const uint8_t* table = nullptr;  // RGBQUADs, in the block
  uint32_t entries = 0;
};
DibFields dib_fields(const OpenImage& image, bool core);

}  // namespace qx::read
