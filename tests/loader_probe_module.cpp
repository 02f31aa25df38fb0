// A minimal module for the loader's tests. It tells the debugger output when
// LibMain and WEP run, so that a test can count the calls and see their
// arguments, and keeps the instance LibMain was given, so that a test can
// tell whose data an instance reads.
#include <qx2bmp/platform.h>

#include <cstdio>

#define QX_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
uint16_t started_as = 0;  // written by LibMain only
}  // namespace

QX_PROBE_EXPORT uint16_t LibMain(uint16_t instance, uint16_t data_segment, uint16_t heap_size,
                                 const char* command_line) {
  started_as = instance;
  char text[96];
  std::snprintf(text, sizeof text, "LibMain %u %u %u [%s]", unsigned{instance},
                unsigned{data_segment}, unsigned{heap_size},
                command_line == nullptr ? "null" : command_line);
  OutputDebugString(text);
  return heap_size == 0 ? 0 : 1;
}

QX_PROBE_EXPORT uint16_t WEP(int16_t) {
  OutputDebugString("WEP");
  return 1;
}

QX_PROBE_EXPORT uint16_t PROBE_ONE(void) { return 1; }
QX_PROBE_EXPORT uint16_t PROBE_TWO(void) { return 2; }
// The instance this module's own LibMain was given.
QX_PROBE_EXPORT uint16_t PROBE_INSTANCE(void) { return started_as; }
// Exported by the shared object but not by the definition: not reachable.
QX_PROBE_EXPORT uint16_t PROBE_HIDDEN(void) { return 3; }

#ifndef QX_PROBE_NO_DEFINITION
namespace {

constexpr QxExportEntry kExports[] = {
    {"PROBE_ONE", 7, 0},        // answers 1
    {"PROBE_TWO", 300, 0},      // answers 2
    {"PROBE_MISSING", 9, 0},    // declared, with no symbol behind it
    {"PROBE_INSTANCE", 10, 0},  // tells whose data an instance reads
    {"WEP", 100, 1},
};

constexpr QxStringEntry kStrings[] = {
    {1, "probe string one"},
    {65535, "the last id"},
};

}  // namespace

QX_PROBE_EXPORT const QxModuleDefinition qx_module_definition = {
    .format = QX_MODULE_FORMAT,
    .name = "QXPROBE",
    .description = "loader probe",
    .heap_size = QX_PROBE_HEAP_SIZE,
    .library_flags = QX_LIBRARY_WINDOWS30 | QX_LIBRARY_SINGLE_DATA,
    .exports = kExports,
    .export_count = sizeof kExports / sizeof kExports[0],
    .strings = kStrings,
    .string_count = sizeof kStrings / sizeof kStrings[0],
    .version = nullptr,
};
#endif
