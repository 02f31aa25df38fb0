// The module's entry points: each hands its call to the subsystem that does
// the work.
#include <qx2bmp/qx2bmp.h>

#include "image/image.h"
#include "module/library.h"
#include "rows/rows.h"

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT uint16_t LibMain(uint16_t instance, uint16_t /*data_segment*/, uint16_t heap_size,
                           const char* /*command_line*/) {
  return qx::module::lib_main(instance, heap_size);
}

// Images still open keep their blocks and files: the host closes them.
QX_EXPORT uint16_t WEP(int16_t /*exit_code*/) { return 1; }

QX_EXPORT uint16_t ___EXPORTEDSTUB(void) { return 0; }

QX_EXPORT uint16_t QXDLSET_EXT(int16_t, const char*) { return ST_OK; }

QX_EXPORT uint16_t QXDLINIT_IMAGE(const char* name, uint16_t* image_out, int16_t file,
                                  int32_t position, uint32_t host_value) {
  return qx::image::init_image(name, image_out, file, position, host_value);
}

QX_EXPORT uint16_t QXDLCLOSE_IMAGE(uint16_t image) { return qx::image::close_image(image); }

QX_EXPORT uint16_t QXDLOPEN(uint16_t image, int16_t) { return qx::rows::open(image); }

QX_EXPORT uint16_t QXDLCLOSE_KEEP(uint16_t image) { return qx::rows::close_keep(image); }

QX_EXPORT uint16_t QXDLREAD_ROWS(uint16_t image, uint8_t* dest, uint16_t rows, uint16_t row_bytes,
                                 uint16_t start_byte, ProgressRecord* progress) {
  return qx::rows::read_rows(image, dest, rows, row_bytes, start_byte, progress);
}

QX_EXPORT uint16_t QXDLSET_ROW(uint16_t image, uint16_t row) {
  return qx::rows::set_row(image, row);
}

QX_EXPORT uint16_t QXDLBUILDDIBHEAD(uint16_t image, DibHeadInfo* info) {
  return qx::image::buildDIBhead(image, info);
}

// Printing and rendering are not offered; they leave last_error alone.
QX_EXPORT uint16_t QXDLPRINT(uint16_t, uint16_t, uint32_t, uint32_t) { return ST_NOT_SUPPORTED; }

QX_EXPORT uint16_t QXDLRENDER(uint16_t, uint16_t, uint32_t, uint32_t) { return ST_NOT_SUPPORTED; }

QX_EXPORT uint16_t QXDLESCAPE(uint16_t, uint16_t, uint32_t, uint32_t) { return 9; }

QX_EXPORT uint16_t QXDLERROR_STRING(char* buffer, int16_t size) {
  return qx::module::error_string(buffer, size);
}

QX_EXPORT const char* QXDLGET_VER(void) { return qx::module::version_text(); }

QX_EXPORT uint16_t QXDLIMG_NAME(uint16_t image, uint16_t* name_block_out) {
  return qx::image::img_name(image, name_block_out);
}

QX_EXPORT uint16_t QXDLVERIFY_IMG(const uint8_t* bytes, uint16_t) {
  return qx::module::verify_img(bytes);
}
