#include "testkit/view_model.h"

#include <algorithm>

namespace qx::testkit {
namespace {

// The view as it is laid out: bytes so far, and missing bytes after them
// that take room only once a byte that can be had follows them.
struct Layout {
  ViewModel& model;
  uint64_t cap;
  uint64_t missing = 0;
};

// Lays out `count` bytes that take room: from `from`, or failing ones when
// it is null. False when they would pass the cap.
bool put(Layout& layout, const uint8_t* from, uint64_t count) {
  std::vector<int16_t>& bytes = layout.model.bytes;
  if (count == 0) return true;
  if (layout.missing > layout.cap || count > layout.cap - layout.missing ||
      bytes.size() > layout.cap - layout.missing - count) {
    return false;
  }
  bytes.insert(bytes.end(), layout.missing, kMissing);
  layout.missing = 0;
  if (from == nullptr) {
    bytes.insert(bytes.end(), count, kFailing);
  } else {
    bytes.insert(bytes.end(), from, from + count);
  }
  return true;
}

const ModelFile* find_file(const std::vector<ModelFile>& files, int16_t handle) {
  for (const ModelFile& f : files) {
    if (f.handle == handle) return &f;
  }
  return nullptr;
}

// `length` bytes of `file` from `offset`; past its end each is missing,
// and in a file whose reads fail each fails.
bool put_run(Layout& layout, const ModelFile& file, uint64_t offset, uint64_t length) {
  if (file.bytes == nullptr) return put(layout, nullptr, length);
  const Bytes& bytes = *file.bytes;
  const uint64_t there =
      offset < bytes.size() ? std::min<uint64_t>(length, bytes.size() - offset) : 0;
  if (there != 0 && !put(layout, bytes.data() + offset, there)) return false;
  layout.missing += length - there;
  return true;
}

// Whether the byte at `at` fails, so that a read from there answers -1.
bool model_fails(const ViewModel& model, uint64_t at) {
  return at < model.bytes.size() && model.bytes[at] == kFailing;
}

}  // namespace

bool view_model(const std::vector<QxViewPiece>& pieces, const std::vector<ModelFile>& files,
                uint64_t cap, ViewModel& model) {
  model = ViewModel{};
  Layout layout{model, cap};
  for (const QxViewPiece& p : pieces) {
    if (p.kind == QX_PIECE_BYTES) {
      if (p.length != 0 && !put(layout, static_cast<const uint8_t*>(p.bytes), p.length)) {
        return false;
      }
      model.size += p.length;
      continue;
    }
    const ModelFile* file = find_file(files, p.file);
    if (file == nullptr) return false;
    if (p.kind == QX_PIECE_FILE) {
      if (!put_run(layout, *file, p.offset, p.length)) return false;
      model.size += p.length;
      continue;
    }
    // Takes of no bytes add nothing, however many.
    for (uint64_t k = 0; p.length != 0 && k < p.count; ++k) {
      if (file->bytes != nullptr && p.offset + k * p.stride >= file->bytes->size()) {
        // This take and all after it lie past the file's end.
        layout.missing += (p.count - k) * p.length;
        break;
      }
      if (!put_run(layout, *file, p.offset + k * p.stride, p.length)) return false;
    }
    model.size += p.count * p.length;
  }
  return true;
}

Bytes model_read(const ViewModel& model, uint64_t at, size_t count) {
  if (at >= model.bytes.size()) return {};
  const auto from = model.bytes.begin() + static_cast<std::ptrdiff_t>(at);
  const auto end =
      from + static_cast<std::ptrdiff_t>(std::min<uint64_t>(count, model.bytes.size() - at));
  return Bytes(from, std::find_if(from, end, [](int16_t b) { return b < 0; }));
}

int32_t model_seek(const ViewModel& model, ModelCursor& cursor, int32_t offset, int16_t origin) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      if (cursor.lost) return -1;
      base = cursor.position;
      break;
    case 2:
      base = static_cast<int64_t>(model.size);
      break;
    default:
      return -1;
  }
  // In 128 bits: the view's size may come near INT64_MAX.
  const __int128 target = __int128{base} + offset;
  cursor.lost = target < 0 || target > INT32_MAX;
  if (cursor.lost) return -1;
  cursor.position = static_cast<int64_t>(target);
  return static_cast<int32_t>(target);
}

int32_t model_lread(const ViewModel& model, ModelCursor& cursor, size_t count, Bytes& got) {
  got.clear();
  if (cursor.lost || count == 0) return 0;
  const auto at = static_cast<uint64_t>(cursor.position);
  if (model_fails(model, at)) return -1;
  got = model_read(model, at, count);
  cursor.position += static_cast<int64_t>(got.size());
  return static_cast<int32_t>(got.size());
}

Bytes hashed_bytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    const auto x = static_cast<uint32_t>(i) + seed * 0x9E3779B9u;
    bytes[i] = static_cast<uint8_t>((x * 2654435761u) >> 24);
  }
  return bytes;
}

}  // namespace qx::testkit
