// The reader module as qxhost holds it: loaded through the platform's
// loader and reached only through the entry points it exports, as any
// third-party host reaches it.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <string>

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
// `error` when it cannot.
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
};

// QXDLINIT_IMAGE (on a file opened with OpenFile, which the module owns from
// then on) and QXDLBUILDDIBHEAD. On failure answers false with the module's
// message in `error`, and nothing is left open.
bool start_image(const Reader& reader, const std::string& path, int32_t offset, OpenImage& image,
                 std::string& error);
// QXDLCLOSE_IMAGE, and frees the header block.
void finish_image(const Reader& reader, OpenImage& image);

// The header block's fields, as the BITMAPINFOHEADER it holds gives them.
struct DibFields {
  int32_t width;
  int32_t height;
  uint16_t bit_count;
};
DibFields dib_fields(const OpenImage& image);

}  // namespace qx::host
