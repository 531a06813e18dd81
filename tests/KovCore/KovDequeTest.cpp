/*
 * Checks edeque against std::deque and pins down how it stores elements. The first test drives
 * both containers through the same seeded random run of pushes and pops at either end, comparing
 * each popped element and the size after every step. The second checks that elements sit side by
 * side in fixed blocks and keep their addresses while the deque grows at the front.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "KovCore/Headers/KovDeque.h"
#include "TestSupport/StackLocalTestFixture.h"

using namespace Kovan;

namespace
{
  using EDequeTest = Testing::TStackLocalTestFixture<>;

  TEST_F(EDequeTest, BehavesAsAStandardDequeUnderRandomPushesAndPopsAtBothEnds)
  {
    edeque<std::string> mine;
    std::deque<std::string> reference;
    std::mt19937 random(18);
    for (int step = 0; step < 20000; ++step)
    {
      const std::string value = std::to_string(step) + "-a-text-long-enough-to-live-on-the-heap";
      // Values 0 and 1 push at the back, 2 at the front, 3 pops the front and 4 the back, so
      // pushes outnumber pops three to two and the deque grows over the run.
      switch (random() % 5)
      {
      case 0:
      case 1:
        mine.push_back(value);
        reference.push_back(value);
        break;
      case 2:
        mine.push_front(value);
        reference.push_front(value);
        break;
      case 3:
        if (!reference.empty())
        {
          ASSERT_EQ(mine.front(), reference.front());
          mine.pop_front();
          reference.pop_front();
        }
        break;
      default:
        if (!reference.empty())
        {
          ASSERT_EQ(mine.back(), reference.back());
          mine.pop_back();
          reference.pop_back();
        }
        break;
      }
      ASSERT_EQ(mine.size(), reference.size());
    }
    ASSERT_TRUE(std::equal(mine.begin(), mine.end(), reference.begin(), reference.end()));
  }

  TEST_F(EDequeTest, ElementsLieIn512ByteBlocksThatNeverMove)
  {
    edeque<uint32_t> queue;
    for (uint32_t i = 0; i < 1024; ++i)
      queue.push_back(i);
    const uint32_t* first = &queue[0];
    // A block holds 128 four-byte elements side by side.
    for (uint32_t i = 0; i < 128; ++i)
      EXPECT_EQ(&queue[i], first + i);
    for (uint32_t i = 0; i < 1024; ++i)
      queue.push_front(i);
    // Index 1024 is the old first element, since 1024 elements were put in front of it.
    EXPECT_EQ(&queue[1024], first); // pushing at the front moved nothing
  }
}
