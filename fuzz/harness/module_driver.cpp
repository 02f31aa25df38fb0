/*
 * Plays a host session against the module and compares its answers with a model worked out from
 * the file's bytes. The input is split into a file and a control program; the driver writes the
 * file, opens a first image and lets program bytes choose operations until they run out, a bound
 * is reached or a check fails. Operations call the module, derive the expected status, memory and
 * file position from the recorded image state, then update that state for later ones. Progress
 * callbacks re-enter the running driver and may nest operations. The first failed check becomes
 * the result; an empty string means agreement.
 */
#include "fuzz/harness/module_driver.h"

#include <qx2bmp/platform_testing.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "format/bitmap.h"
#include "fuzz/harness/file_model.h"
#include "testkit/dib_model.h"

namespace qx::fuzz {
namespace {

using namespace format;

// Bounds that keep one input to a few milliseconds; the module's own
// limits are 16-bit.
constexpr uint32_t kMaxDestBytes = 96 * 1024;
constexpr uint32_t kRowBudget = 1024;  // rows read, decoded or skipped per input
constexpr int kMaxOps = 48;
constexpr int kMaxCallbacks = 48;
// An operation of the main loop has depth 0, so callbacks may run operations at depths 1 and 2,
// and a callback at depth 2 starts none.
constexpr int kMaxDepth = 2;
// Closed images count too, because their entries stay in the list: after four successful inits no
// further image is opened for this input.
constexpr size_t kMaxImages = 4;
constexpr size_t kMaxKeptBlocks = 4;

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA7;
constexpr uint32_t kHostValue = 0x5EED1234u;
constexpr uint32_t kHostData = 0x00C0FFEEu;
// Put into output variables before a call, so that an output the module did not touch can be told
// from one it set to 0.
constexpr uint16_t kUnwritten = 0xBEEF;
constexpr uint32_t kChunkSize = 32000;
// The module's image records and name blocks must carry these flags, its DIB header blocks the
// private ones below. The search for a new record also relies on the difference.
constexpr uint16_t kSharedFlags = GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE;
constexpr uint16_t kPrivateFlags = GMEM_ZEROINIT | GMEM_MOVEABLE;
// A DIB header block holds what was read and, after a 12-byte header, the
// 40-byte header and 256 RGBQUADs; beyond both it stays zero, which is
// checked where the block is small.
constexpr size_t kDibWritten = info_header::kLength + kQuadSize * kMaxCoreColours;
constexpr size_t kDibTailChecked = 1u << 20;

// All three stay 0 until the first successful buildDIBhead for the image, and each later success
// replaces them. The counts keep 16 bits: a height of 65537 gives a row_count of 1, and a height
// of -1 gives 65535.
struct Geometry {
  uint16_t row_count = 0;
  uint16_t row_length = 0;
  uint16_t compression = 0;
};

// The harness's belief about one image record. An entry is kept after its record is freed, with
// live false, so that later operations can pick the dead handle and expect a refusal. A record
// closed during a read is both live and closed: its block exists, but it has neither file nor
// name.
struct Image {
  uint16_t handle = 0;
  bool live = true;
  bool closed = false;  // close_image ran while a read held the record
  bool file_open = true;
  bool name_opens = true;  // reopening by the stored name can succeed
  std::string name;        // as the name block must hold it
  int16_t host_handle = 0;
  bool on_host_handle = true;  // the module still reads through the host's handle
  bool host_reads_fail = false;
  int32_t position = 0;
  uint32_t off_bits = 0;
  Geometry geometry;
  std::optional<Cursor> cursor;  // the file's position, where the harness knows it
  int reading = 0;               // reads in progress: the record is locked

  // A read fault belongs to the host's handle. Once the module has closed that handle and reopened
  // the file by name, host_reads_fail no longer matters.
  bool readable() const { return file_open && !(on_host_handle && host_reads_fail); }
  // The sum wraps at 32 bits: position 10 with off_bits 0xFFFFFFF0 gives 10 - 16 = -6, and a seek
  // there leaves the cursor lost.
  int32_t pixel_start() const { return add32(position, static_cast<int32_t>(off_bits)); }
};

// A destination with guard bytes on both sides, and what it held before.
struct Guarded {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> before;
  size_t size;

  // Two buffers of one size start out identical. The model in op_read_rows depends on this: where
  // the file delivers nothing, both sides keep the pattern and still compare equal. For n = 0 the
  // two guards touch, so even a write of one byte at dest() is noticed.
  explicit Guarded(size_t n) : bytes(n + 2 * kGuard, kGuardByte), size(n) {
    // A pattern that no row of zeros or of one value matches.
    for (size_t i = 0; i < n; ++i) bytes[kGuard + i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    before = bytes;
  }
  uint8_t* dest() { return bytes.data() + kGuard; }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != kGuardByte || bytes[kGuard + size + i] != kGuardByte) return false;
    }
    return true;
  }
  bool unchanged() const { return bytes == before; }
};

// Lives on the stack of op_read_rows, and reads_ points to it only while the module call runs. The
// id travels as user_data, which is how a callback finds its own read among nested ones.
struct ActiveRead {
  uint32_t id;
  ProgressRecord progress;
  Guarded* buffer;
  bool stopped = false;
  // Taken after any rewrite by the callback, as a stopped read must leave pending at exactly this
  // value.
  int32_t pending_at_stop = 0;
  bool nested = false;  // an operation ran inside one of its callbacks
  bool quiet = false;   // later reports take no action bytes
};

struct DibModel {
  bool too_big = false;
  uint32_t size = 0;
  Bytes block;  // the first bytes of the block; the rest stays zero
  int32_t width = 0;
  int32_t height = 0;
  Geometry geometry;
  uint16_t read_count = 0;
};

// Where two byte runs first differ; `n` when they agree.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  // Once memcmp has found a difference, the loop below needs no bound: a differing byte lies
  // before n.
  if (std::memcmp(a, b, n) == 0) return n;
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  return i;
}

size_t first_nonzero(const uint8_t* a, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == 0) ++i;
  return i;
}

class Driver;
// The callback's signature has no room for a driver pointer, since user_data already carries the
// read's id. Driver::run sets this and puts the former value back.
Driver* g_driver = nullptr;  // the driver whose read is running
uint16_t on_progress(uint16_t user_word, int16_t percent, uint32_t user_data);

struct Expected {
  uint16_t status;
  uint16_t error;  // meaningful when status is not ST_OK
};

class Driver {
 public:
  Driver(const ModuleApi& api, std::string path, const uint8_t* file, size_t file_size,
         Program program)
      : api_(api), path_(std::move(path)), program_(program) {
    file_.bytes.assign(file, file + file_size);
    // Operations hold an Image pointer across module calls, and a callback in such a call may
    // append an image. The reserved room keeps the vector from moving its elements; raising the
    // limit in init without raising this would leave those pointers dangling.
    images_.reserve(kMaxImages + 4);
  }

  std::string run();
  uint16_t progress(uint16_t user_word, int16_t percent, uint32_t id);

 private:
  // Records the first failed check; later ones are dropped.
  bool check(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool failed() const { return !problem_.empty(); }
  // Checks a status, and last_error: the documented code after a failure,
  // else what it was `before` the call.
  void expect_failure(uint16_t status, Expected want, const char* call, uint16_t before = 0,
                      bool nested = false);
  void check_counts(const char* after);

  bool write_file(size_t prefix);
  void init(uint8_t mode, int32_t position);
  uint16_t find_new_record();
  Expected model_init(int32_t position, bool failing, uint32_t* off_bits) const;
  DibModel model_dib(const Image& im) const;

  void run_op(int depth);
  Image* target();
  void op_build();
  void op_open();
  void op_close_keep();
  void op_set_row();
  void op_read_rows();
  void op_close_image();
  void op_img_name();
  void op_error_string();
  void op_fail_next_alloc(int depth);
  void op_fail_reads();
  void op_bad_handles();
  void finish();

  bool guards_intact() const;
  // Used after a read with nested operations, when recorded positions may not match the real ones.
  // A cursor becomes known again when op_open reopens the file, or when a whole uncompressed image
  // is read, because both start from a known place.
  void forget_cursors() {
    for (Image& im : images_) im.cursor.reset();
  }

  const ModuleApi& api_;
  const std::string path_;
  Program program_;
  FileModel file_;
  std::vector<Image> images_;
  std::vector<uint16_t> dead_handles_;  // freed records, and a record freed by init
  std::vector<uint16_t> kept_blocks_;   // DIB header blocks the host keeps for a while
  std::vector<ActiveRead*> reads_;
  uint32_t start_blocks_ = 0;
  uint32_t start_files_ = 0;
  // Shared by all reads and by set_row on compressed images, nested ones included. At 0 such calls
  // still run, but with 0 rows.
  uint32_t row_budget_ = kRowBudget;
  uint32_t next_read_id_ = 1;
  int callbacks_ = 0;
  int depth_ = 0;
  // While this is set, an out-of-memory answer is accepted but not demanded: the failure may be
  // due at a later allocation than the call makes.
  bool alloc_armed_ = false;  // an allocation failure is pending
  // QX2BMP_FUZZ_TRACE set: every call and its status go to stderr.
  const bool trace_ = std::getenv("QX2BMP_FUZZ_TRACE") != nullptr;
  std::string problem_;
};

// Returns this check's own result even after an earlier failure, so callers can still leave before
// using bad data. The message is cut to 511 characters and must not be empty, because failed()
// tests for an empty text.
bool Driver::check(bool ok, const char* format, ...) {
  if (ok || failed()) return ok;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  problem_ = text;
  return false;
}

// Serves expected successes as well as failures. For a success the caller must pass last_error as
// read just before the call; where a failure is expected the default of 0 will do, as it is not
// looked at. A wrong status ends the comparison, since the error code would then mean little.
void Driver::expect_failure(uint16_t status, Expected want, const char* call, uint16_t before,
                            bool nested) {
  if (trace_) std::fprintf(stderr, "%*s%s -> %u\n", 2 * depth_, "", call, status);
  if (!check(status == want.status, "%s answered %u, expected %u", call, status, want.status)) {
    return;
  }
  const uint16_t error = api_.last_error();
  if (status == ST_OK || status == ST_ABORTED) {
    // Success and a stop leave last_error alone, unless an operation from
    // inside a callback set it meanwhile.
    check(error == before || nested, "%s changed last_error from %u to %u", call, before, error);
  } else {
    check(error == want.error, "%s left last_error %u, expected %u", call, error, want.error);
  }
}

// Runs only between operations of the main loop, when no read is in progress, so a lock count
// above 0 means that some call did not release the record.
void Driver::check_counts(const char* after) {
  uint32_t blocks = start_blocks_ + static_cast<uint32_t>(kept_blocks_.size());
  uint32_t files = start_files_;
  for (const Image& im : images_) {
    if (!im.live) continue;
    // An open image owns its record and its name block; a record closed during a read has lost the
    // name. Two ordinary images and one kept DIB block therefore give start + 2 + 2 + 1.
    blocks += im.closed ? 1 : 2;
    if (im.file_open) ++files;
    // Between calls every record is unlocked, whatever the last call met.
    uint32_t locks = 0;
    QxTestBlockInfo(im.handle, nullptr, nullptr, &locks);
    check(locks == 0, "after %s: image %u left locked %u times", after, im.handle, locks);
  }
  check(QxTestLiveBlocks() == blocks, "after %s: %u live blocks, expected %u", after,
        QxTestLiveBlocks(), blocks);
  check(QxTestOpenFiles() == files, "after %s: %u open files, expected %u", after,
        QxTestOpenFiles(), files);
}

bool Driver::guards_intact() const {
  for (const ActiveRead* r : reads_) {
    if (!r->buffer->guards_intact()) return false;
  }
  return true;
}

int32_t pick_amount_from(Program& p) {
  static constexpr std::array<int32_t, 15> kAmounts = {
      0, 1, -1, 2, 7, 30, 100, 999, 32000, 65535, 1 << 20, INT32_MAX, INT32_MIN, -32000, 300};
  // Remainders 0 to 14 pick from the table and 15 takes four more bytes as the value. Byte 8 gives
  // 32000, and so does byte 24; byte 31 has remainder 15 and reads a full 32-bit number.
  const uint8_t b = p.u8();
  return b % 16 < kAmounts.size() ? kAmounts[b % 16] : static_cast<int32_t>(p.u32());
}

// The percentage the module passes: 64-bit arithmetic, 100 for a total of 0,
// cut to 16 bits.
int16_t expected_percent(int32_t done, int32_t total) {
  if (total == 0) return 100;
  const int64_t percent = int64_t{done} * 100 / total;
  // Keeps the low 16 bits. For done -32000 and total 7 the quotient is -457142, and adding 7 x
  // 65536 leaves 1610.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(percent)));
}

// ---- Setup and images ------------------------------------------------------

// Writes the file, after `prefix` bytes of junk when the bitmap is embedded.
bool Driver::write_file(size_t prefix) {
  Bytes junk(prefix);
  for (size_t i = 0; i < prefix; ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  // The model's bytes get the prefix too, so that its offsets count from the start of the file on
  // disk, as the positions handed to the module do.
  file_.bytes.insert(file_.bytes.begin(), junk.begin(), junk.end());
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (f == nullptr) return check(false, "cannot write the scratch file");
  // An empty file skips fwrite, as an empty vector's data pointer may be null.
  const bool ok = file_.bytes.empty() ||
                  std::fwrite(file_.bytes.data(), 1, file_.bytes.size(), f) == file_.bytes.size();
  // fclose stands first in the condition so that the stream is closed even when the write failed.
  // It also flushes the data, which the module must find on disk when the host opens the file.
  return check(std::fclose(f) == 0 && ok, "cannot write the scratch file");
}

// What init_image must answer for this file: both header checks run, the
// header length's last.
Expected Driver::model_init(int32_t position, bool failing, uint32_t* off_bits) const {
  if (failing) return {ST_BAD_FILE, ERR_READ};
  Cursor c;
  // A negative position leaves the cursor lost, so the read below gets 0 bytes and the answer is
  // ERR_READ, the same as for a position beyond the end.
  c.seek_from_start(position);
  uint8_t header[file_header::kLength];
  if (c.read(file_, header, sizeof header, false) != sizeof header) return {ST_BAD_FILE, ERR_READ};
  uint8_t info[info_header::kLength] = {};
  c.seek_from_start(add32(position, kInfoHeaderAt));
  // A short read is no failure here, since only the length field is needed. An 18-byte file at
  // position 0 with the signature and a length of 40 is accepted, although its info header ends
  // after four bytes.
  const size_t got = c.read(file_, info, sizeof info, false);
  *off_bits = read_u32le(header + file_header::kOffBits);
  // A header length the file does not hold whole tests as 0.
  const uint32_t length = got >= 4 ? read_u32le(info + info_header::kHeaderSize) : 0;
  // Tested before the signature because the later check's code is the one that remains: a file
  // with a wrong signature and a header length of 124 must report ERR_COMPRESSED, not ERR_HEADER.
  if (length != info_length::kInfo && length != info_length::kCore) {
    return {ST_BAD_FILE, ERR_COMPRESSED};
  }
  if (!has_signature(header + file_header::kType)) return {ST_BAD_FILE, ERR_HEADER};
  return {ST_OK, 0};
}

// The mode byte selects the name, the faults and a null output pointer; its two lowest bits were
// already used by the caller to form the position. The host opens the real scratch file whatever
// name is passed, so a missing or empty name matters only when op_open has to reopen the file.
void Driver::init(uint8_t mode, int32_t position) {
  if (images_.size() >= kMaxImages) return;
  const char* name = nullptr;
  const std::string missing = path_ + ".missing";
  Image im;
  im.position = position;
  switch (mode & 0x0C) {
    case kRealName:
      name = path_.c_str();
      im.name = path_;
      break;
    case kNullName:
      im.name_opens = false;
      break;
    case kEmptyName:
      name = "";
      im.name_opens = false;
      break;
    default:
      name = missing.c_str();
      im.name = missing;
      im.name_opens = false;
  }
  OFSTRUCT of;
  im.host_handle = OpenFile(path_.c_str(), &of, OF_READ);
  if (!check(im.host_handle > 0, "the host cannot open the scratch file")) return;
  const bool failing = (mode & kFailInitReads) != 0;
  if (failing) QxTestFailReads(im.host_handle, 1);
  const bool fail_alloc = (mode & kFailInitAlloc) != 0;
  // The number says which allocation is to fail: 1 hits the record, 2 the name block that follows
  // it. The call after init_image takes the setting back, so that it cannot reach a later
  // operation.
  if (fail_alloc) QxTestFailAlloc((mode & kFailSecondAlloc) != 0 ? 2 : 1);
  const bool armed = alloc_armed_ || fail_alloc;

  const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
  uint16_t out = kUnwritten;
  const bool null_out = (mode & kNullImageOut) != 0;
  const uint16_t before = api_.last_error();
  const uint16_t status =
      api_.init_image(name, null_out ? nullptr : &out, im.host_handle, position, kHostValue);
  if (fail_alloc) QxTestFailAlloc(0);

  Expected want = model_init(position, failing, &im.off_bits);
  // Accepts the memory failure only for a file that would otherwise be good. With a bad file the
  // header's error is still required, even with a failure armed.
  if (want.status == ST_OK && armed && status == ST_NO_MEMORY) want = {ST_NO_MEMORY, ERR_MEMORY};
  expect_failure(status, want, "init_image", before);
  if (status != ST_OK) {
    // The file is closed whatever failed; no block is left behind.
    check(QxTestOpenFiles() == files - 1, "init_image failed and kept the file");
    check(QxTestLiveBlocks() == blocks, "init_image failed and kept a block");
    // Out of memory is left out when there is an output pointer, because the record's handle may
    // have been stored before the name block failed.
    if (status == ST_BAD_FILE || null_out) {
      check(out == kUnwritten, "init_image wrote the handle on failure");
    }
    // A record freed when the name block could not be had is no image.
    if (status == ST_NO_MEMORY && out != 0 && out != kUnwritten) dead_handles_.push_back(out);
    return;
  }
  if (null_out) out = find_new_record();
  uint16_t flags = 0;
  uint32_t size = 0, locks = 0;
  check(QxTestBlockInfo(out, &flags, &size, &locks) != 0 && flags == kSharedFlags && size == 32 &&
            locks == 0,
        "image record %u: flags %#x size %u locks %u", out, flags, size, locks);
  im.handle = out;
  im.host_reads_fail = failing;
  // init read the file header at the position and 40 bytes of the info
  // header after it.
  Cursor c;
  c.seek_from_start(position);
  c.read(file_, nullptr, file_header::kLength, failing);
  c.seek_from_start(add32(position, kInfoHeaderAt));
  c.read(file_, nullptr, info_header::kLength, failing);
  // With position 0 and a file of at least 54 bytes the cursor now stands at 54; a shorter file
  // leaves it at its end.
  im.cursor = c;
  images_.push_back(im);
}

// The record of an image whose handle the host did not take: the one live
// record block the harness does not know yet.
uint16_t Driver::find_new_record() {
  // Tries every possible handle and keeps those that look like a record: shared flags and 32
  // bytes. The img_name probe can set last_error, so init must have finished its own check of the
  // error before calling this.
  for (uint32_t h = 1; h <= QX_GLOBAL_MAX_BLOCKS; ++h) {
    const auto handle = static_cast<uint16_t>(h);
    uint16_t flags = 0;
    uint32_t size = 0;
    if (QxTestBlockInfo(handle, &flags, &size, nullptr) == 0 || flags != kSharedFlags ||
        size != 32) {
      continue;
    }
    bool known = false;
    for (const Image& im : images_) known = known || (im.live && im.handle == handle);
    uint16_t name = 0;
    // A name block of 31 characters looks alike; only a record has a name.
    if (!known && api_.img_name(handle, &name) == ST_OK) return handle;
  }
  check(false, "init_image succeeded and no new record is there");
  return 0;
}

// Takes its byte even when there is no image to pick, and the callers read their other bytes
// before they give up, so the operation uses up the same bytes either way. Images already closed
// can be picked as well.
Image* Driver::target() {
  const uint8_t pick = program_.u8();
  if (images_.empty()) return nullptr;
  return &images_[pick % images_.size()];
}

// The DIB header block that buildDIBhead must hand over, worked out from
// the file.
DibModel Driver::model_dib(const Image& im) const {
  DibModel m;
  const uint64_t size = testkit::model_dib_size(im.off_bits);
  if (size > QX_GLOBAL_MAX_BYTES) {
    m.too_big = true;
    return m;
  }
  m.size = static_cast<uint32_t>(size);
  // The read count keeps 16 bits and is cut to the block.
  m.read_count = testkit::model_dib_read_count(im.off_bits);
  // The read is also limited by the block. The prefix kept below covers the read and the converted
  // header with its full table, at most 1064 bytes for small reads. With off_bits 1078 the block
  // has 1348 bytes and the read 1064, so the last 284 must be 0.
  const size_t count = std::min<size_t>(m.read_count, m.size);
  m.block.assign(std::min<size_t>(m.size, std::max<size_t>(count, kDibWritten)), 0);
  // A closed file or a failing handle does not make the build fail: the block is then modelled
  // from zeros, and the expected status stays ST_OK.
  if (im.readable()) {
    Cursor c;
    c.seek_from_start(add32(im.position, kInfoHeaderAt));
    c.read(file_, m.block.data(), count, false);
  }
  // Must come before the fields are read, because a 12-byte header is turned into a 40-byte one in
  // the block and the offsets below are those of the longer form.
  m.geometry.compression = testkit::model_dib_block(m.block, m.size);
  const uint8_t* b = m.block.data();
  m.width = read_i32le(b + info_header::kWidth);
  m.height = read_i32le(b + info_header::kHeight);
  // Wraps at 32 bits and divides towards 0, unlike row_length in format/bitmap.h. Width 3 at 24
  // bits gives 103 / 32 = 3 words, 12 bytes; width -3 gives -41 / 32 = -1 word, which is 65532
  // once cut to 16 bits.
  const int32_t words = add32(mul32(m.width, read_u16le(b + info_header::kBitCount)), 31) / 32;
  m.geometry.row_length = static_cast<uint16_t>(static_cast<uint32_t>(words) * 4u);
  m.geometry.row_count = static_cast<uint16_t>(static_cast<uint32_t>(m.height));
  return m;
}

// ---- Operations ------------------------------------------------------------

void Driver::run_op(int depth) {
  // The depth decides whether a callback may nest another operation, and it indents the trace.
  // Restoring it matters because an outer read goes on to make callbacks after a nested operation
  // returns.
  const int saved = depth_;
  depth_ = depth;
  switch (program_.u8() % kCount) {
    case kBuild:
      op_build();
      break;
    case kOpen:
      op_open();
      break;
    case kCloseKeep:
      op_close_keep();
      break;
    case kSetRow:
      op_set_row();
      break;
    case kReadRows:
      op_read_rows();
      break;
    case kCloseImage:
      op_close_image();
      break;
    case kInitAnother: {
      const uint8_t mode = program_.u8();
      // Any offset in the file, the embedded bitmap's included.
      int32_t position = program_.u8();
      if ((mode & 3) == kAtZero) position = 0;
      // The byte is added to the file's size, so 0 means exactly the end. The negative choice
      // below maps 0 to 255 onto -1 to -256.
      if ((mode & 3) == kBeyondEnd) position = static_cast<int32_t>(file_.bytes.size()) + position;
      if ((mode & 3) == kNegative) position = -1 - position;
      init(mode, position);
      break;
    }
    case kImgName:
      op_img_name();
      break;
    case kErrorString:
      op_error_string();
      break;
    case kFailNextAlloc:
      op_fail_next_alloc(depth);
      break;
    case kFailReads:
      op_fail_reads();
      break;
    case kBadHandles:
      op_bad_handles();
      break;
  }
  depth_ = saved;
}

void Driver::op_build() {
  Image* im = target();
  const uint8_t flags = program_.u8();
  if (im == nullptr) return;
  DibHeadInfo info;
  // A fill that no sensible result matches, so comparing with the copy shows whether a refused
  // call wrote anything. host_data is set apart from it because it must survive a successful call
  // too.
  std::memset(&info, 0xEE, sizeof info);
  info.host_data = kHostData;
  const DibHeadInfo info_before = info;
  const bool armed = alloc_armed_;
  const uint16_t before = api_.last_error();
  const uint16_t status =
      api_.build_dib_head(im->handle, (flags & kBuildNullInfo) != 0 ? nullptr : &info);
  const bool untouched = std::memcmp(&info, &info_before, sizeof info) == 0;
  if (!im->live || (flags & kBuildNullInfo) != 0) {
    expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "buildDIBhead");
    check(untouched, "a failed buildDIBhead wrote the DibHeadInfo");
    return;
  }
  const DibModel m = model_dib(*im);
  Expected want{ST_OK, 0};
  if (m.too_big || (armed && status == ST_NO_MEMORY)) want = {ST_NO_MEMORY, ERR_MEMORY};
  expect_failure(status, want, "buildDIBhead", before);
  if (status != ST_OK) {
    check(untouched, "a failed buildDIBhead wrote the DibHeadInfo");
    return;
  }
  const uint16_t block = GlobalHandle(info.header);
  uint16_t block_flags = 0;
  uint32_t size = 0, locks = 0;
  if (!check(info.header != nullptr && QxTestBlockInfo(block, &block_flags, &size, &locks) != 0,
             "buildDIBhead handed over no block")) {
    return;
  }
  // The block arrives locked once and belongs to the host from here on, which is why it is
  // unlocked before it is freed, here or in finish.
  check(block_flags == kPrivateFlags && size == m.size && locks == 1,
        "DIB header block: flags %#x size %u locks %u, expected size %u", block_flags, size, locks,
        m.size);
  check(info.host_data == kHostData && info.reserved == 0 && info.width == m.width &&
            info.height == m.height,
        "DibHeadInfo: reserved %u width %d height %d, expected width %d height %d", info.reserved,
        info.width, info.height, m.width, m.height);
  const auto* head = static_cast<const uint8_t*>(info.header);
  // A wrong size has already been reported; comparing then could read past the end of the real
  // block.
  if (size == m.size) {
    const size_t i = first_difference(head, m.block.data(), m.block.size());
    if (i != m.block.size()) {
      check(false, "DIB header byte %zu is %#x, expected %#x", i, head[i], m.block[i]);
    }
    if (m.size <= kDibTailChecked) {
      const size_t z =
          m.block.size() + first_nonzero(head + m.block.size(), m.size - m.block.size());
      if (z != m.size) check(false, "DIB header byte %zu beyond the read is %#x", z, head[z]);
    }
  }
  im->geometry = m.geometry;
  // A build reads the info header through the image's own handle and so moves its position. With a
  // failing handle only the seek takes effect.
  if (im->cursor && im->file_open) {
    im->cursor->seek_from_start(add32(im->position, kInfoHeaderAt));
    im->cursor->read(file_, nullptr, std::min<size_t>(m.read_count, m.size), !im->readable());
  }
  // Kept blocks give op_bad_handles live handles that are not images. When four are already held,
  // the block is freed at once.
  if ((flags & kBuildKeepBlock) != 0 && kept_blocks_.size() < kMaxKeptBlocks) {
    kept_blocks_.push_back(block);
  } else {
    GlobalUnlock(block);
    check(GlobalFree(block) == 0, "the host cannot free its DIB header block");
  }
}

// The start of stored row `stored` of an uncompressed image.
int32_t stored_row_start(const Image& im, int32_t stored) {
  // Counts rows in file order, and the result wraps. With pixel data at 54 and rows of 12 bytes,
  // stored row 2 starts at 78.
  return add32(im.pixel_start(), mul32(stored, im.geometry.row_length));
}

void Driver::op_open() {
  Image* im = target();
  if (im == nullptr) return;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.open(im->handle, 0x7777);
  if (!im->live) return expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "open");
  // The name is needed only when the file is closed. With the file still open, the call just seeks
  // and succeeds whatever name was given.
  if (!im->file_open && !im->name_opens) {
    return expect_failure(status, {ST_OPEN_FAILED, ERR_OPEN}, "open");
  }
  expect_failure(status, {ST_OK, 0}, "open", before);
  if (!im->file_open) {
    im->file_open = true;
    im->on_host_handle = false;
    im->cursor = Cursor{};
  }
  if (im->cursor) {
    // The last stored row is the top of a bottom-up picture, and reads go on from it towards the
    // start of the pixel data.
    im->cursor->seek_from_start(stored_row_start(*im, int32_t{im->geometry.row_count} - 1));
  }
}

void Driver::op_close_keep() {
  Image* im = target();
  if (im == nullptr) return;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.close_keep(im->handle);
  if (!im->live) return expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "close_keep");
  expect_failure(status, {ST_OK, 0}, "close_keep", before);
  im->file_open = false;
  // A read fault set on the host's handle must not be expected of the file that op_open opens
  // next.
  im->on_host_handle = false;
}

void Driver::op_set_row() {
  Image* im = target();
  uint16_t row = program_.u16() & 0x0FFF;
  if (im == nullptr) return;
  const Geometry g = im->geometry;
  // On a compressed image the rows before the wanted one have to be decoded, so they are charged
  // to the budget and the row number is cut to what is left of it.
  if (g.compression != 0) {
    row = static_cast<uint16_t>(std::min<uint32_t>(row, row_budget_));
    row_budget_ -= row;
  }
  const bool armed = alloc_armed_;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.set_row(im->handle, row);
  if (!im->live) return expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "set_row");
  Expected want{ST_OK, 0};
  // In a decoding call, a failed allocation shows up as ST_BAD_HANDLE and not as ST_NO_MEMORY.
  if (g.compression != 0 && armed && status == ST_BAD_HANDLE) want = {ST_BAD_HANDLE, ERR_HANDLE};
  expect_failure(status, want, "set_row", before);
  if (g.compression != 0) {
    im->cursor.reset();
  } else if (im->cursor) {
    // Rows are counted from the top here: with 10 rows, row 3 is stored row 6. A row number beyond
    // the count gives a place before the pixel data, from which a later read delivers nothing.
    im->cursor->seek_from_start(stored_row_start(*im, int32_t{g.row_count} - row - 1));
  }
}

void Driver::op_read_rows() {
  Program& p = program_;
  Image* im = target();
  uint16_t rows = p.u16(), row_bytes = p.u16(), start_byte = p.u16();
  const uint8_t flags = p.u8();
  ActiveRead read{next_read_id_++, ProgressRecord{}, nullptr};
  const bool has_record = (flags & kReadNoRecord) == 0;
  if (has_record) {
    read.progress.interval = pick_amount_from(p);
    read.progress.total = pick_amount_from(p);
    read.progress.done = pick_amount_from(p);
    read.progress.pending = pick_amount_from(p);
    read.progress.user_word = p.u8();
    read.progress.user_data = read.id;
    if ((flags & kReadCallback) != 0) read.progress.callback = on_progress;
  }
  if (im == nullptr) return;
  const Geometry g = im->geometry;
  if ((flags & kReadAllRows) != 0) rows = g.row_count;
  if ((flags & kReadWholeRow) != 0) row_bytes = g.row_length;
  if ((flags & kReadFromStart) != 0) start_byte = 0;
  rows = static_cast<uint16_t>(std::min<uint32_t>(rows, row_budget_));
  // Limits the destination to 96 KiB by lowering the number of rows: with row_bytes 1000 at most
  // 98 remain. This can turn a read of all rows into a partial one, so whether it is whole is
  // decided from the reduced count.
  if (row_bytes != 0)
    rows = static_cast<uint16_t>(std::min<uint32_t>(rows, kMaxDestBytes / row_bytes));
  row_budget_ -= rows;

  const size_t size = size_t{rows} * row_bytes;
  Guarded buffer(size);
  read.buffer = &buffer;
  uint8_t* dest = (flags & kReadNullDest) != 0 ? nullptr : buffer.dest();
  const ProgressRecord record_before = read.progress;
  // These facts are taken before the call, because a callback inside it may close the image,
  // reopen its file or switch its read fault.
  const bool live = im->live;
  const bool readable = im->readable();
  // Inside a callback of a read of the same image the file stands wherever
  // that read has got to.
  const std::optional<Cursor> cursor = im->reading > 0 ? std::nullopt : im->cursor;
  const bool armed = alloc_armed_;

  reads_.push_back(&read);
  // Tells a nested op_close_image that the record is locked, so that it expects the block to stay.
  ++im->reading;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.read_rows(im->handle, dest, rows, row_bytes, start_byte,
                                         has_record ? &read.progress : nullptr);
  --im->reading;
  reads_.pop_back();

  check(buffer.guards_intact(), "read_rows wrote outside the destination");
  if (!live) {
    expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "read_rows");
    check(buffer.unchanged(), "read_rows with a bad handle wrote the destination");
    return;
  }
  const bool whole = rows == g.row_count && g.compression == 0;
  // A null destination is harmless when 0 bytes are asked for; only with a size above 0 does the
  // read count as delivering nothing.
  const bool delivers = !(dest == nullptr && size != 0);
  // A decoding read may fail for lack of memory only when the row length asked for differs from
  // the stored one. All other reads must succeed even with a failure armed.
  const bool decodes = delivers && !whole && (g.compression == 1 || g.compression == 2);
  Expected want{ST_OK, 0};
  if (read.stopped) {
    want = {ST_ABORTED, 0};
  } else if (armed && decodes && row_bytes != g.row_length && status == ST_BAD_HANDLE) {
    want = {ST_BAD_HANDLE, ERR_HANDLE};
  }
  expect_failure(status, want, "read_rows", before, read.nested);
  if (read.stopped) {
    check(read.progress.pending == read.pending_at_stop,
          "a stopped read changed pending from %d to %d", read.pending_at_stop,
          read.progress.pending);
  }
  if (read.nested) forget_cursors();
  if (status == ST_BAD_HANDLE) {
    check(buffer.unchanged(), "read_rows wrote the destination and failed");
    return;
  }
  // Without a callback the record only counts: every row, or every chunk
  // as 32000.
  if (has_record && read.progress.callback == nullptr) {
    uint32_t amount = 0;
    if (whole && delivers && row_bytes == g.row_length && start_byte == 0) {
      // The last chunk counts in full even when it is short: 70000 bytes make three chunks, so
      // pending grows by 96000. Reads that go row by row add the plain byte count.
      amount = static_cast<uint32_t>((size + kChunkSize - 1) / kChunkSize) * kChunkSize;
    } else if (delivers && g.compression <= 2) {
      amount = static_cast<uint32_t>(size);
    }
    const int32_t pending = add32(record_before.pending, static_cast<int32_t>(amount));
    check(read.progress.done == record_before.done && read.progress.pending == pending,
          "progress without a callback: done %d pending %d, expected %d and %d", read.progress.done,
          read.progress.pending, record_before.done, pending);
  }
  if (!delivers || (!whole && g.compression > 2)) {
    check(buffer.unchanged(), "read_rows delivered rows it was not asked for");
    return;
  }
  // For compressed images only the status, the guards and the progress record are checked. How far
  // the decoder moved the file is not modelled, so the position is dropped.
  if (g.compression != 0) {
    im->cursor.reset();
    return;
  }
  if (status != ST_OK || read.nested) {
    im->cursor.reset();
    return;
  }

  // Uncompressed rows come straight from the file: work out every byte.
  Guarded model(size);
  std::optional<Cursor> c = cursor;
  // A whole-image read seeks for itself, so it can be checked even when the position before it was
  // unknown. A partial read without a known position goes unchecked.
  if (whole) {
    c = Cursor{};
    c->seek_from_start(im->pixel_start());
  }
  if (!c) return;
  const bool failing = !readable;
  auto slot = [&](uint32_t k) { return model.dest() + size_t{k} * row_bytes; };
  // Full rows that lie next to one another are read in one run of chunks. Any other length or
  // start byte needs a seek for each row, as bytes between the pieces are skipped.
  if (whole && row_bytes == g.row_length && start_byte == 0) {
    for (size_t offset = 0; offset < size; offset += kChunkSize) {
      c->read(file_, model.dest() + offset, std::min<size_t>(size - offset, kChunkSize), failing);
    }
  } else if (whole) {
    for (uint32_t k = 0; k < rows; ++k) {
      const int32_t row_start = stored_row_start(*im, static_cast<int32_t>(k));
      c->seek_from_start(add32(row_start, start_byte));
      c->read(file_, slot(k), row_bytes, failing);
    }
  } else {
    // Down the picture, last slot first; no row before the pixel data.
    for (uint32_t k = rows; k-- > 0;) {
      // Kept before the optional skip and the read, so that the step back below starts from the
      // row itself even after a short read. With rows of 12 bytes and the cursor at 126, two rows
      // put offset 126 in slot 1 and 114 in slot 0, and leave the cursor at 102.
      const int32_t row_start = c->tell();
      if (start_byte != 0) c->seek_from_here(start_byte);
      // A slot whose row would lie before the pixel data keeps its old bytes in the model, and the
      // module must leave it alone too.
      if (row_start >= im->pixel_start()) c->read(file_, slot(k), row_bytes, failing);
      c->seek_from_start(add32(row_start, -static_cast<int32_t>(g.row_length)));
    }
  }
  if (!im->file_open) {
    check(buffer.unchanged(), "read_rows delivered rows from a closed file");
    return;
  }
  im->cursor = c;
  if (trace_) std::fprintf(stderr, "%*s  %zu bytes compared\n", 2 * depth_, "", size);
  const size_t i = first_difference(buffer.dest(), model.dest(), size);
  if (i != size) {
    check(false, "read_rows (%s): byte %zu of %zu is %#x, expected %#x",
          whole ? "whole image" : "row by row", i, size, buffer.dest()[i], model.dest()[i]);
  }
}

void Driver::op_close_image() {
  Image* im = target();
  if (im == nullptr) return;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.close_image(im->handle);
  if (!im->live) return expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "close_image");
  expect_failure(status, {ST_OK, 0}, "close_image", before);
  im->file_open = false;
  im->on_host_handle = false;
  // Closing takes the name block as well, so a record that survives because of a running read
  // cannot reopen its file.
  im->name_opens = false;
  if (im->reading > 0) {
    // The record is held by the read in progress: it stays, empty.
    im->closed = true;
    check(QxTestBlockInfo(im->handle, nullptr, nullptr, nullptr) != 0,
          "close_image freed a record that a read still holds");
  } else {
    im->live = false;
    dead_handles_.push_back(im->handle);
    check(QxTestBlockInfo(im->handle, nullptr, nullptr, nullptr) == 0,
          "close_image left the record block");
  }
}

void Driver::op_img_name() {
  Image* im = target();
  const uint8_t flags = program_.u8();
  if (im == nullptr) return;
  uint16_t out = kUnwritten;
  const uint16_t before = api_.last_error();
  const uint16_t status = api_.img_name(im->handle, (flags & 1) != 0 ? nullptr : &out);
  if (!im->live) {
    expect_failure(status, {ST_BAD_HANDLE, ERR_HANDLE}, "img_name");
    check(out == kUnwritten, "a failed img_name wrote its answer");
    return;
  }
  expect_failure(status, {ST_OK, 0}, "img_name", before);
  if ((flags & 1) != 0) return;
  if (im->closed) {
    check(out == 0, "img_name of a closed record answered block %u", out);
    return;
  }
  uint16_t block_flags = 0;
  uint32_t size = 0, locks = 0;
  if (!check(QxTestBlockInfo(out, &block_flags, &size, &locks) != 0, "img_name: no name block")) {
    return;
  }
  check(block_flags == kSharedFlags && size == im->name.size() + 1 && locks == 0,
        "name block: flags %#x size %u locks %u", block_flags, size, locks);
  const auto* text = static_cast<const char*>(GlobalLock(out));
  check(text != nullptr && size == im->name.size() + 1 &&
            std::memcmp(text, im->name.c_str(), size) == 0,
        "the name block does not hold the name");
  // The name block must be unlocked again, since the next op_img_name for this image expects a
  // lock count of 0.
  GlobalUnlock(out);
}

void Driver::op_error_string() {
  // Sizes run from -50 to 549. For 0 and below the buffer is empty, and anything written to it
  // lands in a guard.
  const int16_t size = static_cast<int16_t>(program_.u16() % 600 - 50);
  Guarded buffer(size > 0 ? static_cast<size_t>(size) : 0);
  api_.error_string(reinterpret_cast<char*>(buffer.dest()), size);
  check(buffer.guards_intact(), "error_string wrote outside the buffer");
  if (size > 0) {
    check(std::memchr(buffer.dest(), 0, static_cast<size_t>(size)) != nullptr,
          "error_string left no terminator");
  }
}

void Driver::op_fail_next_alloc(int depth) {
  const uint8_t n = program_.u8();
  // Only one failure can be pending at a time; a second request inside the first just runs its
  // operation and leaves the setting and its clean-up to the outer one.
  if (alloc_armed_) return run_op(depth);
  alloc_armed_ = true;
  QxTestFailAlloc(1u + n % 4);
  run_op(depth);
  QxTestFailAlloc(0);
  alloc_armed_ = false;
}

void Driver::op_fail_reads() {
  Image* im = target();
  // The fault is switched only while the module still uses the host's handle, since after a close
  // that number may no longer stand for this file.
  if (im == nullptr || !im->live || !im->on_host_handle) return;
  im->host_reads_fail = !im->host_reads_fail;
  QxTestFailReads(im->host_handle, im->host_reads_fail ? 1 : 0);
}

// Every entry point that takes an image handle, with a handle that names no
// image: each answers ST_BAD_HANDLE with ERR_HANDLE and touches nothing.
void Driver::op_bad_handles() {
  const uint8_t which = program_.u8();
  uint16_t handle = 0;
  uint16_t host_block = 0;
  switch (which % 6) {
    case 0:
      break;
    case 1:
      handle = 0xFFFF;
      break;
    case 2:
      if (!dead_handles_.empty()) handle = dead_handles_[which / 6 % dead_handles_.size()];
      break;
    case 3:
      // Takes an image's name block: a live block with the same flags as a record, which the
      // module must still tell from one.
      for (const Image& im : images_) {
        if (im.live && !im.closed && api_.img_name(im.handle, &handle) == ST_OK) break;
      }
      break;
    case 4:
      if (!kept_blocks_.empty()) handle = kept_blocks_[which / 6 % kept_blocks_.size()];
      break;
    case 5:
      // Has the size of a record but not its flags. With an allocation failure armed the result
      // may be 0, which is a bad handle as well.
      host_block = handle = GlobalAlloc(kPrivateFlags, 32);
      break;
  }
  for (const Image& im : images_) {
    if (im.live && im.handle == handle) return;  // the handle cursor came round to it
  }
  // Counted after the host's own block was allocated, so that the block does not show up as a
  // change.
  const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
  Guarded buffer(64);
  ProgressRecord record{};
  record.pending = 5;
  DibHeadInfo info{};
  uint16_t out = kUnwritten;
  const Expected bad{ST_BAD_HANDLE, ERR_HANDLE};
  expect_failure(api_.open(handle, 0), bad, "open (foreign handle)");
  expect_failure(api_.close_keep(handle), bad, "close_keep (foreign handle)");
  expect_failure(api_.set_row(handle, 0), bad, "set_row (foreign handle)");
  expect_failure(api_.read_rows(handle, buffer.dest(), 2, 32, 0, &record), bad,
                 "read_rows (foreign handle)");
  expect_failure(api_.build_dib_head(handle, &info), bad, "buildDIBhead (foreign handle)");
  expect_failure(api_.img_name(handle, &out), bad, "img_name (foreign handle)");
  expect_failure(api_.close_image(handle), bad, "close_image (foreign handle)");
  check(buffer.unchanged() && record.pending == 5 && info.header == nullptr && out == kUnwritten,
        "a call with a foreign handle %u wrote the host's memory", handle);
  check(QxTestLiveBlocks() == blocks && QxTestOpenFiles() == files,
        "a call with a foreign handle %u changed the blocks or files", handle);
  if (host_block != 0) GlobalFree(host_block);
}

// ---- Progress callback -----------------------------------------------------

uint16_t Driver::progress(uint16_t user_word, int16_t percent, uint32_t id) {
  ActiveRead* read = nullptr;
  for (ActiveRead* r : reads_) {
    if (r->id == id) read = r;
  }
  // Without a matching read there is no record to check or change, so the callback answers 1 and
  // lets the module go on; the failure is already noted.
  if (!check(read != nullptr, "a callback for no read in progress (user_data %u)", id)) return 1;
  ProgressRecord& r = read->progress;
  check(!read->stopped, "a callback after the read was stopped");
  check(user_word == r.user_word, "callback user_word %u, expected %u", user_word, r.user_word);
  check(percent == expected_percent(r.done, r.total), "callback percent %d for done %d total %d",
        percent, r.done, r.total);
  check(r.done <= r.total, "reported done %d beyond total %d", r.done, r.total);
  check(r.pending > r.interval, "a report with pending %d not beyond interval %d", r.pending,
        r.interval);
  check(guards_intact(), "a read wrote outside its destination before a report");
  // Past the limit, after a failed check or in a quiet read, the callback takes no program bytes
  // and lets the read finish. Reports of a quiet read are not counted.
  if (read->quiet || ++callbacks_ > kMaxCallbacks || failed()) return 1;

  const uint8_t action = program_.u8();
  read->quiet = (action & kQuiet) != 0;
  if ((action & kRewrite) != 0) {
    r.interval = pick_amount_from(program_);
    r.total = pick_amount_from(program_);
    r.pending = pick_amount_from(program_);
  }
  if ((action & kNested) != 0 && depth_ < kMaxDepth) {
    // All reads in progress are marked, not just this one: the nested operation may set last_error
    // or move the file of an outer read, and neither can then be predicted.
    for (ActiveRead* outer : reads_) outer->nested = true;
    run_op(depth_ + 1);
    check(guards_intact(), "an operation inside a callback wrote outside a destination");
  }
  // Comes after the rewrite and the nested operation, so that a stop can follow either within the
  // same callback.
  if ((action & kStop) != 0) {
    read->stopped = true;
    read->pending_at_stop = r.pending;
    return 0;
  }
  return static_cast<uint16_t>(action << 8 | 1);  // any value but 0 goes on
}

uint16_t on_progress(uint16_t user_word, int16_t percent, uint32_t user_data) {
  return g_driver->progress(user_word, percent, user_data);
}

// ---- The whole run ---------------------------------------------------------

void Driver::finish() {
  // A failure still armed must not upset the closing calls or reach the next input.
  QxTestFailAlloc(0);
  // Includes records that were closed during a read: they are still live, and this second
  // close_image must succeed and free them.
  for (Image& im : images_) {
    if (!im.live) continue;
    check(api_.close_image(im.handle) == ST_OK, "closing image %u at the end failed", im.handle);
    check(QxTestBlockInfo(im.handle, nullptr, nullptr, nullptr) == 0,
          "image %u still has its record after close_image", im.handle);
    im.live = false;
  }
  for (uint16_t block : kept_blocks_) {
    GlobalUnlock(block);
    GlobalFree(block);
  }
  kept_blocks_.clear();
  check(QxTestLiveBlocks() == start_blocks_, "%u blocks left at the end, %u before",
        QxTestLiveBlocks(), start_blocks_);
  check(QxTestOpenFiles() == start_files_, "%u files left open at the end, %u before",
        QxTestOpenFiles(), start_files_);
}

std::string Driver::run() {
  // The process goes on from input to input, so counts are compared with those at the start and
  // not with 0.
  start_blocks_ = QxTestLiveBlocks();
  start_files_ = QxTestOpenFiles();
  const uint8_t mode = program_.u8();
  int32_t position = 0;
  size_t prefix = 0;
  switch (mode & 3) {
    case kAfterPrefix:
      prefix = program_.u8();
      position = static_cast<int32_t>(prefix);
      break;
    case kBeyondEnd:
      position = static_cast<int32_t>(file_.bytes.size() + program_.u8());
      break;
    case kNegative:
      position = -1 - program_.u8();
      break;
  }
  if (!write_file(prefix)) return problem_;
  Driver* const outer = g_driver;
  g_driver = this;
  // If this fails there is no image yet, but the loop still runs: operations without a target do
  // nothing, and a later one may open an image.
  init(mode, position);
  for (int ops = 0; ops < kMaxOps && !program_.done() && !failed(); ++ops) {
    run_op(0);
    check_counts("an operation");
  }
  // Runs after a failed check as well, so that blocks and files are given back; the first message
  // is kept.
  finish();
  g_driver = outer;
  return problem_;
}

}  // namespace

int32_t pick_amount(Program& p) { return pick_amount_from(p); }

std::string run_module_input(const ModuleApi& api, const std::string& path, const uint8_t* data,
                             size_t size) {
  // The driver copies the file's bytes, but its program keeps pointing into data, which must
  // therefore stay valid until run returns.
  SplitInput input = split_input(data, size);
  Driver driver(api, path, input.file, input.file_size, input.program);
  return driver.run();
}

}  // namespace qx::fuzz
