/*
 * Checks the fixed and bounded arrays: elements are destroyed from last to first, out-of-range
 * access and growth past the bound throw standard exceptions, and the container operations behave
 * as expected. TOrderRecorder logs destruction order through a static vector. TInstanceTracker
 * counts live objects to show that every element built inside an array, including those placed
 * with placement new, is destroyed with it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KovCore/Headers/FixedSizeArray.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;

namespace
{
  // Each destructor appends FIndex to one static log, and each block clears the log first, so the
  // log reads back the order of destruction.
  struct TOrderRecorder
  {
    static std::vector<int>& Log()
    {
      static std::vector<int> sLog;
      return sLog;
    }
    int FIndex = -1;
    ~TOrderRecorder() { Log().push_back(FIndex); }
  };
}

TEST(FixedSizeArrayTest, ElementsAreDestroyedFromTheLastToTheFirst)
{
  TOrderRecorder::Log().clear();
  {
    TFixedSizeArray<TOrderRecorder, 32> fixed;
    for (int i = 0; i < 32; ++i)
      fixed[i].FIndex = i;
  }
  ASSERT_EQ(TOrderRecorder::Log().size(), 32u);
  EXPECT_EQ(TOrderRecorder::Log().front(), 31);
  EXPECT_EQ(TOrderRecorder::Log().back(), 0);

  TOrderRecorder::Log().clear();
  {
    TMaxSizedArray<TOrderRecorder, 8> bounded;
    for (int i = 0; i < 3; ++i)
      bounded.push_back_default_construct_return_back().FIndex = i;
  }
  EXPECT_EQ(TOrderRecorder::Log(), (std::vector<int>{2, 1, 0}));

  TOrderRecorder::Log().clear();
  {
    TFixedSizeArrayWithConstructorsControl<TOrderRecorder, 3, false, false> controlled;
    for (int i = 0; i < 3; ++i)
      controlled[i].FIndex = i;
  }
  EXPECT_EQ(TOrderRecorder::Log(), (std::vector<int>{2, 1, 0}));
}

TEST(FixedSizeArrayTest, OutsideIndicesAreCheckedAndTheBoundIsEnforced)
{
  // Filled to its bound of 27. at() throws out_of_range past the size, ElementPtrIFP gives null,
  // also for a wrapped -1, and every way to grow throws length_error without changing the size.
  TMaxSizedArray<bool, 27> rights;
  rights.resize(27);
  EXPECT_NO_THROW(rights.at(26) = true);
  EXPECT_THROW(rights.at(27), std::out_of_range);
  EXPECT_EQ(rights.ElementPtrIFP(27), nullptr);
  EXPECT_EQ(rights.ElementPtrIFP(static_cast<size_t>(-1)), nullptr);
  EXPECT_TRUE(*rights.ElementPtrIFP(26));
  EXPECT_THROW(rights.push_back(false), std::length_error);
  EXPECT_THROW(rights.resize(28), std::length_error);
  EXPECT_THROW(rights._push_back_unitialized_object_return_ptr(), std::length_error);
  EXPECT_EQ(rights.size(), 27u);

  // For the fixed array the bound is its capacity of 28, so index 27 is valid.
  TFixedSizeArray<unsigned char, 28> checksum{};
  EXPECT_THROW(checksum.at(28), std::out_of_range);
  EXPECT_EQ(checksum.ElementPtrIFP(28), nullptr);
  EXPECT_EQ(checksum.ElementPtrIFP(27), &checksum[27]);
}

TEST(FixedSizeArrayTest, BoundedArrayVocabulary)
{
  KovTest::TInstanceTracker::Reset();
  {
    using A = TMaxSizedArray<KovTest::TInstanceTracker, 6>;
    A a;
    // Objects are built by placement new into slots the array hands out. The array owns them, as
    // the zero Live count after the block shows.
    for (int i = 0; i < 5; ++i)
      ::new (a._push_back_unitialized_object_return_ptr()) KovTest::TInstanceTracker(i);
    a.pop_front();                       // 1 2 3 4
    a.eraseAtIndex_DontPreserveOrder(0);  // 4 2 3
    a.eraseAtIndex(1);                    // 4 3
    std::vector<int> values;
    for (const auto& e : a)
      values.push_back(e.Value());
    EXPECT_EQ(values, (std::vector<int>{4, 3}));
    A copy(a);
    EXPECT_TRUE(copy == a);
    // Fill overwrites each element with 7, so a holds (7, 7) and compares greater than copy's (4,
    // 3).
    a.Fill(KovTest::TInstanceTracker(7));
    EXPECT_TRUE(copy < a);
    copy = a;
    EXPECT_EQ(copy.back().Value(), 7);
    A moved(std::move(copy));
    EXPECT_EQ(moved.size(), 2u);
    // The end of the view is clamped to the size: starting at 1 and asking for up to 5 on a size
    // of 2 gives 1 element.
    EXPECT_EQ(moved.SubRangeMemoryView(1, 5).size(), 1u);
    a.pop_back();
    EXPECT_EQ(a.size(), 1u);
    a.clear();
    EXPECT_TRUE(a.empty());
  }
  EXPECT_EQ(KovTest::TInstanceTracker::Counts().Live, 0);

  TMaxSizedArray<int, 4> ints;
  ints.resize(3);
  ints.Fill(9);
  ints.Zero();
  EXPECT_EQ(ints[2], 0);
  // Three 4-byte ints: SizeInBytes counts the used size, not the capacity of 4.
  EXPECT_EQ(ints.SizeInBytes(), 12u);

  TFixedSizeArray<int, 3> f{{3, 1, 2}};
  TFixedSizeArray<int, 3> g{{0, 0, 0}};
  f.Swap(g);
  EXPECT_EQ(g[0], 3);
  g.SetToZero();
  EXPECT_TRUE(f == g);
  EXPECT_EQ(f.SubRangeMemoryView(2, 9).size(), 1u);
  EXPECT_EQ(*f.rbegin(), 0);
}
