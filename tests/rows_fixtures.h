// Fixtures shared by the pixel-row tests: images handed to the loaded
// module, destinations fenced by guard bytes, a progress record that logs
// its reports, and byte strings written as hex.
#pragma once

#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/record.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace qx::rowstest {

using testkit::BmpRecipe;
using testkit::Bytes;

// "03 41 00 00" -> {0x03, 0x41, 0x00, 0x00}
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  std::string out;
  char text[4];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof text, "%02X ", b);
    out += text;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A destination of `size` bytes between two fences that nothing may touch.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

  GuardedBuffer(size_t size, uint8_t fill) : bytes_(size + 2 * kGuard, kGuardByte), size_(size) {
    std::fill_n(bytes_.begin() + kGuard, size, fill);
  }

  uint8_t* data() { return bytes_.data() + kGuard; }
  size_t size() const { return size_; }
  Bytes contents() const {
    return Bytes(bytes_.begin() + kGuard, bytes_.begin() + static_cast<ptrdiff_t>(kGuard + size_));
  }
  Bytes slot(size_t k, size_t slot_bytes) const {
    const auto first = bytes_.begin() + static_cast<ptrdiff_t>(kGuard + k * slot_bytes);
    return Bytes(first, first + static_cast<ptrdiff_t>(slot_bytes));
  }
  bool fences_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[kGuard + size_ + i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  Bytes bytes_;
  size_t size_;
};

// The lock count of a live block; -1 when the handle names none.
inline int64_t lock_count(uint16_t block) {
  uint16_t flags = 0;
  uint32_t size = 0, locks = 0;
  return QxTestBlockInfo(block, &flags, &size, &locks) != 0 ? int64_t{locks} : -1;
}

// Unlocks and frees a DIB header block handed over by buildDIBhead.
inline void free_dib_header(void* header) {
  const uint16_t block = GlobalHandle(header);
  if (block == 0) return;
  GlobalUnlock(block);
  GlobalFree(block);
}

// Writes `bytes` at `position` of a new file. Filler bytes come before
// them; a position past 1 MiB is left as a hole, so that files can reach
// towards 2 GiB without taking the space.
inline bool write_at(const std::string& path, int32_t position, const Bytes& bytes) {
  constexpr int32_t kHoleFrom = 1 << 20;
  Bytes file(position < kHoleFrom ? static_cast<size_t>(position) : 0, 0xCD);
  file.insert(file.end(), bytes.begin(), bytes.end());
  if (position < kHoleFrom) return testkit::write_file(path, file);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fseek(f, position, SEEK_SET) == 0 &&
                  std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

// An image record's fields, naturally aligned: the record itself is packed,
// and tests compare its fields by reference.
struct RecordFields {
  uint16_t name_block = 0;
  int16_t file_handle = 0;
  int32_t position = 0;
  uint16_t row_count = 0;
  uint16_t row_length = 0;
  uint16_t compression = 0;
};

// A bitmap file on disk, its file opened and handed to the loaded module.
// The bitmap sits `position` bytes into its file, after filler bytes.
class ModuleImage {
 public:
  explicit ModuleImage(const Bytes& bitmap, int32_t position = 0, const std::string& stem = "rows")
      : path_(stem) {
    if (!write_at(path_.path, position, bitmap)) return;
    OFSTRUCT of;
    file_ = OpenFile(path_.path.c_str(), &of, OF_READ);
    if (file_ <= 0) return;
    pixel_start_ =
        position +
        static_cast<int32_t>(format::read_u32le(bitmap.data() + format::file_header::kOffBits));
    init_status_ = qx().init_image(path_.path.c_str(), &image_, file_, position, 0x12345678);
  }
  explicit ModuleImage(const BmpRecipe& recipe, int32_t position = 0)
      : ModuleImage(testkit::build_bmp(recipe), position) {}

  ~ModuleImage() {
    if (ok()) qx().close_image(image_);
  }
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  static const testkit::EntryPoints& qx() { return testkit::module_entry_points(); }

  bool ok() const { return init_status_ == ST_OK; }
  uint16_t image() const { return image_; }
  // The handle given to init_image; the module owns it from then on.
  int16_t file() const { return file_; }
  const std::string& path() const { return path_.path; }
  int32_t pixel_start() const { return pixel_start_; }

  // buildDIBhead, handing the block straight back.
  uint16_t build() {
    DibHeadInfo info{};
    const uint16_t status = qx().build_dib_head(image_, &info);
    if (status == ST_OK) free_dib_header(info.header);
    return status;
  }

  // The record's fields as they stand between calls (none for a handle
  // that names no block).
  RecordFields record() const {
    RecordFields fields;
    if (const auto* r = static_cast<const image::ImageRecord*>(GlobalLock(image_))) {
      fields = {r->name_block, r->file_handle, r->position,
                r->row_count,  r->row_length,  r->compression};
      GlobalUnlock(image_);
    }
    return fields;
  }
  // Where the module's file stands now (-1 when closed or lost).
  int32_t position() const { return _llseek(record().file_handle, 0, 1); }
  uint32_t reads() const { return QxTestReadCalls(record().file_handle); }
  int64_t locks() const { return lock_count(image_); }

  uint16_t open() const { return qx().open(image_, 0); }
  uint16_t set_row(uint16_t row) const { return qx().set_row(image_, row); }
  uint16_t close_keep() const { return qx().close_keep(image_); }
  uint16_t read(uint8_t* dest, uint16_t rows, uint16_t row_bytes, uint16_t start_byte,
                ProgressRecord* progress) const {
    return qx().read_rows(image_, dest, rows, row_bytes, start_byte, progress);
  }

 private:
  testkit::TempPath path_;
  int16_t file_ = -1;
  uint16_t image_ = 0;
  uint16_t init_status_ = 0xFFFF;
  int32_t pixel_start_ = 0;
};

// Byte i of stored row s in the fixture images: distinct from its
// neighbours in both directions.
inline uint8_t stored_byte(uint32_t s, uint32_t i) {
  return static_cast<uint8_t>(s * 37u + i * 11u + 5u);
}

// Stored uncompressed rows, bottom row first, of `stored_byte` values.
inline Bytes known_rows(uint32_t rows, uint32_t row_length) {
  Bytes out;
  for (uint32_t s = 0; s < rows; ++s) {
    for (uint32_t i = 0; i < row_length; ++i) out.push_back(stored_byte(s, i));
  }
  return out;
}

// An 8-bit bitmap with a 256-colour table and the given pixel bytes.
inline BmpRecipe indexed_recipe(int32_t width, int32_t height, uint32_t compression, Bytes pixels) {
  BmpRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.bit_count = compression == 2 ? 4 : 8;
  recipe.compression = compression;
  recipe.palette = testkit::make_palette(compression == 2 ? 16 : 256, 4);
  recipe.pixels = std::move(pixels);
  return recipe;
}

// The message of the module's last_error now.
inline std::string last_message() { return testkit::last_message(testkit::module_entry_points()); }

// Makes the module record ERR_READ, so that a test can tell whether a later
// call changed last_error.
inline void provoke_read_error() {
  // Fewer than the 14 bytes of a file header.
  testkit::TempPath empty("short");
  ASSERT_TRUE(testkit::write_file(empty.path, hex("42 4D 00")));
  OFSTRUCT of;
  const int16_t file = OpenFile(empty.path.c_str(), &of, OF_READ);
  ASSERT_GT(file, 0);
  uint16_t image = 0;
  ASSERT_EQ(testkit::module_entry_points().init_image(empty.path.c_str(), &image, file, 0, 0),
            ST_BAD_FILE);
  ASSERT_EQ(last_message(), "Error reading from file.");
}

// One report as the callback saw it, with the record's fields at that time.
struct Report {
  uint16_t user_word;
  int16_t percent;
  uint32_t user_data;
  int32_t done;
  int32_t pending;
};

// A progress record whose callback logs every report and answers what
// `answer` says (go on by default). One is current at a time.
class LoggedProgress {
 public:
  explicit LoggedProgress(int32_t interval = 0x7FFFFFFF, int32_t total = 100) {
    record.callback = &LoggedProgress::callback;
    record.interval = interval;
    record.total = total;
    record.user_data = 0xCAFEF00D;
    record.user_word = 0xBEEF;
    current() = this;
  }
  ~LoggedProgress() { current() = nullptr; }
  LoggedProgress(const LoggedProgress&) = delete;
  LoggedProgress& operator=(const LoggedProgress&) = delete;

  // Packed for the host's layout; aligned here so that its fields can be
  // compared in place.
  alignas(8) ProgressRecord record{};
  std::vector<Report> reports;
  // Given the number of the report (from 0); answers the callback's result.
  std::function<uint16_t(size_t)> answer = [](size_t) -> uint16_t { return 1; };

 private:
  static LoggedProgress*& current() {
    static LoggedProgress* instance = nullptr;
    return instance;
  }
  static uint16_t callback(uint16_t user_word, int16_t percent, uint32_t user_data) {
    LoggedProgress* self = current();
    if (self == nullptr) return 1;
    self->reports.push_back(
        {user_word, percent, user_data, self->record.done, self->record.pending});
    return self->answer(self->reports.size() - 1);
  }
};

}  // namespace qx::rowstest
