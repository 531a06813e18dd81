// Fixed-size pools and counted pointers beside their peers on the same work. Each
// iteration takes a batch of blocks and gives them back, so the free lists are
// exercised in their usual rhythm rather than one block bouncing in and out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <memory_resource>

#include <boost/pool/pool.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "BenchPeers.h"
#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace
{
  // The pools draw on the core heaps and the singleton manager, as in the server.
  struct TCoreForBench
  {
    // Runs during static initialization of this file, before the benchmark library starts any
    // case, so every pool below finds the core heaps and the singleton manager already up; the
    // heaps are created first, then the manager is started.
    TCoreForBench()
    {
      Kovan::CreateSpecificHeapAllocators();
      Kovan::Meta::SingletonManager_Startup();
    }
  } sCoreForBench;

  // Blocks taken per iteration; the "blocks:256" in every case name and the items counted per
  // iteration both follow this value.
  constexpr int BATCH = 256;

  // Allocates all BATCH blocks and then frees them in the same order, first taken first given
  // back. This way the allocator's free list is drained and refilled in full each iteration. Alloc
  // only needs Allocate() returning a block and Free(void*).
  template <class Alloc>
  void RunBatches(benchmark::State& state, Alloc&& parAlloc)
  {
    // Local to each call, so with several benchmark threads each thread keeps its own 256
    // pointers.
    void* blocks[BATCH];
    for (auto _ : state)
    {
      for (int i = 0; i < BATCH; ++i)
      {
        blocks[i] = parAlloc.Allocate();
        // Touch the block as a user would.
        *static_cast<volatile char*>(blocks[i]) = char(i);
      }
      for (int i = 0; i < BATCH; ++i)
        parAlloc.Free(blocks[i]);
      // Compiler barrier: the volatile writes and the frees cannot be merged or dropped across
      // iterations.
      benchmark::ClobberMemory();
    }
    // Counts blocks, not iterations: 1000 iterations report 256,000 items, so the rate reads per
    // block.
    state.SetItemsProcessed(state.iterations() * BATCH);
  }

  template <size_t Size>
  void BM_KovLockFreePool(benchmark::State& state)
  {
    // Static, so one pool per Size is built on first use and shared by every later run of this
    // case; blocks freed in one run stay in it for the next.
    static Kovan::TRawMemoryPoolThreadSafe sPool(Size, Kovan::Domain::TMemoryDomainTag::Domain);
    // Local adapter giving RunBatches its Allocate/Free; it reaches the static pool without any
    // capture.
    struct
    {
      void* Allocate() { return sPool.malloc(); }
      void Free(void* p) { sPool.free(p); }
    } alloc;
    RunBatches(state, alloc);
  }

  template <size_t Size>
  struct TPooledObject
  {
    // Size bytes of payload, so each object matches the block size in the case's name.
    char Data[Size];
    KOV_DECLARE_POOL_ALLOCATION(TPooledObject)
  };

  template <size_t Size>
  void BM_KovClassPool(benchmark::State& state)
  {
    struct
    {
      void* Allocate() { return new TPooledObject<Size>; }
      // Casts back to the exact type so delete reaches the class's own deallocation with the right
      // size.
      void Free(void* p) { delete static_cast<TPooledObject<Size>*>(p); }
    } alloc;
    RunBatches(state, alloc);
  }

  template <size_t Size>
  void BM_KovRawPool(benchmark::State& state)
  {
    // Built and destroyed with each run, unlike the static thread-safe pool, so every run starts
    // from an empty pool.
    Kovan::TRawMemoryPool<false, true> pool(Size, Kovan::Domain::TMemoryDomainTag::Domain);
    struct
    {
      Kovan::TRawMemoryPool<false, true>* Pool;
      void* Allocate() { return Pool->malloc(); }
      void Free(void* p) { Pool->free(p); }
    } alloc{&pool};
    RunBatches(state, alloc);
  }

  template <size_t Size>
  void BM_GlibcMalloc(benchmark::State& state)
  {
    struct
    {
      void* Allocate() { return std::malloc(Size); }
      void Free(void* p) { std::free(p); }
    } alloc;
    RunBatches(state, alloc);
  }

  template <size_t Size>
  void BM_Mimalloc(benchmark::State& state)
  {
    // mimalloc is reached through KovBench::TMimalloc; when it is unavailable the case reports an
    // error and ends without timing anything.
    const KovBench::TMimalloc& mi = KovBench::TMimalloc::Get();
    if (!mi.Available())
    {
      state.SkipWithError("mimalloc not found");
      return;
    }
    struct
    {
      const KovBench::TMimalloc* Mi;
      void* Allocate() { return Mi->Malloc(Size); }
      void Free(void* p) { Mi->Free(p); }
    } alloc{&mi};
    RunBatches(state, alloc);
  }

  template <size_t Size>
  void BM_BoostPool(benchmark::State& state)
  {
    // A fresh pool of Size-byte chunks per run, released when the run ends.
    boost::pool<> pool(Size);
    struct
    {
      boost::pool<>* Pool;
      void* Allocate() { return Pool->malloc(); }
      void Free(void* p) { Pool->free(p); }
    } alloc{&pool};
    RunBatches(state, alloc);
  }

  // Shared body for both pmr resources. The resource is default-constructed, so it draws on the
  // default memory resource and lives only for this run.
  template <size_t Size, class Resource>
  void BM_PmrPool(benchmark::State& state)
  {
    Resource resource;
    struct
    {
      Resource* R;
      // Alignment 8 is fixed; deallocate must receive the same size and alignment that allocate
      // did.
      void* Allocate() { return R->allocate(Size, 8); }
      void Free(void* p) { R->deallocate(p, Size, 8); }
    } alloc{&resource};
    RunBatches(state, alloc);
  }

  template <size_t Size>
  void BM_PmrUnsynchronizedPool(benchmark::State& state)
  {
    BM_PmrPool<Size, std::pmr::unsynchronized_pool_resource>(state);
  }
  template <size_t Size>
  void BM_PmrSynchronizedPool(benchmark::State& state)
  {
    BM_PmrPool<Size, std::pmr::synchronized_pool_resource>(state);
  }

  // The block size is a template argument, so it is spelled into the name.
#define KOV_POOL_BENCH_SIZES(fn, impl)                               \
  BENCHMARK(fn<24>)->Name("Batch/" impl "/blocks:256/bytes:24");     \
  BENCHMARK(fn<64>)->Name("Batch/" impl "/blocks:256/bytes:64");     \
  BENCHMARK(fn<128>)->Name("Batch/" impl "/blocks:256/bytes:128")
  // Each line registers three cases, one per block size: 24, 64 and 128 bytes.
  KOV_POOL_BENCH_SIZES(BM_KovLockFreePool, "Kovan::TRawMemoryPoolThreadSafe");
  KOV_POOL_BENCH_SIZES(BM_KovClassPool, "Kovan::KOV_DECLARE_POOL_ALLOCATION");
  KOV_POOL_BENCH_SIZES(BM_KovRawPool, "Kovan::TRawMemoryPool");
  KOV_POOL_BENCH_SIZES(BM_GlibcMalloc, "glibc::malloc");
  KOV_POOL_BENCH_SIZES(BM_Mimalloc, "mimalloc::mi_malloc");
  KOV_POOL_BENCH_SIZES(BM_BoostPool, "boost::pool");
  KOV_POOL_BENCH_SIZES(BM_PmrUnsynchronizedPool, "std::pmr::unsynchronized_pool_resource");
  KOV_POOL_BENCH_SIZES(BM_PmrSynchronizedPool, "std::pmr::synchronized_pool_resource");

  // Four threads on one shared pool: the lock-free list against the locked and per-thread peers.
  void BM_KovLockFreePool_Shared64(benchmark::State& state)
  {
    // One static pool used by all four threads at once, so every Allocate and Free contends on the
    // same free list.
    static Kovan::TRawMemoryPoolThreadSafe sPool(64, Kovan::Domain::TMemoryDomainTag::Domain);
    struct
    {
      void* Allocate() { return sPool.malloc(); }
      void Free(void* p) { sPool.free(p); }
    } alloc;
    RunBatches(state, alloc);
  }
  // These reuse the single-thread bodies; the sharing comes only from Threads(4), since malloc and
  // mimalloc serve the whole process.
  void BM_GlibcMalloc_Shared64(benchmark::State& state) { BM_GlibcMalloc<64>(state); }
  void BM_Mimalloc_Shared64(benchmark::State& state) { BM_Mimalloc<64>(state); }
  void BM_PmrSynchronizedPool_Shared64(benchmark::State& state)
  {
    // Static, so the four threads share one synchronized resource rather than each building its
    // own.
    static std::pmr::synchronized_pool_resource sResource;
    struct
    {
      void* Allocate() { return sResource.allocate(64, 8); }
      void Free(void* p) { sResource.deallocate(p, 64, 8); }
    } alloc;
    RunBatches(state, alloc);
  }
  // Threads(4) runs the body on four threads together; each thread reports its own items, and the
  // library sums them.
  BENCHMARK(BM_KovLockFreePool_Shared64)->Name("SharedBatch/Kovan::TRawMemoryPoolThreadSafe/blocks:256/bytes:64")->Threads(4);
  BENCHMARK(BM_GlibcMalloc_Shared64)->Name("SharedBatch/glibc::malloc/blocks:256/bytes:64")->Threads(4);
  BENCHMARK(BM_Mimalloc_Shared64)->Name("SharedBatch/mimalloc::mi_malloc/blocks:256/bytes:64")->Threads(4);
  BENCHMARK(BM_PmrSynchronizedPool_Shared64)->Name("SharedBatch/std::pmr::synchronized_pool_resource/blocks:256/bytes:64")->Threads(4);

  // Counted pointers: a copy and its release (the common traffic), and creation with the last release.
  struct TKovCounted : Kovan::TWeakAndRefCountable
  {
    virtual ~TKovCounted() = default;
    int Value = 0;
  };
  struct TKovCountedThreadSafe : Kovan::TRefCountableThreadSafe
  {
    virtual ~TKovCountedThreadSafe() = default;
    int Value = 0;
  };
  struct TBoostCountedUnsafe : boost::intrusive_ref_counter<TBoostCountedUnsafe, boost::thread_unsafe_counter>
  {
    int Value = 0;
  };
  struct TBoostCountedSafe : boost::intrusive_ref_counter<TBoostCountedSafe, boost::thread_safe_counter>
  {
    int Value = 0;
  };
  struct TStdObject
  {
    int Value = 0;
  };

  // Each iteration makes two copies and destroys both at the end of the body: two increments and
  // two decrements. parRoot keeps the count at one or more, so the object is never freed inside
  // the loop.
  template <class Ptr>
  void CopyRelease(benchmark::State& state, const Ptr& parRoot)
  {
    for (auto _ : state)
    {
      Ptr copy(parRoot);
      benchmark::DoNotOptimize(copy);
      Ptr second(copy);
      benchmark::DoNotOptimize(second);
    }
    // Two copies per iteration, so the rate reads per copy-and-release.
    state.SetItemsProcessed(state.iterations() * 2);
  }

  // The temporary pointer lives until the full expression ends, which covers the whole CopyRelease
  // call.
  void BM_RefPtr_CopyRelease(benchmark::State& state) { CopyRelease(state, Kovan::refptr<TKovCounted>(new TKovCounted)); }
  void BM_RefPtrThreadSafe_CopyRelease(benchmark::State& state)
  {
    CopyRelease(state, Kovan::refptr<TKovCountedThreadSafe>(new TKovCountedThreadSafe));
  }
  // make_shared puts the object and its control block in a single allocation.
  void BM_SharedPtr_CopyRelease(benchmark::State& state) { CopyRelease(state, std::make_shared<TStdObject>()); }
  void BM_BoostIntrusiveUnsafe_CopyRelease(benchmark::State& state)
  {
    CopyRelease(state, boost::intrusive_ptr<TBoostCountedUnsafe>(new TBoostCountedUnsafe));
  }
  void BM_BoostIntrusiveSafe_CopyRelease(benchmark::State& state)
  {
    CopyRelease(state, boost::intrusive_ptr<TBoostCountedSafe>(new TBoostCountedSafe));
  }
  BENCHMARK(BM_RefPtr_CopyRelease)->Name("PtrCopyRelease/Kovan::refptr<TWeakAndRefCountable>");
  BENCHMARK(BM_RefPtrThreadSafe_CopyRelease)->Name("PtrCopyRelease/Kovan::refptr<TRefCountableThreadSafe>");
  BENCHMARK(BM_SharedPtr_CopyRelease)->Name("PtrCopyRelease/std::shared_ptr");
  BENCHMARK(BM_BoostIntrusiveUnsafe_CopyRelease)->Name("PtrCopyRelease/boost::intrusive_ptr<thread_unsafe_counter>");
  BENCHMARK(BM_BoostIntrusiveSafe_CopyRelease)->Name("PtrCopyRelease/boost::intrusive_ptr<thread_safe_counter>");

  // Each iteration creates an object whose only reference dies at the end of the body. The
  // measured cost is allocation, counting and destruction together.
  template <class Make>
  void CreateRelease(benchmark::State& state, Make&& parMake)
  {
    for (auto _ : state)
    {
      auto p = parMake();
      // Keeps the created pointer observable so creation cannot be optimized away.
      benchmark::DoNotOptimize(p.get());
    }
    state.SetItemsProcessed(state.iterations());
  }
  void BM_RefPtr_CreateRelease(benchmark::State& state)
  {
    CreateRelease(state, [] { return Kovan::refptr<TKovCounted>(new TKovCounted); });
  }
  void BM_RefPtrThreadSafe_CreateRelease(benchmark::State& state)
  {
    CreateRelease(state, [] { return Kovan::refptr<TKovCountedThreadSafe>(new TKovCountedThreadSafe); });
  }
  void BM_SharedPtr_CreateRelease(benchmark::State& state)
  {
    CreateRelease(state, [] { return std::make_shared<TStdObject>(); });
  }
  void BM_BoostIntrusiveUnsafe_CreateRelease(benchmark::State& state)
  {
    CreateRelease(state, [] { return boost::intrusive_ptr<TBoostCountedUnsafe>(new TBoostCountedUnsafe); });
  }
  BENCHMARK(BM_RefPtr_CreateRelease)->Name("PtrCreateRelease/Kovan::refptr<TWeakAndRefCountable>");
  BENCHMARK(BM_RefPtrThreadSafe_CreateRelease)->Name("PtrCreateRelease/Kovan::refptr<TRefCountableThreadSafe>");
  BENCHMARK(BM_SharedPtr_CreateRelease)->Name("PtrCreateRelease/std::shared_ptr");
  BENCHMARK(BM_BoostIntrusiveUnsafe_CreateRelease)->Name("PtrCreateRelease/boost::intrusive_ptr<thread_unsafe_counter>");
}
