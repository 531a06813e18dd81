// Per-thread scratch memory. TStackLocal carves short-lived blocks out of 1 MiB
// chunks owned by the calling thread (first fit, neighbours merged at once, no
// global lock on the common path); what does not qualify goes to the thread's heap
// or the core allocator, so one entry point serves every caller. thread_local_allocator
// uses the chunks only for containers whose object itself lies in one of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  // A temporary buffer of n bytes may sit on the machine stack only while n + 15 is below this.
  inline constexpr size_t limit_for_alloca = 16416;

  class TStackLocal
  {
  public:
    // Where a block goes when it does not come from a chunk: the thread's heap
    // (ThreadLocal) or the core allocator (Global). Release with the scope used to allocate.
    enum TScope
    {
      Global = 0,
      ThreadLocal = 1,
    };

    // At least parSize bytes, 16-byte aligned; null for 0. Chunk memory only when
    // parUseStack and the thread is enabled and not disabled, and the size is at most
    // 512 KiB. Throws std::bad_alloc when memory cannot be had.
    static void* Allocate(TScope parScope, size_t parSize, bool parUseStack, TMemoryDomain& parDomain);
    // Any thread may release any block; null is ignored. The size hint plays no part.
    static void Deallocate(TScope parScope, void* parPtr, size_t parHint = 0);
    // Keeps the first parOldSize bytes (at most the block's own size) when the block moves.
    static void* Realloc(TScope parScope, void* parPtr, size_t parNewSize, size_t parOldSize, TMemoryDomain& parDomain);

    // The process-wide chunk cache exists (between Startup and Cleanup).
    static bool IsAvailable();
    // Gives the calling thread's empty chunks and every cached chunk back.
    static void ReleaseUnusedMemory();

    // Create and destroy the chunk cache; the core start-up and clean-up call them once.
    static void Startup();
    static void Cleanup();
    // Enable and disable chunk allocation for the calling thread.
    static void Startup_Thread();
    static void Cleanup_Thread();

    static void DumpMemoryState(const char* parDirectory);

    // Suspends chunk allocation on the calling thread for its lifetime (or, with
    // false, resumes it); guards nest.
    class TDisable
    {
    public:
      explicit TDisable(bool disableIfTrue);
      ~TDisable();
      TDisable(const TDisable&) = delete;
      TDisable& operator=(const TDisable&) = delete;

      bool Disabled;
      bool WasEnabled;
    };

    // A scoped buffer of Count elements, left unconstructed. With parOptionalAllocaData
    // the caller supplies the memory (normally reserved on the machine stack with
    // KOV_STACKLOCAL_ALLOCA_IFP) and keeps ownership; otherwise it comes from the
    // calling thread's chunks and is released by the destructor.
    template <class T>
    class TAllocation
    {
      static_assert(std::is_trivially_destructible_v<T>, "the elements of a scoped buffer are never destroyed");

    public:
      static constexpr uint64_t EXTERNAL_BIT = uint64_t(1) << 63;

      TAllocation(size_t parCount, void* parOptionalAllocaData)
        : Data(nullptr), FCountAndExternal(0)
      {
        if (parCount >= EXTERNAL_BIT)
          ThrowBadAlloc(SIZE_MAX);
        if (parOptionalAllocaData != nullptr)
        {
          Data = static_cast<T*>(parOptionalAllocaData);
          FCountAndExternal = parCount | EXTERNAL_BIT;
        }
        else
        {
          Data = static_cast<T*>(Allocate(ThreadLocal, CheckedArrayBytes(parCount, sizeof(T)), true, Domain::TMemoryDomainTag::Domain));
          FCountAndExternal = parCount;
        }
      }
      ~TAllocation()
      {
        if (!External())
          Deallocate(ThreadLocal, Data);
      }
      TAllocation(const TAllocation&) = delete;
      TAllocation& operator=(const TAllocation&) = delete;

      size_t Count() const noexcept { return static_cast<size_t>(FCountAndExternal & ~EXTERNAL_BIT); }
      bool External() const noexcept { return (FCountAndExternal & EXTERNAL_BIT) != 0; }

      T* Data;

    private:
      uint64_t FCountAndExternal;
    };
  };

  // True when chunk allocation is enabled on the calling thread and p lies in the
  // block area of one of the calling thread's chunks.
  bool IsPointerOnStack(const void* p);

  // A scoped buffer that is also a view over its elements.
  template <class T>
  class TTypedMemoryViewForAlloca : public TStackLocal::TAllocation<T>, public TTypedMemoryView<T>
  {
  public:
    TTypedMemoryViewForAlloca(size_t parCount, void* parOptionalAllocaData)
      : TStackLocal::TAllocation<T>(parCount, parOptionalAllocaData), TTypedMemoryView<T>(TStackLocal::TAllocation<T>::Data, parCount)
    {
    }
    // Data() of the view; the raw pointer stays reachable as TAllocation<T>::Data.
    using TTypedMemoryView<T>::Data;
  };

  // The cached answer of thread_local_allocator: does the allocator object lie in
  // one of the calling thread's chunks? Keyed by the object's address and the thread
  // id, so a moved container or another thread recomputes it. A copy starts unset.
  class TIsOnStack
  {
  public:
    TIsOnStack() noexcept = default;
    TIsOnStack(const TIsOnStack&) noexcept {}
    TIsOnStack& operator=(const TIsOnStack&) noexcept
    {
      FThisPtrThreadIdAndIsOnStack = 0;
      return *this;
    }

    bool IsOnStack()
    {
      const uint64_t key = reinterpret_cast<uintptr_t>(this) ^ GetCurrentThreadIdFromTls();
      if ((FThisPtrThreadIdAndIsOnStack ^ key) < 2)
        return (FThisPtrThreadIdAndIsOnStack & 1) != 0;
      return PackThisPtrThreadIdAndIsOnStack_(key);
    }
    // Containers call this wherever an allocator lands in a new owner.
    void ResetCachedState() noexcept { FThisPtrThreadIdAndIsOnStack = 0; }

    // (own address XOR thread id) with bit 0 replaced by the answer; 0 while unset.
    uint64_t FThisPtrThreadIdAndIsOnStack = 0;

  private:
    bool PackThisPtrThreadIdAndIsOnStack_(uint64_t parKey);
  };

  // The part shared by both thread-local families: blocks with a stack-local header,
  // released by header, so any instance on any thread may free any block.
  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class thread_local_allocator_base : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    void deallocate(T* p, size_t n) noexcept { TStackLocal::Deallocate(TStackLocal::ThreadLocal, p, n * sizeof(T)); }

  protected:
    static T* Allocate_(size_t n, bool parUseStack)
    {
      return static_cast<T*>(TStackLocal::Allocate(TStackLocal::ThreadLocal, CheckedArrayBytes(n, sizeof(T)), parUseStack, DomainType::Domain));
    }
  };

  // Always the thread's heap.
  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class thread_local_allocator_without_stacklocal : public thread_local_allocator_base<T, DomainType>
  {
  public:
    template <class U>
    struct rebind { using other = thread_local_allocator_without_stacklocal<U, DomainType>; };

    thread_local_allocator_without_stacklocal() noexcept = default;
    template <class U>
    thread_local_allocator_without_stacklocal(const thread_local_allocator_without_stacklocal<U, DomainType>&) noexcept {}

    T* allocate(size_t n) { return this->Allocate_(n, false); }
    T* allocate(size_t n, const void*) { return allocate(n); }

    template <class U>
    bool operator==(const thread_local_allocator_without_stacklocal<U, DomainType>&) const noexcept { return true; }
  };

  // Chunk memory when the container object lies in one of the calling thread's
  // chunks (and the block qualifies), else the thread's heap.
  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class thread_local_allocator : public thread_local_allocator_base<T, DomainType>, public TIsOnStack
  {
  public:
    template <class U>
    struct rebind { using other = thread_local_allocator<U, DomainType>; };

    thread_local_allocator() noexcept = default;
    thread_local_allocator(const thread_local_allocator&) noexcept = default;
    thread_local_allocator& operator=(const thread_local_allocator&) noexcept = default;
    template <class U>
    thread_local_allocator(const thread_local_allocator<U, DomainType>&) noexcept {}

    T* allocate(size_t n) { return this->Allocate_(n, IsOnStack()); }
    T* allocate(size_t n, const void*) { return allocate(n); }

    template <class U>
    bool operator==(const thread_local_allocator<U, DomainType>&) const noexcept { return true; }
  };
}

// Machine-stack memory for a scoped buffer of `bytes` bytes (16-byte aligned, raised
// to a multiple of 16), or null when the buffer is too large for the stack. It lives
// until the calling function returns, so use it only as a constructor argument.
#define KOV_STACKLOCAL_ALLOCA_IFP(bytes)                                                            \
  ((static_cast<size_t>(bytes) < ::Kovan::limit_for_alloca - 15)                                   \
     ? __builtin_alloca_with_align((static_cast<size_t>(bytes) + 15) & ~static_cast<size_t>(15), 128) \
     : nullptr)
