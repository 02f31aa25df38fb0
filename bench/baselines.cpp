// What the module's rows are measured against: the system's own read of the
// same file bytes, and plain copies and fills of the same output size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cases.h"

namespace qx::bench {
namespace {

constexpr uint32_t kChunk = 32000;  // the module's whole-image chunk

// The pixel data in 32000-byte chunks from one open descriptor, the way the
// whole-image read takes it; answers the bytes read.
uint64_t read_in_chunks(int fd, const BenchImage& image, uint8_t* dest) {
  if (::lseek(fd, image.pixel_offset, SEEK_SET) < 0) return 0;
  uint64_t total = 0;
  while (total < image.pixel_bytes) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(kChunk, image.pixel_bytes - total));
    const ssize_t got = ::read(fd, dest + total, chunk);
    if (got <= 0) break;
    total += static_cast<uint64_t>(got);
  }
  return total;
}

void bench_read(benchmark::State& state, const BenchImage* image, Buffers* buffers) {
  const int fd = ::open(image->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the image file");
    return;
  }
  uint64_t got = 0;
  for (auto _ : state) {
    got = read_in_chunks(fd, *image, buffers->dest.data());
    benchmark::ClobberMemory();
  }
  ::close(fd);
  if (got != image->pixel_bytes) {
    state.SkipWithError("short read of the pixel data");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * got));
}

void bench_memcpy(benchmark::State& state, const BenchImage* image, Buffers* buffers) {
  for (auto _ : state) {
    std::memcpy(buffers->dest.data(), buffers->source.data(), image->output_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->output_bytes));
}

void bench_memset(benchmark::State& state, const BenchImage* image, Buffers* buffers) {
  for (auto _ : state) {
    std::memset(buffers->dest.data(), 0x5A, image->output_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->output_bytes));
}

// memset into a new buffer each time, from the system (see main): what the
// fresh decodes pay for their pages, with nothing to decode.
void bench_memset_fresh(benchmark::State& state, const BenchImage* image, Buffers*) {
  for (auto _ : state) {
    auto* dest = static_cast<uint8_t*>(std::malloc(image->output_bytes));
    if (dest == nullptr) {
      state.SkipWithError("out of memory");
      return;
    }
    std::memset(dest, 0x5A, image->output_bytes);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
    std::free(dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->output_bytes));
}

}  // namespace

Buffers make_buffers(const BenchImage& image) {
  Buffers b;
  b.dest.assign(std::max(image.output_bytes, image.pixel_bytes), 0);
  b.source.assign(image.expected.begin(), image.expected.end());
  return b;
}

void register_baselines(const BenchImage& image, Buffers& buffers) {
  const auto add = [&](const char* name, auto fn) {
    benchmark::RegisterBenchmark((image.name + "/" + name).c_str(), fn, &image, &buffers)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  add(case_name::kRead, bench_read);
  add(case_name::kMemcpy, bench_memcpy);
  add(case_name::kMemset, bench_memset);
  add(case_name::kMemsetFresh, bench_memset_fresh);
}

}  // namespace qx::bench
