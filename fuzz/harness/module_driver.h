// Drives the whole module the way a careless host might, from a fuzz input,
// and checks what a host is promised: statuses and last_error as
// documented, no byte written outside the buffers handed over, every block
// and file given back, and, where the harness can work it out from the
// file alone, the very bytes delivered.
//
// The same driver runs under libFuzzer and in the tests that replay the
// committed corpus and the findings.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>
#include <functional>
#include <string>

#include "fuzz/harness/input.h"

namespace qx::fuzz {

// The entry points the driver calls, linked in or resolved from the
// loaded module, and a way to read last_error.
struct ModuleApi {
  QXDLINIT_IMAGE_FN init_image;
  QXDLCLOSE_IMAGE_FN close_image;
  QXDLOPEN_FN open;
  QXDLCLOSE_KEEP_FN close_keep;
  QXDLREAD_ROWS_FN read_rows;
  QXDLSET_ROW_FN set_row;
  QXDLBUILDDIBHEAD_FN build_dib_head;
  QXDLERROR_STRING_FN error_string;
  QXDLIMG_NAME_FN img_name;
  std::function<uint16_t()> last_error;
};

// Runs one input; `path` is a scratch file the driver may overwrite. Answers
// "" when every check held, else what went wrong first.
std::string run_module_input(const ModuleApi& api, const std::string& path, const uint8_t* data,
                             size_t size);

// The operations of a program, one byte each (taken modulo kCount),
// followed by their arguments.
enum Op : uint8_t {
  kBuild,          // target, flags (kBuild*)
  kOpen,           // target
  kCloseKeep,      // target
  kSetRow,         // target, row (u16)
  kReadRows,       // target, rows, row_bytes, start_byte (u16 each), flags
                   // (kRead*), then with a record: interval, total, done,
                   // pending (amount picks), user_word
  kCloseImage,     // target
  kInitAnother,    // init mode, as the setup's, and a position byte: with
                   // kAfterPrefix any offset in the file
  kImgName,        // target, flags (bit 0: null out pointer)
  kErrorString,    // size (u16, taken as signed)
  kFailNextAlloc,  // n: the (1 + n % 4)-th allocation of the next operation fails
  kFailReads,      // target: toggles failing reads on the host's handle
  kBadHandles,     // which foreign handle to try every entry point with
  kCount
};

// Setup byte, before the first operation, and the argument of kInitAnother.
enum InitMode : uint8_t {
  kAtZero = 0,         // bits 0-1: the bitmap's position
  kAfterPrefix = 1,    //   after u8 bytes of junk
  kBeyondEnd = 2,      //   u8 bytes past the end of the file
  kNegative = 3,       //   -(1 + u8)
  kRealName = 0 << 2,  // bits 2-3: the name the module keeps
  kNullName = 1 << 2,
  kEmptyName = 2 << 2,
  kMissingName = 3 << 2,
  kFailInitAlloc = 1 << 4,  // the first (or with bit 5 the second) allocation fails
  kFailSecondAlloc = 1 << 5,
  kFailInitReads = 1 << 6,  // the host's handle fails every read
  kNullImageOut = 1 << 7,   // no variable for the handle: the harness finds the record
};

enum BuildFlags : uint8_t { kBuildNullInfo = 1, kBuildKeepBlock = 2 };

enum ReadFlags : uint8_t {
  kReadNullDest = 1,
  kReadNoRecord = 2,
  kReadCallback = 4,
  kReadAllRows = 8,     // rows := the image's row count
  kReadWholeRow = 16,   // row_bytes := the image's row length
  kReadFromStart = 32,  // start_byte := 0
};

// Callback actions, one byte per report: bit 0 stop, bit 1 run one more
// operation from inside the callback, bit 2 rewrite interval, total and
// pending (three amount picks follow), bit 3 go on quietly for the rest of
// this read, taking no more action bytes.
enum CallbackAction : uint8_t { kGoOn = 0, kStop = 1, kNested = 2, kRewrite = 4, kQuiet = 8 };

// Amount picks: one byte; modulo 16 it selects one of 15 interesting values
// (0, 1, -1, 2, 7, 30, 100, 999, 32000, 65535, 2^20, INT32_MAX, INT32_MIN,
// -32000, 300), or with 15 takes a raw u32 from the program.
int32_t pick_amount(Program& p);

// The progress record of a scripted read, as amount picks.
struct ReadRecord {
  uint8_t interval = 6;  // 100
  uint8_t total = 7;     // 999
  uint8_t done = 0;
  uint8_t pending = 0;
  uint8_t user_word = 0;
};

// Builds programs for seeds and tests, one call per operation.
class Script {
 public:
  // The setup: an init mode and, unless the bitmap is at 0, the byte its
  // position is made from.
  explicit Script(uint8_t init_mode = kAtZero, uint8_t position = 0) {
    bytes_.push_back(init_mode);
    if ((init_mode & 3) != kAtZero) bytes_.push_back(position);
  }
  Script& raw(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Script& u16(uint16_t v) { return raw(static_cast<uint8_t>(v)).raw(static_cast<uint8_t>(v >> 8)); }
  Script& build(uint8_t target = 0, uint8_t flags = 0) {
    return raw(kBuild).raw(target).raw(flags);
  }
  Script& open(uint8_t target = 0) { return raw(kOpen).raw(target); }
  Script& close_keep(uint8_t target = 0) { return raw(kCloseKeep).raw(target); }
  Script& set_row(uint16_t row, uint8_t target = 0) { return raw(kSetRow).raw(target).u16(row); }
  // A read; unless kReadNoRecord is set the record's fields follow (see
  // ReadRecord), then, with kReadCallback, one action byte per report.
  Script& read(uint16_t rows, uint16_t row_bytes, uint16_t start_byte, uint8_t flags,
               uint8_t target = 0, ReadRecord record = {}) {
    raw(kReadRows).raw(target).u16(rows).u16(row_bytes).u16(start_byte).raw(flags);
    if ((flags & kReadNoRecord) != 0) return *this;
    return raw(record.interval)
        .raw(record.total)
        .raw(record.done)
        .raw(record.pending)
        .raw(record.user_word);
  }
  Script& close_image(uint8_t target = 0) { return raw(kCloseImage).raw(target); }
  Script& init_another(uint8_t mode = kAtZero, uint8_t position = 0) {
    return raw(kInitAnother).raw(mode).raw(position);
  }
  Script& img_name(uint8_t target = 0, uint8_t flags = 0) {
    return raw(kImgName).raw(target).raw(flags);
  }
  Script& error_string(uint16_t size) { return raw(kErrorString).u16(size); }
  Script& fail_next_alloc(uint8_t n) { return raw(kFailNextAlloc).raw(n); }
  Script& fail_reads(uint8_t target = 0) { return raw(kFailReads).raw(target); }
  Script& bad_handles(uint8_t which) { return raw(kBadHandles).raw(which); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace qx::fuzz
