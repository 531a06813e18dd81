// The memory stream beside std::vector<uint8_t>: appending records of 1 to 4096 bytes,
// into a new stream each time (growth) and into one emptied and refilled each time
// (the per-tick pattern, where the block is kept).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "BenchReport.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/Streams.h"

using namespace Kovan;

namespace
{
  // glibc serves blocks above a moving threshold with fresh mmap pages, and which
  // case first frees such a block decides the threshold for all the later ones. A
  // fixed threshold keeps every case on the same heap, so the ratios compare the
  // streams, not the order of the cases.
  struct THeapsUp
  {
    THeapsUp()
    {
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      mallopt(M_TRIM_THRESHOLD, 128 << 20);
      CreateSpecificHeapAllocators();
    }
  };
  const THeapsUp sHeapsUp;

  // Bytes appended per iteration, whatever the record size.
  constexpr size_t TOTAL_BYTES = 256 * 1024;

  // The largest record; smaller ones are its first bytes.
  const uint8_t* Record()
  {
    static const std::vector<uint8_t> sRecord = [] {
      std::vector<uint8_t> bytes(4096);
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 31);
      return bytes;
    }();
    return sRecord.data();
  }

  void RecordSizes(benchmark::internal::Benchmark* parBench)
  {
    KovBench::Sizes(parBench, "recordBytes", {1, 16, 64, 256, 1024, 4096});
  }

  void SetCounters(benchmark::State& parState)
  {
    parState.SetBytesProcessed(int64_t(parState.iterations()) * int64_t(TOTAL_BYTES));
  }

  void BM_MemoryStream_AppendFresh(benchmark::State& state)
  {
    const size_t size = size_t(state.range(0));
    const uint8_t* record = Record();
    for (auto _ : state)
    {
      TMemoryStream stream;
      for (size_t done = 0; done < TOTAL_BYTES; done += size)
        stream.Write(record, size);
      benchmark::DoNotOptimize(stream.Pointer());
    }
    SetCounters(state);
  }
  BENCHMARK(BM_MemoryStream_AppendFresh)->Name("AppendFresh/Kovan::TMemoryStream")->Apply(RecordSizes);

  void BM_Vector_AppendFresh(benchmark::State& state)
  {
    const size_t size = size_t(state.range(0));
    const uint8_t* record = Record();
    for (auto _ : state)
    {
      std::vector<uint8_t> bytes;
      for (size_t done = 0; done < TOTAL_BYTES; done += size)
        bytes.insert(bytes.end(), record, record + size);
      benchmark::DoNotOptimize(bytes.data());
    }
    SetCounters(state);
  }
  BENCHMARK(BM_Vector_AppendFresh)->Name("AppendFresh/std::vector<uint8_t>")->Apply(RecordSizes);

  void BM_MemoryStream_AppendReused(benchmark::State& state)
  {
    const size_t size = size_t(state.range(0));
    const uint8_t* record = Record();
    TMemoryStream stream;
    for (auto _ : state)
    {
      stream.Seek(0);
      stream.SetSize(0);
      for (size_t done = 0; done < TOTAL_BYTES; done += size)
        stream.Write(record, size);
      benchmark::DoNotOptimize(stream.Pointer());
    }
    SetCounters(state);
  }
  BENCHMARK(BM_MemoryStream_AppendReused)->Name("AppendReused/Kovan::TMemoryStream")->Apply(RecordSizes);

  void BM_Vector_AppendReused(benchmark::State& state)
  {
    const size_t size = size_t(state.range(0));
    const uint8_t* record = Record();
    std::vector<uint8_t> bytes;
    for (auto _ : state)
    {
      bytes.clear();
      for (size_t done = 0; done < TOTAL_BYTES; done += size)
        bytes.insert(bytes.end(), record, record + size);
      benchmark::DoNotOptimize(bytes.data());
    }
    SetCounters(state);
  }
  BENCHMARK(BM_Vector_AppendReused)->Name("AppendReused/std::vector<uint8_t>")->Apply(RecordSizes);
}
