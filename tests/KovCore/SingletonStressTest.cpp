// First use of an auto-creating singleton from many threads at once; also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  namespace
  {
    std::atomic<int> sConstructions{0};
    struct TRacedSingleton : Meta::TSingleton<TRacedSingleton, true>
    {
      // Counts constructor runs; a total of exactly one shows that only one thread built the
      // instance.
      TRacedSingleton() { sConstructions.fetch_add(1); }
    };
  }

  TEST(SingletonStressTest, AutoCreationBuildsOneInstanceForAllThreads)
  {
    // The heap and the singleton manager are set up before Instance is used, and torn down in
    // reverse order at the end.
    CreateLongLastingHeap();
    Meta::SingletonManager_Startup();
    constexpr int THREADS = 8;
    TRacedSingleton* seen[THREADS] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
      threads.emplace_back(
        [&, i]
        {
          // Busy-waits with no yield, so all threads call Instance as close together as possible.
          while (!go.load())
          {
          }
          seen[i] = TRacedSingleton::Instance();
        });
    go = true;
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(sConstructions.load(), 1);
    for (TRacedSingleton* p : seen)
      EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    Meta::SingletonManager_Cleanup();
    DestroyLongLastingHeap();
  }
}
