// Taking over a host's open file: header checks and the image record.
#include <cstring>

#include "image/image.h"
#include "image/record.h"

namespace qx::image {
namespace {

using namespace format;

// Of the info header only its length is tested here.
constexpr uint32_t kInfoHeaderRead = info_header::kLength;

uint16_t close_and_fail(int16_t file, uint16_t code, uint16_t status) {
  _lclose(file);
  module::fail(code);
  return status;
}

}  // namespace

uint16_t init_image(const char* name, uint16_t* image_out, int16_t file, int32_t position,
                    uint32_t host_value) {
  _llseek(file, position, 0);
  uint8_t file_header[file_header::kLength];
  if (_lread(file, file_header, file_header::kLength) !=
      static_cast<int32_t>(file_header::kLength)) {
    return close_and_fail(file, ERR_READ, ST_BAD_FILE);
  }

  // Both checks run, so a file that fails both is left with ERR_COMPRESSED.
  uint16_t result = ST_OK;
  if (!has_signature(file_header + file_header::kType)) {
    module::fail(ERR_HEADER);
    result = ST_BAD_FILE;
  }
  // Of this read only the header length counts: a file that ends before
  // its four bytes tests a length of 0, never stale or made-up bytes.
  uint8_t info_header[kInfoHeaderRead] = {};
  _llseek(file, add32(position, kInfoHeaderAt), 0);
  const int32_t got = _lread(file, info_header, kInfoHeaderRead);
  const uint32_t header_length = got >= 4 ? read_u32le(info_header + info_header::kHeaderSize) : 0;
  if (header_length != info_length::kInfo && header_length != info_length::kCore) {
    module::fail(ERR_COMPRESSED);
    result = ST_BAD_FILE;
  }
  if (result != ST_OK) {
    _lclose(file);
    return result;
  }

  // The host's variable gets the handle before it is tested: 0 on failure.
  const uint16_t image = GlobalAlloc(kSharedBlockFlags, sizeof(ImageRecord));
  if (image_out != nullptr) *image_out = image;
  auto* record = static_cast<ImageRecord*>(GlobalLock(image));
  if (record == nullptr) {
    GlobalFree(image);
    return close_and_fail(file, ERR_MEMORY, ST_NO_MEMORY);
  }

  // lstrlen does not wrap, so a name of any length gets a block of its own
  // length plus one, or none at all.
  const uint32_t name_size = static_cast<uint32_t>(lstrlen(name)) + 1;
  record->name_block = GlobalAlloc(kSharedBlockFlags, name_size);
  auto* name_copy = static_cast<char*>(GlobalLock(record->name_block));
  if (name_copy == nullptr) {
    GlobalFree(record->name_block);
    GlobalUnlock(image);
    GlobalFree(image);
    return close_and_fail(file, ERR_MEMORY, ST_NO_MEMORY);
  }
  lstrcpy(name_copy, name);
  GlobalUnlock(record->name_block);

  record->file_handle = file;
  record->position = position;
  record->host_value = host_value;
  std::memcpy(record->file_header, file_header, file_header::kLength);
  record->row_count = 0;
  record->row_length = 0;
  GlobalUnlock(image);

  module::set_live_image(image, true);
  module::empty_read_ahead();
  return ST_OK;
}

}  // namespace qx::image
