/*
 * Provides the process's locking primitives on Linux: recursive, priority-inheriting pthread
 * mutexes behind CSImpl::TCriticalSection and TMutex, a futex-backed counting semaphore, a fixed
 * set of shutdown sections and a few thread-id registries. CSHandle::TCriticalSection owns a heap
 * CSImpl section and surrounds its pointer with guard words. Every operation checks those words
 * before touching the mutex, and the destructor overwrites them, so corruption or use after
 * destruction is reported through AssertFinalFailed with this file's repository path. TSemaphore
 * keeps its count and its number of waiters in two atomics: takers decrement the count by
 * compare-exchange, and releasers add to it and wake sleepers on the count word.
 */
#include "KovCore/Headers/CriticalSection.h"

#include <cerrno>
#include <linux/futex.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <new>
#include <system_error>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/DeadMark.h"
#include "KovCore/Headers/KovCoreStaticInitPriority.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  namespace
  {
    // The guard reports name this file by its path inside the repository, whatever
    // directory the build ran in.
    constexpr const char* RepositoryRelativePath_(const char* parPath)
    {
      // Keeps the start of the last "KovCore/" occurrence, or the whole path when there is none;
      // e.g. "/src/x/KovCore/Sources/CriticalSection.cpp" gives
      // "KovCore/Sources/CriticalSection.cpp".
      const char* found = parPath;
      for (const char* p = parPath; *p != '\0'; ++p)
      {
        const char* a = p;
        const char* b = "KovCore/";
        while (*b != '\0' && *a == *b)
        {
          ++a;
          ++b;
        }
        if (*b == '\0')
          found = p;
      }
      return found;
    }
    // A constexpr initialiser, so the pointer into the __FILE__ literal is found at compile time
    // and costs nothing at run time.
    constexpr const char* CRITICAL_SECTION_SOURCE_FILE_ = RepositoryRelativePath_(__FILE__);

    void ThrowIfFailed_(int parError, const char* parWhat)
    {
      // The pthread calls used here return zero on success and an errno-style code otherwise,
      // which becomes a std::system_error in the generic category.
      if (parError != 0)
        throw std::system_error(parError, std::generic_category(), parWhat);
    }

    // Recursive and priority-inheriting; throws what the system refuses.
    void InitRecursivePriorityInheritingMutex_(pthread_mutex_t* parMutex)
    {
      pthread_mutexattr_t attributes;
      ThrowIfFailed_(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
      // Each attribute step runs only while the previous ones succeeded, and the first failure's
      // code is kept. It is thrown only after the attributes are destroyed, so they are released
      // on every path past init.
      int error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
      if (error == 0)
        error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
      if (error == 0)
        error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_PRIVATE);
      if (error == 0)
        error = pthread_mutex_init(parMutex, &attributes);
      pthread_mutexattr_destroy(&attributes);
      ThrowIfFailed_(error, "pthread_mutex_init");
    }
  }

  // When this throws, pthread_mutex_init has either failed or not run, so the mutex must be
  // neither used nor destroyed.
  void InitRecursivePriorityInheritingMutex(pthread_mutex_t* parMutex) { InitRecursivePriorityInheritingMutex_(parMutex); }

  namespace CSImpl
  {
    // The spin count is ignored. The mutex is recursive, so a holder can enter again and must
    // leave once per enter.
    TCriticalSection::TCriticalSection(size_t parOptionalSpinCount)
    {
      (void)parOptionalSpinCount;
      InitRecursivePriorityInheritingMutex_(&FSysCS);
    }

    TCriticalSection::~TCriticalSection() { pthread_mutex_destroy(&FSysCS); }
  }

  namespace CSHandle
  {
    // The pointer sits between guard words, so a write that runs over it from either side changes
    // a word that CheckGuard tests.
    TCriticalSection::TCriticalSection(size_t parOptionalSpinCount)
      : FGuard1(GUARD_ODD), FGuard2(GUARD_EVEN), FRealCS(nullptr), FGuard3(GUARD_ODD), FGuard4(GUARD_EVEN), FGuard5(GUARD_ODD),
        FGuard6(GUARD_EVEN), FGuard7(GUARD_ODD)
    {
      // If the placed constructor throws, the block is freed and the exception goes on to the
      // caller, with FRealCS still null.
      void* memory = std::malloc(sizeof(CSImpl::TCriticalSection));
      if (memory == nullptr)
        throw std::bad_alloc();
      try
      {
        FRealCS = new (memory) CSImpl::TCriticalSection(parOptionalSpinCount);
      }
      catch (...)
      {
        std::free(memory);
        throw;
      }
      // The guards are tested once the section exists, before any caller can use it.
      CheckGuard();
    }

    TCriticalSection::~TCriticalSection()
    {
      // Guards are tested before teardown, while the handle should still be whole.
      CheckGuard();
      if (FRealCS != nullptr)
      {
        // The explicit destructor call pairs with the placement new, and free pairs with the
        // constructor's malloc.
        FRealCS->~TCriticalSection();
        std::free(FRealCS);
      }
      // Kept in optimised builds too: a late Enter on a destroyed section is then
      // reported by the guard check instead of locking a freed mutex.
      WriteDeadMark(FRealCS, nullptr);
      for (uint32_t* guard : {&FGuard1, &FGuard2, &FGuard3, &FGuard4, &FGuard5, &FGuard6, &FGuard7})
        WriteDeadMark(*guard, GUARD_DEAD);
    }

    // The site text is ignored. Guards are tested before locking and again after a wait that may
    // be long.
    void TCriticalSection::Enter(const char* parDebugLockSiteInfo)
    {
      (void)parDebugLockSiteInfo;
      CheckGuard();
      FRealCS->Enter();
      CheckGuard();
    }

    // Guards are tested only before unlocking, so nothing in the handle is read after the mutex is
    // released.
    void TCriticalSection::Leave()
    {
      CheckGuard();
      FRealCS->Leave();
    }

    // Behaves exactly as Leave.
    void TCriticalSection::Leave_Safe() { Leave(); }

    // Returns the section's answer without waiting, after the guard test.
    bool TCriticalSection::TryEnter()
    {
      CheckGuard();
      return FRealCS->TryEnter();
    }

    // Hands callers the underlying pthread mutex after the guard test.
    pthread_mutex_t* TCriticalSection::_SystemCriticalSection()
    {
      CheckGuard();
      return FRealCS->SystemMutex();
    }

// Each word is tested on its own line, so a report tells which word was hit.
#define KOV_CHECK_GUARD_WORD_(field, value, test, message)                                \
  if ((field) != (value))                                                                  \
  AssertFinalFailed(CRITICAL_SECTION_SOURCE_FILE_, __LINE__, test, message, false)

    // Tests the seven words in field order; each differing word is reported with its own line and
    // message.
    void TCriticalSection::CheckGuard() const
    {
      KOV_CHECK_GUARD_WORD_(FGuard1, GUARD_ODD, "FGuard1 == 0xB16B00B5", "Guard1 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard2, GUARD_EVEN, "FGuard2 == 0xCAFEBABE", "Guard2 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard3, GUARD_ODD, "FGuard3 == 0xB16B00B5", "Guard3 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard4, GUARD_EVEN, "FGuard4 == 0xCAFEBABE", "Guard4 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard5, GUARD_ODD, "FGuard5 == 0xB16B00B5", "Guard5 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard6, GUARD_EVEN, "FGuard6 == 0xCAFEBABE", "Guard6 Corrupted");
      KOV_CHECK_GUARD_WORD_(FGuard7, GUARD_ODD, "FGuard7 == 0xB16B00B5", "Guard7 Corrupted");
    }
#undef KOV_CHECK_GUARD_WORD_
  }

  // The name is ignored. The mutex is built as for a critical section, and a failure throws
  // std::system_error.
  TMutex::TMutex(const char* parMutexName)
  {
    (void)parMutexName;
    InitRecursivePriorityInheritingMutex_(&FSysMutex);
  }

  TMutex::~TMutex() { pthread_mutex_destroy(&FSysMutex); }

  namespace
  {
    // The count word is waited on directly: a release of n counts is one atomic add
    // and at most one wake-up call, where a POSIX semaphore posts (and may enter the
    // kernel) once per count.
    long FutexWait_(std::atomic<int32_t>* parWord, int32_t parExpected, const timespec* parRelativeTimeout)
    {
      // FUTEX_WAIT sleeps only while the word still holds parExpected, and otherwise returns at
      // once. It can also return on a signal or spuriously, so callers loop. A null timeout waits
      // without limit; a non-null one is relative.
      return syscall(SYS_futex, reinterpret_cast<int32_t*>(parWord), FUTEX_WAIT_PRIVATE, parExpected, parRelativeTimeout, nullptr, 0);
    }
    void FutexWake_(std::atomic<int32_t>* parWord, int32_t parCount)
    {
      // Wakes at most parCount threads sleeping on the word; the result is not used.
      syscall(SYS_futex, reinterpret_cast<int32_t*>(parWord), FUTEX_WAKE_PRIVATE, parCount, nullptr, nullptr, 0);
    }
  }

  // The maximum count and the name are ignored. An initial count above SEM_VALUE_MAX throws, so
  // the count never starts above the ceiling that Unlock keeps.
  TSemaphore::TSemaphore(unsigned parInitialCount, unsigned parMaxCount, const char* parName)
  {
    (void)parMaxCount;
    (void)parName;
    if (parInitialCount > unsigned(SEM_VALUE_MAX))
      throw std::system_error(EINVAL, std::generic_category(), "semaphore count");
    FCount.store(int32_t(parInitialCount));
  }

  TSemaphore::~TSemaphore() {}

  bool TSemaphore::TryLock_()
  {
    // Takes one count only while it is positive. compare_exchange_weak reloads value on failure,
    // so the loop retries against the latest count and stops at zero. Acquire order on success
    // makes the releaser's writes visible.
    int32_t value = FCount.load(std::memory_order_relaxed);
    while (value > 0)
      if (FCount.compare_exchange_weak(value, value - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }

  void TSemaphore::Lock()
  {
    // A wake-up does not hand the count to this thread, since another thread can take it first,
    // and the wait may also return with no release.
    while (!TryLock_())
    {
      // Counted as a waiter before the count is read again, so a release either sees
      // this waiter or this thread sees the released count.
      FWaiters.fetch_add(1);
      const int32_t value = FCount.load();
      // Sleeps only on the value just read. If a release changes the count in between, the wait
      // returns at once and the loop retries.
      if (value <= 0)
        FutexWait_(&FCount, value, nullptr);
      FWaiters.fetch_sub(1);
    }
  }

  void TSemaphore::Unlock(unsigned parCount)
  {
    // Zero releases nothing and wakes nobody.
    if (parCount == 0)
      return;
    // The count stops at SEM_VALUE_MAX, as posts past it are refused by a system
    // semaphore: a wrapped count would read as taken and hold every waiter.
    int32_t current = FCount.load();
    unsigned added = 0;
    do
    {
      // Adds as much of parCount as fits under SEM_VALUE_MAX: with the count 2 below the ceiling
      // and parCount 5, added is 2. A full count adds nothing and returns without waking. A failed
      // exchange reloads current and recomputes.
      const int64_t room = int64_t(SEM_VALUE_MAX) - current;
      added = room <= 0 ? 0u : unsigned(std::min<int64_t>(room, parCount));
      if (added == 0)
        return;
    } while (!FCount.compare_exchange_weak(current, current + int32_t(added)));
    // Wakes no more sleepers than counts were added: 3 added with 5 waiters wakes 3. A waiter that
    // is counted but not yet asleep sees the new count before it would sleep.
    const int32_t waiters = FWaiters.load();
    if (waiters > 0)
      FutexWake_(&FCount, added < unsigned(waiters) ? int32_t(added) : waiters);
  }

  // Adds the delay to the clock's current time and carries nanosecond overflow into seconds. Now
  // {5 s, 950000000 ns} plus 1100 ms gives {6 s, 1050000000 ns}, then {7 s, 50000000 ns}. One
  // carry suffices because both nanosecond parts stay below a second.
  timespec DeadlineFromNow(clockid_t parClock, unsigned parMillisecs)
  {
    timespec deadline;
    clock_gettime(parClock, &deadline);
    deadline.tv_sec += parMillisecs / 1000;
    deadline.tv_nsec += long(parMillisecs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
  }

  bool TSemaphore::TimedLock(unsigned parTimeInMs)
  {
    // A free count is taken without reading the clock, and a zero timeout is a pure try.
    if (TryLock_())
      return true;
    if (parTimeInMs == 0)
      return false;
    // Against the monotonic clock, the deadline fixed once, so an interrupted or
    // spurious wake-up waits only for the time that is left.
    const timespec deadline = DeadlineFromNow(CLOCK_MONOTONIC, parTimeInMs);
    for (;;)
    {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Remaining time, with a borrow: deadline {10 s, 100000000 ns} and now {9 s, 900000000 ns}
      // give {1, -800000000}, then {0 s, 200000000 ns}. A negative second count means the deadline
      // has passed, and one last try decides.
      timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
      if (left.tv_nsec < 0)
      {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000L;
      }
      if (left.tv_sec < 0)
        return TryLock_();
      FWaiters.fetch_add(1);
      const int32_t value = FCount.load();
      if (value <= 0)
        FutexWait_(&FCount, value, &left);
      FWaiters.fetch_sub(1);
      // A wake or a timeout does not mean a count was won, so only TryLock_ decides. On failure
      // the time left is computed again.
      if (TryLock_())
        return true;
    }
  }

  // A snapshot only: another thread can change the count right after it is read.
  bool TSemaphore::IsLocked() const { return FCount.load() <= 0; }

  namespace
  {
    // The sections are spread over callers by thread id, so concurrent EnterThenLeave calls
    // contend only when their ids share a section.
    constexpr unsigned GLOBAL_SHUTDOWN_LOCK_COUNT_ = 11;

    // Built ahead of default-priority initialisers and destroyed at exit from the
    // last to the first, like any static array.
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CRITICAL_SECTIONS))) CSHandle::TCriticalSection CriticalSectionForGlobalShutdown[GLOBAL_SHUTDOWN_LOCK_COUNT_] = {
      CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000),
      CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000),
      CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000),
      CSHandle::TCriticalSection(4000), CSHandle::TCriticalSection(4000)};

    // Up to three disk threads are remembered; 0 marks a free slot, and in sIAThreadId it means no
    // IA thread.
    constexpr unsigned DISK_THREAD_SLOT_COUNT_ = 3;
    constinit std::atomic<uint32_t> sIAThreadId{0};
    constinit std::atomic<uint32_t> sDiskThreandId[DISK_THREAD_SLOT_COUNT_] = {0, 0, 0};
  }

  void EnterThenLeaveCriticalSectionForGlobalShutdown()
  {
    // Picks one section by thread id (id 25 uses section 25 % 11 = 3) and passes straight through
    // it. It blocks only while another thread holds that section, as after
    // EnterAllCriticalSectionForGlobalShutdown. The sections are recursive, so the thread that
    // entered them all still passes.
    CSHandle::TCriticalSection& section = CriticalSectionForGlobalShutdown[GetCurrentThreadIdFromTls() % GLOBAL_SHUTDOWN_LOCK_COUNT_];
    section.Enter("CriticalSectionForGlobalShutdown");
    section.Leave();
  }

  void EnterAllCriticalSectionForGlobalShutdown()
  {
    // Enters every section in array order and leaves none. From then on, every other thread that
    // calls EnterThenLeaveCriticalSectionForGlobalShutdown blocks. Two callers of this function
    // take the sections in the same order.
    for (CSHandle::TCriticalSection& section : CriticalSectionForGlobalShutdown)
      section.Enter("CriticalSectionForGlobalShutdown");
  }

  // Relaxed loads and stores: only the id itself is shared, with no ordering of other data.
  uint32_t GetIAThreadId() { return sIAThreadId.load(std::memory_order_relaxed); }
  void ThisThreadIsNowIAThread() { sIAThreadId.store(GetCurrentThreadIdFromTls(), std::memory_order_relaxed); }
  void ForgetThreadIAId() { sIAThreadId.store(0, std::memory_order_relaxed); }

  void AddDiskThreadId(unsigned parThreadId)
  {
    // Claims the first slot that still holds 0. When all three are taken the id is dropped, and a
    // repeated id takes another slot.
    for (std::atomic<uint32_t>& slot : sDiskThreandId)
    {
      uint32_t expected = 0;
      if (slot.compare_exchange_strong(expected, parThreadId, std::memory_order_relaxed))
        return;
    }
  }

  bool IsCurrentThreadIsDiskThread()
  {
    // Compares the caller's id with every slot and returns true on the first match.
    const uint32_t self = GetCurrentThreadIdFromTls();
    for (const std::atomic<uint32_t>& slot : sDiskThreandId)
      if (slot.load(std::memory_order_relaxed) == self)
        return true;
    return false;
  }
}
