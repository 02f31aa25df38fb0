// Worker processes for commands over a collection. Each worker is a
// process of its own, which loads the module itself (the module keeps one
// read-ahead buffer and one last error per process), takes one file at a
// time and hands back what it printed. Results are printed in the order of
// the files, whatever finishes first, so any number of workers prints the
// same lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Runs in a worker for item `index`: prints to standard output and error
// as a command for one file would, and answers its status and kind.
using Task = int (*)(const std::vector<Item>& items, size_t index, const void* context,
                     uint32_t& kind);
// Runs once in each worker before its first item (loads the module); a
// non-zero answer ends the worker, and its items fail with what it printed.
using WorkerStart = int (*)(const void* context);

struct PoolOptions {
  unsigned jobs = 1;
  bool progress = false;  // a bar over files and bytes on standard error
  const char* label = "";
  // The kind of an item no task answered for: its worker did not start,
  // or ended while it read the file.
  uint32_t failed_kind = 0;
};

// Runs `task` over every item and prints each outcome in item order. A
// terminating signal stops every worker (each removes its own temporary
// output) and is answered in `signal`; the outcomes are those finished.
std::vector<Outcome> run_pool(const std::vector<Item>& items, const PoolOptions& options,
                              WorkerStart start, Task task, const void* context, int& signal);

// The number of cores this process may run on.
unsigned available_cores();

}  // namespace qx::host
