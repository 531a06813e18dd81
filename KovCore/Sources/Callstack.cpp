/*
 * Captures call stacks with backtrace and stores their addresses in blocks from process-wide pools
 * of 32, 64, 128 and 255 addresses, with larger counts going to malloc. AllocCallStackStorage and
 * FreeCallStackStorage pick the pool from the element count, so a block must be freed with the
 * count it was allocated with. TSimpleCallStack fills its storage from a capture or a copy, while
 * TLongCallStack fills it only by copying. The stream operators resolve each address through
 * TCallstackSymbolAccessLock.
 */
#include "KovCore/Headers/Callstack.h"

#include <algorithm>
#include <boost/pool/pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <mutex>
#include <ostream>
#include <unistd.h>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/CallstackSymbols.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // A process-wide pool of blocks of K addresses, so that an error report takes
    // little from the general heap. Created on first use, its memory freed at exit.
    template <size_t ADDRESS_SIZE, size_t K>
    class TPoolCallStack
    {
    public:
      // The function-local static makes each pool size a single instance, built on the first call
      // with thread-safe initialisation.
      static TPoolCallStack& Get()
      {
        static TPoolCallStack sPool;
        return sPool;
      }
      void* Allocate()
      {
        std::lock_guard<std::mutex> lock(FMutex);
        return FPool.malloc();
      }
      void Free(void* parBlock)
      {
        std::lock_guard<std::mutex> lock(FMutex);
        FPool.free(parBlock);
      }

    private:
      // Each chunk holds K addresses, and the pool's first growth makes room for 32 chunks.
      TPoolCallStack() : FPool(ADDRESS_SIZE * K, 32) {}
      boost::pool<boost::default_user_allocator_malloc_free> FPool;
      std::mutex FMutex;
    };

    constexpr size_t ADDRESS_SIZE_ = sizeof(void*);
    // Counts beyond the largest pool (only the address-list constructor can ask for
    // them) come from the C heap.
    constexpr unsigned long LARGEST_POOLED_COUNT_ = 255;

    void* AllocFromPoolFor_(unsigned long parCount)
    {
      // Counts round up to the next pool: 20 addresses take a 32-slot block, and 200 take a
      // 255-slot one.
      if (parCount < 32)
        return TPoolCallStack<ADDRESS_SIZE_, 32>::Get().Allocate();
      if (parCount < 64)
        return TPoolCallStack<ADDRESS_SIZE_, 64>::Get().Allocate();
      if (parCount < 128)
        return TPoolCallStack<ADDRESS_SIZE_, 128>::Get().Allocate();
      if (parCount <= LARGEST_POOLED_COUNT_)
        return TPoolCallStack<ADDRESS_SIZE_, 255>::Get().Allocate();
      return std::malloc(parCount * ADDRESS_SIZE_);
    }

    void FreeToPoolFor_(void* parBlock, unsigned long parCount)
    {
      // Must mirror AllocFromPoolFor_ exactly, or a block goes back to a pool it did not come
      // from.
      if (parCount < 32)
        TPoolCallStack<ADDRESS_SIZE_, 32>::Get().Free(parBlock);
      else if (parCount < 64)
        TPoolCallStack<ADDRESS_SIZE_, 64>::Get().Free(parBlock);
      else if (parCount < 128)
        TPoolCallStack<ADDRESS_SIZE_, 128>::Get().Free(parBlock);
      else if (parCount <= LARGEST_POOLED_COUNT_)
        TPoolCallStack<ADDRESS_SIZE_, 255>::Get().Free(parBlock);
      else
        std::free(parBlock);
    }

    size_t SkipFrames_(void** parAddresses, size_t parCount, int parFramesToSkip)
    {
      if (parFramesToSkip <= 0)
        return parCount;
      // Skipping as many frames as were captured, or more, leaves none.
      if (size_t(parFramesToSkip) >= parCount)
        return 0;
      const size_t kept = parCount - size_t(parFramesToSkip);
      // The ranges overlap, hence memmove: with 10 addresses and 3 to skip, entries 3 to 9 move
      // down to 0 to 6, and 7 is returned.
      std::memmove(parAddresses, parAddresses + parFramesToSkip, kept * sizeof(void*));
      return kept;
    }
  }

  void** AllocCallStackStorage(unsigned long count)
  {
    if (count == 0)
      return nullptr;
    void* block = AllocFromPoolFor_(count);
    if (block == nullptr)
    {
      std::printf("Critical error! Impossible to allocate a TSimpleCallStack (%zu elements)!\n", size_t(count));
      std::fflush(stdout);
      // The message is flushed first so that it is out before ReportErrorAndCrash runs.
      ReportErrorAndCrash();
    }
    return static_cast<void**>(block);
  }

  void FreeCallStackStorage(void** block, unsigned long count) noexcept
  {
    if (block != nullptr)
      FreeToPoolFor_(block, count);
  }

  int CaptureStackTrace(void** outCallstack, int parMaxCallStackDepth, int parFramesToSkip)
  {
    if (outCallstack == nullptr || parMaxCallStackDepth <= 0)
      return 0;
    // A negative count from backtrace is treated as zero frames.
    const int count = backtrace(outCallstack, parMaxCallStackDepth);
    return int(SkipFrames_(outCallstack, size_t(std::max(count, 0)), parFramesToSkip));
  }

  // Stacks of other threads are not captured: this always reports zero frames.
  int CaptureStackTraceOfThread(void**, int, int, TThreadId) { return 0; }

  // ---------------------------------------------------------------------------------

  __attribute__((noinline)) TSimpleCallStack::TSimpleCallStack(int parFramesToSkip, int, unsigned parThreadId, int parProcess)
    : TAbstractCallStack(parProcess, parThreadId)
  {
    // Only the calling thread's stack can be taken; for any other thread id the object stays
    // empty.
    if (parThreadId != GetCurrentThreadIdFromTls())
      return;
    void* frames[CALLSTACK_SIZE_MAX];
    const int n = backtrace(frames, CALLSTACK_SIZE_MAX);
    // A skip of -1 keeps every frame. Otherwise the extra + 1 also drops this constructor's own
    // frame, which noinline keeps on the stack. With 20 frames and a skip of 2, frames 3 to 19 are
    // stored, 17 in all; a skip that leaves nothing stores nothing.
    if (parFramesToSkip == -1)
      CopyAddresses_(frames, size_t(std::max(n, 0)));
    else if (parFramesToSkip >= 0 && parFramesToSkip + 1 < n)
      CopyAddresses_(frames + parFramesToSkip + 1, size_t(n - parFramesToSkip - 1));
  }

  TSimpleCallStack::TSimpleCallStack(const void* const* parAddresses, unsigned long parCount)
    : TAbstractCallStack(getpid(), GetCurrentThreadIdFromTls())
  {
    CopyAddresses_(parAddresses, parCount);
  }

  // The copy takes the calling process and thread, not those of parOther.
  TSimpleCallStack::TSimpleCallStack(const TSimpleCallStack& parOther) : TAbstractCallStack(getpid(), GetCurrentThreadIdFromTls())
  {
    CopyAddresses_(parOther.FUndecoredCallStack, parOther.FElementCount);
  }

  TSimpleCallStack& TSimpleCallStack::operator=(const TSimpleCallStack& parOther)
  {
    Copy(parOther);
    return *this;
  }

  TSimpleCallStack::~TSimpleCallStack() { FreeCallStackStorage(FUndecoredCallStack, FElementCount); }

  void TSimpleCallStack::Copy(const TSimpleCallStack& parOther)
  {
    if (this == &parOther)
      return;
    // Old storage is released with its own count before the new count is taken, keeping pool and
    // count matched.
    FreeCallStackStorage(FUndecoredCallStack, FElementCount);
    FUndecoredCallStack = nullptr;
    FElementCount = 0;
    CopyAddresses_(parOther.FUndecoredCallStack, parOther.FElementCount);
  }

  void TSimpleCallStack::CopyAddresses_(const void* const* parAddresses, size_t parCount)
  {
    if (parCount == 0 || parAddresses == nullptr)
      return;
    FUndecoredCallStack = AllocCallStackStorage(parCount);
    std::memcpy(FUndecoredCallStack, parAddresses, parCount * sizeof(void*));
    FElementCount = parCount;
  }

  size_t TSimpleCallStack::Capture(void** outAddresses, size_t parCapacity, int parFramesToSkip, unsigned parThreadId)
  {
    // Writes straight into the caller's buffer, clamping the capacity to what backtrace's int
    // parameter can take.
    if (parThreadId != GetCurrentThreadIdFromTls() || outAddresses == nullptr || parCapacity == 0)
      return 0;
    const int depth = int(std::min<size_t>(parCapacity, 0x7FFFFFFF));
    const int count = backtrace(outAddresses, depth);
    return SkipFrames_(outAddresses, size_t(std::max(count, 0)), parFramesToSkip);
  }

  // Creating these pools here spares later captures their construction.
  void TSimpleCallStack::InitializePools()
  {
    TPoolCallStack<ADDRESS_SIZE_, 32>::Get();
    TPoolCallStack<ADDRESS_SIZE_, 10>::Get();
  }

  // ---------------------------------------------------------------------------------

  TLongCallStack::TLongCallStack(int, int, unsigned parThreadId, int parProcess) noexcept : TAbstractCallStack(parProcess, parThreadId) {}

  TLongCallStack::TLongCallStack(const TLongCallStack& parOther) : TAbstractCallStack(parOther) { Copy(parOther); }

  TLongCallStack& TLongCallStack::operator=(const TLongCallStack& parOther)
  {
    Copy(parOther);
    return *this;
  }

  // Storage comes from the same pools, cast to void**, and is freed by element count in the same
  // way.
  TLongCallStack::~TLongCallStack() { FreeCallStackStorage(reinterpret_cast<void**>(FUndecoredCallStack), FElementCount); }

  void TLongCallStack::Copy(const TLongCallStack& parOther)
  {
    if (this == &parOther)
      return;
    FreeCallStackStorage(reinterpret_cast<void**>(FUndecoredCallStack), FElementCount);
    FUndecoredCallStack = nullptr;
    FElementCount = 0;
    if (parOther.FElementCount == 0)
      return;
    FUndecoredCallStack = reinterpret_cast<TCallStackAddress*>(AllocCallStackStorage(parOther.FElementCount));
    std::memcpy(FUndecoredCallStack, parOther.FUndecoredCallStack, parOther.FElementCount * sizeof(TCallStackAddress));
    FElementCount = parOther.FElementCount;
  }

  void TLongCallStack::InitializePools()
  {
    TPoolCallStack<ADDRESS_SIZE_, 32>::Get();
    TPoolCallStack<ADDRESS_SIZE_, 64>::Get();
    TPoolCallStack<ADDRESS_SIZE_, 128>::Get();
    TPoolCallStack<ADDRESS_SIZE_, 255>::Get();
  }

  // ---------------------------------------------------------------------------------

  namespace
  {
    template <class C>
    std::basic_ostream<C>& WriteStack_(std::basic_ostream<C>& parStream, const TSimpleCallStack& parStack)
    {
      // The lock is held over the whole stack, so symbol lookups through it run one at a time for
      // every address written.
      TCallstackSymbolAccessLock lock;
      for (size_t i = 0; i < parStack.Count(); ++i)
      {
        // Each symbol is a fresh heap object, released by the unique_ptr after its line is
        // written.
        const std::unique_ptr<TCallStackSymbol> symbol(lock.GetSymbol(reinterpret_cast<unsigned long>(parStack[i]), parStack.Process()));
        parStream << *symbol;
        parStream << C('\n');
        parStream.flush();
      }
      return parStream;
    }
  }

  std::ostream& operator<<(std::ostream& parStream, const TSimpleCallStack& parStack) { return WriteStack_(parStream, parStack); }
  std::wostream& operator<<(std::wostream& parStream, const TSimpleCallStack& parStack) { return WriteStack_(parStream, parStack); }
}
