// The library protocol: a module publishes its definition, the loader calls
// its LibMain at the first load and its WEP at the last unload.
//
// A private copy is the module's file copied into an anonymous memory file
// and loaded from there: the system loader knows objects by their file, so
// the copy is a new object with data of its own. It knows them by the name
// they were opened by too, so the memory file stays open, under its own
// descriptor number, for as long as the copy is loaded: a copy opened
// through a number an earlier copy still used would be answered with that
// copy.
#include <dlfcn.h>
#include <fcntl.h>
#include <qx2bmp/platform.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/handle_table.h"
#include "platform/loader_registry.h"

namespace qx::platform {
namespace {

constexpr uint32_t kMaxModules = QX_LOADER_MAX_MODULES;

using LibMainFn = uint16_t (*)(uint16_t instance, uint16_t data_segment, uint16_t heap_size,
                               const char* command_line);
using WepFn = uint16_t (*)(int16_t exit_code);

struct Module {
  void* library = nullptr;  // null while the slot is free
  const QxModuleDefinition* definition = nullptr;
  uint32_t loads = 0;
  int copy = -1;  // a private copy's memory file, closed when the copy is unloaded
};

// The mutex guards the table only; LibMain and WEP run outside it, so that
// they may call the loader themselves.
struct ModuleTable {
  std::mutex mutex;
  std::array<Module, kMaxModules + 1> modules{};  // slot 0 never used
  HandleCursor cursor{kMaxModules};
};

ModuleTable& table() {
  static ModuleTable* const instance = new ModuleTable;
  return *instance;
}

Module* loaded(ModuleTable& t, uint16_t instance) {
  if (instance == 0 || instance > kMaxModules || t.modules[instance].library == nullptr) {
    return nullptr;
  }
  return &t.modules[instance];
}

const QxExportEntry* find_export(const QxModuleDefinition& d, const char* name) {
  const auto ordinal = reinterpret_cast<uintptr_t>(name);
  for (uint16_t i = 0; i < d.export_count; ++i) {
    const QxExportEntry& e = d.exports[i];
    if (ordinal < 0x10000 ? e.ordinal == ordinal : std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

bool usable(const QxModuleDefinition* d) {
  return d != nullptr && d->format == QX_MODULE_FORMAT && d->name != nullptr &&
         (d->exports != nullptr || d->export_count == 0) &&
         (d->strings != nullptr || d->string_count == 0);
}

// Why this thread's last load failed.
thread_local std::string load_error;

uint16_t refuse_load(std::string reason) {
  load_error = std::move(reason);
  return 0;
}

void release(ModuleTable& t, uint16_t instance) {
  std::lock_guard lock(t.mutex);
  t.modules[instance] = Module{};
  give_back_handle(t.cursor);
}

// Takes `library`, which the system loaded from `path`, into the table and
// runs its LibMain at its first load; answers its instance, or 0 with the
// reason kept, and then lets the library go. `copy` is a private copy's
// memory file (-1 for none), which the table holds from then on.
uint16_t start(void* library, const std::string& path, int copy) {
  ModuleTable& t = table();
  uint32_t instance = 0;
  const QxModuleDefinition* definition = nullptr;
  bool shared = false;  // the system answered a module the table holds, and a copy is involved
  {
    std::lock_guard lock(t.mutex);
    for (uint32_t i = 1; i <= kMaxModules && !shared; ++i) {
      if (t.modules[i].library != library) continue;
      if (copy < 0 && t.modules[i].copy < 0) {
        ++t.modules[i].loads;
        ::dlclose(library);  // the table holds one reference per module
        return static_cast<uint16_t>(i);
      }
      shared = true;
    }
    if (!shared) {
      definition =
          static_cast<const QxModuleDefinition*>(::dlsym(library, QX_MODULE_DEFINITION_SYMBOL));
      if (usable(definition)) {
        instance =
            take_handle(t.cursor, [&](uint32_t h) { return t.modules[h].library == nullptr; });
      }
      if (instance != 0) t.modules[instance] = Module{library, definition, 1, copy};
    }
  }
  auto lib_main = reinterpret_cast<LibMainFn>(::dlsym(library, "LibMain"));
  std::string reason;
  if (shared) {
    // A copy keeps the module's soname, which the system matches a bare
    // name against before it searches any folder.
    reason = path + " names a module loaded as a private copy, which no other load shares";
  } else if (!usable(definition)) {
    reason = path + " publishes no usable module definition (" + QX_MODULE_DEFINITION_SYMBOL + ")";
  } else if (instance == 0) {
    reason = path + ": the module table is full";
  } else if (lib_main == nullptr) {
    reason = path + " has no LibMain";
  } else if (lib_main(static_cast<uint16_t>(instance), 0, definition->heap_size, "") != 0) {
    return static_cast<uint16_t>(instance);
  } else {
    reason = path + ": the module's LibMain refused the load";
  }
  if (instance != 0) release(t, static_cast<uint16_t>(instance));
  ::dlclose(library);
  if (copy >= 0) ::close(copy);
  return refuse_load(std::move(reason));
}

// Where a module named without a slash is looked for when the system's
// search does not find it: beside the platform layer's own file, where an
// install puts the module. "" when that place cannot be told.
std::string beside_platform(const char* name) {
  static const char here = 0;  // any byte of this library
  Dl_info info{};
  if (*name == '\0' || std::strchr(name, '/') != nullptr || ::dladdr(&here, &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash == nullptr ? "" : std::string(info.dli_fname, slash + 1) + name;
}

// The system's reason for the last failed dlopen, with `opened`, the name
// it was given, told as `path`.
std::string dl_reason(const std::string& opened, const std::string& path) {
  const char* text = ::dlerror();
  std::string reason = text != nullptr ? text : "the system's loader refused it";
  for (size_t at = reason.find(opened); at != std::string::npos;
       at = reason.find(opened, at + path.size())) {
    reason.replace(at, opened.size(), path);
  }
  return reason;
}

std::string system_reason(int error) { return std::generic_category().message(error); }

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010u
#endif

// Copies the rest of `from` into `to`; false, errno set, when a read or a
// write fails.
bool copy_bytes(int from, int to) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno != EINTR) return false;
      if (put > 0) done += put;
    }
  }
}

// Whether `bytes` may be written to a file under the process's file-size
// limit: a write past it would raise SIGXFSZ, which ends a process that
// does not expect it.
bool within_file_size_limit(uint64_t bytes) {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         bytes <= limit.rlim_cur;
}

// A memory file holding the bytes of `file`, or -1 with errno set.
int copy_into_memory(int file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return -1;
  if (!within_file_size_limit(static_cast<uint64_t>(info.st_size))) {
    errno = EFBIG;
    return -1;
  }
  // Asked for as executable, where a system would otherwise make memory
  // files refuse to map code; a kernel that predates the flag refuses it.
  int copy = ::memfd_create("qx-module-copy", MFD_CLOEXEC | MFD_EXEC);
  if (copy < 0 && errno == EINVAL) copy = ::memfd_create("qx-module-copy", MFD_CLOEXEC);
  if (copy < 0 || copy_bytes(file, copy)) return copy;
  const int error = errno;
  ::close(copy);
  errno = error;
  return -1;
}

}  // namespace

const char* module_string(uint16_t instance, uint16_t id) {
  ModuleTable& t = table();
  std::lock_guard lock(t.mutex);
  const Module* m = loaded(t, instance);
  if (m == nullptr) return nullptr;
  const QxModuleDefinition& d = *m->definition;
  for (uint16_t i = 0; i < d.string_count; ++i) {
    if (d.strings[i].id == id) return d.strings[i].text;
  }
  return nullptr;
}

}  // namespace qx::platform

using namespace qx::platform;

extern "C" uint16_t LoadLibrary(const char* path) {
  load_error.clear();
  if (path == nullptr) return refuse_load("no path given");
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  std::string reason;
  if (library == nullptr) {
    reason = dl_reason(path, path);
    const std::string beside = beside_platform(path);
    if (!beside.empty() && ::access(beside.c_str(), F_OK) == 0) {
      library = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) reason = dl_reason(beside, beside);
    }
  }
  if (library == nullptr) return refuse_load(std::move(reason));
  return start(library, path, -1);
}

extern "C" uint16_t QxLoadLibraryCopy(const char* path) {
  load_error.clear();
  if (path == nullptr) return refuse_load("no path given");
  const std::string beside = beside_platform(path);
  const std::string file = beside.empty() ? path : beside;
  const int source = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return refuse_load(file + ": " + system_reason(errno));
  const int copy = copy_into_memory(source);
  const int error = errno;
  ::close(source);
  if (copy < 0) return refuse_load(file + ": " + system_reason(error));
  const std::string opened = "/proc/self/fd/" + std::to_string(copy);
  void* library = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::string reason = dl_reason(opened, file);
    ::close(copy);
    return refuse_load(std::move(reason));
  }
  return start(library, file, copy);
}

extern "C" const char* QxLoaderError(void) { return load_error.c_str(); }

extern "C" void* GetProcAddress(uint16_t instance, const char* name) {
  if (name == nullptr) return nullptr;
  ModuleTable& t = table();
  std::lock_guard lock(t.mutex);
  const Module* m = loaded(t, instance);
  if (m == nullptr) return nullptr;
  const QxExportEntry* e = find_export(*m->definition, name);
  return e == nullptr ? nullptr : ::dlsym(m->library, e->name);
}

extern "C" void FreeLibrary(uint16_t instance) {
  ModuleTable& t = table();
  void* library = nullptr;
  int copy = -1;
  {
    std::lock_guard lock(t.mutex);
    Module* m = loaded(t, instance);
    if (m == nullptr || --m->loads != 0) return;
    library = m->library;
    copy = m->copy;
  }
  if (auto wep = reinterpret_cast<WepFn>(::dlsym(library, "WEP"))) wep(0);
  release(t, instance);
  ::dlclose(library);
  if (copy >= 0) ::close(copy);  // after the unload: the copy's name is free again
}

extern "C" const QxModuleDefinition* QxModuleInfo(uint16_t instance) {
  ModuleTable& t = table();
  std::lock_guard lock(t.mutex);
  const Module* m = loaded(t, instance);
  return m == nullptr ? nullptr : m->definition;
}
