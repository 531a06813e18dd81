// The library's vectors beside std::vector, absl::InlinedVector and
// boost::container::small_vector: appending ints, handles and 40-byte records,
// copying, and erasing in the middle.
#include <benchmark/benchmark.h>

#include <absl/container/inlined_vector.h>
#include <boost/container/small_vector.hpp>

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/VectorWithInSituStorage.h"

namespace
{
  // glibc moves its mmap threshold as large blocks are freed, so whichever case
  // runs first at a size would pay fresh pages on every iteration. Fixing the
  // policy up front gives every container the same heap behaviour.
  const int sFixedMallocPolicy = []
  {
    // Blocks below 32 MiB come from the heap instead of fresh mappings. Up to 256 MiB of freed
    // space is kept instead of returned, so these thresholds no longer shift with the order in
    // which cases run.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The returned value only lets the calls run during static initialization, before any case
    // starts.
    return 0;
  }();

  using pointer = void*;

  // Five 64-bit words make a 40-byte element, wider than the int and pointer cases.
  struct TRecord40
  {
    uint64_t words[5];
  };

  template <class T>
  T MakeValue(size_t i)
  {
    // Pointers are made-up addresses spaced 16 apart and never dereferenced; i = 3 gives 0x30.
    // Records hold i to i+4, and any other type is i converted.
    if constexpr (std::is_pointer_v<T>)
      return reinterpret_cast<T>(static_cast<uintptr_t>(i) * 16);
    else if constexpr (std::is_same_v<T, TRecord40>)
      return TRecord40{{i, i + 1, i + 2, i + 3, i + 4}};
    else
      return static_cast<T>(i);
  }

  template <class V>
  void EraseAt(V& v, size_t i)
  {
    // Uses an erase that takes an index when the container offers one, otherwise the iterator
    // form, so one template serves every container.
    if constexpr (requires { v.erase(i); })
      v.erase(i);
    else
      v.erase(v.begin() + static_cast<ptrdiff_t>(i));
  }

  template <class V>
  void PushBack(benchmark::State& state)
  {
    using T = typename V::value_type;
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
      // Built and destroyed inside the loop, so each iteration times growth from empty plus the
      // final release of memory.
      V v;
      for (size_t i = 0; i < n; ++i)
        v.push_back(MakeValue<T>(i));
      // Taking the first element's address keeps the stores live. Every registered size is at
      // least 8, so v[0] exists.
      benchmark::DoNotOptimize(&v[0]);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  }

  template <class V>
  void Copy(benchmark::State& state)
  {
    using T = typename V::value_type;
    const size_t n = static_cast<size_t>(state.range(0));
    // The source is filled once outside timing; each iteration times one copy construction and its
    // destruction.
    V source;
    for (size_t i = 0; i < n; ++i)
      source.push_back(MakeValue<T>(i));
    for (auto _ : state)
    {
      V copy(source);
      benchmark::DoNotOptimize(&copy[0]);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  }

  // Erase the middle element and append one, so the size stays n.
  template <class V>
  void MiddleErase(benchmark::State& state)
  {
    using T = typename V::value_type;
    const size_t n = static_cast<size_t>(state.range(0));
    V v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(MakeValue<T>(i));
    // Appended values keep counting up from n, so each push adds a value not seen before.
    size_t next = n;
    for (auto _ : state)
    {
      // At n = 1000 this removes index 500, so a contiguous container moves the 499 later elements
      // down by one.
      EraseAt(v, n / 2);
      v.push_back(MakeValue<T>(next++));
      benchmark::ClobberMemory();
    }
  }

  template <class T>
  using Evector = Kovan::evector<T>;
  // All three in-situ containers, ours and the two peers, get the same inline capacity of 16, so
  // they compare like for like.
  template <class T>
  using InSitu16 = Kovan::TContiguousVectorWithInSituStorage<T, 16>;
  template <class T>
  using Segmented16 = Kovan::TVectorWithInSituStorage<T, 16>;
  template <class T>
  using StdVector = std::vector<T>;
  template <class T>
  using AbslInlined16 = absl::InlinedVector<T, 16>;
  template <class T>
  using BoostSmall16 = boost::container::small_vector<T, 16>;
}

#include "BenchReport.h"

namespace
{
  void Appended(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "items", {1000, 100000}, {1000000}); }
  void Held(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "items", {1000, 100000}); }
  // 8 items stay below the in-situ capacity of 16 used by the containers that have one.
  void InSitu(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "items", {8}); }
}

// Registers one case per container under a shared prefix. KOV_VECTOR_PEERS(Copy, int, Held) gives
// Copy_int/std::vector, Copy_int/absl::InlinedVector<16> and so on, so rows pair up by the text
// before the slash.
#define KOV_VECTOR_PEERS(BM, T, sizes)                                                                          \
  BENCHMARK_TEMPLATE(BM, Evector<T>)->Name(#BM "_" #T "/Kovan::evector")->Apply(sizes);                         \
  BENCHMARK_TEMPLATE(BM, InSitu16<T>)->Name(#BM "_" #T "/Kovan::TContiguousVectorWithInSituStorage<16>")->Apply(sizes); \
  BENCHMARK_TEMPLATE(BM, Segmented16<T>)->Name(#BM "_" #T "/Kovan::TVectorWithInSituStorage<16>")->Apply(sizes); \
  BENCHMARK_TEMPLATE(BM, StdVector<T>)->Name(#BM "_" #T "/std::vector")->Apply(sizes);                          \
  BENCHMARK_TEMPLATE(BM, AbslInlined16<T>)->Name(#BM "_" #T "/absl::InlinedVector<16>")->Apply(sizes);          \
  BENCHMARK_TEMPLATE(BM, BoostSmall16<T>)->Name(#BM "_" #T "/boost::container::small_vector<16>")->Apply(sizes)

KOV_VECTOR_PEERS(PushBack, int, Appended);
KOV_VECTOR_PEERS(PushBack, pointer, Appended);
KOV_VECTOR_PEERS(PushBack, TRecord40, Appended);
// Same names as the line above but at items:8, so the small in-situ rows sit beside the larger
// sizes.
KOV_VECTOR_PEERS(PushBack, int, InSitu);
KOV_VECTOR_PEERS(Copy, int, Held);
KOV_VECTOR_PEERS(Copy, TRecord40, Held);
KOV_VECTOR_PEERS(MiddleErase, int, Held);
KOV_VECTOR_PEERS(MiddleErase, TRecord40, Held);
