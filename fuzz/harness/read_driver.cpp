#include "fuzz/harness/read_driver.h"

#include <qx2bmp/read.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testkit/entry_points.h"

extern "C" int qx_fuzz_start_with_format(qxr_decoder* decoder, int format, uint32_t flags);

namespace qx::fuzz {
namespace {

// Bounds that keep one input to a few milliseconds, or a little more for
// the pictures past the module's 16-bit counts.
constexpr size_t kMaxBuffer = 4u << 20;        // bytes of rows handed to one read
constexpr uint64_t kMaxDelivered = 24u << 20;  // bytes delivered to one decoder
constexpr uint64_t kMaxRows = 70000;           // rows delivered to one decoder: past 65535
constexpr uint32_t kMaxCalls = 3000;           // reads of one decoder
constexpr uint64_t kMaxHeld = 1u << 22;        // pixels of a run-length picture decoded whole
constexpr int kMaxOps = 64;
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xB5;
constexpr size_t kSlack[8] = {0, 1, 2, 3, 4, 7, 8, 64};
constexpr size_t kLongestText = 1u << 16;

constexpr size_t kPinnedOptions = offsetof(qxr_options, flags) + sizeof(uint32_t);
constexpr size_t kPinnedInfo = offsetof(qxr_info, height) + sizeof(uint32_t);

bool known(int status) { return status >= QXR_OK && status <= QXR_MODULE_ERROR; }

// An enumerated field as the int it is stored as, so that a value that is
// none of the enum's shows as a finding rather than undefined behaviour
// here.
template <typename Enum>
int raw(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

const char* name(int status) {
  static const char* const kNames[] = {
      "QXR_OK",        "QXR_NOT_BITMAP", "QXR_REFUSED",   "QXR_DAMAGED",  "QXR_IO_ERROR",
      "QXR_NO_MEMORY", "QXR_TOO_LARGE",  "QXR_CANCELLED", "QXR_BAD_CALL", "QXR_MODULE_ERROR"};
  return known(status) ? kNames[status] : "(no status)";
}

bool is_failure(int status) {
  return status == QXR_IO_ERROR || status == QXR_NO_MEMORY || status == QXR_CANCELLED ||
         status == QXR_MODULE_ERROR;
}

// A text handed over: there, and ending (AddressSanitizer sees strlen run
// past its block).
bool text_ends(const char* text) { return text != nullptr && std::strlen(text) < kLongestText; }

// The bits a pixel of the rows delivered: the header's count, but for data
// the library decodes itself (an embedded image's header says 0) the rows'
// own, as the module's DIB header says.
uint32_t pixel_bits(const qxr_info& i) { return i.has_dib_header ? i.dib_bit_count : i.bit_count; }

uint32_t bytes_per_pixel(uint32_t format) {
  switch (format) {
    case QXR_FORMAT_RGB8:
      return 3;
    case QXR_FORMAT_INDEX8:
      return 1;
    case QXR_FORMAT_RGBA16:
      return 8;
    default:
      return 4;
  }
}

// QX2BMP_FUZZ_TRACE=1 prints every call and its answer.
bool tracing() {
  static const bool on = std::getenv("QX2BMP_FUZZ_TRACE") != nullptr;
  return on;
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!tracing()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>(0x3C ^ (i * 37 + (i >> 9))); }

// The pattern, made once, as long as the longest buffer.
const uint8_t* pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kMaxBuffer + 2 * kGuard);
    for (size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
    return b;
  }();
  return bytes.data();
}

bool all_guard(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != kGuardByte) return false;
  }
  return true;
}

// Rows handed to a read: `rows` rows `stride` apart, the last one row long,
// with guard bytes on both sides and a pattern in between, so that every
// byte written outside the rows delivered shows.
struct RowBuffer {
  std::vector<uint8_t> bytes;
  size_t start = kGuard;
  size_t size = 0;
  uint32_t rows = 0;
  size_t stride = 0;
  size_t row_bytes = 0;

  void prepare(uint32_t n, size_t stride_, size_t row_bytes_, bool misaligned) {
    rows = n;
    stride = stride_;
    row_bytes = row_bytes_;
    start = kGuard + (misaligned ? 1 : 0);
    size = n == 0 ? 0 : (n - 1) * stride + row_bytes;
    bytes.assign(start + size + kGuard, kGuardByte);
    std::memcpy(bytes.data() + start, pattern(), size);
  }
  uint8_t* data() { return bytes.data() + start; }
  const uint8_t* row(uint32_t k) const { return bytes.data() + start + k * stride; }

  // Where a byte outside the first `delivered` rows changed, or "".
  std::string stray_write(uint32_t delivered) const {
    char text[160];
    if (!all_guard(bytes.data(), start)) return "a byte before the buffer written";
    if (!all_guard(bytes.data() + start + size, bytes.size() - start - size)) {
      return "a byte past the buffer's end written";
    }
    const uint8_t* b = bytes.data() + start;
    const uint8_t* p = pattern();
    // The slack after each row delivered, then the rows not delivered.
    for (uint32_t k = 0; k < delivered && k < rows; ++k) {
      const size_t from = k * stride + row_bytes;
      const size_t to = std::min(size, (k + 1) * stride);
      if (from < to && std::memcmp(b + from, p + from, to - from) != 0) {
        std::snprintf(text, sizeof text,
                      "the slack after row %u written (row length %zu, stride %zu, %u rows "
                      "delivered)",
                      k, row_bytes, stride, delivered);
        return text;
      }
    }
    const size_t from = std::min<size_t>(size, size_t{delivered} * stride);
    if (from < size && std::memcmp(b + from, p + from, size - from) != 0) {
      size_t i = from;
      while (b[i] == p[i]) ++i;
      std::snprintf(text, sizeof text,
                    "byte %zu of row %zu written, past the %u rows delivered (row length %zu, "
                    "stride %zu)",
                    i % stride, i / stride, delivered, row_bytes, stride);
      return text;
    }
    return "";
  }
};

// One decoder and what the driver knows of it.
struct Reader {
  const char* who = "decoder";
  qxr_decoder* d = nullptr;
  qxr_info info{};
  bool started = false;
  uint32_t format = QXR_FORMAT_RGBA8;
  uint32_t flags = 0;
  qxr_output out{};
  bool finished = false;  // `final` holds
  int final = QXR_OK;
  uint64_t total = 0;  // rows delivered
  uint64_t delivered = 0;
  bool asked = false;  // a read that could deliver has asked for rows
  bool spent = false;  // over the budget: no more reads
  uint32_t calls = 0;
  RowBuffer buffer;

  bool decodable() const { return info.width > 0; }
  size_t row_bytes() const { return size_t{info.width} * bytes_per_pixel(format); }
  uint64_t left() const { return info.height > total ? info.height - total : 0; }
  // The colours went through the embedded profile: other formats cannot be
  // compared with them. Set at qxr_start, since the texts it rests on go
  // with the decoder, which a report may close.
  bool transformed = false;
};

// Where a decoder pointer was not written.
alignas(8) uint8_t g_unset_target;
qxr_decoder* const kUnset = reinterpret_cast<qxr_decoder*>(&g_unset_target);

uint64_t pick_rows(uint8_t pick, Program& p, const Reader& r) {
  const uint64_t h = r.info.height, left = r.left();
  uint64_t n;
  switch (pick) {
    case kRowsHeight:
      n = h;
      break;
    case kRowsHeightLess1:
      n = h == 0 ? 0 : h - 1;
      break;
    case kRowsHeightMore1:
      n = h + 1;
      break;
    case kRowsLeft:
      n = left;
      break;
    case kRowsLeftMore1:
      n = left + 1;
      break;
    case kRows64:
      n = 64;
      break;
    case kRows255:
      n = 255;
      break;
    case kRows256:
      n = 256;
      break;
    case kRows1000:
      n = 1000;
      break;
    case kRows65535:
      n = 65535;
      break;
    case kRows65536:
      n = 65536;
      break;
    case kRowsMax:
      n = UINT32_MAX;
      break;
    case kRowsU8:
      n = p.u8();
      break;
    case kRowsU16:
      n = p.u16();
      break;
    case kRowsTwiceLeft:
      n = 2 * left;
      break;
    case kRows100:
      n = 100;
      break;
    default:
      n = pick;
      break;
  }
  return std::min<uint64_t>(n, UINT32_MAX);
}

// The first field in which two infos of the same bytes differ, or "".
std::string info_difference(const qxr_info& a, const qxr_info& b) {
#define QX_SAME(field) \
  if (std::memcmp(&a.field, &b.field, sizeof a.field) != 0) return #field;
  QX_SAME(width)
  QX_SAME(height)
  QX_SAME(status)
  QX_SAME(limit)
  QX_SAME(limit_needed)
  QX_SAME(limit_allowed) QX_SAME(file_size) QX_SAME(offset) QX_SAME(signature) QX_SAME(
      has_file_header) QX_SAME(has_header_size) QX_SAME(has_geometry) QX_SAME(off_bits)
      QX_SAME(header_size) QX_SAME(header_kind) QX_SAME(stored_width) QX_SAME(stored_height)
          QX_SAME(bit_count) QX_SAME(top_down) QX_SAME(run_length) QX_SAME(compression)
              QX_SAME(has_resolution) QX_SAME(x_pels_per_meter) QX_SAME(y_pels_per_meter) QX_SAME(
                  colour_entries) QX_SAME(palette_entries) QX_SAME(palette) QX_SAME(has_masks)
                  QX_SAME(has_alpha_mask) QX_SAME(alpha) QX_SAME(channel_bits) QX_SAME(masks)
                      QX_SAME(colour_space) QX_SAME(intent) QX_SAME(profile_size)
                          QX_SAME(pixel_start) QX_SAME(complete) QX_SAME(rows_complete) QX_SAME(
                              missing_rows) QX_SAME(missing_pixels) QX_SAME(has_delta_escapes)
                              QX_SAME(delta_escapes) QX_SAME(skipped_pixels) QX_SAME(shown_as)
                                  QX_SAME(tiles) QX_SAME(has_dib_header) QX_SAME(dib_bit_count)
                                      QX_SAME(dib_width) QX_SAME(dib_height) QX_SAME(
                                          dib_palette_entries) QX_SAME(dib_row_length)
                                          QX_SAME(dib_row_count) QX_SAME(note_count)
                                              QX_SAME(packed)
#undef QX_SAME
                                              const auto differ = [](const char* x, const char* y) {
                                                return (x == nullptr) != (y == nullptr) ||
                                                       (x != nullptr && std::strcmp(x, y) != 0);
                                              };
  if (differ(a.reason, b.reason)) return std::string("reason: ") + a.reason + " / " + b.reason;
  if (differ(a.damage, b.damage)) return "damage";
  if (differ(a.repair, b.repair)) return "repair";
  if (differ(a.header_name, b.header_name) || differ(a.compression_name, b.compression_name) ||
      differ(a.colour_space_name, b.colour_space_name) || differ(a.profile_note, b.profile_note)) {
    return "a name";
  }
  for (uint32_t n = 0; n < a.note_count; ++n) {
    if (differ(a.notes[n], b.notes[n])) return "a note";
  }
  if (a.profile_size != 0 && std::memcmp(a.profile, b.profile, a.profile_size) != 0) {
    return "the profile";
  }
  return "";
}

class Driver;
int on_report(void* context, uint64_t done, uint64_t total);

class Driver {
 public:
  Driver(const uint8_t* file, size_t file_size, Program program)
      : file_(file), file_size_(file_size), p_(program) {}

  ~Driver() {
    close(twin_);
    close(main_);
  }

  std::string run() {
    setup();
    if (problem_.empty() && main_.d != nullptr) operate();
    return problem_;
  }

  int report(uint64_t done, uint64_t total);

 private:
  // ---- Findings -------------------------------------------------------------
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!problem_.empty()) return false;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    problem_ = text;
    return false;
  }
  bool ok() const { return problem_.empty(); }

  bool expect_status(const char* call, const Reader& r, int got, int want) {
    if (!known(got)) return fail("%s on the %s answered %d, no status", call, r.who, got);
    if (got != want) {
      return fail("%s on the %s answered %s, not %s (%s)", call, r.who, name(got), name(want),
                  r.d != nullptr ? qxr_message(r.d) : "closed");
    }
    return true;
  }

  void close(Reader& r) {
    if (r.d != nullptr) qxr_close(r.d);
    r.d = nullptr;
  }

  // ---- Open ------------------------------------------------------------------
  void setup() {
    const uint8_t open = p_.u8();
    const uint8_t place = open & 3;
    uint64_t offset = 0;
    if (place == kPlaceAfterJunk) {
      const size_t junk = 1 + size_t{p_.u8()};
      input_.assign(junk, 0x42);
      offset = junk;
    }
    input_.insert(input_.end(), file_, file_ + file_size_);
    if (place == kPlacePastEnd) offset = input_.size() + p_.u8();
    if (place == kPlaceFar) offset = UINT64_MAX - p_.u8();
    uint64_t max_pixels = 0;
    switch ((open >> 3) & 7) {
      case kMaxTiny:
        max_pixels = 1 + uint64_t{p_.u8()};
        break;
      case kMaxSmall:
        max_pixels = 1 + uint64_t{p_.u16()};
        break;
      case kMax2p20:
        max_pixels = 1u << 20;
        break;
      case kMax2p24:
        max_pixels = 1u << 24;
        break;
      case kMax2p28:
        max_pixels = 1u << 28;
        break;
      case kMaxRaw:
        max_pixels = p_.u32() | 1u;
        break;
      case kMax2p26:
        max_pixels = 1u << 26;
        break;
      default:
        break;
    }
    const auto form = static_cast<OptionsForm>(open >> 6);
    const uint8_t band = p_.u8();
    static constexpr uint32_t kBands[] = {255, 256, 1000, 4095, 65535, 65536, 70000, UINT32_MAX};
    const uint32_t band_rows = band < 240 ? band : band < 248 ? kBands[band - 240] : p_.u16();
    const uint8_t start = p_.u8();
    format_ = start & 3;
    start_flags_ = (start & kStartSrgb) != 0 ? QXR_START_SRGB : 0;
    bool fill = (start & kStartFill) != 0;
    if (fill) {
      for (uint8_t& b : fill_) b = p_.u8();
      fill_index_ = p_.u8();
    }
    if ((start & kStartProgress) != 0) {
      cancel_at_ = p_.u8();
      action_ = p_.u8();
    }
    const uint8_t layout = p_.u8();
    slack_ = kSlack[layout & 7];
    misaligned_ = (layout & 8) != 0;
    info_form_ = (layout >> 4) & 3;
    const bool packed = (layout & kLayoutPacked) != 0;
    drain_ = p_.u8() & 31;
    if (drain_ == kRowsU8) drain_amount_ = p_.u8();
    if (drain_ == kRowsU16) drain_amount_ = p_.u16();

    qxr_options o{};
    o.size = sizeof o;
    o.offset = offset;
    o.max_pixels = max_pixels;
    o.flags = (open & kOpenDescribe) != 0 ? QXR_OPEN_DESCRIBE : 0;
    if (packed) o.flags |= QXR_OPEN_PACKED;
    o.band_rows = band_rows;
    o.module_path = testkit::module_path();
    const qxr_options* options = &o;
    if (form == kOptionsNull) options = nullptr;
    if (form == kOptionsOld) o.size = kPinnedOptions;
    if (form == kOptionsShort) o.size = kPinnedOptions - 4;
    describe_ = options != nullptr && (open & kOpenDescribe) != 0;
    offset_ = options != nullptr ? offset : 0;
    packed_ = options != nullptr && packed;

    main_.who = "decoder";
    if (!open_reader(main_, options, form == kOptionsShort)) return;
    if (main_.d == nullptr) return;
    if ((start & kStartTwin) != 0) {
      twin_.who = "twin";
      if (!open_reader(twin_, options, false)) return;
      // A picture of thousands of tile columns holds as many of the
      // platform's views, of which a process has QX_VIEW_MAX: the twin may
      // find none left, and then goes.
      const int twin_status = twin_.d != nullptr ? raw(twin_.info.status) : last_open_;
      if ((twin_status == QXR_MODULE_ERROR || twin_status == QXR_NO_MEMORY) &&
          twin_status != raw(main_.info.status)) {
        close(twin_);
      } else if (twin_.d == nullptr) {
        return fail_void("the twin did not open where the decoder did");
      } else if (const std::string differs = info_difference(twin_.info, main_.info);
                 !differs.empty()) {
        fail("the twin's info differs from the decoder's: %s", differs.c_str());
        return;
      }
    }
    if ((start & kStartEarlyCalls) != 0) {
      uint8_t pixels[16];
      uint32_t got = 99;
      if (!expect_status("qxr_read_rows before qxr_start", main_,
                         qxr_read_rows(main_.d, pixels, sizeof pixels, 1, &got), QXR_BAD_CALL))
        return;
      if (got != 0) return fail_void("qxr_read_rows before qxr_start says it read rows");
      qxr_output out{};
      out.size = sizeof out;
      if (!expect_status("qxr_get_output before qxr_start", main_, qxr_get_output(main_.d, &out),
                         QXR_BAD_CALL))
        return;
    }
    if (fill) {
      if (!set_fill(main_, fill_, fill_index_) || !set_fill(twin_, fill_, fill_index_)) return;
    }
    if (cancel_at_ != 0 || (action_ & kReportReenter) != 0) {
      qxr_set_progress(main_.d, on_report, this);
    }
    if ((start & kStartBadFormat) != 0) {
      static constexpr int kNoFormats[] = {4, 5, -1, 255, INT32_MAX, 100, 7, 1 << 20};
      const int bad = kNoFormats[(start >> 4) & 7];
      const int want = main_.decodable() ? QXR_BAD_CALL : raw(main_.info.status);
      if (!expect_status("qxr_start with no such format", main_,
                         qx_fuzz_start_with_format(main_.d, bad, start_flags_), want))
        return;
    }
    start_reader(main_, format_, start_flags_);
    if (twin_.d != nullptr && ok()) start_reader(twin_, QXR_FORMAT_RGBA8, 0);
  }

  void fail_void(const char* text) { fail("%s", text); }

  // Opens `r`; false on a finding. `short_record`: the options must be
  // refused.
  bool open_reader(Reader& r, const qxr_options* options, bool short_record) {
    qxr_decoder* d = kUnset;
    const int status =
        qxr_open_memory(input_.empty() ? nullptr : input_.data(), input_.size(), options, &d);
    trace("open %zu bytes at %llu (%s): %s %s", input_.size(),
          static_cast<unsigned long long>(offset_), r.who, name(status),
          status == QXR_OK ? "" : qxr_message(nullptr));
    last_open_ = status;
    if (!known(status)) return fail("qxr_open_memory answered %d, no status", status);
    if (!text_ends(qxr_message(nullptr))) return fail("qxr_message(NULL) has no text");
    if (status != QXR_OK) {
      if (d != nullptr) return fail("a failed open (%s) left a decoder", name(status));
      // A damaged file with no picture to give fails its open; one with a
      // picture opens. Nothing reports progress during an open.
      if (status == QXR_CANCELLED) return fail("an open answered %s", name(status));
      if (*qxr_message(nullptr) == '\0')
        return fail("a failed open (%s) says no why", name(status));
      if (short_record && status != QXR_BAD_CALL) {
        return fail("a short qxr_options record answered %s", name(status));
      }
      return true;
    }
    if (d == nullptr || d == kUnset) return fail("qxr_open_memory answered QXR_OK and no decoder");
    r.d = d;
    if (short_record) return fail("a short qxr_options record was taken");
    return query_info(r, true);
  }

  // qxr_get_info in the record size the program chose, then whole; the
  // whole info checked.
  bool query_info(Reader& r, bool first) {
    struct alignas(8) Record {
      uint8_t bytes[sizeof(qxr_info) + 64];
    } record;
    std::memset(&record, kGuardByte, sizeof record);
    static constexpr uint32_t kSizes[] = {sizeof(qxr_info), kPinnedInfo, kPinnedInfo - 4,
                                          sizeof(qxr_info) + 16};
    const uint32_t size = kSizes[info_form_];
    std::memcpy(record.bytes, &size, sizeof size);
    const int status = qxr_get_info(r.d, reinterpret_cast<qxr_info*>(record.bytes));
    const int want = info_form_ == kInfoShort ? QXR_BAD_CALL : QXR_OK;
    if (!expect_status("qxr_get_info", r, status, want)) return false;
    uint32_t kept;
    std::memcpy(&kept, record.bytes, sizeof kept);
    if (kept != size)
      return fail("qxr_get_info changed the record's size from %u to %u", size, kept);
    const size_t written = status == QXR_OK ? std::min<size_t>(size, sizeof(qxr_info)) : 0;
    for (size_t i = std::max<size_t>(written, sizeof(uint32_t)); i < sizeof record.bytes; ++i) {
      if (record.bytes[i] != kGuardByte) {
        return fail("qxr_get_info with a record of %u bytes wrote its byte %zu", size, i);
      }
    }
    qxr_info info{};
    info.size = sizeof info;
    if (!expect_status("qxr_get_info", r, qxr_get_info(r.d, &info), QXR_OK)) return false;
    if (written > sizeof(uint32_t) &&
        std::memcmp(record.bytes + sizeof(uint32_t), reinterpret_cast<const uint8_t*>(&info) + 4,
                    written - sizeof(uint32_t)) != 0) {
      return fail("qxr_get_info with a record of %u bytes gave other values", size);
    }
    if (!first) {
      if (std::memcmp(&info, &r.info, sizeof info) != 0) return fail("the info changed");
      return true;
    }
    r.info = info;
    return check_info(r);
  }

  bool check_info(const Reader& r) {
    const qxr_info& i = r.info;
    const int status = raw(i.status);
    if (!known(status)) return fail("info.status is %d, no status", status);
    if (!text_ends(i.reason) || !text_ends(i.damage) || !text_ends(i.header_name) ||
        !text_ends(i.compression_name) || !text_ends(i.profile_note) ||
        !text_ends(i.module_version) || !text_ends(i.file_types) || !text_ends(i.repair)) {
      return fail("a text of the info is missing or does not end");
    }
    if (i.colour_space_name != nullptr && !text_ends(i.colour_space_name)) {
      return fail("info.colour_space_name does not end");
    }
    if (i.note_count != 0 && i.notes == nullptr) return fail("info.notes is NULL");
    for (uint32_t n = 0; n < i.note_count; ++n) {
      if (!text_ends(i.notes[n])) return fail("note %u is missing or does not end", n);
    }
    if ((i.profile == nullptr) != (i.profile_size == 0)) {
      return fail("info.profile and profile_size disagree");
    }
    uint32_t sum = 0;
    for (size_t k = 0; k < i.profile_size; ++k) sum += i.profile[k];
    (void)sum;
    if ((status == QXR_OK) != (i.reason[0] == '\0')) {
      return fail("info.status %s with the reason \"%s\"", name(status), i.reason);
    }
    const int limit = raw(i.limit);
    if (limit < QXR_LIMIT_NONE || limit > QXR_LIMIT_ROW_BYTES ||
        raw(i.header_kind) < QXR_HEADER_NONE || raw(i.header_kind) > QXR_HEADER_UNKNOWN ||
        raw(i.shown_as) < QXR_SHOWN_NONE || raw(i.shown_as) > QXR_SHOWN_DECODED ||
        i.palette_entries > 256) {
      return fail("an enumerated field of the info is out of range");
    }
    if ((status == QXR_TOO_LARGE) != (limit != QXR_LIMIT_NONE)) {
      return fail("info.status %s with limit %d", name(status), limit);
    }
    if (!describe_ && status != QXR_OK && status != QXR_DAMAGED) {
      return fail("an open without QXR_OPEN_DESCRIBE gave a decoder with status %s", name(status));
    }
    if (i.width != 0 && (i.height == 0 || (status != QXR_OK && status != QXR_DAMAGED))) {
      return fail("a picture of %u x %u with status %s", i.width, i.height, name(status));
    }
    if (i.width != 0 && (i.rows_complete > i.height || i.missing_rows > i.height)) {
      return fail("%llu rows complete, %llu missing, of %u",
                  static_cast<unsigned long long>(i.rows_complete),
                  static_cast<unsigned long long>(i.missing_rows), i.height);
    }
    if (i.file_size != input_.size() || i.offset != offset_) {
      return fail("info.file_size %llu and offset %llu, not %zu and %llu",
                  static_cast<unsigned long long>(i.file_size),
                  static_cast<unsigned long long>(i.offset), input_.size(),
                  static_cast<unsigned long long>(offset_));
    }
    const bool signature =
        offset_ < input_.size() &&
        qxr_is_bitmap(input_.data() + offset_, static_cast<size_t>(input_.size() - offset_)) != 0;
    if ((i.signature != 0) != signature) {
      return fail("info.signature %u where qxr_is_bitmap says %d", i.signature, signature);
    }
    // Packed only where asked, without "BM", and beginning as one.
    const bool packed =
        packed_ && !signature && offset_ < input_.size() &&
        qxr_is_packed_dib(input_.data() + offset_, static_cast<size_t>(input_.size() - offset_));
    if ((i.packed != 0) != packed) {
      return fail("info.packed %u where %d was to be", i.packed, packed);
    }
    if (i.packed != 0 && (i.has_file_header != 0 || i.off_bits != 0)) {
      return fail("a packed DIB with a file header (off_bits %u)", i.off_bits);
    }
    if ((i.repair[0] != '\0') && i.packed != 0) {
      return fail("a packed DIB's offset repaired: %s", i.repair);
    }
    return true;
  }

  bool set_fill(Reader& r, const uint8_t rgba[4], uint8_t index) {
    if (r.d == nullptr) return true;
    // One picture, one fill: chosen before any read asks for rows.
    return expect_status("qxr_set_fill", r, qxr_set_fill(r.d, rgba, index),
                         r.asked ? QXR_BAD_CALL : QXR_OK);
  }

  // ---- Start -------------------------------------------------------------------
  bool start_reader(Reader& r, uint32_t format, uint32_t flags) {
    const int status = qx_fuzz_start_with_format(r.d, static_cast<int>(format), flags);
    trace("start %s in format %u, flags %u: %s (info: %u x %u, %s)", r.who, format, flags,
          name(status), r.info.width, r.info.height, name(raw(r.info.status)));
    int want = QXR_OK;
    if (r.started) {
      want = QXR_BAD_CALL;
    } else if (!r.decodable()) {
      want = raw(r.info.status);
    } else if (format == QXR_FORMAT_INDEX8 && pixel_bits(r.info) > 8) {
      want = QXR_BAD_CALL;
    }
    if (want == QXR_OK && status == QXR_NO_MEMORY) return true;
    if (!expect_status("qxr_start", r, status, want)) return false;
    if (!text_ends(qxr_message(r.d))) return fail("qxr_message has no text after qxr_start");
    if (status != QXR_OK) return true;
    r.started = true;
    r.format = format;
    r.flags = flags;
    r.out = qxr_output{};
    r.out.size = sizeof r.out;
    if (!expect_status("qxr_get_output", r, qxr_get_output(r.d, &r.out), QXR_OK)) return false;
    const qxr_output& o = r.out;
    if (raw(o.format) != static_cast<int>(format) || o.bytes_per_pixel != bytes_per_pixel(format)) {
      return fail("qxr_get_output says format %d, %u bytes a pixel, after qxr_start(%u)",
                  raw(o.format), o.bytes_per_pixel, format);
    }
    if (!text_ends(o.note) || (o.profile == nullptr) != (o.profile_size == 0) ||
        o.srgb_intent > 3) {
      return fail("qxr_get_output's note, profile or intent is broken");
    }
    r.transformed = (flags & QXR_START_SRGB) != 0 && r.info.profile != nullptr && o.note[0] == '\0';
    const uint32_t bits = pixel_bits(r.info);
    const uint32_t entries = bits <= 8 ? 1u << bits : 0;
    if (o.palette_entries != entries) {
      return fail("qxr_output.palette_entries %u for %u bits", o.palette_entries, bits);
    }
    return true;
  }

  // ---- Reading -----------------------------------------------------------------
  // Whether `r` may be read on within the budget.
  bool readable(const Reader& r) const {
    if (r.d == nullptr || !r.started || r.spent) return false;
    if (r.row_bytes() + 64 > kMaxBuffer) return false;
    if (r.info.run_length && uint64_t{r.info.width} * r.info.height > kMaxHeld) return false;
    return r.total < kMaxRows && r.delivered < kMaxDelivered && r.calls < kMaxCalls;
  }

  // One qxr_read_rows of `rows` rows on the decoder, and the same rows on
  // the twin; false once no more reading makes sense.
  bool read(uint64_t rows) {
    Reader& r = main_;
    if (r.d == nullptr) return false;
    if (!r.started) {
      uint8_t pixels[64];
      uint32_t got = 99;
      if (!expect_status("qxr_read_rows before a successful qxr_start", r,
                         qxr_read_rows(r.d, pixels, 8, 1, &got), QXR_BAD_CALL))
        return false;
      if (got != 0) return fail("qxr_read_rows before qxr_start says it read %u rows", got);
      return false;
    }
    const size_t row_bytes = r.row_bytes();
    if (row_bytes + 64 > kMaxBuffer || (!readable(r) && !r.finished)) return false;
    const size_t stride = row_bytes + slack_;
    // The buffer holds the rows asked, or the rows left and one more (which
    // must stay untouched), whichever is fewer, within the budget.
    const uint64_t fit = (kMaxBuffer - row_bytes) / stride + 1;
    uint64_t held = std::min({rows, r.left() + 1, fit});
    if (held < rows && held < r.left() + 1) rows = held;  // the budget, not the picture, bounds it
    r.buffer.prepare(static_cast<uint32_t>(held), stride, row_bytes, misaligned_);
    answered_zero_ = false;
    closed_in_report_ = false;
    ++r.calls;
    uint32_t got = 0xDEADBEEF;
    if (rows != 0 && held != 0 && r.started && !r.finished) r.asked = true;
    const int status = qxr_read_rows(r.d, held == 0 ? nullptr : r.buffer.data(), stride,
                                     static_cast<uint32_t>(rows), &got);
    if (closed_in_report_) r.d = nullptr;
    trace("read %llu rows (buffer %llu, stride %zu): %s, %u rows, %llu before%s",
          static_cast<unsigned long long>(rows), static_cast<unsigned long long>(held), stride,
          name(status), got, static_cast<unsigned long long>(r.total),
          closed_in_report_ ? ", closed in the report"
          : answered_zero_  ? ", cancelled"
                            : "");
    if (!known(status)) return fail("qxr_read_rows answered %d, no status", status);
    if (got > rows)
      return fail("qxr_read_rows delivered %u rows of %llu asked", got,
                  static_cast<unsigned long long>(rows));
    if (const std::string stray = r.buffer.stray_write(got); !stray.empty()) {
      return fail("qxr_read_rows of %llu rows (%u delivered, %s): %s",
                  static_cast<unsigned long long>(rows), got, name(status), stray.c_str());
    }
    if (!check_read(r, rows, got, status)) return false;
    const uint64_t before = r.total;
    r.total += got;
    r.delivered += uint64_t{got} * row_bytes;
    if (!check_rows(r, got)) return false;
    if (twin_.d != nullptr && twin_.started && !twin_.finished && got != 0) {
      if (!read_twin(got, status, before)) return false;
    }
    if (!readable(r)) r.spent = true;
    return r.d != nullptr && !r.finished && got != 0;
  }

  bool check_read(Reader& r, uint64_t rows, uint32_t got, int status) {
    if (r.finished) {
      if (status != r.final || got != 0) {
        return fail("a read after the decoding ended in %s answered %s with %u rows", name(r.final),
                    name(status), got);
      }
      return true;
    }
    if (closed_in_report_) {
      if (status != QXR_CANCELLED) {
        return fail("a read whose report closed its decoder answered %s", name(status));
      }
      return true;
    }
    if (answered_zero_ && status != QXR_CANCELLED) {
      return fail("the progress report answered 0, and the read answered %s with %u rows",
                  name(status), got);
    }
    const uint64_t total = r.total + got;
    if (total > r.info.height) {
      return fail("%llu rows delivered of a picture %u high",
                  static_cast<unsigned long long>(total), r.info.height);
    }
    switch (status) {
      case QXR_OK:
      case QXR_DAMAGED:
        if (status == QXR_DAMAGED || got < rows || (total == r.info.height && rows != 0)) {
          if (total != r.info.height) {
            return fail("a read answered %s with %u of %llu rows, %llu in all of %u", name(status),
                        got, static_cast<unsigned long long>(rows),
                        static_cast<unsigned long long>(total), r.info.height);
          }
          if (status != raw(r.info.status)) {
            return fail("the read that completes the picture answered %s, its info says %s",
                        name(status), name(raw(r.info.status)));
          }
          r.finished = true;
          r.final = status;
        }
        return true;
      case QXR_CANCELLED:
        if (!answered_zero_) return fail("a read answered QXR_CANCELLED, and no report said 0");
        break;
      case QXR_BAD_CALL:
        return fail("a read with a buffer for its rows answered QXR_BAD_CALL (%s)",
                    qxr_message(r.d));
      default:
        break;
    }
    r.finished = true;
    r.final = status;
    return true;
  }

  // What can be said of the rows themselves: pictures without alpha come
  // out opaque where the file holds them.
  bool check_rows(const Reader& r, uint32_t got) {
    const qxr_info& i = r.info;
    if (!i.complete || i.alpha || (r.format != QXR_FORMAT_RGBA8 && r.format != QXR_FORMAT_RGBA16)) {
      return true;
    }
    for (uint32_t k = 0; k < got; ++k) {
      const uint8_t* row = r.buffer.row(k);
      for (uint32_t x = 0; x < i.width; ++x) {
        bool opaque;
        if (r.format == QXR_FORMAT_RGBA8) {
          opaque = row[4 * x + 3] == 0xFF;
        } else {
          uint16_t a;
          std::memcpy(&a, row + 8 * x + 6, sizeof a);
          opaque = a == 0xFFFF;
        }
        if (!opaque) {
          return fail("pixel %u of row %llu is not opaque in a picture without alpha", x,
                      static_cast<unsigned long long>(r.total - got + k));
        }
      }
    }
    return true;
  }

  // The twin reads the rows the decoder just delivered, in RGBA8; they
  // must agree, and so must the statuses, unless the decoder's report
  // stopped it.
  bool read_twin(uint32_t rows, int main_status, uint64_t first_row) {
    Reader& t = twin_;
    const size_t row_bytes = t.row_bytes();
    if (!readable(t) || t.total != first_row || size_t{rows} * row_bytes > kMaxBuffer) {
      close(t);
      return true;
    }
    t.buffer.prepare(rows, row_bytes, row_bytes, false);
    uint32_t got = 0;
    if (rows != 0) t.asked = true;
    const int status = qxr_read_rows(t.d, t.buffer.data(), row_bytes, rows, &got);
    if (!known(status)) return fail("the twin's qxr_read_rows answered %d", status);
    if (const std::string stray = t.buffer.stray_write(got); !stray.empty()) {
      return fail("the twin's qxr_read_rows: %s", stray.c_str());
    }
    if (is_failure(main_status) && main_status != QXR_CANCELLED) {
      // The decoder failed after these rows; the twin may fail as well.
      close(t);
      return true;
    }
    if ((status == QXR_MODULE_ERROR || status == QXR_NO_MEMORY) && t.info.tiles > 1) {
      // The next group of tiles may find no view left: see setup.
      close(t);
      return true;
    }
    t.total += got;
    t.delivered += uint64_t{got} * row_bytes;
    const int want = t.total == t.info.height ? raw(t.info.status) : QXR_OK;
    if (got != rows || status != want) {
      return fail("the twin read %u rows (%s) where the decoder read %u (%s)", got, name(status),
                  rows, name(main_status));
    }
    if (t.total == t.info.height) {
      t.finished = true;
      t.final = status;
    }
    return compare_rows(rows, first_row);
  }

  bool compare_rows(uint32_t rows, uint64_t first_row) {
    const Reader& m = main_;
    const Reader& t = twin_;
    if (m.transformed) return true;
    if (m.format == QXR_FORMAT_INDEX8 && !m.info.complete) return true;
    for (uint32_t k = 0; k < rows; ++k) {
      const uint8_t* a = m.buffer.row(k);
      const uint8_t* b = t.buffer.row(k);
      for (uint32_t x = 0; x < m.info.width; ++x) {
        const uint8_t* want = b + 4 * x;
        uint8_t have[4];
        int tolerance = 0;
        uint32_t channels = 4;
        switch (m.format) {
          case QXR_FORMAT_RGBA8:
            std::memcpy(have, a + 4 * x, 4);
            break;
          case QXR_FORMAT_RGB8:
            std::memcpy(have, a + 3 * x, 3);
            channels = 3;
            break;
          case QXR_FORMAT_INDEX8:
            std::memcpy(have, m.out.palette[a[x]], 3);
            channels = 3;
            break;
          default:
            for (uint32_t c = 0; c < 4; ++c) {
              uint16_t v;
              std::memcpy(&v, a + 8 * x + 2 * c, sizeof v);
              have[c] = static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
            }
            tolerance = 1;
            break;
        }
        for (uint32_t c = 0; c < channels; ++c) {
          if (std::abs(int{have[c]} - int{want[c]}) > tolerance) {
            return fail("row %llu pixel %u channel %u: %u in format %u, %u in RGBA8",
                        static_cast<unsigned long long>(first_row + k), x, c, have[c], m.format,
                        want[c]);
          }
        }
      }
    }
    return true;
  }

  // The calls that must be refused, and rows 0.
  bool bad_read(uint8_t which) {
    Reader& r = main_;
    if (r.d == nullptr) return true;
    const int finished_or = r.finished ? r.final : QXR_BAD_CALL;
    uint32_t got = 99;
    int status;
    int want;
    switch (which % 3) {
      case 0:
        status = qxr_read_rows(r.d, nullptr, r.row_bytes() + 1, 1, &got);
        want = !r.started ? QXR_BAD_CALL : finished_or;
        break;
      case 1:
        status = qxr_read_rows(r.d, nullptr, 0, 0, &got);
        want = !r.started ? QXR_BAD_CALL : r.finished ? r.final : QXR_OK;
        break;
      default: {
        if (r.row_bytes() == 0 || !readable(r)) return true;
        r.buffer.prepare(1, r.row_bytes(), r.row_bytes(), misaligned_);
        status = qxr_read_rows(r.d, r.buffer.data(), r.row_bytes() - 1, 1, &got);
        want = !r.started ? QXR_BAD_CALL : finished_or;
        if (const std::string stray = r.buffer.stray_write(0); !stray.empty()) {
          return fail("a read with a short stride wrote: %s", stray.c_str());
        }
      }
    }
    if (!expect_status("a qxr_read_rows it must refuse", r, status, want)) return false;
    if (got != 0) return fail("a refused qxr_read_rows says it read %u rows", got);
    return true;
  }

  void operate() {
    for (int n = 0; n < kMaxOps && ok() && main_.d != nullptr && !p_.done(); ++n) {
      const uint8_t b = p_.u8();
      const uint8_t arg = b >> 3;
      switch (static_cast<ReadOp>(b & 7)) {
        case kOpRead:
          read(pick_rows(arg, p_, main_));
          break;
        case kOpReadRest: {
          const uint16_t amount = arg == kRowsU8 ? p_.u8() : arg == kRowsU16 ? p_.u16() : 0;
          drain(arg, amount);
          break;
        }
        case kOpClose:
          close(twin_);
          close(main_);
          return;
        case kOpQuery:
          query();
          break;
        case kOpFill: {
          uint8_t rgba[4];
          for (uint8_t& c : rgba) c = p_.u8();
          const uint8_t index = p_.u8();
          if ((arg & 1) != 0) {
            expect_status("qxr_set_fill with no colour", main_, qxr_set_fill(main_.d, nullptr, 0),
                          QXR_BAD_CALL);
          } else if (set_fill(main_, rgba, index)) {
            set_fill(twin_, rgba, index);
          }
          break;
        }
        case kOpRestart:
          start_reader(main_, arg & 3, (arg & 4) != 0 ? QXR_START_SRGB : 0);
          break;
        case kOpBadRead:
          bad_read(arg);
          break;
        case kOpProgress:
          if (arg == 0) {
            qxr_set_progress(main_.d, nullptr, nullptr);
          } else {
            cancel_at_ = arg;
            action_ = p_.u8();
            reports_ = 0;
            qxr_set_progress(main_.d, on_report, this);
          }
          break;
      }
    }
    if (ok() && drain_ != 0) drain(drain_, drain_amount_);
  }

  void drain(uint8_t pick, uint16_t amount) {
    for (int guard = 0; guard < 1 << 20 && ok(); ++guard) {
      Program fixed;
      uint64_t rows = pick == kRowsU8 || pick == kRowsU16 ? amount : pick_rows(pick, fixed, main_);
      if (rows == 0 || !read(rows)) return;
    }
  }

  void query() {
    for (Reader* r : {&main_, &twin_}) {
      if (r->d == nullptr) continue;
      if (!query_info(*r, false)) return;
      if (!text_ends(qxr_message(r->d))) return fail_void("qxr_message has no text");
      if (!r->started) continue;
      qxr_output out{};
      out.size = sizeof out;
      if (!expect_status("qxr_get_output", *r, qxr_get_output(r->d, &out), QXR_OK)) return;
      if (std::memcmp(&out, &r->out, sizeof out) != 0) return fail_void("the output changed");
    }
  }

  const uint8_t* file_;
  size_t file_size_;
  Program p_;
  Bytes input_;
  uint64_t offset_ = 0;
  bool describe_ = false;
  uint32_t format_ = 0;
  uint32_t start_flags_ = 0;
  uint8_t fill_[4] = {};
  uint8_t fill_index_ = 0;
  uint8_t cancel_at_ = 0;
  uint8_t action_ = 0;
  uint32_t reports_ = 0;
  size_t slack_ = 0;
  bool misaligned_ = false;
  uint8_t info_form_ = kInfoFull;
  bool packed_ = false;  // QXR_OPEN_PACKED was given
  uint8_t drain_ = 0;
  uint16_t drain_amount_ = 0;
  bool answered_zero_ = false;
  bool closed_in_report_ = false;
  int last_open_ = QXR_OK;
  Reader main_;
  Reader twin_;
  std::string problem_;
};

int Driver::report(uint64_t done, uint64_t total) {
  if (closed_in_report_) return 0;
  ++reports_;
  trace("  report %u: %llu of %llu", reports_, static_cast<unsigned long long>(done),
        static_cast<unsigned long long>(total));
  if (total != main_.info.height || done > total) {
    fail("the progress report says %llu of %llu rows, of a picture %u high",
         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
         main_.info.height);
  }
  if ((action_ & kReportReenter) != 0 && ok()) {
    uint8_t pixels[64];
    uint32_t got = 99;
    expect_status("qxr_read_rows inside the report", main_,
                  qxr_read_rows(main_.d, pixels, sizeof pixels, 1, &got), QXR_BAD_CALL);
    if (got != 0) fail("qxr_read_rows inside the report says it read %u rows", got);
    expect_status("qxr_start inside the report", main_, qxr_start(main_.d, QXR_FORMAT_RGBA8, 0),
                  QXR_BAD_CALL);
    qxr_decoder* d = kUnset;
    const int status = qxr_open_memory(input_.data(), input_.size(), nullptr, &d);
    if (status != QXR_BAD_CALL || d != nullptr) {
      fail("qxr_open_memory inside the report answered %s", name(status));
      if (d != nullptr && d != kUnset) qxr_close(d);
    }
    qxr_info info{};
    info.size = sizeof info;
    expect_status("qxr_get_info inside the report", main_, qxr_get_info(main_.d, &info), QXR_OK);
    if (twin_.d != nullptr) {
      expect_status("qxr_read_rows of the twin inside the report", twin_,
                    qxr_read_rows(twin_.d, pixels, sizeof pixels, 1, &got), QXR_BAD_CALL);
    }
  }
  if (reports_ != cancel_at_) return 1;
  switch (action_ & 3) {
    case kReportCancel:
      answered_zero_ = true;
      return 0;
    case kReportCloseSelf:
      qxr_close(main_.d);
      closed_in_report_ = true;
      return 1;
    case kReportCloseTwin:
      close(twin_);
      return 1;
    default:
      qxr_close(main_.d);
      closed_in_report_ = true;
      answered_zero_ = true;
      return 0;
  }
}

int on_report(void* context, uint64_t done, uint64_t total) {
  return static_cast<Driver*>(context)->report(done, total);
}

std::string g_prepare_error;

}  // namespace

void prepare_read_driver() {
  static const bool prepared = [] {
    const char* path = testkit::module_path();
    ::setenv("QXREAD_MODULE", path, 1);
    qxr_module m{};
    m.size = sizeof m;
    if (qxr_probe_module(path, &m) != QXR_OK) {
      g_prepare_error = std::string("the module cannot be loaded: ") + qxr_message(nullptr);
    }
    return true;
  }();
  (void)prepared;
}

std::string run_read_input(const uint8_t* data, size_t size) {
  prepare_read_driver();
  if (!g_prepare_error.empty()) return g_prepare_error;
  SplitInput input = split_input(data, size);
  Driver driver(input.file, input.file_size, input.program);
  return driver.run();
}

}  // namespace qx::fuzz
