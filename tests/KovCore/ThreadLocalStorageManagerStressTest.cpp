// Filling the thread registry from many threads at once; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/SynchronizationEvent.h"
#include "KovCore/Headers/ThreadLocalStorageManager.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  TEST(ThreadLocalStorageManagerStressTest, The129thThreadIsRefusedUntilOneLeaves)
  {
    Testing::TKovStringScope strings; // the refusal's message is a core string
    Meta::SingletonManager_Startup();
    auto* manager = new TThreadLocalStorageManager; // registers this thread: 1 of 128

    TSynchronizationEvent release(Synchronization::MANUAL_RESET, false);
    TSynchronizationEvent leaveOne(Synchronization::MANUAL_RESET, false);
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    // i runs from 1 to MAX_THREAD_COUNT - 1, so these threads together with the constructing
    // thread take every slot.
    for (uint32_t i = 1; i < MAX_THREAD_COUNT; ++i)
      threads.emplace_back(
        [&, i]
        {
          // Counted only when the call reports a new registration.
          if (manager->RegisterCurrentThreadIFN_ReturnIfDone())
            registered.fetch_add(1);
          // Thread 1 leaves early once leaveOne is set; its later Unregister after release finds
          // it already unregistered.
          if (i == 1)
          {
            leaveOne.Wait();
            manager->UnregisterCurrentThread();
            registered.fetch_sub(1);
          }
          release.Wait();
          manager->UnregisterCurrentThread();
        });
    // Waits until every worker is registered before the extra thread tries.
    while (registered.load() < int(MAX_THREAD_COUNT) - 1)
      std::this_thread::yield();

    bool refused = false;
    std::thread extra(
      [&]
      {
        try
        {
          manager->RegisterCurrentThreadIFN_ReturnIfDone();
        }
        catch (const EException& e)
        {
          // refused is set only for this exact message; an EException with other text leaves it
          // false.
          refused = std::strcmp(e.what(), "Too many threads!") == 0;
        }
        EXPECT_EQ(TThreadLocalStorageManager::ObjectVector(), nullptr) << "a refused thread has no array";
      });
    extra.join();
    EXPECT_TRUE(refused);

    leaveOne.Set();
    // Waits for thread 1's Unregister to free its slot before the late thread tries.
    while (registered.load() > int(MAX_THREAD_COUNT) - 2)
      std::this_thread::yield();
    bool accepted = false;
    std::thread late(
      [&]
      {
        accepted = manager->RegisterCurrentThreadIFN_ReturnIfDone();
        manager->UnregisterCurrentThread();
      });
    late.join();
    EXPECT_TRUE(accepted);

    release.Set();
    for (std::thread& t : threads)
      t.join();
    // Once all workers have unregistered, only the constructing thread stays in the map.
    EXPECT_EQ(manager->Impl().FThreadIdToKovThreadIndex.size(), 1u);
    manager->UnregisterCurrentThread();
    delete manager;
    Meta::SingletonManager_Cleanup();
  }
}
