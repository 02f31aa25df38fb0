// The reader module as qxhost holds it: loaded through the platform's
// loader and reached only through the entry points it exports, as any
// third-party host reaches it.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <string>

#include "host/input.h"

namespace qx::host {

struct Reader {
  uint16_t instance = 0;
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

// The module beside the executable: <dir of qxhost>/../lib/libqx2bmp.so.
std::string default_module_path();

// Loads the module and resolves its entry points; answers false with
// `error` (the loader's reason) when it cannot.
bool load_reader(const std::string& path, Reader& reader, std::string& error);
void unload_reader(Reader& reader);

// The module's message for its last failure (QXDLERROR_STRING).
std::string module_message(const Reader& reader);
// String 1000 of the module's resources: the file types it reads.
std::string module_file_types(const Reader& reader);

// One image taken through the module's calling order up to its DIB header.
struct OpenImage {
  uint16_t image = 0;
  DibHeadInfo head{};
  uint16_t head_block = 0;  // the header block, ours once handed over
  uint32_t head_size = 0;   // its size, which bounds every read of it
  int16_t file = 0;         // IN's handle, the module's: only its size is asked
};

// QXDLINIT_IMAGE on `file`, which is the module's from then on, opened as
// `name`, and QXDLBUILDDIBHEAD. On failure answers false with the module's
// message in `error`, and nothing is left open.
bool start_image(const Reader& reader, const std::string& name, int16_t file, int32_t offset,
                 OpenImage& image, std::string& error);
// The same on IN's handle.
bool start_image(const Reader& reader, Input& in, int32_t offset, OpenImage& image,
                 std::string& error);
// QXDLCLOSE_IMAGE, and frees the header block.
void finish_image(const Reader& reader, OpenImage& image);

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

}  // namespace qx::host
