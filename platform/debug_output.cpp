// Debugger output: handed to the sink a host or test installed, else dropped.
#include <qx2bmp/platform.h>

#include <mutex>

namespace {

struct DebugSink {
  std::mutex mutex;
  QxDebugSink sink = nullptr;
  void* context = nullptr;
};

DebugSink& debug_sink() {
  static DebugSink* const instance = new DebugSink;
  return *instance;
}

}  // namespace

extern "C" void OutputDebugString(const char* text) {
  DebugSink& d = debug_sink();
  std::lock_guard lock(d.mutex);
  if (d.sink != nullptr && text != nullptr) d.sink(text, d.context);
}

extern "C" void QxSetDebugSink(QxDebugSink sink, void* context) {
  DebugSink& d = debug_sink();
  std::lock_guard lock(d.mutex);
  d.sink = sink;
  d.context = context;
}
