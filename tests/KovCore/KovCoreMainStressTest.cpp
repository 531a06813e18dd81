/*
 * Stress tests per-thread start-up against a minimal core. The fixture brings up the heaps, the
 * singleton manager, strings, the scratch allocator and a storage manager that registers the test
 * thread, and tears them down in reverse. One test has eight threads start and clean up fifty
 * times each; the other fills the thread registry and expects one more thread to be refused and
 * not counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"

using namespace Kovan;

namespace
{
  // The core pieces the per-thread start-up needs, for the life of one test.
  class KovCoreThreadsTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      CreateSpecificHeapAllocators();
      Meta::SingletonManager_Startup();
      TKovStrings_Startup(); // the refusal's exception carries a string
      TStackLocal::Startup();
      FManager = new TThreadLocalStorageManager; // registers this thread
    }
    void TearDown() override
    {
      // The test thread's registration is removed before its manager is deleted.
      FManager->UnregisterCurrentThread();
      delete FManager;
      TStackLocal::Cleanup();
      TKovStrings_Cleanup();
      Meta::SingletonManager_Cleanup();
      DestroySpecificHeapAllocators();
    }
    TThreadLocalStorageManager* FManager = nullptr;
  };
}

TEST_F(KovCoreThreadsTest, ConcurrentStartsAndCleanupsBalance)
{
  const uint32_t base = KovCore_GetInitializedThreadCount();
  std::vector<std::thread> threads;
  std::atomic<int> unregistered{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
      {
        KovCore_StartupThread();
        // A scratch allocation between each start and clean-up shows the allocator is usable on
        // every round.
        void* p = TStackLocal::Allocate(TStackLocal::ThreadLocal, 256, true, Domain::TMemoryDomainTag::Domain);
        TStackLocal::Deallocate(TStackLocal::ThreadLocal, p);
        KovCore_CleanupThread();
      }
      // Index 0 means no registration, so each thread counted here was left unregistered by its
      // last clean-up.
      if (TThreadLocalStorageManager::KovThreadIndex() == 0)
        unregistered.fetch_add(1);
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base);
  EXPECT_EQ(unregistered.load(), 8);
}

TEST_F(KovCoreThreadsTest, RefusedThreadIsNotCounted)
{
  const uint32_t base = KovCore_GetInitializedThreadCount();
  // This thread holds one registration; fill the rest of the registry.
  std::atomic<int> ready{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> holders;
  // Starting at 1 because the test thread already holds one registration, so MAX_THREAD_COUNT - 1
  // holders fill the rest.
  for (uint32_t i = 1; i < MAX_THREAD_COUNT; ++i)
    holders.emplace_back([&] {
      KovCore_StartupThread();
      ready.fetch_add(1);
      while (!leave.load())
        std::this_thread::yield();
      KovCore_CleanupThread();
    });
  // Probing only once every holder has started, so the count and the refusal are deterministic.
  while (ready.load() != int(MAX_THREAD_COUNT - 1))
    std::this_thread::yield();
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + MAX_THREAD_COUNT - 1);

  bool refused = false;
  std::thread extra([&] {
    try
    {
      KovCore_StartupThread();
    }
    catch (const EException& e)
    {
      // Only this exact message counts as the refusal; any other EException leaves refused false.
      refused = std::strcmp(e.what(), "Too many threads!") == 0;
    }
  });
  extra.join();
  EXPECT_TRUE(refused);
  // The refused thread did not change the count.
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base + MAX_THREAD_COUNT - 1);

  leave = true;
  for (std::thread& t : holders)
    t.join();
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), base);
}
