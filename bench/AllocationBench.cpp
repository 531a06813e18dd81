// Every allocator of the core beside glibc malloc and mimalloc, on one loop each:
// the allocation entry points, the counting heaps and the stack-local scratch
// allocator; alloc/free pairs, a batch of mixed small blocks, scratch batches of
// 32 B to 64 KiB released last-first and in random order, and a growing realloc.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchPeers.h"
#include "BenchReport.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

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

  // Scratch blocks go back with their own call; realloc is not offered.
  struct TScratch
  {
    static void* Alloc(size_t n) { return TStackLocal::Allocate(TStackLocal::ThreadLocal, n, true, D()); }
    static void Free(void* p) { TStackLocal::Deallocate(TStackLocal::ThreadLocal, p); }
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
    if constexpr (std::is_same_v<S, TScratch>)
    {
      if (!TStackLocal::IsAvailable())
      {
        CreateLongLastingHeap();
        TStackLocal::Startup();
        TStackLocal::Startup_Thread();
      }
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

  // state.range(0) live blocks of 16 to 256 bytes, then all freed: the heap sees a working set.
  template <class S>
  void BM_AllocFreeBatch(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    std::vector<void*> blocks(static_cast<size_t>(state.range(0)));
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

  // The same sizes and release order for every allocator.
  struct TWorkload
  {
    std::vector<size_t> Sizes;
    std::vector<size_t> RandomOrder;

    explicit TWorkload(size_t parCount)
    {
      std::mt19937 random(42);
      std::uniform_real_distribution<double> exponent(std::log2(32.0), std::log2(65536.0));
      for (size_t i = 0; i < parCount; ++i)
      {
        Sizes.push_back(static_cast<size_t>(std::exp2(exponent(random))));
        RandomOrder.push_back(i);
      }
      std::shuffle(RandomOrder.begin(), RandomOrder.end(), random);
    }
  };

  // A scratch batch of state.range(0) blocks, each touched once, then released last first.
  template <class S>
  void BM_BatchLifo(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    const TWorkload work(static_cast<size_t>(state.range(0)));
    std::vector<void*> blocks(work.Sizes.size());
    for (auto _ : state)
    {
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        blocks[i] = S::Alloc(work.Sizes[i]);
        *static_cast<char*>(blocks[i]) = 1;
      }
      for (size_t i = blocks.size(); i-- > 0;)
        S::Free(blocks[i]);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  }

  // The same batch released in a fixed random order.
  template <class S>
  void BM_BatchRandomOrder(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    const TWorkload work(static_cast<size_t>(state.range(0)));
    std::vector<void*> blocks(work.Sizes.size());
    for (auto _ : state)
    {
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        blocks[i] = S::Alloc(work.Sizes[i]);
        *static_cast<char*>(blocks[i]) = 1;
      }
      for (size_t i : work.RandomOrder)
        S::Free(blocks[i]);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  }

  // A buffer grown by 64 bytes at a time from 16 bytes to state.range(0), as an appending stream does.
  template <class S>
  void BM_GrowingRealloc(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    size_t steps = 0;
    for (auto _ : state)
    {
      void* p = S::Alloc(16);
      for (size_t size = 80; size <= static_cast<size_t>(state.range(0)); size += 64)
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

namespace
{
  void PairBytes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {16, 64, 256, 1024, 65536}); }
  void BatchBlocks(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "blocks", {1024}); }
  void ScratchBlocks(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "blocks", {16, 64, 256}); }
  void GrowBytes(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {65536}); }
}

// Each allocator on one case, under the name the report pairs it by.
#define KOV_ALLOCATOR(bm, S, name, sizes) BENCHMARK_TEMPLATE(bm, S)->Name(name)->Apply(sizes)

#define KOV_ALLOCATORS(bm, kase, sizes)                                           \
  KOV_ALLOCATOR(bm, TCore, kase "/Kovan::malloc", sizes);                         \
  KOV_ALLOCATOR(bm, TThreadHeap, kase "/Kovan::GetThreadLocalHeap()", sizes);     \
  KOV_ALLOCATOR(bm, TStringHeap, kase "/Kovan::KovGlobal::sStringHeap", sizes);   \
  KOV_ALLOCATOR(bm, TGlibc, kase "/glibc::malloc", sizes);                        \
  KOV_ALLOCATOR(bm, TMi, kase "/mimalloc::mi_malloc", sizes)

KOV_ALLOCATORS(BM_AllocFreePair, "AllocFree", PairBytes);
KOV_ALLOCATOR(BM_AllocFreePair, TScratch, "AllocFree/Kovan::TStackLocal", PairBytes);
KOV_ALLOCATORS(BM_AllocFreeBatch, "MixedBatch", BatchBlocks);
KOV_ALLOCATORS(BM_GrowingRealloc, "GrowingRealloc", GrowBytes);

// The scratch pattern: only the scratch allocator and the general-purpose peers.
#define KOV_SCRATCH(bm, kase)                                                \
  KOV_ALLOCATOR(bm, TScratch, kase "/Kovan::TStackLocal", ScratchBlocks);    \
  KOV_ALLOCATOR(bm, TGlibc, kase "/glibc::malloc", ScratchBlocks);           \
  KOV_ALLOCATOR(bm, TMi, kase "/mimalloc::mi_malloc", ScratchBlocks)

KOV_SCRATCH(BM_BatchLifo, "ScratchLifo");
KOV_SCRATCH(BM_BatchRandomOrder, "ScratchRandomOrder");
