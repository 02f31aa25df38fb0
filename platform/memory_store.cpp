// Memory files' bytes: blocks appended and let go under the store's lock.
#include "platform/memory_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qx::platform {
namespace {

// Spare blocks a store keeps: enough for the few pieces a fed picture has
// in flight between an append and the let-go behind its rows.
constexpr size_t kSpareBlocks = 4;

}  // namespace

std::shared_ptr<MemoryStore> new_store() {
  try {
    auto s = std::make_shared<MemoryStore>();
    s->spare.reserve(kSpareBlocks);
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool append_to_store(MemoryStore& s, const uint8_t* bytes, size_t count) {
  if (count == 0) return true;
  std::lock_guard lock(s.mutex);
  uint64_t end;
  if (__builtin_add_overflow(s.size, count, &end) || end > INT64_MAX) return false;
  const size_t had = s.blocks.size();
  const auto needed = static_cast<size_t>((end + kMemoryBlock - 1) / kMemoryBlock);
  // Every block is had before a byte is copied, so that a failure changes
  // nothing the readers see.
  try {
    // Doubling, so that a file appended in small pieces moves its list of
    // blocks a few times only.
    if (s.blocks.capacity() < needed) s.blocks.reserve(std::max(needed, 2 * s.blocks.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (s.blocks.size() < needed) {
    std::unique_ptr<uint8_t[]> block;
    if (!s.spare.empty()) {
      block = std::move(s.spare.back());
      s.spare.pop_back();
    } else {
      block.reset(new (std::nothrow) uint8_t[kMemoryBlock]);
    }
    if (block == nullptr) {
      while (s.blocks.size() > had) {
        if (s.spare.size() < kSpareBlocks) s.spare.push_back(std::move(s.blocks.back()));
        s.blocks.pop_back();
      }
      return false;
    }
    s.blocks.push_back(std::move(block));  // within the reserve: no allocation
  }
  for (size_t done = 0; done < count;) {
    const uint64_t at = s.size + done;
    const auto into = static_cast<size_t>(at % kMemoryBlock);
    const size_t n = std::min(count - done, kMemoryBlock - into);
    std::memcpy(s.blocks[static_cast<size_t>(at / kMemoryBlock)].get() + into, bytes + done, n);
    done += n;
  }
  s.size = end;
  return true;
}

int64_t read_store(MemoryStore& s, uint8_t* dest, uint64_t count, uint64_t at) {
  std::lock_guard lock(s.mutex);
  if (at >= s.size) return 0;
  const uint64_t wanted = std::min(count, s.size - at);
  for (uint64_t done = 0; done < wanted;) {
    const uint64_t from = at + done;
    const auto into = static_cast<size_t>(from % kMemoryBlock);
    const auto n = static_cast<size_t>(std::min<uint64_t>(wanted - done, kMemoryBlock - into));
    const uint8_t* block = s.blocks[static_cast<size_t>(from / kMemoryBlock)].get();
    if (block == nullptr) {
      std::memset(dest + done, 0, n);
    } else {
      std::memcpy(dest + done, block + into, n);
    }
    done += n;
  }
  return static_cast<int64_t>(wanted);
}

void let_go_of_store(MemoryStore& s, uint64_t from, uint64_t to) {
  std::lock_guard lock(s.mutex);
  to = std::min(to, s.size);
  if (to <= from) return;
  // Whole blocks only: the first that starts at or after `from`, up to the
  // last that ends at or before `to`.
  const uint64_t first = from / kMemoryBlock + (from % kMemoryBlock != 0 ? 1 : 0);
  const uint64_t last = to / kMemoryBlock;
  if (last <= first) return;
  uint64_t k = first;
  if (first >= s.gone_first && first <= s.gone_last) {
    k = std::max(first, s.gone_last);
    s.gone_last = std::max(last, s.gone_last);
  } else {
    s.gone_first = first;
    s.gone_last = last;
  }
  for (; k < last; ++k) {
    std::unique_ptr<uint8_t[]>& block = s.blocks[static_cast<size_t>(k)];
    if (block == nullptr) continue;
    if (s.spare.size() < kSpareBlocks) {
      s.spare.push_back(std::move(block));
    } else {
      block.reset();
    }
  }
}

int64_t store_size(MemoryStore& s) {
  std::lock_guard lock(s.mutex);
  return static_cast<int64_t>(s.size);
}

}  // namespace qx::platform
