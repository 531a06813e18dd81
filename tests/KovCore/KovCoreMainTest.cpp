#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/ObjectId.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/Timers.h"
#include "KovCore/Headers/UninitializedPattern.h"

using namespace Kovan;

namespace
{
  // A default-priority initialiser of the program. The linker runs these in link
  // order, this file before the core library, so it sees the core's globals ready
  // only because the core's initialiser goes first.
  struct TBeforeMainObserver
  {
    uint32_t Method;
    uint32_t Pattern;
    bool FillAndTestWork;
    const char* DomainName;
    bool DomainTracking;
    bool CoreMallocWorks;
    uint32_t InvalidObjectId;
    uint32_t ThreadCount;
    double ProfilingFactor;
    bool LockIsRecursive;
    bool WeakCountableLocksUsable;

    TBeforeMainObserver()
    {
      Method = sRandomizationMethod;
      Pattern = sRandomizationPattern;
      unsigned char block[13];
      FillUninitializedBlock(block + 1, 11);
      FillAndTestWork = IsBlockUninitialized(block + 1, 11);
      DomainName = Domain::TMemoryDomainTag::Domain.FName;
      DomainTracking = Domain::TMemoryDomainTag::Domain.FAllocTrackingEnabled;
      void* p = Kovan::malloc(24);
      CoreMallocWorks = p != nullptr;
      if (p != nullptr)
        std::memset(p, 0, 24);
      Kovan::free(p);
      InvalidObjectId = TObjectId::Invalid().RawData();
      ThreadCount = KovCore_GetInitializedThreadCount();
      ProfilingFactor = sCounterTimeForFrequencyD;
      // Crashes on a lock that is not built yet.
      EnterThenLeaveCriticalSectionForGlobalShutdown();
      CSHandle::TCriticalSection local(4000);
      local.Enter();
      LockIsRecursive = local.TryEnter();
      local.Leave();
      local.Leave();
      CSHandle::TCriticalSection& weakLock = TWeakAndRefCountableThreadSafe::SCriticalSections()[31];
      WeakCountableLocksUsable = weakLock.TryEnter();
      if (WeakCountableLocksUsable)
        weakLock.Leave();
    }
  };
  TBeforeMainObserver sObserver;
}

TEST(KovCoreMainTest, CoreGlobalsAreReadyBeforeMain)
{
  ASSERT_LT(sObserver.Method, RANDOMIZATION_METHOD_COUNT);
  EXPECT_EQ(sObserver.Pattern, RANDOMIZATION_PATTERNS[sObserver.Method]);
  EXPECT_TRUE(sObserver.FillAndTestWork);
  EXPECT_STREQ(sObserver.DomainName, "AllDomain");
  EXPECT_TRUE(sObserver.DomainTracking);
  EXPECT_TRUE(sObserver.CoreMallocWorks);
  EXPECT_EQ(sObserver.InvalidObjectId, 0u);
  EXPECT_EQ(sObserver.ThreadCount, 0u);
  EXPECT_GT(sObserver.ProfilingFactor, 1e-10);
  EXPECT_LT(sObserver.ProfilingFactor, 1e-8);
  EXPECT_TRUE(sObserver.LockIsRecursive);
  EXPECT_TRUE(sObserver.WeakCountableLocksUsable);
  // Picked once: still the same in main.
  EXPECT_EQ(sRandomizationPattern, sObserver.Pattern);
}

namespace
{
  std::atomic<int> gStartupCalls{0};
  std::atomic<int> gCleanupCalls{0};
  thread_local bool tStartupRanHere = false;
  std::atomic<int> gStartupSawScratchMemory{0};
  void OnThreadStartup()
  {
    gStartupCalls.fetch_add(1);
    tStartupRanHere = true;
    // The thread's scratch allocator is already enabled when the callback runs.
    void* p = TStackLocal::Allocate(TStackLocal::ThreadLocal, 64, true, Domain::TMemoryDomainTag::Domain);
    if (IsPointerOnStack(p))
      gStartupSawScratchMemory.fetch_add(1);
    TStackLocal::Deallocate(TStackLocal::ThreadLocal, p);
  }
  void OnThreadCleanup() { gCleanupCalls.fetch_add(1); }
}

TEST(KovCoreMainTest, ThreadCountAndCallbacks)
{
  CreateSpecificHeapAllocators();
  TStackLocal::Startup();
  const uint32_t base = KovCore_GetInitializedThreadCount();
  KovCore_SetThreadStartupCallback(OnThreadStartup);
  KovCore_SetThreadCleanupCallback(OnThreadCleanup);

  std::atomic<bool> ranOnOwnThread[2] = {false, false};
  std::atomic<bool> firstMayLeave{false};
  std::atomic<int> started{0};
  std::thread first([&] {
    KovCore_StartupThread();
    ranOnOwnThread[0] = tStartupRanHere;
    started.fetch_add(1);
    while (!firstMayLeave.load())
      std::this_thread::yield();
    KovCore_CleanupThread();
  });
  std::thread second([&] {
    KovCore_StartupThread();
    ranOnOwnThread[1] = tStartupRanHere;
    started.fetch_add(1);
  });
  second.join();
  while (started.load() != 2)
    std::this_thread::yield();
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + 2);
  firstMayLeave = true;
  first.join();

  // Two threads started, one cleaned up.
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + 1);
  EXPECT_EQ(gStartupCalls.load(), 2);
  EXPECT_EQ(gCleanupCalls.load(), 1);
  EXPECT_TRUE(ranOnOwnThread[0]);
  EXPECT_TRUE(ranOnOwnThread[1]);
  EXPECT_EQ(gStartupSawScratchMemory.load(), 2);

  // Cleared callbacks are not called.
  KovCore_SetThreadStartupCallback(nullptr);
  KovCore_SetThreadCleanupCallback(nullptr);
  std::thread([] { KovCore_CleanupThread(); }).join();
  EXPECT_EQ(gCleanupCalls.load(), 1);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base);

  // The second thread never cleaned up: its scratch state is dropped with the cache.
  TStackLocal::Cleanup();
  DestroySpecificHeapAllocators();
}
