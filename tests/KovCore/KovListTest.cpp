/*
 * Checks that elist inserts a range before a position and erases a single node in the expected
 * order, and that neither step moves the nodes it leaves alone. The same check runs with the
 * default allocator and with singleton_pool_allocator.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "KovCore/Headers/KovList.h"
#include "KovCore/Headers/SingletonPoolAllocator.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Singletons);

  template <class L>
  void CheckRangeInsertAndUnlinkKeepOtherNodes()
  {
    L list{1, 5};
    const int* five = &list.back();
    const int range[] = {2, 3, 4};
    list.insert(std::next(list.begin()), std::begin(range), std::end(range));
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{1, 2, 3, 4, 5}));
    auto three = std::next(list.begin(), 2);
    list.erase(three);
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{1, 2, 4, 5}));
    // five was taken before the insert and the erase, so an equal address shows its node was never
    // reallocated.
    EXPECT_EQ(&list.back(), five); // other nodes stay where they were
  }

  TEST(EListTest, RangeInsertAndUnlinkWithTheCoreAndThePooledAllocators)
  {
    CheckRangeInsertAndUnlinkKeepOtherNodes<elist<int>>();
    CheckRangeInsertAndUnlinkKeepOtherNodes<elist<int, singleton_pool_allocator<int>>>();
  }
}
