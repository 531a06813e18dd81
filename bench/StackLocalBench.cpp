// The stack-local scratch allocator beside glibc malloc and mimalloc: batches of
// blocks of 32 B to 64 KiB (log-uniform sizes), released in reverse order (the
// scratch pattern) and in random order, plus single pairs of one size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchPeers.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace
{
  using namespace Kovan;

  // Each adapter exposes a static Alloc and Free. The templates below then call every allocator
  // the same way.
  struct TScratch
  {
    static void* Alloc(size_t n) { return TStackLocal::Allocate(TStackLocal::ThreadLocal, n, true, Domain::TMemoryDomainTag::Domain); }
    static void Free(void* p) { TStackLocal::Deallocate(TStackLocal::ThreadLocal, p); }
  };

  struct TGlibc
  {
    static void* Alloc(size_t n) { return std::malloc(n); }
    static void Free(void* p) { std::free(p); }
  };

  struct TMi
  {
    static void* Alloc(size_t n) { return KovBench::TMimalloc::Get().Malloc(n); }
    static void Free(void* p) { KovBench::TMimalloc::Get().Free(p); }
  };

  // Returns false and marks the case skipped only when mimalloc reports it is not available. For
  // the scratch allocator it starts the heap, then the allocator, then this thread's part, in that
  // order. It does so only while IsAvailable reports false. glibc needs no setup.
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

  // The same sizes and release order for every allocator.
  struct TWorkload
  {
    // Sizes[i] is the byte size of block i, and RandomOrder is a permutation of 0 to count-1.
    std::vector<size_t> Sizes;
    std::vector<size_t> RandomOrder;

    explicit TWorkload(size_t parCount)
    {
      // The fixed seed gives every allocator the same sizes and the same release order.
      std::mt19937 random(42);
      // The exponent is uniform between 5 and 16, so sizes are spread evenly per doubling. For
      // example, an exponent of 10.5 gives exp2 of about 1448.2, truncated to 1448 bytes.
      std::uniform_real_distribution<double> exponent(std::log2(32.0), std::log2(65536.0));
      for (size_t i = 0; i < parCount; ++i)
      {
        Sizes.push_back(static_cast<size_t>(std::exp2(exponent(random))));
        RandomOrder.push_back(i);
      }
      // The shuffle draws from the same generator after all the sizes, so the order is also fixed.
      std::shuffle(RandomOrder.begin(), RandomOrder.end(), random);
    }
  };

  // A batch of state.range(0) blocks, each touched once, then released last first.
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
        // Writing one byte touches each block, so the allocator must hand out usable memory. Every
        // size is at least 32 bytes, so the write stays inside the block.
        blocks[i] = S::Alloc(work.Sizes[i]);
        *static_cast<char*>(blocks[i]) = 1;
      }
      // The condition i-- > 0 walks from n-1 down to 0 without unsigned wrap-around.
      for (size_t i = blocks.size(); i-- > 0;)
        S::Free(blocks[i]);
      // ClobberMemory makes the compiler treat the byte writes as observable, so they are not
      // removed.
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
      // Every iteration releases the blocks in this same shuffled order.
      for (size_t i : work.RandomOrder)
        S::Free(blocks[i]);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
  }

  // One block of state.range(0) bytes taken and given back per iteration.
  template <class S>
  void BM_Pair(benchmark::State& state)
  {
    if (!Ready<S>(state))
      return;
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
      void* p = S::Alloc(size);
      // DoNotOptimize keeps the pointer alive, so the allocate and free pair cannot be elided.
      benchmark::DoNotOptimize(p);
      S::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
  }

// Registers one case per allocator, each with the same argument chain passed as the variadic part.
#define KOV_ALLOCATOR_CASES(bm, ...)               \
  BENCHMARK_TEMPLATE(bm, TScratch)->__VA_ARGS__;   \
  BENCHMARK_TEMPLATE(bm, TGlibc)->__VA_ARGS__;     \
  BENCHMARK_TEMPLATE(bm, TMi)->__VA_ARGS__

  // The arguments are block counts per batch.
  KOV_ALLOCATOR_CASES(BM_BatchLifo, Arg(16)->Arg(64)->Arg(256));
  KOV_ALLOCATOR_CASES(BM_BatchRandomOrder, Arg(16)->Arg(64)->Arg(256));
  // Here the arguments are the byte size of the single block.
  KOV_ALLOCATOR_CASES(BM_Pair, Arg(32)->Arg(1024)->Arg(65536));
}
