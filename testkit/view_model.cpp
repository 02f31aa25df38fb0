#include "testkit/view_model.h"

namespace qx::testkit {
namespace {

// The view as it is laid out: bytes so far, and missing bytes after them
// that take room only once a byte that can be had follows them.
struct Layout {
  ViewModel& model;
  uint64_t cap;
  uint64_t missing = 0;
};

// Lays out one byte that can be had; false when it would pass the cap.
bool put(Layout& layout, uint8_t byte) {
  std::vector<int16_t>& bytes = layout.model.bytes;
  if (bytes.size() + layout.missing >= layout.cap) return false;
  bytes.insert(bytes.end(), layout.missing, -1);
  layout.missing = 0;
  bytes.push_back(byte);
  return true;
}

const Bytes* file_bytes(const std::vector<ModelFile>& files, int16_t handle) {
  for (const ModelFile& f : files) {
    if (f.handle == handle) return f.bytes;
  }
  return nullptr;
}

// `length` bytes of `file` from `offset`; past its end each is missing,
// and the ones past the end are counted rather than walked.
bool put_run(Layout& layout, const Bytes& file, uint64_t offset, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (offset + i >= file.size()) {
      layout.missing += length - i;
      return true;
    }
    if (!put(layout, file[offset + i])) return false;
  }
  return true;
}

}  // namespace

bool view_model(const std::vector<QxViewPiece>& pieces, const std::vector<ModelFile>& files,
                uint64_t cap, ViewModel& model) {
  model = ViewModel{};
  Layout layout{model, cap};
  for (const QxViewPiece& p : pieces) {
    if (p.kind == QX_PIECE_BYTES) {
      const auto* bytes = static_cast<const uint8_t*>(p.bytes);
      for (uint64_t i = 0; i < p.length; ++i) {
        if (!put(layout, bytes[i])) return false;
      }
      model.size += p.length;
      continue;
    }
    const Bytes* file = file_bytes(files, p.file);
    if (file == nullptr) return false;
    if (p.kind == QX_PIECE_FILE) {
      if (!put_run(layout, *file, p.offset, p.length)) return false;
      model.size += p.length;
      continue;
    }
    for (uint64_t k = 0; k < p.count; ++k) {
      if (p.length != 0 && p.offset + k * p.stride >= file->size()) {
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
  Bytes out;
  for (uint64_t p = at; out.size() < count && p < model.bytes.size() && model.bytes[p] >= 0; ++p) {
    out.push_back(static_cast<uint8_t>(model.bytes[p]));
  }
  return out;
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

Bytes model_lread(const ViewModel& model, ModelCursor& cursor, size_t count) {
  if (cursor.lost) return {};
  Bytes got = model_read(model, static_cast<uint64_t>(cursor.position), count);
  cursor.position += static_cast<int64_t>(got.size());
  return got;
}

}  // namespace qx::testkit
