// The core library's locks. CSHandle::TCriticalSection is the recursive,
// priority-inheriting lock of the shared tables, fenced by guard words checked on
// every entry and exit so that a stray write over a lock is reported, not silent.
// TMutex and TSemaphore are plain system objects; TAtomicSpinLock is in KovBase.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/NonCopyable.h"

namespace Kovan
{
  namespace CSImpl
  {
    // The bare recursive, priority-inheriting mutex, without guards.
    class TCriticalSection : public Meta::NonCopyable
    {
    public:
      // The spin count is accepted for the callers' sake; the system mutex does not use it.
      // Throws std::system_error when the system refuses the mutex.
      explicit TCriticalSection(size_t parOptionalSpinCount = 4000);
      ~TCriticalSection();

      bool TryEnter() { return pthread_mutex_trylock(&FSysCS) == 0; }
      void Enter() { pthread_mutex_lock(&FSysCS); }
      void Leave() { pthread_mutex_unlock(&FSysCS); }
      void Leave_Safe() { pthread_mutex_unlock(&FSysCS); }

      pthread_mutex_t* SystemMutex() { return &FSysCS; }

    private:
      pthread_mutex_t FSysCS;
    };
  }

  namespace CSHandle
  {
    // Guard words of a live critical section; all seven read GUARD_DEAD after destruction.
    inline constexpr uint32_t GUARD_ODD = 0xB16B00B5u;
    inline constexpr uint32_t GUARD_EVEN = 0xCAFEBABEu;
    inline constexpr uint32_t GUARD_DEAD = 0xD00DD00Du;

    // The inner mutex comes straight from the C heap, so a critical section works
    // from the first static initialiser to process exit. A corrupted guard word is
    // reported through AssertFinalFailed and the operation goes on.
    class TCriticalSection : public Meta::NonCopyable
    {
    public:
      // Throws std::bad_alloc or std::system_error when the inner mutex cannot be made.
      explicit TCriticalSection(size_t parOptionalSpinCount = 4000);
      ~TCriticalSection();

      void Enter(const char* parDebugLockSiteInfo = nullptr);
      void Leave();
      void Leave_Safe();
      // One non-blocking attempt; true when taken (also when the caller already holds it).
      bool TryEnter();
      // The inner system mutex, for condition variables.
      pthread_mutex_t* _SystemCriticalSection();
      void AssertIsOwnedByCurrentThread() const {}
      // Reports each guard word that is not intact, in the order 1 to 7.
      void CheckGuard() const;

      // The guard words sit around the pointer to the inner mutex, where a
      // neighbouring overrun would hit first. Public for memory inspection.
      uint32_t FGuard1;
      uint32_t FGuard2;
      CSImpl::TCriticalSection* FRealCS;
      uint32_t FGuard3;
      uint32_t FGuard4;
      uint32_t FGuard5;
      uint32_t FGuard6;
      uint32_t FGuard7;
    };
  }

  class TCriticalSectionScopeLockBase
  {
  };

  // Holds a critical section for its own lifetime.
  class TCriticalSectionScopeLock : public TCriticalSectionScopeLockBase
  {
  public:
    explicit TCriticalSectionScopeLock(CSHandle::TCriticalSection& parCriticalSection, const char* parDebugInfoLockSite = nullptr,
                                       bool doLog = false)
      : FCriticalSection(parCriticalSection)
    {
      (void)doLog;
      FCriticalSection.Enter(parDebugInfoLockSite);
    }
    ~TCriticalSectionScopeLock() { FCriticalSection.Leave(); }
    TCriticalSectionScopeLock(const TCriticalSectionScopeLock&) = delete;
    TCriticalSectionScopeLock& operator=(const TCriticalSectionScopeLock&) = delete;

  private:
    CSHandle::TCriticalSection& FCriticalSection;
  };

  // The same, doing nothing for a null critical section.
  class TCriticalSectionScopeLockAllowNULL : public TCriticalSectionScopeLockBase
  {
  public:
    explicit TCriticalSectionScopeLockAllowNULL(CSHandle::TCriticalSection* parCriticalSection, const char* parDebugInfoLockSite = nullptr,
                                                bool doLog = false)
      : FCriticalSection(parCriticalSection)
    {
      (void)doLog;
      if (FCriticalSection != nullptr)
        FCriticalSection->Enter(parDebugInfoLockSite);
    }
    ~TCriticalSectionScopeLockAllowNULL()
    {
      if (FCriticalSection != nullptr)
        FCriticalSection->Leave();
    }
    TCriticalSectionScopeLockAllowNULL(const TCriticalSectionScopeLockAllowNULL&) = delete;
    TCriticalSectionScopeLockAllowNULL& operator=(const TCriticalSectionScopeLockAllowNULL&) = delete;

  private:
    CSHandle::TCriticalSection* FCriticalSection;
  };

  // A recursive, priority-inheriting system mutex without guards.
  class TMutex : public Meta::NonCopyable
  {
  public:
    // The name is not kept. Throws std::system_error when the system refuses the mutex.
    explicit TMutex(const char* parMutexName = nullptr);
    ~TMutex();

    void Lock() { pthread_mutex_lock(&FSysMutex); }
    void Unlock() { pthread_mutex_unlock(&FSysMutex); }
    void LockUnlock()
    {
      Lock();
      Unlock();
    }

  private:
    pthread_mutex_t FSysMutex;
  };

  // A process-private counting semaphore.
  class TSemaphore : public Meta::NonCopyable
  {
  public:
    // Only the initial count is used. Throws std::system_error for an initial count
    // above SEM_VALUE_MAX.
    TSemaphore(unsigned parInitialCount, unsigned parMaxCount = 0, const char* parName = nullptr);
    ~TSemaphore();

    // Waits until the count is positive and takes one.
    void Lock();
    // Adds parCount, waking up to that many waiters.
    void Unlock(unsigned parCount = 1);
    // Takes one within parTimeInMs milliseconds of the call; false on time-out.
    bool TimedLock(unsigned parTimeInMs);
    void LockUnlock()
    {
      Lock();
      Unlock(1);
    }
    // True when the count is 0 or less at the moment of the call.
    bool IsLocked() const;

  private:
    bool TryLock_();

    // The count, waited on through the system's futex; threads blocked on it.
    std::atomic<int32_t> FCount{0};
    std::atomic<int32_t> FWaiters{0};
  };

  // Makes parMutex recursive and priority-inheriting, as every core mutex is.
  // Throws std::system_error when the system refuses it.
  void InitRecursivePriorityInheritingMutex(pthread_mutex_t* parMutex);

  // now + parMillisecs on parClock, normalised: the absolute deadline of a timed wait.
  timespec DeadlineFromNow(clockid_t parClock, unsigned parMillisecs);

  // Shut-down locks: a thread entering core code passes through one of them, chosen
  // by its thread id; once EnterAllCriticalSectionForGlobalShutdown ran, every
  // other such thread blocks there.
  void EnterThenLeaveCriticalSectionForGlobalShutdown();
  void EnterAllCriticalSectionForGlobalShutdown();

  // Thread roles, by core thread id; 0 means none.
  uint32_t GetIAThreadId();
  void ThisThreadIsNowIAThread();
  void ForgetThreadIAId();
  // Keeps the id in the first free of three slots; does nothing when all are taken.
  void AddDiskThreadId(unsigned parThreadId);
  bool IsCurrentThreadIsDiskThread();
}
