// Streaming copy and index widening beside their standard-library peers on the
// same buffers. The streaming copy pays off on blocks larger than the cache, where
// bypassing it leaves the cache to the reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchReport.h"
#include "KovCore/Headers/CopyMemory.h"

namespace
{
  // Two 64-byte-aligned blocks for source and destination. aligned_alloc needs the size to be a
  // multiple of 64, and every size registered here is.
  struct TAlignedBuffers
  {
    explicit TAlignedBuffers(size_t parSize)
      : Src(static_cast<char*>(std::aligned_alloc(64, parSize))), Dst(static_cast<char*>(std::aligned_alloc(64, parSize)))
    {
      // Source bytes repeat 0 to 255 by truncation. Zeroing the destination writes every page
      // before timing starts, so first-touch page faults stay out of the measurement.
      for (size_t i = 0; i < parSize; ++i)
        Src[i] = static_cast<char>(i);
      std::memset(Dst, 0, parSize);
    }
    ~TAlignedBuffers()
    {
      std::free(Src);
      std::free(Dst);
    }
    char* Src;
    char* Dst;
  };

  void BM_StreamingCopy(benchmark::State& state)
  {
    size_t size = static_cast<size_t>(state.range(0));
    TAlignedBuffers b(size);
    for (auto _ : state)
    {
      Kovan::CopyMemoryFromSystemToVideo(b.Dst, b.Src, size);
      // Makes the copied bytes count as observed, so the compiler cannot drop the copy as dead
      // stores.
      benchmark::ClobberMemory();
    }
    // Bytes are iterations times block size: 100 iterations at 256 KiB report 26,214,400 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  }

  void BM_StdMemcpy(benchmark::State& state)
  {
    size_t size = static_cast<size_t>(state.range(0));
    TAlignedBuffers b(size);
    for (auto _ : state)
    {
      std::memcpy(b.Dst, b.Src, size);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  }

  void BM_WidenIndices(benchmark::State& state)
  {
    size_t count = static_cast<size_t>(state.range(0));
    std::vector<uint16_t> in(count);
    // i * 31 keeps only its low 16 bits: i = 3000 gives 93000, stored as 27464.
    for (size_t i = 0; i < count; ++i)
      in[i] = static_cast<uint16_t>(i * 31);
    std::vector<uint32_t> out(count);
    for (auto _ : state)
    {
      // The count is passed as 32 bits, and the largest registered count, 65536, fits.
      Kovan::CopyIndex16bitsFromSystemToIndex32bitsInMemory(out.data(), in.data(), static_cast<uint32_t>(count));
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
  }

  void BM_StdCopyWiden(benchmark::State& state)
  {
    size_t count = static_cast<size_t>(state.range(0));
    std::vector<uint16_t> in(count);
    for (size_t i = 0; i < count; ++i)
      in[i] = static_cast<uint16_t>(i * 31);
    std::vector<uint32_t> out(count);
    for (auto _ : state)
    {
      // std::copy converts each uint16_t to uint32_t on assignment, giving the widening through
      // the standard library.
      std::copy(in.begin(), in.end(), out.begin());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
  }
}

namespace
{
  // 64 MiB blocks take a second per repetition: only in a full report.
  void Bytes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {4 << 10, 256 << 10, 8 << 20}, {64 << 20}); }
  // 1 Ki and 64 Ki indices, that is 2 KiB read and 4 KiB written, then 128 KiB read and 256 KiB
  // written.
  void Indices(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "indices", {1 << 10, 1 << 16}); }
}

// Shared prefixes pair the cases: Copy/ for the block copies and Widen16To32/ for the index
// widening.
BENCHMARK(BM_StreamingCopy)->Name("Copy/Kovan::CopyMemoryFromSystemToVideo")->Apply(Bytes);
BENCHMARK(BM_StdMemcpy)->Name("Copy/std::memcpy")->Apply(Bytes);
BENCHMARK(BM_WidenIndices)->Name("Widen16To32/Kovan::CopyIndex16bitsFromSystemToIndex32bitsInMemory")->Apply(Indices);
BENCHMARK(BM_StdCopyWiden)->Name("Widen16To32/std::copy")->Apply(Indices);
