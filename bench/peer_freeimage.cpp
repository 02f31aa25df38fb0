// The peer row: FreeImage decoding the same file into a new bitmap.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/cases.h"

namespace qx::bench {
namespace {

// FreeImage keeps its rows bottom-up, as the file does, `pitch` apart.
bool same_as_expected(const BenchImage& image, FIBITMAP* bitmap) {
  // A bitmap of another depth has a different row layout, so it is refused before any bytes are
  // compared.
  if (bitmap == nullptr || FreeImage_GetBPP(bitmap) != image.bit_count) return false;
  const unsigned pitch = FreeImage_GetPitch(bitmap);
  const uint8_t* bits = FreeImage_GetBits(bitmap);
  // Rows are compared singly because the pitch may exceed row_length; padding beyond row_length is
  // ignored.
  for (int32_t y = 0; y < image.height; ++y) {
    if (std::memcmp(bits + size_t(y) * pitch, image.expected.data() + size_t(y) * image.row_length,
                    image.row_length) != 0)
      return false;
  }
  return true;
}

// One untimed load proves the decode right and is released before the loop. Each timed pass then
// loads and unloads its own bitmap, so allocation and release are part of the cost.
void bench_peer(benchmark::State& state, const BenchImage* image) {
  FIBITMAP* check = FreeImage_Load(FIF_BMP, image->path.c_str(), 0);
  const bool ok = same_as_expected(*image, check);
  if (check != nullptr) FreeImage_Unload(check);
  if (!ok) {
    state.SkipWithError("FreeImage decoded other rows");
    return;
  }
  for (auto _ : state) {
    FIBITMAP* bitmap = FreeImage_Load(FIF_BMP, image->path.c_str(), 0);
    benchmark::DoNotOptimize(bitmap);
    FreeImage_Unload(bitmap);
  }
  // Counts decoded bytes, as the module's fresh case does, so the two rates divide directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image->output_bytes));
}

}  // namespace

void register_peer_cases(const BenchImage& image) {
  // Only the address of `image` is stored, so the caller's list must stay in place until the
  // benchmarks have run.
  benchmark::RegisterBenchmark((image.name + "/" + case_name::kPeer).c_str(), bench_peer, &image)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace qx::bench
