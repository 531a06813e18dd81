#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KovCore/Headers/KovPtr.h"

using namespace Kovan;

namespace
{
  std::atomic<int> sDestroyed{0};

  struct TShared : TRefCountableThreadSafe
  {
    virtual ~TShared()
    {
      // The deleting thread must see every other thread's writes to the object.
      EXPECT_EQ(Touched.load(std::memory_order_relaxed), Expected);
      ++sDestroyed;
    }
    std::atomic<int> Touched{0};
    int Expected = 0;
  };
}

// Eight threads copy and drop references to shared objects; each object is deleted exactly
// once, by whichever thread drops the last reference, after all the others are done with it.
TEST(RefCountThreadSafeStressTest, LastOfManyConcurrentReleasesDeletesOnce)
{
  constexpr int THREADS = 8;
  constexpr int OBJECTS = 100;
  for (int round = 0; round < OBJECTS; ++round)
  {
    refptr<TShared> root(new TShared);
    root->Expected = THREADS;
    std::vector<std::thread> threads;
    std::vector<refptr<TShared>> handed(THREADS, root);
    root = nullptr;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back(
        [&handed, t]
        {
          refptr<TShared> mine(std::move(handed[t]));
          ASSERT_TRUE(mine);
          for (int i = 0; i < 20; ++i)
          {
            refptr<TShared> copy(mine);
            refptr<TShared> other(copy);
          }
          mine->Touched.fetch_add(1, std::memory_order_relaxed);
        });
    for (std::thread& th : threads)
      th.join();
  }
  EXPECT_EQ(sDestroyed.load(), OBJECTS);
}
