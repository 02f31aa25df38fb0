#include "read/module.h"

#include <dlfcn.h>
#include <qx2bmp/platform.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::read {
namespace {

// Copies a pool loads for one module path before decoders share them.
constexpr size_t kMaxCopies = 32;

struct Pool {
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<ModuleCopy>>> copies;  // by path
};

Pool& pool() {
  static Pool* const instance = new Pool;  // lives as long as the process
  return *instance;
}

template <typename Fn>
bool resolve(uint16_t instance, Fn& fn, const char* name, std::string& missing) {
  fn = reinterpret_cast<Fn>(GetProcAddress(instance, name));
  if (fn == nullptr) missing = name;
  return fn != nullptr;
}

bool resolve_all(uint16_t instance, EntryPoints& e, std::string& missing) {
  return resolve(instance, e.init_image, "QXDLINIT_IMAGE", missing) &&
         resolve(instance, e.close_image, "QXDLCLOSE_IMAGE", missing) &&
         resolve(instance, e.open, "QXDLOPEN", missing) &&
         resolve(instance, e.read_rows, "QXDLREAD_ROWS", missing) &&
         resolve(instance, e.set_row, "QXDLSET_ROW", missing) &&
         resolve(instance, e.build_dib_head, "QXDLBUILDDIBHEAD", missing) &&
         resolve(instance, e.error_string, "QXDLERROR_STRING", missing) &&
         resolve(instance, e.get_ver, "QXDLGET_VER", missing) &&
         resolve(instance, e.verify_img, "QXDLVERIFY_IMG", missing);
}

std::unique_ptr<ModuleCopy> load_copy(const std::string& path, std::string& error) {
  auto m = std::make_unique<ModuleCopy>();
  m->path = path;
  // A copy whose data no other copy shares, nor any host's own load.
  m->instance = QxLoadLibraryCopy(path.c_str());
  if (m->instance == 0) {
    // Where no private copy can be made (a file-size limit, no memory
    // files), the module itself serves, shared through its lock.
    m->instance = LoadLibrary(path.c_str());
    m->shared = true;
  }
  if (m->instance == 0) {
    error = "cannot load the reader module " + path + ": " + QxLoaderError();
    return nullptr;
  }
  std::string missing;
  if (!resolve_all(m->instance, m->call, missing)) {
    error = "the reader module " + path + " has no entry point " + missing;
    FreeLibrary(m->instance);
    return nullptr;
  }
  m->version = m->call.get_ver();
  char text[256] = {};
  LoadString(m->instance, ID_FILE_TYPES, text, sizeof text);
  m->file_types = text;
  return m;
}

// This library's own folder.
std::string library_folder() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&library_folder), &self) == 0 ||
      self.dli_fname == nullptr) {
    return ".";
  }
  const std::string path = self.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string module_path_for(const char* option) {
  if (option != nullptr && *option != '\0') return option;
  if (const char* named = std::getenv("QXREAD_MODULE"); named != nullptr && *named != '\0') {
    return named;
  }
  return library_folder() + "/libqx2bmp.so";
}

ModuleCopy* bind_module(const std::string& path, std::string& error) {
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  std::vector<std::unique_ptr<ModuleCopy>>& copies = p.copies[path];
  ModuleCopy* least = nullptr;
  for (const auto& c : copies) {
    if (least == nullptr || c->bound < least->bound) least = c.get();
  }
  if (least == nullptr || (least->bound != 0 && copies.size() < kMaxCopies)) {
    std::unique_ptr<ModuleCopy> fresh = load_copy(path, error);
    // Past the loader's limits, decoders share the copies there are.
    if (fresh == nullptr && least == nullptr) return nullptr;
    // The module itself, loaded again, is the copy the pool holds already.
    const bool held = fresh != nullptr && std::any_of(copies.begin(), copies.end(), [&](auto& c) {
                        return c->instance == fresh->instance;
                      });
    if (held) FreeLibrary(fresh->instance);
    if (fresh != nullptr && !held) {
      copies.push_back(std::move(fresh));
      least = copies.back().get();
    }
  }
  ++least->bound;
  return least;
}

void unbind_module(ModuleCopy* copy) {
  if (copy == nullptr) return;
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  --copy->bound;
}

std::string module_message(const ModuleCopy& m) {
  char text[256] = {};
  m.call.error_string(text, sizeof text);
  return text;
}

bool start_image(ModuleCopy& m, const std::string& name, int16_t file, int32_t offset,
                 OpenImage& image, std::string& error) {
  std::lock_guard guard(m.lock);
  image = OpenImage{};
  // The name is kept for a reopen, which the library never asks for.
  if (m.call.init_image(name.c_str(), &image.image, file, offset, 0) != ST_OK) {
    error = module_message(m);
    image.image = 0;
    return false;
  }
  if (m.call.build_dib_head(image.image, &image.head) != ST_OK) {
    error = module_message(m);
    m.call.close_image(image.image);
    image.image = 0;
    return false;
  }
  image.head_block = GlobalHandle(image.head.header);
  image.head_size = GlobalSize(image.head_block);
  return true;
}

void finish_image(ModuleCopy& m, OpenImage& image) {
  std::lock_guard guard(m.lock);
  if (image.image != 0) m.call.close_image(image.image);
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

}  // namespace qx::read
