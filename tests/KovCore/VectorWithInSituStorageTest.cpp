/*
 * Checks TVectorWithInSituStorage, a vector that keeps its first N elements inside the object and
 * puts the rest in a separately allocated heap part. A counting allocator shows when the heap part
 * is allocated and freed, and an instance tracker shows element lifetimes. A seeded random run
 * compares every step with std::vector, through Items, which copies the contents out for
 * comparison.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KovCore/Headers/StridedTypedMemoryView.h"
#include "KovCore/Headers/VectorWithInSituStorage.h"
#include "TestSupport/CountingAllocator.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;

namespace
{
  using TCounted = KovTest::TCountingAllocator<void*>;

  template <class V>
  std::vector<typename V::value_type> Items(const V& v)
  {
    return std::vector<typename V::value_type>(v.begin(), v.end());
  }
}

TEST(VectorWithInSituStorageTest, InSituElementsKeepTheirAddressesAsTheHeapPartGrows)
{
  TCounted::Reset();
  {
    TVectorWithInSituStorage<void*, 8, TCounted> v;
    int objects[40];
    for (int i = 0; i < 8; ++i)
      v.push_back(&objects[i]);
    EXPECT_EQ(TCounted::Counts().Allocations, 0);
    std::vector<void* const*> addresses;
    for (int i = 0; i < 8; ++i)
      addresses.push_back(&v[i]);

    v.push_back(&objects[8]);
    // The ninth element allocates a heap part of 8, making the total capacity 16, double the 8 in
    // place.
    EXPECT_EQ(TCounted::Counts().LastAllocationCount, 8u);  // heap part of 8
    for (int i = 9; i < 17; ++i)
      v.push_back(&objects[i]);
    // The seventeenth element doubles the total again: 32 − 8 in place = 24 on the heap. The
    // fortieth gives 64 = 8 + 56.
    EXPECT_EQ(TCounted::Counts().LastAllocationCount, 24u);  // total 32 = 8 in place + 24
    EXPECT_EQ(v.capacity(), 32u);
    for (int i = 17; i < 40; ++i)
      v.push_back(&objects[i]);
    EXPECT_EQ(v.capacity(), 64u);  // 8 + 56
    // In-place slots never move; only the heap part is reallocated.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(&v[i], addresses[i]);
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(v[i], &objects[i]);
  }
  // Every heap part was freed by the end of the scope.
  EXPECT_EQ(TCounted::Counts().LiveBlocks, 0);
}

TEST(VectorWithInSituStorageTest, MiddleInsertAndAssignmentSizeTheHeapPartExactly)
{
  TCounted::Reset();
  {
    using V = TVectorWithInSituStorage<void*, 128, TCounted>;
    std::vector<char> objects(200);
    V v;
    for (int i = 0; i < 130; ++i)
      v.push_back(&objects[i]);
    void* extra[1] = {&objects[199]};
    TTypedMemoryView<void*> range(extra, 1);
    // Inserting one element at 64 sizes the heap part to exactly what 131 elements need, 131 − 128
    // = 3, and shifts everything from index 64 up by one.
    v.insert(64, range.begin(), range.end());
    EXPECT_EQ(v.size(), 131u);
    EXPECT_EQ(v.capacity(), 131u);  // heap part of exactly 3
    EXPECT_EQ(v[64], &objects[199]);
    EXPECT_EQ(v[65], &objects[64]);
    EXPECT_EQ(v[130], &objects[129]);

    V hundred;
    for (int i = 0; i < 100; ++i)
      hundred.push_back(&objects[i]);
    const int64_t liveBefore = TCounted::Counts().LiveBlocks;
    // Assigning a vector that fits in place frees the heap part, leaving one live block fewer, and
    // capacity drops back to 128.
    v = hundred;
    EXPECT_EQ(TCounted::Counts().LiveBlocks, liveBefore - 1);  // the heap part went back
    EXPECT_EQ(v.capacity(), 128u);
    EXPECT_TRUE(v == hundred);

    v.insert(v.size(), range.begin(), range.end());
    EXPECT_EQ(v.back(), &objects[199]);
    // Resize grows the heap part to exactly 140 − 128 = 12 slots, with no doubling, and the added
    // pointers are value-initialized to null.
    v.resize(140);
    EXPECT_EQ(v.capacity(), 140u);  // exact, no doubling
    EXPECT_EQ(v[139], nullptr);
  }
  EXPECT_EQ(TCounted::Counts().LiveBlocks, 0);
}

TEST(VectorWithInSituStorageTest, ElementTypesWithStateAndValuesTakenFromTheVector)
{
  using TTracked = KovTest::TInstanceTracker;
  TTracked::Reset();
  {
    TVectorWithInSituStorage<std::string, 2> v;
    for (int i = 0; i < 4; ++i)
      v.push_back(std::string(40, char('a' + i)));
    ASSERT_EQ(v.size(), v.capacity());
    // The argument refers into the storage that this growth reallocates, so the value must be
    // copied before the old heap part is freed.
    v.push_back(v[3]);  // lies in the heap part that this growth moves
    EXPECT_EQ(v[4], std::string(40, 'd'));
    std::string more[] = {"x", "y"};
    TTypedMemoryView<std::string> range(more, 2);
    // Insert takes an index: "x" and "y" go before the old element 1.
    v.insert(1, range.begin(), range.end());
    EXPECT_EQ(Items(v), (std::vector<std::string>{std::string(40, 'a'), "x", "y", std::string(40, 'b'), std::string(40, 'c'),
                                                  std::string(40, 'd'), std::string(40, 'd')}));
    v.erase(0);
    EXPECT_EQ(v.front(), "x");
    TVectorWithInSituStorage<std::string, 2> other;
    other.push_back("only");
    // Swap exchanges contents of different sizes, here 1 and 6 elements, across the in-place and
    // heap parts.
    v.swap(other);
    EXPECT_EQ(Items(v), (std::vector<std::string>{"only"}));
    EXPECT_EQ(other.size(), 6u);
    EXPECT_EQ(other[5], std::string(40, 'd'));
    // Comparison is lexicographic: "only" sorts before "x".
    EXPECT_TRUE(v < other);

    TVectorWithInSituStorage<TTracked, 2> tracked;
    for (int i = 0; i < 5; ++i)
      tracked.push_back_default_construct_return_back();
    TVectorWithInSituStorage<TTracked, 2> copy(tracked);
    // Shrinking the copy to 1 destroys 4 tracked instances; the zero live count after the scope
    // shows every constructed instance was destroyed.
    copy.resize(1);
  }
  EXPECT_EQ(TTracked::Counts().Live, 0);
}

TEST(VectorWithInSituStorageTest, DifferentialAgainstStdVector)
{
  // Fixed seed 3 makes the 3000-step run repeat exactly. push_back has 3 chances in 8, so sizes
  // wander across the 4 in-place slots and into the heap part.
  std::mt19937 rng(3);
  TVectorWithInSituStorage<std::string, 4> v;
  std::vector<std::string> ref;
  for (int step = 0; step < 3000; ++step)
  {
    const int op = rng() % 8;
    const std::string value = std::to_string(rng() % 1000);
    if (op < 3)
    {
      v.push_back(value);
      ref.push_back(value);
    }
    else if (op == 3 && !ref.empty())
    {
      const size_t at = rng() % ref.size();
      v.erase(at);
      ref.erase(ref.begin() + at);
    }
    else if (op == 4)
    {
      std::string more[] = {value, value + "b"};
      const size_t at = rng() % (ref.size() + 1);
      // Two views over the same array give the begin and end of the two-element range.
      v.insert(at, TTypedMemoryView<std::string>(more, 2).begin(), TTypedMemoryView<std::string>(more, 2).end());
      ref.insert(ref.begin() + at, more, more + 2);
    }
    else if (op == 5)
    {
      // An n from 0 to 11 shrinks and grows the vector across the in-place limit.
      const size_t n = rng() % 12;
      v.resize(n);
      ref.resize(n);
    }
    else if (op == 6 && !ref.empty())
    {
      v.pop_back();
      ref.pop_back();
    }
    else if (op == 7)
    {
      // Copying, then assigning back, exercises copy construction and assignment on the same
      // contents.
      TVectorWithInSituStorage<std::string, 4> copy(v);
      v = copy;
    }
    ASSERT_EQ(Items(v), ref) << "step " << step;
  }
}
