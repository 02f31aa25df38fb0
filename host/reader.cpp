#include "host/reader.h"

#include <qx2bmp/platform.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::host {
namespace {

template <typename Fn>
bool resolve(const Reader& r, Fn& fn, const char* name, std::string& missing) {
  fn = reinterpret_cast<Fn>(GetProcAddress(r.instance, name));
  if (fn == nullptr) missing = name;
  return fn != nullptr;
}

}  // namespace

std::string default_module_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path dir = error ? std::filesystem::path(".") : self.parent_path();
  const std::filesystem::path beside = dir / ".." / "lib" / "libqx2bmp.so";
  // An install whose library folder is not ../lib (lib64, a multiarch
  // folder) keeps the module where the install rules put it.
  const std::filesystem::path installed = dir / QXHOST_BIN_TO_LIB / "libqx2bmp.so";
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) {
    return installed.string();
  }
  return beside.string();
}

bool load_reader(const std::string& path, Reader& r, std::string& error) {
  r = Reader{};
  r.instance = LoadLibrary(path.c_str());
  if (r.instance == 0) {
    error = "cannot load the reader module " + path + ": " + QxLoaderError();
    return false;
  }
  std::string missing;
  const bool all = resolve(r, r.init_image, "QXDLINIT_IMAGE", missing) &&
                   resolve(r, r.close_image, "QXDLCLOSE_IMAGE", missing) &&
                   resolve(r, r.open, "QXDLOPEN", missing) &&
                   resolve(r, r.read_rows, "QXDLREAD_ROWS", missing) &&
                   resolve(r, r.set_row, "QXDLSET_ROW", missing) &&
                   resolve(r, r.build_dib_head, "QXDLBUILDDIBHEAD", missing) &&
                   resolve(r, r.error_string, "QXDLERROR_STRING", missing) &&
                   resolve(r, r.get_ver, "QXDLGET_VER", missing) &&
                   resolve(r, r.verify_img, "QXDLVERIFY_IMG", missing);
  if (!all) {
    error = "the reader module " + path + " has no entry point " + missing;
    unload_reader(r);
    return false;
  }
  return true;
}

void unload_reader(Reader& r) {
  if (r.instance != 0) FreeLibrary(r.instance);
  r = Reader{};
}

std::string module_message(const Reader& r) {
  char text[256] = {};
  r.error_string(text, sizeof text);
  return text;
}

std::string module_file_types(const Reader& r) {
  char text[256] = {};
  LoadString(r.instance, ID_FILE_TYPES, text, sizeof text);
  return text;
}

bool start_image(const Reader& r, Input& in, int32_t offset, OpenImage& image, std::string& error) {
  const int16_t file = in.file;
  // From here on the file handle is the module's, whatever it answers.
  in.file = 0;
  return start_image(r, in.name, file, offset, image, error);
}

bool start_image(const Reader& r, const std::string& name, int16_t file, int32_t offset,
                 OpenImage& image, std::string& error) {
  image = OpenImage{};
  image.file = file;
  // The name is kept for a reopen, which qxhost never asks for.
  if (r.init_image(name.c_str(), &image.image, image.file, offset, 0) != ST_OK) {
    error = module_message(r);
    image.image = 0;
    return false;
  }
  if (r.build_dib_head(image.image, &image.head) != ST_OK) {
    error = module_message(r);
    r.close_image(image.image);
    image.image = 0;
    return false;
  }
  image.head_block = GlobalHandle(image.head.header);
  image.head_size = GlobalSize(image.head_block);
  return true;
}

void finish_image(const Reader& r, OpenImage& image) {
  if (image.image != 0) r.close_image(image.image);
  // The module hands the header block over locked; it is ours to free.
  if (image.head_block != 0) {
    GlobalUnlock(image.head_block);
    GlobalFree(image.head_block);
  }
  image = OpenImage{};
}

DibFields dib_fields(const OpenImage& image, bool core) {
  using namespace format;
  DibFields d;
  if (image.head_size < info_header::kLength) return d;
  const auto* head = static_cast<const uint8_t*>(image.head.header);
  d.width = read_i32le(head + info_header::kWidth);
  d.height = read_i32le(head + info_header::kHeight);
  d.bit_count = read_u16le(head + info_header::kBitCount);
  if (d.bit_count > 8) return d;
  d.table = head + info_header::kLength;
  uint64_t entries = uint64_t{1} << d.bit_count;
  const uint32_t clr_used = read_u32le(head + info_header::kClrUsed);
  if (clr_used != 0) entries = std::min<uint64_t>(entries, clr_used);
  if (core) entries = std::min<uint64_t>(entries, core_colour_count(d.bit_count));
  entries = std::min<uint64_t>(entries, (image.head_size - info_header::kLength) / kQuadSize);
  d.entries = static_cast<uint32_t>(entries);
  return d;
}

}  // namespace qx::host
