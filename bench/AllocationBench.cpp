// The core allocation entry points and the counting heaps beside glibc malloc and
// mimalloc: small alloc/free pairs, a batch of mixed small blocks, a growing realloc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "BenchPeers.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace
{
  using namespace Kovan;

  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  // Each source as three plain calls, so every case runs the same loop.
  struct TGlibc
  {
    static void* Alloc(size_t n) { return std::malloc(n); }
    static void Free(void* p) { std::free(p); }
    static void* Realloc(void* p, size_t n) { return std::realloc(p, n); }
  };

  struct TMi
  {
    static void* Alloc(size_t n) { return KovBench::TMimalloc::Get().Malloc(n); }
    static void Free(void* p) { KovBench::TMimalloc::Get().Free(p); }
    static void* Realloc(void* p, size_t n) { return KovBench::TMimalloc::Get().Realloc(p, n); }
  };

  struct TCore
  {
    static void* Alloc(size_t n) { return Kovan::malloc(MALLOC_TYPE, n, D()); }
    static void Free(void* p) { Kovan::free(MALLOC_TYPE, p); }
    static void* Realloc(void* p, size_t n) { return Kovan::realloc(p, n, D()); }
  };

  struct TThreadHeap
  {
    static void* Alloc(size_t n) { return GetThreadLocalHeap()->Alloc(n, D()); }
    static void Free(void* p) { GetThreadLocalHeap()->Free(p); }
    static void* Realloc(void* p, size_t n) { return GetThreadLocalHeap()->Realloc(p, n, D()); }
  };

  struct TStringHeap
  {
    static void* Alloc(size_t n) { return KovGlobal::sStringHeap->Alloc(n, D()); }
    static void Free(void* p) { KovGlobal::sStringHeap->Free(p); }
    static void* Realloc(void* p, size_t n) { return KovGlobal::sStringHeap->Realloc(p, n, D()); }
  };

  template <class S>
  bool Ready(benchmark::State& state)
  {
    if constexpr (std::is_same_v<S, TMi>)
    {
      if (!KovBench::TMimalloc::Get().Available())
      {
        state.SkipWithError("libmimalloc.so.2 not found");
        return false;
      }
    }
    if constexpr (std::is_same_v<S, TStringHeap>)
    {
      if (KovGlobal::sStringHeap == nullptr)
        CreateSpecificHeapAllocators();
    }
    return true;
  }

  // One block of state.range(0) bytes taken and given back per iteration.
  template <class S>
  void BM_AllocFreePair(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
      void* p = S::Alloc(size);
      benchmark::DoNotOptimize(p);
      S::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
  }

  // 1024 live blocks of 16 to 256 bytes, then all freed: the heap sees a working set.
  template <class S>
  void BM_AllocFreeBatch(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    std::vector<void*> blocks(1024);
    for (auto _ : state)
    {
      for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = S::Alloc(16 + (i * 47) % 241);
      benchmark::ClobberMemory();
      for (void* p : blocks)
        S::Free(p);
    }
    state.SetItemsProcessed(state.iterations() * blocks.size());
  }

  // A buffer grown by 64 bytes at a time from 16 bytes to 64 KiB, as an appending stream does.
  template <class S>
  void BM_GrowingRealloc(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    size_t steps = 0;
    for (auto _ : state)
    {
      void* p = S::Alloc(16);
      for (size_t size = 80; size <= 65536; size += 64)
      {
        p = S::Realloc(p, size);
        static_cast<char*>(p)[size - 1] = 1;
        ++steps;
      }
      S::Free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(steps));
  }
}

#define KOV_PAIR(S) BENCHMARK_TEMPLATE(BM_AllocFreePair, S)->Arg(16)->Arg(64)->Arg(256)
KOV_PAIR(TGlibc);
KOV_PAIR(TMi);
KOV_PAIR(TCore);
KOV_PAIR(TThreadHeap);
KOV_PAIR(TStringHeap);

BENCHMARK_TEMPLATE(BM_AllocFreeBatch, TGlibc);
BENCHMARK_TEMPLATE(BM_AllocFreeBatch, TMi);
BENCHMARK_TEMPLATE(BM_AllocFreeBatch, TCore);
BENCHMARK_TEMPLATE(BM_AllocFreeBatch, TThreadHeap);
BENCHMARK_TEMPLATE(BM_AllocFreeBatch, TStringHeap);

BENCHMARK_TEMPLATE(BM_GrowingRealloc, TGlibc);
BENCHMARK_TEMPLATE(BM_GrowingRealloc, TMi);
BENCHMARK_TEMPLATE(BM_GrowingRealloc, TCore);
BENCHMARK_TEMPLATE(BM_GrowingRealloc, TThreadHeap);
BENCHMARK_TEMPLATE(BM_GrowingRealloc, TStringHeap);
