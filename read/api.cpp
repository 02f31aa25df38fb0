// The C interface: every call checked, every exception caught, every
// failure a status with its sentence.
#include <qx2bmp/platform.h>
#include <qx2bmp/read.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "format/bitmap.h"
#include "read/decoder.h"

struct qxr_decoder {
  qx::read::Decoder d;
};

namespace {

using namespace qx::read;

// Why this thread's last open or probe failed.
thread_local std::string t_message;

qxr_status say(qxr_status status, std::string text) {
  t_message = std::move(text);
  return status;
}

// A record the caller sized: the part both sides know is copied, so that a
// caller built against an older, shorter record keeps working.
template <typename Record>
bool copy_sized(const Record* from, Record& into, size_t least) {
  if (from == nullptr || from->size < least) return false;
  std::memcpy(&into, from, std::min<size_t>(from->size, sizeof into));
  into.size = sizeof into;
  return true;
}

template <typename Record>
void give_sized(const Record& from, Record* into) {
  const uint32_t size = into->size;
  std::memcpy(into, &from, std::min<size_t>(size, sizeof from));
  into->size = size;
}

constexpr size_t kPinnedOptions = offsetof(qxr_options, flags) + sizeof(uint32_t);
constexpr size_t kPinnedInfo = offsetof(qxr_info, height) + sizeof(uint32_t);

bool settings_from(const qxr_options* options, OpenSettings& s) {
  if (options == nullptr) return true;
  qxr_options o{};
  if (!copy_sized(options, o, kPinnedOptions)) return false;
  s.offset = o.offset;
  if (o.max_pixels != 0) s.max_pixels = o.max_pixels;
  s.describe = (o.flags & QXR_OPEN_DESCRIBE) != 0;
  s.scan_alpha_byte = (o.flags & QXR_OPEN_SCAN_ALPHA_BYTE) != 0;
  s.packed = (o.flags & QXR_OPEN_PACKED) != 0;
  s.band_rows = o.band_rows;
  if (o.module_path != nullptr) s.module_path = o.module_path;
  return true;
}

// What every open begins with: the caller's place checked, the decoder
// made and its settings taken. QXR_OK with `made`; throws std::bad_alloc.
qxr_status begin_open(const qxr_options* options, qxr_decoder** decoder,
                      std::unique_ptr<qxr_decoder>& made) {
  if (decoder == nullptr) return say(QXR_BAD_CALL, "no place for the decoder");
  *decoder = nullptr;
  if (in_progress_report()) return say(QXR_BAD_CALL, "no decoder opens inside a progress report");
  made = std::make_unique<qxr_decoder>();
  OpenSettings& settings = made->d.settings;
  if (!settings_from(options, settings)) {
    return say(QXR_BAD_CALL, "qxr_options.size must be sizeof(qxr_options)");
  }
  settings.module_path = module_path_for(settings.module_path.c_str());
  return QXR_OK;
}

using OpenSource = qxr_status (*)(const void* what, size_t length, Source& s, std::string& error);

qxr_status open_with(OpenSource open_source, const void* what, size_t length,
                     const qxr_options* options, qxr_decoder** decoder) {
  try {
    std::unique_ptr<qxr_decoder> made;
    if (const qxr_status s = begin_open(options, decoder, made); s != QXR_OK) return s;
    Decoder& d = made->d;
    std::string error;
    if (const qxr_status s = open_source(what, length, d.in, error); s != QXR_OK) {
      return say(s, error);
    }
    const qxr_status status = open_decoder(d);
    if (status == QXR_OK || (status == QXR_DAMAGED && d.decodable) || d.settings.describe) {
      d.message.clear();
      *decoder = made.release();
      return QXR_OK;
    }
    const std::string why = d.message;
    release_decoder(d);
    return say(status, why);
  } catch (...) {
    // Memory ran out (or a size was more than any container holds).
    return say(QXR_NO_MEMORY, "out of memory");
  }
}

qxr_status from_path(const void* what, size_t, Source& s, std::string& error) {
  return open_source_path(static_cast<const char*>(what), s, error);
}

qxr_status from_fd(const void* what, size_t, Source& s, std::string& error) {
  return open_source_fd(*static_cast<const int*>(what), s, error);
}

qxr_status from_memory(const void* what, size_t length, Source& s, std::string& error) {
  return open_source_memory(what, length, s, error);
}

// Frees the decoder; the platform's handles and the module's images with it.
void destroy(qxr_decoder* decoder) {
  release_decoder(decoder->d);
  delete decoder;
}

// Runs `call` as the decoder's one call at a time. A second call meanwhile
// answers QXR_BAD_CALL; a qxr_close meanwhile is done when the call ends.
template <typename Call>
qxr_status exclusive(qxr_decoder* decoder, Call call) {
  if (decoder == nullptr) return QXR_BAD_CALL;
  Decoder& d = decoder->d;
  uint32_t idle = kIdle;
  if (!d.state.compare_exchange_strong(idle, kBusy)) return QXR_BAD_CALL;
  qxr_status status;
  try {
    status = call(d);
  } catch (...) {
    // Memory ran out (or a size was more than any container holds).
    d.message = "out of memory";
    d.final = status = QXR_NO_MEMORY;
    d.finished = true;
    release_decoder(d);
  }
  uint32_t busy = kBusy;
  if (!d.state.compare_exchange_strong(busy, kIdle)) {
    destroy(decoder);
    return QXR_CANCELLED;
  }
  return status;
}

// The module's debugger output, to the sink the caller named.
struct DebugSink {
  void (*sink)(void* context, const char* text);
  void* context;
};

void to_debug_sink(const char* text, void* context) {
  const auto* s = static_cast<const DebugSink*>(context);
  s->sink(s->context, text);
}

}  // namespace

extern "C" {

qxr_status qxr_open_path(const char* path, const qxr_options* options, qxr_decoder** decoder) {
  if (path == nullptr) {
    if (decoder != nullptr) *decoder = nullptr;
    return say(QXR_BAD_CALL, "no path given");
  }
  return open_with(from_path, path, 0, options, decoder);
}

qxr_status qxr_open_fd(int fd, const qxr_options* options, qxr_decoder** decoder) {
  return open_with(from_fd, &fd, 0, options, decoder);
}

qxr_status qxr_open_memory(const void* bytes, size_t length, const qxr_options* options,
                           qxr_decoder** decoder) {
  if (bytes == nullptr && length != 0) {
    if (decoder != nullptr) *decoder = nullptr;
    return say(QXR_BAD_CALL, "no bytes given");
  }
  return open_with(from_memory, bytes, length, options, decoder);
}

qxr_status qxr_open_feed(const qxr_options* options, qxr_decoder** decoder) {
  try {
    std::unique_ptr<qxr_decoder> made;
    if (const qxr_status s = begin_open(options, decoder, made); s != QXR_OK) return s;
    Decoder& d = made->d;
    d.settings.describe = true;
    d.fed = true;
    d.examined = false;
    std::string error;
    if (const qxr_status s = open_source_fed(d.in, error); s != QXR_OK) return say(s, error);
    *decoder = made.release();
    return QXR_OK;
  } catch (...) {
    return say(QXR_NO_MEMORY, "out of memory");
  }
}

qxr_status qxr_feed(qxr_decoder* decoder, const void* bytes, size_t length, int last) {
  if (in_progress_report()) return QXR_BAD_CALL;
  return exclusive(decoder, [&](Decoder& d) {
    if (!d.fed) {
      d.message = "only a decoder from qxr_open_feed is fed";
      return QXR_BAD_CALL;
    }
    if (bytes == nullptr && length != 0) {
      d.message = "no bytes given";
      return QXR_BAD_CALL;
    }
    return feed_decoder(d, bytes, length, last != 0);
  });
}

qxr_status qxr_get_info(const qxr_decoder* decoder, qxr_info* info) {
  if (decoder == nullptr) return QXR_BAD_CALL;
  if (!decoder->d.examined) {
    decoder->d.message = "the headers are not all fed yet";
    return QXR_NEED_INPUT;
  }
  if (info == nullptr || info->size < kPinnedInfo) {
    decoder->d.message = "qxr_info.size must be sizeof(qxr_info)";
    return QXR_BAD_CALL;
  }
  give_sized(decoder->d.info, info);
  return QXR_OK;
}

qxr_status qxr_start(qxr_decoder* decoder, qxr_format format, uint32_t flags) {
  // A C caller may pass any integer: it is looked at as one before it is
  // taken for a format.
  std::underlying_type_t<qxr_format> value;
  std::memcpy(&value, &format, sizeof value);
  if (in_progress_report()) return QXR_BAD_CALL;
  return exclusive(decoder, [&](Decoder& d) { return start_decoder(d, value, flags); });
}

qxr_status qxr_get_output(const qxr_decoder* decoder, qxr_output* output) {
  if (decoder == nullptr) return QXR_BAD_CALL;
  const Decoder& d = decoder->d;
  if (output == nullptr || output->size < sizeof(uint32_t) * 3) {
    d.message = "qxr_output.size must be sizeof(qxr_output)";
    return QXR_BAD_CALL;
  }
  if (!d.started) {
    d.message = "qxr_start comes before qxr_get_output";
    return QXR_BAD_CALL;
  }
  qxr_output o{};
  o.size = sizeof o;
  o.format = d.out.format;
  o.bytes_per_pixel = d.out.bytes_per_pixel;
  // The rows' own depth: those the library decoded have no palette.
  const uint16_t bits = d.owned ? d.own.facts.bit_count : d.f.bit_count;
  if (bits <= 8) o.palette_entries = 1u << bits;
  for (uint32_t i = 0; i < 256; ++i) {
    o.palette[i][0] = d.out.palette[i].red;
    o.palette[i][1] = d.out.palette[i].green;
    o.palette[i][2] = d.out.palette[i].blue;
    o.palette[i][3] = 0xFF;
  }
  o.srgb = d.out.srgb;
  o.srgb_intent = icc_intent(d.f.intent);
  o.profile = d.out.profile.empty() ? nullptr : d.out.profile.data();
  o.profile_size = d.out.profile.size();
  o.note = d.out.note.c_str();
  o.alpha = d.out.alpha;
  give_sized(o, output);
  return QXR_OK;
}

qxr_status qxr_set_fill(qxr_decoder* decoder, const uint8_t rgba[4], uint8_t index) {
  return exclusive(decoder, [&](Decoder& d) {
    if (rgba == nullptr) {
      d.message = "no fill colour given";
      return QXR_BAD_CALL;
    }
    // One picture, one fill.
    if (d.reading.asked) {
      d.message = "the fill is chosen before the first row is read";
      return QXR_BAD_CALL;
    }
    std::memcpy(d.out.fill, rgba, 4);
    d.out.fill_index = index;
    return QXR_OK;
  });
}

qxr_status qxr_read_rows(qxr_decoder* decoder, void* pixels, size_t stride, uint32_t rows,
                         uint32_t* rows_read) {
  uint32_t none = 0;
  uint32_t& read = rows_read != nullptr ? *rows_read : none;
  read = 0;
  if (in_progress_report()) return QXR_BAD_CALL;
  return exclusive(decoder, [&](Decoder& d) {
    return read_decoder_rows(d, static_cast<uint8_t*>(pixels), stride, rows, read);
  });
}

void qxr_set_progress(qxr_decoder* decoder,
                      int (*report)(void* context, uint64_t done, uint64_t total), void* context) {
  exclusive(decoder, [&](Decoder& d) {
    d.report = report;
    d.report_context = context;
    return QXR_OK;
  });
}

const char* qxr_message(const qxr_decoder* decoder) {
  return decoder == nullptr ? t_message.c_str() : decoder->d.message.c_str();
}

void qxr_close(qxr_decoder* decoder) {
  if (decoder == nullptr) return;
  std::atomic<uint32_t>& state = decoder->d.state;
  for (;;) {
    uint32_t idle = kIdle;
    if (state.compare_exchange_strong(idle, kClosing)) {
      destroy(decoder);
      return;
    }
    // A call is running (its progress report closes it, most likely): it
    // frees the decoder when it returns.
    uint32_t busy = kBusy;
    if (state.compare_exchange_strong(busy, kClosing) || busy == kClosing) return;
  }
}

const char* qxr_version(void) { return "1.0.0"; }

int qxr_is_bitmap(const void* bytes, size_t length) {
  return bytes != nullptr && length >= 2 &&
                 qx::format::has_signature(static_cast<const uint8_t*>(bytes))
             ? 1
             : 0;
}

int qxr_is_packed_dib(const void* bytes, size_t length) {
  return bytes != nullptr && length >= 4 &&
                 qx::read::is_packed_dib(static_cast<const uint8_t*>(bytes), 4)
             ? 1
             : 0;
}

qxr_status qxr_probe_module(const char* module_path, qxr_module* module) {
  if (module == nullptr || module->size < sizeof(uint32_t)) {
    return say(QXR_BAD_CALL, "qxr_module.size must be sizeof(qxr_module)");
  }
  try {
    std::string error;
    ModuleCopy* copy = bind_module(module_path_for(module_path), error);
    if (copy == nullptr) return say(QXR_MODULE_ERROR, error);
    // Copies stay loaded as long as the process: their texts with them.
    qxr_module m{};
    m.size = sizeof m;
    m.path = copy->path.c_str();
    m.version = copy->version.c_str();
    m.file_types = copy->file_types.c_str();
    unbind_module(copy);
    give_sized(m, module);
    return QXR_OK;
  } catch (...) {
    return say(QXR_NO_MEMORY, "out of memory");
  }
}

const char* qxr_default_module_path(void) {
  thread_local std::string path;
  try {
    // The folder as the system names it, the file by the name that is
    // loaded (a link to a versioned file stays the link).
    const std::string chosen = module_path_for(nullptr);
    const size_t slash = chosen.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : chosen.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
    path = chosen;
    if (char* real = ::realpath(folder.c_str(), nullptr); real != nullptr) {
      path = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + name;
      std::free(real);
    }
    return path.c_str();
  } catch (...) {
    return "libqx2bmp.so";
  }
}

void qxr_set_debug_output(void (*sink)(void* context, const char* text), void* context) {
  static DebugSink* installed = nullptr;
  static std::mutex guard;
  std::lock_guard lock(guard);
  DebugSink* fresh = sink == nullptr ? nullptr : new (std::nothrow) DebugSink{sink, context};
  QxSetDebugSink(fresh != nullptr ? to_debug_sink : nullptr, fresh);
  // No call of the old sink runs past QxSetDebugSink: the platform calls
  // sinks under the lock that setting one takes.
  delete installed;
  installed = fresh;
}

}  // extern "C"
