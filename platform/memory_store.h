// The bytes of a memory file (include/qx2bmp/memory_file.h): blocks of
// memory appended at the end, whose blocks the host may let go once read.
// The file table (files.cpp) holds a store for each memory file and its
// handles; views (views.cpp) hold it for the pieces that read it. Each
// call takes the store's own lock, so that handles and views on one store
// may be read on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qx::platform {

inline constexpr size_t kMemoryBlock = 64 * 1024;

struct MemoryStore {
  std::mutex mutex;
  // Block k holds bytes [k * kMemoryBlock, (k + 1) * kMemoryBlock); a null
  // block was let go. Only the last block may be partly filled.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  // Blocks let go, kept for the next appends: a picture fed in pieces and
  // let go behind its rows reuses a few blocks instead of new memory.
  // Room for kSpareBlocks is reserved when the store is made, so that
  // keeping one never allocates.
  std::vector<std::unique_ptr<uint8_t[]>> spare;
  uint64_t size = 0;
  // Blocks [gone_first, gone_last) are all let go: a let-go that goes on
  // from there (a picture's rows, band after band) looks at new blocks only.
  uint64_t gone_first = 0;
  uint64_t gone_last = 0;
};

// A new empty store, or null when memory is short.
std::shared_ptr<MemoryStore> new_store();

// Appends `count` bytes; false when memory is short or the size would pass
// INT64_MAX, and then nothing is appended.
bool append_to_store(MemoryStore& s, const uint8_t* bytes, size_t count);

// Copies up to `count` bytes from `at`, stopping at the end; bytes let go
// are zeros. Answers the bytes copied.
int64_t read_store(MemoryStore& s, uint8_t* dest, uint64_t count, uint64_t at);

// Lets go of the blocks that lie wholly within [from, to) and below the
// end; reads of them answer zeros from then on.
void let_go_of_store(MemoryStore& s, uint64_t from, uint64_t to);

int64_t store_size(MemoryStore& s);

}  // namespace qx::platform
