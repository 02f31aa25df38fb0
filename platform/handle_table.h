// Handle allocation shared by the block, file and module tables.
#pragma once

#include <cstdint>

namespace qx::platform {

// Handles run from 1 to `capacity`. New handles are taken in rising order,
// wrapping round, so a freed handle is not handed out again while unused
// ones remain and a stale handle keeps failing as long as possible.
struct HandleCursor {
  uint32_t capacity;
  uint32_t next = 1;
  uint32_t live = 0;
};

// Answers a handle whose slot `is_free` accepts, or 0 when all are taken.
template <typename IsFree>
uint32_t take_handle(HandleCursor& cursor, IsFree is_free) {
  if (cursor.live >= cursor.capacity) return 0;
  for (uint32_t tried = 0; tried < cursor.capacity; ++tried) {
    const uint32_t handle = cursor.next;
    cursor.next = handle == cursor.capacity ? 1 : handle + 1;
    if (is_free(handle)) {
      ++cursor.live;
      return handle;
    }
  }
  return 0;
}

inline void give_back_handle(HandleCursor& cursor) { --cursor.live; }

}  // namespace qx::platform
