// The library protocol: a module publishes its definition, the loader calls
// its LibMain at the first load and its WEP at the last unload.
#include <dlfcn.h>
#include <qx2bmp/platform.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/handle_table.h"
#include "platform/loader_registry.h"

namespace qx::platform {
namespace {

constexpr uint32_t kMaxModules = 255;

using LibMainFn = uint16_t (*)(uint16_t instance, uint16_t data_segment, uint16_t heap_size,
                               const char* command_line);
using WepFn = uint16_t (*)(int16_t exit_code);

struct Module {
  void* library = nullptr;  // null while the slot is free
  const QxModuleDefinition* definition = nullptr;
  uint32_t loads = 0;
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
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return refuse_load(reason != nullptr ? reason : "the system's loader refused it");
  }
  ModuleTable& t = table();
  uint32_t instance = 0;
  const QxModuleDefinition* definition = nullptr;
  {
    std::lock_guard lock(t.mutex);
    for (uint32_t i = 1; i <= kMaxModules; ++i) {
      if (t.modules[i].library == library) {
        ++t.modules[i].loads;
        ::dlclose(library);  // the table holds one reference per module
        return static_cast<uint16_t>(i);
      }
    }
    definition =
        static_cast<const QxModuleDefinition*>(::dlsym(library, QX_MODULE_DEFINITION_SYMBOL));
    if (usable(definition)) {
      instance = take_handle(t.cursor, [&](uint32_t h) { return t.modules[h].library == nullptr; });
    }
    if (instance != 0) t.modules[instance] = Module{library, definition, 1};
  }
  auto lib_main = reinterpret_cast<LibMainFn>(::dlsym(library, "LibMain"));
  std::string reason;
  if (!usable(definition)) {
    reason = std::string(path) + " publishes no usable module definition (" +
             QX_MODULE_DEFINITION_SYMBOL + ")";
  } else if (instance == 0) {
    reason = "the module table is full";
  } else if (lib_main == nullptr) {
    reason = std::string(path) + " has no LibMain";
  } else if (lib_main(static_cast<uint16_t>(instance), 0, definition->heap_size, "") != 0) {
    return static_cast<uint16_t>(instance);
  } else {
    reason = "the module's LibMain refused the load";
  }
  if (instance != 0) release(t, static_cast<uint16_t>(instance));
  ::dlclose(library);
  return refuse_load(std::move(reason));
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
  {
    std::lock_guard lock(t.mutex);
    Module* m = loaded(t, instance);
    if (m == nullptr || --m->loads != 0) return;
    library = m->library;
  }
  if (auto wep = reinterpret_cast<WepFn>(::dlsym(library, "WEP"))) wep(0);
  release(t, instance);
  ::dlclose(library);
}

extern "C" const QxModuleDefinition* QxModuleInfo(uint16_t instance) {
  ModuleTable& t = table();
  std::lock_guard lock(t.mutex);
  const Module* m = loaded(t, instance);
  return m == nullptr ? nullptr : m->definition;
}
