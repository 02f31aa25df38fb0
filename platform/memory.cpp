// Global memory blocks behind 16-bit handles.
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/handle_table.h"

namespace qx::platform {
namespace {

struct Block {
  uint8_t* bytes = nullptr;  // null while the slot is free
  uint32_t size = 0;
  uint16_t flags = 0;
  uint32_t locks = 0;
};

// Who writes what: GlobalAlloc and GlobalFree change the table and the
// address index; GlobalLock and GlobalUnlock change lock counts only.
struct BlockTable {
  std::mutex mutex;
  std::array<Block, QX_GLOBAL_MAX_BLOCKS + 1> blocks{};  // slot 0 never used
  HandleCursor cursor{QX_GLOBAL_MAX_BLOCKS};
  std::map<uintptr_t, uint16_t> by_address;  // first byte -> handle, live blocks
  uint32_t fail_countdown = 0;               // test hook: 1 fails the next alloc
};

BlockTable& table() {
  static BlockTable* const instance = new BlockTable;  // lives as long as the process
  return *instance;
}

Block* live_block(BlockTable& t, uint16_t handle) {
  if (handle == 0 || t.blocks[handle].bytes == nullptr) return nullptr;
  return &t.blocks[handle];
}

bool injected_failure(BlockTable& t) {
  if (t.fail_countdown == 0) return false;
  return --t.fail_countdown == 0;
}

}  // namespace
}  // namespace qx::platform

using namespace qx::platform;

extern "C" uint16_t GlobalAlloc(uint16_t flags, uint32_t size) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  if (injected_failure(t) || size > QX_GLOBAL_MAX_BYTES) return 0;
  const uint32_t handle =
      take_handle(t.cursor, [&](uint32_t h) { return t.blocks[h].bytes == nullptr; });
  if (handle == 0) return 0;
  // A 0-byte block still owns one byte, so that its lock answers a pointer.
  auto* bytes = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (bytes == nullptr) {
    give_back_handle(t.cursor);
    return 0;
  }
  t.blocks[handle] = Block{bytes, size, flags, 0};
  t.by_address.emplace(reinterpret_cast<uintptr_t>(bytes), static_cast<uint16_t>(handle));
  return static_cast<uint16_t>(handle);
}

extern "C" void* GlobalLock(uint16_t block) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  Block* b = live_block(t, block);
  if (b == nullptr) return nullptr;
  ++b->locks;
  return b->bytes;
}

extern "C" uint16_t GlobalUnlock(uint16_t block) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  Block* b = live_block(t, block);
  if (b == nullptr || b->locks == 0) return 0;
  --b->locks;
  return b->locks != 0 ? 1 : 0;
}

extern "C" uint16_t GlobalFree(uint16_t block) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  Block* b = live_block(t, block);
  // A locked block is in use by someone's running call: keep it.
  if (b == nullptr || b->locks != 0) return block;
  t.by_address.erase(reinterpret_cast<uintptr_t>(b->bytes));
  std::free(b->bytes);
  *b = Block{};
  give_back_handle(t.cursor);
  return 0;
}

extern "C" uint16_t GlobalHandle(const void* bytes) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  const auto address = reinterpret_cast<uintptr_t>(bytes);
  auto it = t.by_address.upper_bound(address);
  if (it == t.by_address.begin()) return 0;
  --it;
  const Block& b = t.blocks[it->second];
  const uintptr_t extent = b.size == 0 ? 1 : b.size;
  if (address - it->first >= extent || b.locks == 0) return 0;
  return it->second;
}

extern "C" uint32_t GlobalSize(uint16_t block) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  const Block* b = live_block(t, block);
  return b == nullptr ? 0 : b->size;
}

extern "C" void QxTestFailAlloc(uint32_t n) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  t.fail_countdown = n;
}

extern "C" uint32_t QxTestLiveBlocks(void) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  return t.cursor.live;
}

extern "C" int QxTestBlockInfo(uint16_t block, uint16_t* flags, uint32_t* size, uint32_t* locks) {
  BlockTable& t = table();
  std::lock_guard lock(t.mutex);
  const Block* b = live_block(t, block);
  if (b == nullptr) return 0;
  if (flags != nullptr) *flags = b->flags;
  if (size != nullptr) *size = b->size;
  if (locks != nullptr) *locks = b->locks;
  return 1;
}
