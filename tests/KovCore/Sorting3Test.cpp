/*
 * Checks the sorting routines of Sorting3.h against std::sort and against object copy and move
 * counts. MakeInput builds uint32_t inputs in six shapes, and sizes run from empty through values
 * on either side of 32 and of 41 up to ten thousand. The tests cover Sort on raw pointers and on
 * vector iterators with a predicate, the two-way partition on distinct keys, the three-way
 * partition on an all-equal run, ProjectiveSort and ApplyReordering with moves counted by
 * TInstanceTracker, the thresholds that decide where scratch blocks live, and Find. The random
 * generators use fixed seeds, so every run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "KovCore/Headers/Algorithm.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/Sorting3.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;

namespace
{
  // FewDistinct and AllEqual produce many equal keys; OrganPipe rises to the middle and then
  // falls.
  enum class TShape { Random, FewDistinct, Sorted, Reversed, AllEqual, OrganPipe };

  // The generator is shared across calls, so each shape and size pair draws fresh values; only
  // Random and FewDistinct consume it. For n = 5, Reversed gives 5,4,3,2,1 and OrganPipe gives
  // 0,1,3,2,1, because i < 2 keeps i and the rest take n - i.
  std::vector<uint32_t> MakeInput(TShape shape, size_t n, std::mt19937& rng)
  {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i)
    {
      switch (shape)
      {
        case TShape::Random: v[i] = static_cast<uint32_t>(rng()); break;
        case TShape::FewDistinct: v[i] = static_cast<uint32_t>(rng() % 5); break;
        case TShape::Sorted: v[i] = static_cast<uint32_t>(i); break;
        case TShape::Reversed: v[i] = static_cast<uint32_t>(n - i); break;
        case TShape::AllEqual: v[i] = 7; break;
        case TShape::OrganPipe: v[i] = static_cast<uint32_t>(i < n / 2 ? i : n - i); break;
      }
    }
    return v;
  }

  // The network layer's order: alliance (second), then player id (first).
  struct TByAllianceThenId
  {
    bool operator()(const KovPair<uint32_t, uint32_t>& a, const KovPair<uint32_t, uint32_t>& b) const
    {
      // For {7,1},{3,2},{5,1}, alliance 1 sorts before alliance 2, and within alliance 1 id 5
      // comes before 7, giving 5, 7, 3.
      return a.second < b.second || (a.second == b.second && a.first < b.first);
    }
  };
}

TEST(Sorting3Test, DifferentialAgainstStdSortOverEveryInputShape)
{
  std::mt19937 rng(99);
  const TShape shapes[] = {TShape::Random, TShape::FewDistinct, TShape::Sorted, TShape::Reversed, TShape::AllEqual, TShape::OrganPipe};
  // Zero and one check empty and single-element ranges; the larger sizes go beyond any small-range
  // path.
  const size_t sizes[] = {0, 1, 2, 3, 31, 32, 33, 41, 42, 100, 1000, 10000};
  for (TShape shape : shapes)
  {
    for (size_t n : sizes)
    {
      std::vector<uint32_t> input = MakeInput(shape, n, rng);
      std::vector<uint32_t> expected = input;
      std::sort(expected.begin(), expected.end());

      std::vector<uint32_t> threeWay = input;
      Sort(threeWay.data(), threeWay.data() + n);
      ASSERT_EQ(threeWay, expected) << "shape " << int(shape) << " n " << n;

      // Descending, through vector iterators and a predicate.
      evector<uint32_t> viaVector;
      for (uint32_t x : input)
        viaVector.push_back(x);
      // std::greater sorts descending, so the result is compared with expected read backwards.
      Sort(viaVector.begin(), viaVector.end(), std::greater<uint32_t>());
      ASSERT_TRUE(std::equal(viaVector.begin(), viaVector.end(), expected.rbegin())) << "shape " << int(shape) << " n " << n;

      // The two-way partition on keys that are distinct.
      if (shape != TShape::FewDistinct && shape != TShape::AllEqual && shape != TShape::OrganPipe)
      {
        // The two-way partition is given only distinct keys: shapes with repeats are skipped, and
        // sort plus unique removes any duplicates that Random still drew before the order is
        // scrambled again.
        std::vector<uint32_t> distinct = input;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<uint32_t> shuffled = distinct;
        if (shape == TShape::Random)
          std::shuffle(shuffled.begin(), shuffled.end(), rng);
        else if (shape == TShape::Reversed)
          std::reverse(shuffled.begin(), shuffled.end());
        lesspred pred;
        SortHelpers::SortImpl<true>(shuffled.data(), shuffled.data() + shuffled.size(), pred);
        ASSERT_EQ(shuffled, distinct) << "shape " << int(shape) << " n " << n;
      }
    }
  }
}

TEST(Sorting3Test, PointersPairsAndEqualRuns)
{
  // Taking the blocks from the back makes the pointers start in descending address order.
  std::vector<char> blocks(10000);
  std::vector<void*> pointers;
  for (size_t i = 0; i < blocks.size(); ++i)
    pointers.push_back(&blocks[blocks.size() - 1 - i]);
  Sort(pointers.data(), pointers.data() + pointers.size());
  EXPECT_TRUE(std::is_sorted(pointers.begin(), pointers.end(), std::less<void*>()));

  std::vector<KovPair<uint32_t, uint32_t>> players = {{7, 1}, {3, 2}, {5, 1}};
  Sort(players.data(), players.data() + 3, TByAllianceThenId());
  EXPECT_EQ(players[0].first, 5u);
  EXPECT_EQ(players[1].first, 7u);
  EXPECT_EQ(players[2].first, 3u);

  // 33 equal elements: one partition, empty sides, an equal run of 33.
  std::vector<int> equal(33, 4);
  lesspred pred;
  // The three-way partition returns the equal run as the range from first to second; with 33 equal
  // values that is the whole range, and both sides are empty.
  const KovPair<int*, int*> split = SortHelpers::UnguardedPartition<false>(equal.data(), equal.data() + 33, pred);
  EXPECT_EQ(split.first, equal.data());
  EXPECT_EQ(split.second, equal.data() + 33);

  // Strings exercise element moves rather than plain copies.
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i)
    words.push_back(std::to_string(rng() % 50));
  std::vector<std::string> expected = words;
  std::sort(expected.begin(), expected.end());
  Sort(words.data(), words.data() + words.size());
  EXPECT_EQ(words, expected);
}

TEST(Sorting3Test, ProjectiveSortWritesEachObjectOnceInKeyOrder)
{
  std::mt19937 rng(11);
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(50), size_t(5000)})
  {
    std::vector<uint32_t> keys(n);
    std::iota(keys.begin(), keys.end(), 0u);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<std::unique_ptr<uint32_t>> objects;
    for (uint32_t k : keys)
      objects.push_back(std::make_unique<uint32_t>(k));
    // The keys are a permutation of 0..n-1, all distinct, so after the sort objects[i] must hold
    // exactly i.
    ProjectiveSort<true>(objects.begin(), objects.end(), [](const std::unique_ptr<uint32_t>& p) { return *p; });
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(*objects[i], i);
  }

  // Duplicate keys with the three-way partition; each object moves at most once into place.
  using TTracked = KovTest::TInstanceTracker;
  TTracked::Reset();
  {
    std::vector<TTracked> objects;
    objects.reserve(300);
    for (int i = 0; i < 300; ++i)
      objects.emplace_back(static_cast<int>(rng() % 10));
    const auto before = TTracked::Counts();
    // Copies must stay unchanged: the reordering works by moves only.
    ProjectiveSort<false>(objects.begin(), objects.end(), [](const TTracked& t) { return t.Value(); });
    EXPECT_TRUE(std::is_sorted(objects.begin(), objects.end()));
    EXPECT_EQ(TTracked::Counts().Copies, before.Copies);
    // One move-assignment per misplaced element, plus the one taken aside per cycle.
    EXPECT_LE(TTracked::Counts().MoveAssignments - before.MoveAssignments, 300);
  }
  // Zero live objects after the scope shows that every tracked object, including any taken aside
  // during a cycle, was destroyed.
  EXPECT_EQ(TTracked::Counts().Live, 0);
}

TEST(Sorting3Test, IdentityReorderingMovesNothingAndMarksEveryEntry)
{
  using TTracked = KovTest::TInstanceTracker;
  TTracked::Reset();
  std::vector<TTracked> objects(10);
  uint32_t reorder[10];
  std::iota(reorder, reorder + 10, 0u);
  const auto before = TTracked::Counts();
  // With the identity permutation nothing is moved, and every entry of reorder is still
  // overwritten with 0xFFFFFFFF.
  ApplyReordering(objects.begin(), objects.end(), TTypedMemoryView<uint32_t>(reorder, 10));
  EXPECT_EQ(TTracked::Counts().Moves, before.Moves);
  EXPECT_EQ(TTracked::Counts().MoveAssignments, before.MoveAssignments);
  for (uint32_t e : reorder)
    EXPECT_EQ(e, 0xFFFFFFFFu);
}

TEST(Sorting3Test, ScratchBlocksLeaveTheStackAtTheirThresholds)
{
  // 4100 four-byte values take 16400 bytes and fit; 4101 take 16404 and do not. Likewise 683
  // records take 16392 bytes and 684 take 16416.
  EXPECT_TRUE(SortHelpers::ScratchFitsOnStack(4100 * sizeof(uint32_t)));
  EXPECT_FALSE(SortHelpers::ScratchFitsOnStack(4101 * sizeof(uint32_t)));
  // A record of a 16-byte key and its index takes 24 bytes.
  using TRecord = KovPair<TTypedMemoryView<const uint32_t>, uint32_t>;
  // Pins the record size that the counts below are computed from.
  static_assert(sizeof(TRecord) == 24);
  EXPECT_TRUE(SortHelpers::ScratchFitsOnStack(683 * sizeof(TRecord)));
  EXPECT_FALSE(SortHelpers::ScratchFitsOnStack(684 * sizeof(TRecord)));
  // The machine-stack bound is the one of the scoped buffers.
  EXPECT_NE(KOV_STACKLOCAL_ALLOCA_IFP(4100 * sizeof(uint32_t)), nullptr);
  // The scoped-buffer macro returns null beyond the same bound instead of allocating.
  EXPECT_EQ(KOV_STACKLOCAL_ALLOCA_IFP(4101 * sizeof(uint32_t)), nullptr);
}

// Blocks too large for the machine stack come from the thread's stack-local
// chunks (the first one taken from the long-lasting heap), never from the
// general heap, and go back there when the sort ends.
TEST(Sorting3Test, LargeScratchBlocksComeFromTheStackLocalChunks)
{
  // An earlier test in the same process may already have created the heap, so it is created only
  // when missing.
  if (KovGlobal::sLongLastingHeap == nullptr)
    CreateLongLastingHeap();
  TStackLocal::Startup();
  TStackLocal::Startup_Thread();
  // Baseline block counts; any block a sort leaves behind shows up as a difference.
  const size_t heapBlocksBefore = GetThreadLocalHeap()->BlockCount();
  const size_t chunkBlocksBefore = KovGlobal::sLongLastingHeap->BlockCount();

  // 8-byte records: 2050 of them still fit on the machine stack, 2051 do not.
  const struct
  {
    size_t Count;
    bool UsesChunks;
  } cases[] = {{2050, false}, {2051, true}, {30000, true}};
  for (const auto& c : cases)
  {
    // 7919 is prime and divides none of 2050, 2051 or 30000, so i * 7919 mod Count is a
    // permutation of 0..Count-1 and the check values[i] == i holds after sorting. For example,
    // with Count 2050, i = 1 maps to 7919 - 3 * 2050 = 1769.
    std::vector<uint32_t> values(c.Count);
    for (size_t i = 0; i < c.Count; ++i)
      values[i] = static_cast<uint32_t>((i * 7919u) % c.Count);
    size_t chunkBlocksSeen = 0;
    size_t heapBlocksSeen = 0;
    // The key function runs while the sort holds its scratch, so it samples both heaps' block
    // counts at that moment.
    ProjectiveSort<true>(values.begin(), values.end(), [&](uint32_t v) {
      chunkBlocksSeen = KovGlobal::sLongLastingHeap->BlockCount();
      heapBlocksSeen = GetThreadLocalHeap()->BlockCount();
      return v;
    });
    for (size_t i = 0; i < c.Count; ++i)
      ASSERT_EQ(values[i], i) << c.Count;
    // The long-lasting heap grows only when the scratch no longer fits on the machine stack: 2050
    // eight-byte records take 16400 bytes, 2051 take 16408.
    EXPECT_EQ(chunkBlocksSeen > chunkBlocksBefore, c.UsesChunks) << c.Count;
    EXPECT_EQ(heapBlocksSeen, heapBlocksBefore) << c.Count;
    // The thread keeps its one emptied chunk; nothing else is left behind.
    EXPECT_EQ(GetThreadLocalHeap()->BlockCount(), heapBlocksBefore) << c.Count;
  }
  TStackLocal::Cleanup_Thread();
  TStackLocal::Cleanup();
  // Once the thread and global stack-local state are cleaned up, every chunk taken from the
  // long-lasting heap has been returned.
  EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), chunkBlocksBefore);
}

TEST(Sorting3Test, FindReturnsTheFirstMatchOrLast)
{
  // Used only for their addresses.
  int a, b, c;
  for (size_t n = 0; n < 11; ++n)
  {
    std::vector<void*> v(n, &a);
    // With no match, Find returns last; this also covers the empty range when n is 0.
    EXPECT_EQ(Find(v.data(), v.data() + n, &b), v.data() + n);
    if (n >= 2)
    {
      v[n - 2] = &c;
      v[n - 1] = &c;
      // Two matches at the end: the first one, at n - 2, must be returned.
      EXPECT_EQ(Find(v.data(), v.data() + n, &c), v.data() + n - 2);
    }
  }
}
