// A plain model of a file view: the view's bytes laid out in order from
// its pieces and the bytes of the files they name, each byte a file cannot
// supply marked as missing and each byte whose read fails marked so, and
// what a read from a place answers.
// The platform's views, however they find a piece and read it, must agree
// with it.
#pragma once

#include <qx2bmp/file_view.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

// `size` bytes that differ from place to place and from seed to seed, so
// that a byte read from the wrong place of a view or a file shows.
Bytes hashed_bytes(size_t size, uint32_t seed);

// A file the pieces may name: its handle and the bytes it holds, or none
// when every read of it fails.
struct ModelFile {
  int16_t handle = 0;
  const Bytes* bytes = nullptr;
};

constexpr int16_t kMissing = -1;  // past its file's end
constexpr int16_t kFailing = -2;  // its file's read fails

struct ViewModel {
  std::vector<int16_t> bytes;  // the view's bytes from its start, or kMissing or kFailing
  uint64_t size = 0;           // past bytes.size() every byte is missing
};

// Lays out the view of well-formed `pieces` over `files` (every file piece
// names one of them). Answers false when more than `cap` bytes would have
// to be laid out; missing bytes at the view's end take no room.
bool view_model(const std::vector<QxViewPiece>& pieces, const std::vector<ModelFile>& files,
                uint64_t cap, ViewModel& model);

// The bytes a read of `count` from `at` answers: up to the first missing
// or failing byte or the view's end.
Bytes model_read(const ViewModel& model, uint64_t at, size_t count);

// A handle on the model: its position, and whether a seek below 0 or past
// INT32_MAX lost it (then reads answer nothing and seeks from here fail).
struct ModelCursor {
  int64_t position = 0;
  bool lost = false;
};

// What _llseek answers, the cursor moved as it moves the handle; an origin
// other than 0, 1 and 2 changes nothing.
int32_t model_seek(const ViewModel& model, ModelCursor& cursor, int32_t offset, int16_t origin);

// What _lread answers, its bytes in `got`, the cursor moved past them.
int32_t model_lread(const ViewModel& model, ModelCursor& cursor, size_t count, Bytes& got);

}  // namespace qx::testkit
