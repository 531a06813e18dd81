/*
 * Exercises evector and TContiguousVectorWithInSituStorage: the capacity growth rule for several
 * element sizes, relocation by raw bytes or by move as the element traits decide, and values
 * inserted from the same vector. Other tests compare the containers with std::vector under random
 * operations and pin the exact capacities chosen by reserve, resize, copy and assignment. They
 * also cover swaps between in-situ and heap storage, rollback when a copy throws, and the
 * allocator's cached state. Counting allocators and instance trackers from the test support count
 * blocks, constructions, moves and destructions so that each test can compare before and after.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "TestSupport/CountingAllocator.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;
using KovTest::TCountingAllocator;
using KovTest::TInstanceTrackerT;

namespace
{
  // An element of exactly S bytes, used to see how the growth rule depends on element size.
  template <size_t S>
  struct TBlob
  {
    unsigned char bytes[S];
  };

  // Capacities an evector of T passes through while push_back fills it.
  template <class T>
  std::vector<size_t> GrowthSequence(size_t steps)
  {
    evector<T> v;
    std::vector<size_t> seen;
    while (seen.size() < steps)
    {
      v.push_back(T());
      // A capacity is recorded only when it changes, so each entry is one step of growth.
      if (seen.empty() || seen.back() != v.capacity())
        seen.push_back(v.capacity());
    }
    return seen;
  }

  // Separate tag types give each tracker alias its own counters. Later tests expect TAsBytes to be
  // relocated as bytes and TThrowingMove to be copied during growth.
  struct TByMoveTag_ {};
  struct TAsBytesTag_ {};
  struct TThrowTag_ {};
  using TByMove = TInstanceTrackerT<TByMoveTag_>;
  using TAsBytes = TInstanceTrackerT<TAsBytesTag_, true, true>;
  using TThrowingMove = TInstanceTrackerT<TThrowTag_, false>;

  using TCounted = TCountingAllocator<int>;
}

TEST(ContiguousVectorTest, GrowthSequencesFollowTheSizeClassRule)
{
  // Worked numbers: for uint32_t the step from 32 to 60 takes the block from 128 to 240 bytes, 16
  // short of 256, and 124, 252, 508 stay 16 bytes under 512, 1024, 2048. The void* steps 30 and 62
  // (240 and 496 bytes) and the 40-byte steps 6 and 12 (240 and 480 bytes) fall under the same
  // limits.
  EXPECT_EQ(GrowthSequence<uint32_t>(9), (std::vector<size_t>{4, 8, 16, 32, 60, 124, 252, 508, 1020}));
  EXPECT_EQ(GrowthSequence<void*>(9), (std::vector<size_t>{4, 8, 16, 30, 62, 126, 254, 510, 1022}));
  EXPECT_EQ(GrowthSequence<TBlob<16>>(9), (std::vector<size_t>{4, 8, 15, 31, 63, 127, 255, 511, 1023}));
  EXPECT_EQ(GrowthSequence<TBlob<40>>(9), (std::vector<size_t>{4, 6, 12, 25, 50, 102, 204, 409, 818}));
  EXPECT_EQ(GrowthSequence<TBlob<512>>(9), (std::vector<size_t>{1, 2, 3, 7, 15, 31, 63, 127, 255}));
  // An element of 256 bytes still starts at 4, while one of 257 bytes starts at 1.
  EXPECT_EQ(GrowthSequence<TBlob<256>>(1), (std::vector<size_t>{4}));
  EXPECT_EQ(GrowthSequence<TBlob<257>>(1), (std::vector<size_t>{1}));

  // An in-situ vector grows from N by the same rule.
  TContiguousVectorWithInSituStorage<uint32_t, 2> small;
  // The in-situ vector reports its inline capacity of 2 before any push.
  std::vector<size_t> seen{small.capacity()};
  for (uint32_t i = 0; i < 40; ++i)
  {
    small.push_back(i);
    if (seen.back() != small.capacity())
      seen.push_back(small.capacity());
  }
  // From 2 it doubles to 32 (128 bytes) and then steps to 60, just as evector<uint32_t> does.
  EXPECT_EQ(seen, (std::vector<size_t>{2, 4, 8, 16, 32, 60}));
}

TEST(ContiguousVectorTest, GrowthRuleBeyondThirtyTwoBitsAndImpossibleSizes)
{
  // Sizes past 2^31 bytes keep the rule in 64 bits instead of wrapping.
  const size_t cap = (size_t(1) << 31) / 8;  // 2 GiB of 8-byte elements
  // 2^28 elements of 8 bytes is 2^31 bytes; the next block is expected to be 2^32 bytes less 16,
  // which is (2^32 - 16) / 8 elements.
  EXPECT_EQ(ContiguousVectorWithInSituStorage_NextCapacityForGrow(cap, 8), ((size_t(1) << 32) - 16) / 8);
  // SIZE_MAX / 4 elements of 8 bytes already exceed what size_t can count in bytes. 2^62 elements
  // of 2 bytes are 2^63 bytes, and the test expects no next capacity to be computed for either.
  EXPECT_THROW(ContiguousVectorWithInSituStorage_NextCapacityForGrow(SIZE_MAX / 4, 8), std::bad_alloc);
  EXPECT_THROW(ContiguousVectorWithInSituStorage_NextCapacityForGrow((size_t(1) << 62), 2), std::bad_alloc);
  evector<uint64_t> v;
  // The failed reserve throws before touching the vector, so its capacity stays 0.
  EXPECT_THROW(v.reserve(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_EQ(v.capacity(), 0u);
}

TEST(ContiguousVectorTest, RelocationIsByBytesOrByMoveAsTheTraitsSay)
{
  // Reset zeroes the tracker's counters, so the before and after comparisons see only this block.
  TAsBytes::Reset();
  {
    evector<TAsBytes> v;
    for (int i = 0; i < 100; ++i)
      v.push_back(TAsBytes(i));
    const auto before = TAsBytes::Counts();
    v.reserve(1000);
    v.grow();
    // The block changed twice; no element was constructed or destroyed.
    EXPECT_EQ(TAsBytes::Counts().Moves, before.Moves);
    EXPECT_EQ(TAsBytes::Counts().Copies, before.Copies);
    EXPECT_EQ(TAsBytes::Counts().Destructions, before.Destructions);
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(v[i].Value(), i);
  }
  // Live 0 shows that destroying the vector destroyed each element once, even though they were
  // relocated as bytes.
  EXPECT_EQ(TAsBytes::Counts().Live, 0);

  TByMove::Reset();
  {
    evector<TByMove> v;
    for (int i = 0; i < 100; ++i)
      v.push_back(TByMove(i));
    const auto before = TByMove::Counts();
    v.reserve(1000);
    // Each element moved to the new block, then its old copy destroyed.
    EXPECT_EQ(TByMove::Counts().Moves - before.Moves, 100);
    EXPECT_EQ(TByMove::Counts().Destructions - before.Destructions, 100);
    EXPECT_EQ(TByMove::Counts().Copies, before.Copies);
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(v[i].Value(), i);
  }
  // Every moved-from original was destroyed during the reserve, and the 100 moved elements were
  // destroyed with the vector, so none remain live.
  EXPECT_EQ(TByMove::Counts().Live, 0);
}

TEST(ContiguousVectorTest, ValueFromTheSameVectorSurvivesGrowthAndShifting)
{
  evector<std::string> v;
  const std::string longText(64, 'x');  // beyond the small-string buffer
  for (int i = 0; i < 4; ++i)
    v.push_back(longText + char('a' + i));
  ASSERT_EQ(v.size(), v.capacity());
  v.push_back(v[0]);  // full: the growth releases the block v[0] lives in
  // The pushed value is copied before the old block is released, so the new last element holds the
  // first string.
  EXPECT_EQ(v[4], longText + 'a');

  evector<std::string> w;
  for (int i = 0; i < 4; ++i)
    w.push_back(std::string(1, char('a' + i)));
  w.insert(w.begin(), w[3]);  // full, and the source shifts
  w.insert(w.begin() + 1, w[4]);  // not full, source at the end of the shifted tail
  std::vector<std::string> got(w.begin(), w.end());
  // Trace: inserting w[3] ("d") at the front of a full a b c d gives d a b c d, and inserting w[4]
  // (again "d") at index 1 gives d d a b c d.
  EXPECT_EQ(got, (std::vector<std::string>{"d", "d", "a", "b", "c", "d"}));

  evector<int> ints;
  for (int i = 0; i < 8; ++i)
    ints.push_back(i);
  // Eight ints fill capacity 8, so this insert grows and shifts in one call while its source, 7,
  // is still in the old block; then ints[0] is appended, making ten elements.
  ints.insert(ints.begin() + 2, ints[7]);
  ints.push_back(ints[0]);
  EXPECT_EQ(std::vector<int>(ints.begin(), ints.end()), (std::vector<int>{0, 1, 7, 2, 3, 4, 5, 6, 7, 0}));
}

// Runs 4000 random steps on an evector of strings and an in-situ vector of ints, each next to a
// std::vector that gets the same operation, and compares contents after every step. The fixed seed
// makes any failure recur at the same step.
TEST(ContiguousVectorTest, DifferentialAgainstStdVector)
{
  std::mt19937 rng(1234);
  evector<std::string> a;
  TContiguousVectorWithInSituStorage<int, 4> b;
  std::vector<std::string> ra;
  std::vector<int> rb;
  for (int step = 0; step < 4000; ++step)
  {
    const int op = rng() % 10;
    const int value = rng() % 1000;
    if (op < 4)
    {
      a.push_back(std::to_string(value));
      ra.push_back(std::to_string(value));
      b.push_back(value);
      rb.push_back(value);
    }
    else if (op < 6)
    {
      // The position ranges over size + 1 slots, so inserting at the very end is covered.
      const size_t at = rng() % (ra.size() + 1);
      a.insert(a.begin() + at, std::to_string(value));
      ra.insert(ra.begin() + at, std::to_string(value));
      const size_t atB = rng() % (rb.size() + 1);
      b.insert(b.begin() + atB, value);
      rb.insert(rb.begin() + atB, value);
    }
    else if (op == 6 && !ra.empty())
    {
      const size_t at = rng() % ra.size();
      // The evector is erased by index, while the in-situ vector below is erased by an iterator
      // range.
      a.erase(at);
      ra.erase(ra.begin() + at);
      const size_t first = rng() % (rb.size() + 1);
      // last is drawn between first and size, so the range always stays in bounds and can be
      // empty.
      const size_t last = first + rng() % (rb.size() - first + 1);
      b.erase(b.begin() + first, b.begin() + last);
      rb.erase(rb.begin() + first, rb.begin() + last);
    }
    else if (op == 7 && !ra.empty())
    {
      const size_t at = rng() % ra.size();
      a.erase_DontPreserveOrder(at);
      // The reference copies the last element into the hole and drops the last, the effect
      // erase_DontPreserveOrder is expected to have.
      ra[at] = ra.back();
      ra.pop_back();
    }
    else if (op == 8)
    {
      const size_t n = rng() % 40;
      a.resize(n);
      ra.resize(n);
      b.resize(n);
      rb.resize(n);
    }
    else if (op == 9 && !rb.empty())
    {
      const int victim = rb[rng() % rb.size()];
      b.RemoveNoAssert(victim);
      // RemoveNoAssert is mirrored as: find the first equal value, swap it with the last element
      // and drop the last.
      auto it = std::find(rb.begin(), rb.end(), victim);
      std::iter_swap(it, rb.end() - 1);
      rb.pop_back();
    }
    ASSERT_EQ(std::vector<std::string>(a.begin(), a.end()), ra) << "step " << step;
    ASSERT_EQ(std::vector<int>(b.begin(), b.end()), rb) << "step " << step;
  }
}

TEST(ContiguousVectorTest, StorageSizesOfReserveResizeCopyAndAssignment)
{
  using V = evector<int, TCounted>;
  TCounted::Reset();
  {
    V v;
    v.resize(7);
    // This growth then doubles 7 to 14, as the next check shows.
    EXPECT_EQ(v.capacity(), 7u);  // exact, not the growth rule
    EXPECT_EQ(v[6], 0);
    v.push_back(1);
    EXPECT_EQ(v.capacity(), 14u);
    // Neither a smaller reserve nor a shrinking resize lowers the capacity.
    v.reserve(3);
    EXPECT_EQ(v.capacity(), 14u);
    v.resize(2);
    EXPECT_EQ(v.capacity(), 14u);

    V empty;
    V copyOfEmpty(empty);
    // Copying an empty vector allocates nothing.
    EXPECT_EQ(copyOfEmpty.capacity(), 0u);

    V thirty;
    thirty.reserve(30);
    for (int i = 0; i < 5; ++i)
      thirty.push_back(i);
    V copy(thirty);
    // The copy's capacity matches the source's 5 elements, not its reserved 30.
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_EQ(copy, thirty);

    V target;
    target.reserve(16);
    V three;
    three.reserve(4);
    three.resize(3);
    target = three;
    EXPECT_EQ(target.capacity(), 3u);  // the source's capacity 4 is below 16 / 2
    V ten;
    ten.reserve(10);
    ten.resize(3);
    V keeps;
    keeps.reserve(16);
    // keeps has 16 and ten's capacity 10 is not below half of that, so keeps takes the three
    // elements into its own block.
    keeps = ten;
    EXPECT_EQ(keeps.capacity(), 16u);
    V larger;
    larger.resize(20);
    // larger needs 20 elements, more than the 16 held, so keeps reallocates to exactly 20.
    keeps = larger;
    EXPECT_EQ(keeps.capacity(), 20u);
    // Assigning an empty vector releases the block, leaving capacity 0.
    keeps = empty;
    EXPECT_EQ(keeps.capacity(), 0u);
    // Self-assignment leaves the vector as it was.
    keeps = keeps;
    EXPECT_EQ(keeps.size(), 0u);
  }
  // LiveBlocks 0 means each block handed out by the counting allocator was given back.
  EXPECT_EQ(TCounted::Counts().LiveBlocks, 0);
}

TEST(ContiguousVectorTest, RemovalsWithoutKeepingOrder)
{
  evector<int> v;
  for (int i = 0; i < 5; ++i)
    v.push_back(i);
  // Erasing the last index just drops it, giving 0 1 2 3; RemoveNoAssert(3) then removes the value
  // 3.
  v.erase_DontPreserveOrder(4);
  v.RemoveNoAssert(3);
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{0, 1, 2}));
  // A value that is not present is ignored, with no assertion and no change in size.
  v.RemoveNoAssert(42);
  EXPECT_EQ(v.size(), 3u);
  // Removing the value 0 moves the last element, 2, into its slot, so the order becomes 2 1.
  v.RemoveNoAssert(0);
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{2, 1}));
  // at checks the index against size and throws std::out_of_range past it.
  EXPECT_THROW(v.at(2), std::out_of_range);
  EXPECT_EQ(v.at(1), 1);
}

TEST(ContiguousVectorTest, SwapExchangesInSituAndHeapStorage)
{
  using V = TContiguousVectorWithInSituStorage<std::string, 4>;
  // Both vectors fit the inline capacity of 4, so Swap has to exchange the element contents
  // themselves.
  V one, three;
  one.push_back("a");
  for (const char* s : {"x", "y", "z"})
    three.push_back(s);
  one.Swap(three);
  EXPECT_EQ(std::vector<std::string>(one.begin(), one.end()), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(std::vector<std::string>(three.begin(), three.end()), (std::vector<std::string>{"a"}));

  V heap;
  for (int i = 0; i < 6; ++i)
    heap.push_back(std::to_string(i));
  // Six elements exceed the inline capacity of 4, so heap's elements sit in an allocated block.
  ASSERT_FALSE(heap.IsUsingInSituStorage());
  const std::string* block = &heap[0];
  // heap receives one's three strings into its inline storage, while one takes over the allocated
  // block.
  heap.Swap(one);
  EXPECT_TRUE(heap.IsUsingInSituStorage());
  EXPECT_EQ(std::vector<std::string>(heap.begin(), heap.end()), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(&one[0], block);  // the block changed owner untouched
  EXPECT_EQ(one.size(), 6u);
  one.Swap(heap);
  EXPECT_EQ(&heap[0], block);
  EXPECT_TRUE(one.IsUsingInSituStorage());
  // Swapping a vector with itself leaves its elements unchanged.
  one.Swap(one);
  EXPECT_EQ(one.size(), 3u);
}

TEST(ContiguousVectorTest, VectorsOfVectorsKeepInnerElementsInTheirOwnBuffers)
{
  using TInner = TContiguousVectorWithInSituStorage<int, 2>;
  evector<TInner> outer;
  for (int i = 0; i < 20; ++i)
  {
    // push_back_default_construct_return_back appends a default inner vector and returns a
    // reference to it, so the first value is pushed straight into the new element.
    outer.push_back_default_construct_return_back().push_back(i);
    outer.back().push_back(-i);
  }
  for (int i = 0; i < 20; ++i)
  {
    const TInner& inner = outer[i];
    EXPECT_TRUE(inner.IsUsingInSituStorage());
    // The elements lie inside the inner object itself.
    const char* self = reinterpret_cast<const char*>(&inner);
    const char* elem = reinterpret_cast<const char*>(inner.Pointer());
    // Two ints fit the inline capacity of 2, so each inner vector's elements stay inside its own
    // object even after the outer vector has grown and relocated it.
    EXPECT_TRUE(elem >= self && elem < self + sizeof(TInner));
    EXPECT_EQ(inner[0], i);
    EXPECT_EQ(inner[1], -i);
  }
  // Move construction leaves the source vector empty.
  evector<TInner> moved(std::move(outer));
  EXPECT_EQ(moved.size(), 20u);
  EXPECT_EQ(outer.size(), 0u);
}

TEST(ContiguousVectorTest, FailedGrowthLeavesTheVectorUnchanged)
{
  TThrowingMove::Reset();
  {
    evector<TThrowingMove> v;
    for (int i = 0; i < 4; ++i)
      v.push_back(TThrowingMove(i));
    TThrowingMove::Counts().CopiesBeforeThrow = 2;  // the growth copies, the third fails
    // The throw happens during growth; the vector keeps its old block, size 4, capacity 4 and all
    // four values.
    EXPECT_THROW(v.push_back(TThrowingMove(9)), std::runtime_error);
    // -1 switches the throwing off.
    TThrowingMove::Counts().CopiesBeforeThrow = -1;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v.capacity(), 4u);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(v[i].Value(), i);

    // With 1 the assignment copies one element and then fails; with 0 the copy constructor fails
    // at its first element. Live 0 at the end shows that the partly built copies were destroyed.
    TThrowingMove::Counts().CopiesBeforeThrow = 1;
    evector<TThrowingMove> w;
    EXPECT_THROW(w = v, std::runtime_error);
    TThrowingMove::Counts().CopiesBeforeThrow = 0;
    EXPECT_THROW(evector<TThrowingMove> copy(v), std::runtime_error);
    TThrowingMove::Counts().CopiesBeforeThrow = -1;
  }
  EXPECT_EQ(TThrowingMove::Counts().Live, 0);
}

TEST(ContiguousVectorTest, CopiedSwappedAndAssignedVectorsDropTheAllocatorsCachedState)
{
  using V = TContiguousVectorWithInSituStorage<int, 2, TCounted>;
  V v;
  for (int i = 0; i < 5; ++i)
    v.push_back(i);
  // Five elements exceed the inline capacity of 2, so an allocation has taken place and the
  // allocator holds a nonzero cached state.
  ASSERT_NE(v.Allocator().CachedState(), 0u);
  V copy(v);
  EXPECT_EQ(copy.Allocator().CachedState() & ~uintptr_t(0), reinterpret_cast<uintptr_t>(&copy.Allocator()) | 1);  // recomputed at its own allocation
  V empty;
  V copyOfSmall(empty);
  // Copying an empty vector allocates nothing, so the state stays 0.
  EXPECT_EQ(copyOfSmall.Allocator().CachedState(), 0u);
  V moved(std::move(copy));
  // The moved-into vector starts with state 0 even though it takes over the block.
  EXPECT_EQ(moved.Allocator().CachedState(), 0u);
  V assigned;
  assigned = moved;
  // Assignment allocates, and the state becomes the allocator's own address with the low bit set.
  EXPECT_EQ(assigned.Allocator().CachedState(), reinterpret_cast<uintptr_t>(&assigned.Allocator()) | 1);
  V other;
  other.Swap(moved);
  // After the swap, other holds the five elements but its allocator state is 0.
  EXPECT_EQ(other.Allocator().CachedState(), 0u);
  EXPECT_EQ(other.size(), 5u);
}

TEST(ContiguousVectorTest, ElementsWithConstMembersGrowCopyAndAssign)
{
  // Like the AI deck entries: no assignment operator, relocated by copy.
  struct TConstFields
  {
    const std::string Deck;
    const uint32_t Level;
  };
  evector<TConstFields> decks;
  for (uint32_t i = 0; i < 10; ++i)
    decks.push_back(TConstFields{std::string(30, char('a' + i)), i});
  // Const members remove assignment, so copying, assigning and growing must all work through copy
  // construction alone.
  evector<TConstFields> copy(decks);
  evector<TConstFields> assigned;
  assigned = decks;
  decks.pop_back();
  // After pop_back decks holds 9 and assigned holds 10, so the swap gives decks 10 and assigned 9.
  decks.Swap(assigned);
  EXPECT_EQ(decks.size(), 10u);
  EXPECT_EQ(assigned.size(), 9u);
  EXPECT_EQ(copy[9].Deck, std::string(30, 'j'));
  EXPECT_EQ(decks[9].Level, 9u);
}
