/*
 * Checks the core's globals from two sides. A static observer, built before main, records whether
 * allocators, the randomisation pattern, the memory domain, locks, assertion tables, PCRE hooks
 * and other globals already work, and the first test checks those records. The second test brings
 * up a minimal core by hand and installs thread callbacks. It runs two threads through start-up
 * and clean-up in a set order and checks counts, callbacks, registration and the deletion of
 * thread-local objects. It then repeats the run with the callbacks cleared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pcre.h>
#include <thread>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/AssertionSites.h"
#include "KovCore/Headers/CallstackSymbols.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/ObjectId.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"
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
    uint32_t RawPoolLeakReports;
    uint32_t ThreadCount;
    double ProfilingFactor;
    bool LockIsRecursive;
    bool WeakCountableLocksUsable;
    bool FileNameCharsFilled;
    int SymbolGuards;
    bool PcreHooksOnCoreHeap;
    bool AssertSiteTablesUsable;

    TBeforeMainObserver()
    {
      // At least the core's two guards and the one this file holds through the
      // header; a core linked whole (as a shared library) brings more units' guards.
      SymbolGuards = CallStackSymbolInitializer::LiveCount();
      // Each static_cast picks the core overload with exactly the hook's signature, so the
      // comparison is with the core's malloc and free.
      PcreHooksOnCoreHeap = pcre_malloc == static_cast<void* (*)(size_t)>(&Kovan::malloc) &&
                            pcre_free == static_cast<void (*)(void*)>(&Kovan::free);
      {
        // A throwaway site is inserted, looked up and erased; the round trip must leave the ignore
        // set empty again.
        const TAssertKey site{__FILE__, "before main", __LINE__};
        AssertsToIgnore.insert(site);
        AssertSiteTablesUsable = AssertsToIgnore.Contains(site) && AssertsCountBeforeIgnore.empty();
        AssertsToIgnore.Erase_AssertWasInContainer(site);
        AssertSiteTablesUsable = AssertSiteTablesUsable && AssertsToIgnore.empty();
      }
      Method = sRandomizationMethod;
      Pattern = sRandomizationPattern;
      // The 11 filled bytes start one byte into a 13-byte array, so neither end of the block is at
      // the array's edge.
      unsigned char block[13];
      FillUninitializedBlock(block + 1, 11);
      FillAndTestWork = IsBlockUninitialized(block + 1, 11);
      DomainName = Domain::TMemoryDomainTag::Domain.FName;
      DomainTracking = Domain::TMemoryDomainTag::Domain.FAllocTrackingEnabled;
      void* p = Kovan::malloc(24);
      CoreMallocWorks = p != nullptr;
      // Writing all 24 bytes exercises the whole block before it is freed.
      if (p != nullptr)
        std::memset(p, 0, 24);
      Kovan::free(p);
      InvalidObjectId = TObjectId::Invalid().RawData();
      RawPoolLeakReports = sRawMemoryPoolLeakReportCount;
      ThreadCount = KovCore_GetInitializedThreadCount();
      ProfilingFactor = sCounterTimeForFrequencyD;
      // Crashes on a lock that is not built yet.
      EnterThenLeaveCriticalSectionForGlobalShutdown();
      CSHandle::TCriticalSection local(4000);
      local.Enter();
      // TryEnter succeeds while this thread already holds the lock only if the lock is recursive,
      // so it is left twice.
      LockIsRecursive = local.TryEnter();
      local.Leave();
      local.Leave();
      CSHandle::TCriticalSection& weakLock = TWeakAndRefCountableThreadSafe::SCriticalSections()[31];
      // It is left only when taken, so a failed try leaves nothing held.
      WeakCountableLocksUsable = weakLock.TryEnter();
      if (WeakCountableLocksUsable)
        weakLock.Leave();
      // The table is filled: 'a' is allowed and the null character is not.
      FileNameCharsFilled = TMountingPoint::sAllowedChars['a'] && !TMountingPoint::sAllowedChars[0];
    }
  };
  TBeforeMainObserver sObserver;
}

TEST(KovCoreMainTest, CoreGlobalsAreReadyBeforeMain)
{
  // ASSERT first, because Method indexes RANDOMIZATION_PATTERNS on the next line.
  ASSERT_LT(sObserver.Method, RANDOMIZATION_METHOD_COUNT);
  EXPECT_EQ(sObserver.Pattern, RANDOMIZATION_PATTERNS[sObserver.Method]);
  EXPECT_TRUE(sObserver.FillAndTestWork);
  EXPECT_STREQ(sObserver.DomainName, "AllDomain");
  EXPECT_TRUE(sObserver.DomainTracking);
  EXPECT_TRUE(sObserver.CoreMallocWorks);
  EXPECT_EQ(sObserver.InvalidObjectId, 0u);
  EXPECT_EQ(sObserver.RawPoolLeakReports, 0u);
  EXPECT_EQ(sObserver.ThreadCount, 0u);
  EXPECT_GT(sObserver.ProfilingFactor, 1e-10);
  EXPECT_LT(sObserver.ProfilingFactor, 1e-8);
  EXPECT_TRUE(sObserver.LockIsRecursive);
  EXPECT_TRUE(sObserver.WeakCountableLocksUsable);
  EXPECT_TRUE(sObserver.FileNameCharsFilled);
  EXPECT_GE(sObserver.SymbolGuards, 3);
  EXPECT_TRUE(sObserver.PcreHooksOnCoreHeap);
  EXPECT_TRUE(sObserver.AssertSiteTablesUsable);
  // Picked once: still the same in main.
  EXPECT_EQ(sRandomizationPattern, sObserver.Pattern);
}

namespace
{
  std::atomic<int> gStartupCalls{0};
  std::atomic<int> gCleanupCalls{0};
  // thread_local, so it shows whether the callback ran on the thread that called the start-up.
  thread_local bool tStartupRanHere = false;
  std::atomic<int> gStartupSawScratchMemory{0};
  std::atomic<int> gThreadObjectsDeleted{0};
  struct TCountedThreadObject : TThreadLocalObject
  {
    ~TCountedThreadObject() override { gThreadObjectsDeleted.fetch_add(1); }
  };
  void OnThreadStartup()
  {
    gStartupCalls.fetch_add(1);
    tStartupRanHere = true;
    // The thread's scratch allocator is already enabled when the callback runs.
    void* p = TStackLocal::Allocate(TStackLocal::ThreadLocal, 64, true, Domain::TMemoryDomainTag::Domain);
    // Counted only when the allocation lies on the stack, which is where scratch memory comes
    // from.
    if (IsPointerOnStack(p))
      gStartupSawScratchMemory.fetch_add(1);
    TStackLocal::Deallocate(TStackLocal::ThreadLocal, p);
  }
  void OnThreadCleanup() { gCleanupCalls.fetch_add(1); }
}

TEST(KovCoreMainTest, ThreadCountAndCallbacks)
{
  CreateSpecificHeapAllocators();
  Meta::SingletonManager_Startup();
  TStackLocal::Startup();
  TThreadLocalStorageManager* manager = new TThreadLocalStorageManager;
  // The slot is registered before the threads exist, so the first thread can store its object in
  // it.
  const int slot = manager->RegisterObject();
  const uint32_t base = KovCore_GetInitializedThreadCount();
  KovCore_SetThreadStartupCallback(OnThreadStartup);
  KovCore_SetThreadCleanupCallback(OnThreadCleanup);

  std::atomic<bool> ranOnOwnThread[2] = {false, false};
  std::atomic<bool> registered[2] = {false, false};
  std::atomic<bool> unregisteredAfterCleanup{false};
  std::atomic<int> mayLeave{0}; // how many of the two may clean up, first one first
  std::atomic<int> started{0};
  auto body = [&](int parIndex) {
    KovCore_StartupThread();
    ranOnOwnThread[parIndex] = tStartupRanHere;
    registered[parIndex] = TThreadLocalStorageManager::KovThreadIndex() != 0;
    if (parIndex == 0)
      TThreadLocalStorageManager::InstanceIFP()->SetObject(slot, new TCountedThreadObject);
    started.fetch_add(1);
    // Thread i waits until mayLeave exceeds i, so the first cleans up at 1 and the second at 2,
    // which lets the counts be checked between them.
    while (mayLeave.load() <= parIndex)
      std::this_thread::yield();
    KovCore_CleanupThread();
    if (parIndex == 0)
      unregisteredAfterCleanup = TThreadLocalStorageManager::KovThreadIndex() == 0;
  };
  std::thread first(body, 0);
  std::thread second(body, 1);
  while (started.load() != 2)
    std::this_thread::yield();
  // Both threads have started and neither has cleaned up.
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + 2);
  mayLeave = 1;
  first.join();

  // Two threads started, one cleaned up.
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + 1);
  EXPECT_EQ(gStartupCalls.load(), 2);
  EXPECT_EQ(gCleanupCalls.load(), 1);
  EXPECT_TRUE(ranOnOwnThread[0]);
  EXPECT_TRUE(ranOnOwnThread[1]);
  EXPECT_EQ(gStartupSawScratchMemory.load(), 2);
  EXPECT_TRUE(registered[0]);
  EXPECT_TRUE(registered[1]);
  EXPECT_TRUE(unregisteredAfterCleanup);
  EXPECT_EQ(gThreadObjectsDeleted.load(), 1); // the first thread's object went with it

  mayLeave = 2;
  second.join();
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base);
  EXPECT_EQ(gCleanupCalls.load(), 2);

  // Cleared callbacks are not called.
  KovCore_SetThreadStartupCallback(nullptr);
  KovCore_SetThreadCleanupCallback(nullptr);
  // This thread runs after both callbacks were cleared, so the call counts must stay at 2.
  std::thread([] {
    KovCore_StartupThread();
    KovCore_CleanupThread();
  }).join();
  EXPECT_EQ(gStartupCalls.load(), 2);
  EXPECT_EQ(gCleanupCalls.load(), 2);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base);

  // Teardown in the reverse order of the set-up at the top of the test.
  manager->UnregisterCurrentThread();
  delete manager;
  TStackLocal::Cleanup();
  Meta::SingletonManager_Cleanup();
  DestroySpecificHeapAllocators();
}
