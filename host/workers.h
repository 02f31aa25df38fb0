// Worker processes for commands over a collection. Each worker is a
// process of its own, so that a file that brings one down costs that file
// alone; it loads the module itself, takes one file at a time and hands
// back what it printed. Results are printed in the order of the files,
// whatever finishes first, so any number of workers prints the same lines.
// The files come from the walk as they are found, and what a file printed
// is let go once it is printed: memory does not grow with the number of
// files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/collection.h"

namespace qx::host {

// What one file came to: its exit status, a classification of the
// command's own (check's verdict), and what the task printed.
struct Outcome {
  int status = 0;
  uint32_t kind = 0;
  std::string out;
  std::string err;
};

// Runs in a worker for one item: prints to standard output and error as a
// command for one file would, and answers its status and kind.
using Task = int (*)(const Item& item, const void* context, uint32_t& kind);
// Runs once in each worker before its first item (loads the module); a
// non-zero answer ends the worker, and its items fail with what it printed.
using WorkerStart = int (*)(const void* context);
// Runs in the parent for each item in the walk's order, before any worker
// sees it; answers true with the item's outcome where the parent settles
// it itself.
using Screen = bool (*)(void* context, const Item& item, Outcome& outcome);

struct PoolOptions {
  unsigned jobs = 1;
  bool progress = false;  // a bar over files and bytes on standard error
  const char* label = "";
  // The kind of an item no task answered for: its worker did not start,
  // or ended while it read the file.
  uint32_t failed_kind = 0;
};

inline constexpr uint32_t kKinds = 8;

// What the run came to: the files, their bytes, how many of each kind.
struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::array<uint64_t, kKinds> kinds{};
  int status = 0;  // the worst of the files'
};

// Runs `task` over every item of the walk and prints each outcome in item
// order. A terminating signal stops every worker (each removes its own
// temporary output) and is answered in `signal`; the tally is of those
// finished.
Tally run_pool(Walk& walk, const PoolOptions& options, WorkerStart start, Task task,
               const void* context, Screen screen, void* screen_context, int& signal);

// The number of cores this process may run on.
unsigned available_cores();

}  // namespace qx::host
