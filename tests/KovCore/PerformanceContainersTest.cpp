/*
 * Exercises the compact open-addressing hash map and set. The tests cover the masks and shifts
 * derived from capacity, exact slot words after chosen insertions, growth and shrinking,
 * back-shifting erase, in-situ storage, copy, move and swap, element lifetimes, and rollback after
 * a failing allocation or constructor. Each slot word holds a data index in its low bits and a
 * truncated hash above them. Elements sit densely in data-index order, so an erase moves the last
 * element into the hole. Counting hash functors and counting or failing allocators let tests
 * assert how many hashes and blocks each operation costs, and ExpectConsistent is called after
 * mutations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/MD5.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "TestSupport/CountingAllocator.h"
#include "TestSupport/FastHashTestHelpers.h"
#include "TestSupport/InstanceTracker.h"

using namespace Kovan;
using FastContainerHelper::THashContainerUnpackedBaseData;
using KovTest::TCountingAllocator;
using KovTest::ExpectConsistent;
using KovTest::RunDifferential;
using KovTest::SMALL_TABLES;

namespace KovTest
{
  // Lets tracked objects serve as keys.
  template <class Tag, bool NothrowMove, bool RelocateAsBytes>
  inline size_t hash_value(const TInstanceTrackerT<Tag, NothrowMove, RelocateAsBytes>& parValue)
  {
    // Casts the tracked value to u32, so a tracked key hashes exactly like the plain integer it
    // carries; the tracker-keyed maps and sets below rely on this.
    return Kovan::hash_value(static_cast<uint32_t>(parValue.Value()));
  }
}

namespace
{
  // The key is its own hash, so tests place keys in chosen slots; every call is counted.
  struct TIdentityHash_
  {
    // Shared by every instance of the functor; each test that counts resets it to zero first.
    static inline int64_t sCalls = 0;
    size_t operator()(uint32_t parKey) const
    {
      ++sCalls;
      // With capacities up to 2^14 the truncated hash is the key's low bits, so key k's home slot
      // is k masked by the slot mask; for example, key 14 in 8 slots goes home to slot 6.
      return parKey;
    }
  };

  // The default u32 hash, counted.
  struct TCountedHash_
  {
    static inline int64_t sCalls = 0;
    size_t operator()(uint32_t parKey) const
    {
      ++sCalls;
      return hash_value(parKey);
    }
  };

  struct TIdTag_ {};
  // The storage asks for bytes, so the counts live in the byte form of the allocator.
  using TIdAllocator = TCountingAllocator<uint8_t, TIdTag_>;
  using TIdMap = TFastHashMap<uint32_t, uint32_t, TIdentityHash_, HashWrap::default_equal<uint32_t>, TIdAllocator>;
  using TCountedMap = TFastHashMap<uint32_t, uint32_t, TCountedHash_>;

  // An allocator that can be told to fail after a number of successful blocks.
  template <class T>
  class TFailingAllocator_
  {
  public:
    using value_type = T;
    template <class U>
    struct rebind { using other = TFailingAllocator_<U>; };
    // Negative never fails, zero fails the next request, and a positive value is the number of
    // further successes allowed.
    static inline int64_t sAllocationsBeforeFailure = -1; // negative: never fail
    // Incremented only after a successful allocation and decremented on release, so a balanced
    // test ends at zero.
    static inline int64_t sLiveBlocks = 0;

    TFailingAllocator_() noexcept = default;
    template <class U>
    TFailingAllocator_(const TFailingAllocator_<U>&) noexcept {}

    T* allocate(size_t n)
    {
      // Throws before sLiveBlocks is touched, so a refused block leaves the live count unchanged.
      if (sAllocationsBeforeFailure == 0)
        throw std::bad_alloc();
      // Counts down once per success; a budget of 2 lets two blocks through and fails the third
      // request.
      if (sAllocationsBeforeFailure > 0)
        --sAllocationsBeforeFailure;
      ++sLiveBlocks;
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept
    {
      --sLiveBlocks;
      ::operator delete(p);
    }
    // All instances compare equal, so a container may release a block through any copy of the
    // allocator.
    template <class U>
    bool operator==(const TFailingAllocator_<U>&) const noexcept { return true; }
  };
  using TFailAlloc = TFailingAllocator_<uint8_t>;

  template <class M>
  std::vector<uint32_t> Slots(const M& m)
  {
    // A map that never allocated has no slot array to read.
    if (!m.IsCapacityNonZero())
      return {};
    const uint32_t* hv = m.HashValuesAssumeNonZeroCapacity();
    // There are twice as many slot words as elements (see the mask test), so a capacity-4 map
    // yields eight words.
    return std::vector<uint32_t>(hv, hv + m.HashCapacity());
  }

  template <class M>
  std::vector<uint32_t> Keys(const M& m)
  {
    std::vector<uint32_t> keys;
    // Iteration follows data-index order, which erases rewrite by moving the last element, so the
    // expected key lists below encode those moves.
    for (const auto& e : m)
      keys.push_back(static_cast<uint32_t>(M::KeyOf(e)));
    return keys;
  }

}

TEST(FastHashStorageTest, DerivedValuesFollowTheCapacity)
{
  struct TRow
  {
    uint32_t L;
    uint32_t HashShift;
    uint32_t HashTruncation;
    uint32_t Quantization;
  };
  // For L up to 14 the shift stays at 14 and the truncation keeps 18 bits (0x3FFFF); above that
  // the shift equals L and 32 - L bits remain. Quantization is 0 up to L = 15 and 2L - 31 beyond,
  // e.g. L = 20 gives 9.
  const TRow rows[] = {{0, 14, 0x3FFFF, 0},  {14, 14, 0x3FFFF, 0}, {15, 15, 0x1FFFF, 0}, {16, 16, 0xFFFF, 1},
                       {17, 17, 0x7FFF, 3}, {18, 18, 0x3FFF, 5},  {20, 20, 0xFFF, 9},   {24, 24, 0xFF, 17}, {26, 26, 0x3F, 21}};
  for (const TRow& row : rows)
  {
    THashContainerUnpackedBaseData base;
    // The top bits hold L + 1 and the low bits the size; L = 16 gives (17 << 27) | 3, i.e. size 3
    // and capacity 2^16.
    const uint32_t header = (row.L + 1) << 27 | 3;
    const uintptr_t blockAddress = 0x10000;
    // 8 is the element size in bytes; the hash words start right after the 2^L elements, hence the
    // expected address blockAddress + (8 << L).
    base.BaseInit(header, reinterpret_cast<const uint8_t*>(blockAddress), 8);
    SCOPED_TRACE(row.L);
    EXPECT_EQ(base.Size, 3u);
    EXPECT_EQ(base.Capacity, size_t(1) << row.L);
    // Slots outnumber elements two to one: L = 2 gives slot mask 7 (8 slots) and data mask 3.
    EXPECT_EQ(base.HashSlotMask, (uint32_t(2) << row.L) - 1);
    EXPECT_EQ(base.HashCompareMask, ~base.HashSlotMask);
    EXPECT_EQ(base.DataSlotMask, (uint32_t(1) << row.L) - 1);
    EXPECT_EQ(base.HashShift, row.HashShift);
    EXPECT_EQ(base.HashTruncation, row.HashTruncation);
    EXPECT_EQ(base.HashLeftShiftForQuantization, row.Quantization);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base.HashValues), blockAddress + (uintptr_t(8) << row.L));
    // Consecutive truncated hashes land 2^quantization slots apart.
    EXPECT_EQ(base.HomeSlot(7) - base.HomeSlot(6), 1u << row.Quantization);
    // A truncated hash of zero is stored as one, because zero slot words mark empty slots.
    EXPECT_EQ(base.Truncate(0), 1u);
    EXPECT_EQ(base.Truncate(base.HashTruncation + 1), 1u);
  }
}

TEST(FastHashStorageTest, CapacityDoublesOnTheInsertionThatFindsItFullAndNeverMovesDataIndices)
{
  TCountedMap m;
  EXPECT_EQ(m.Capacity(), 0u);
  EXPECT_EQ(m.Data(), nullptr);
  // Growth happens only on an insertion that finds size equal to capacity: the 1st (0 to 1), 2nd,
  // 3rd, 5th and 9th here.
  const size_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (uint32_t i = 0; i < 9; ++i)
  {
    m[i * 7919u] = i;
    EXPECT_EQ(m.Capacity(), expected[i]) << "after insertion " << i + 1;
    ExpectConsistent(m);
  }
  // Data indices still follow insertion order after four growths.
  uint32_t index = 0;
  for (const auto& e : m)
  {
    EXPECT_EQ(e.first, index * 7919u);
    EXPECT_EQ(e.second, index);
    EXPECT_EQ(m.Get(e.first), index);
    ++index;
  }
}

TEST(FastHashInsertionTest, WorkedExampleGivesTheDocumentedSlotWords)
{
  TIdAllocator::Reset();
  TIdentityHash_::sCalls = 0;
  // A and C share truncated hash 5 because C's bit 18 is cut off, while B truncates to 0 and is
  // stored as 1.
  const uint32_t A = 5, B = 1u << 18, C = (1u << 18) + 5;
  TIdMap m;
  KovPair<uint32_t, uint32_t>* element;

  EXPECT_TRUE(m._GetOrCreateSlot_ReturnWasNew(A, &element));
  ::new (element) KovPair<uint32_t, uint32_t>(A, 10);
  EXPECT_EQ(m.Capacity(), 1u);
  // Capacity 1 has 2 slots; A's home is 5 & 1 = 1, and the slot holds data index 0 with t = 5
  // shifted left by 14.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{0, 0 | 5u << 14}));

  EXPECT_TRUE(m._GetOrCreateSlot_ReturnWasNew(B, &element));
  ::new (element) KovPair<uint32_t, uint32_t>(B, 11);
  EXPECT_EQ(m.Capacity(), 2u);
  // With 4 slots, A's home is 5 & 3 = 1; B, also homed at 1, probes on to slot 2 and holds data
  // index 1.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{0, 0 | 5u << 14, 1 | 1u << 14, 0}));

  EXPECT_TRUE(m._GetOrCreateSlot_ReturnWasNew(C, &element));
  ::new (element) KovPair<uint32_t, uint32_t>(C, 12);
  EXPECT_EQ(m.Capacity(), 4u);
  // With 8 slots, A and C both home at 5, so C probes to 6; B's home is now slot 1.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{0, 1 | 1u << 14, 0, 0, 0, 0 | 5u << 14, 2 | 5u << 14, 0}));
  EXPECT_EQ(element - m.Data(), 2);

  // A present key returns false with its existing element, and size and capacity stay as they
  // were.
  EXPECT_FALSE(m._GetOrCreateSlot_ReturnWasNew(A, &element));
  EXPECT_EQ(element, m.Data());
  EXPECT_EQ(element->second, 10u);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.Capacity(), 4u);

  // One hash per call, none by the three growths.
  EXPECT_EQ(TIdentityHash_::sCalls, 4);
  // Capacities 1, 2 and 4 each took one block, and the two older blocks were released.
  EXPECT_EQ(TIdAllocator::Counts().Allocations, 3);
  EXPECT_EQ(TIdAllocator::Counts().LiveBlocks, 1);
}

TEST(FastHashInsertionTest, AKeyWhoseTruncatedHashIsZeroIsStoredAndFoundWithTOne)
{
  TIdMap m;
  m[0] = 1;
  // Key 0 truncates to 0, is stored as 1, and so lands in slot 1 & 1 = 1.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{0, 1u << 14}));
  m[1u << 20] = 2; // the same t = 1, told apart by the key comparison
  m[1] = 3;        // a genuine t of 1
  EXPECT_EQ(m.Get(0u), 1u);
  EXPECT_EQ(m.Get(1u << 20), 2u);
  EXPECT_EQ(m.Get(1u), 3u);
  ExpectConsistent(m);
}

TEST(FastHashEraseTest, WrapAroundEraseShiftsTheRunBack)
{
  TIdMap m;
  for (uint32_t key : {6u, 14u, 7u, 1u}) // home slots 6, 6, 7, 1 in 8 slots
    m[key] = key;
  ASSERT_EQ(m.Capacity(), 4u);
  // Key 7's home slot 7 is taken by key 14, so it wraps to slot 0; data indices follow insertion
  // order 0 to 3.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{2 | 7u << 14, 3 | 1u << 14, 0, 0, 0, 0, 0 | 6u << 14, 1 | 14u << 14}));

  // Slot 6 holds key 6 at data index 0.
  EXPECT_TRUE(m.EraseIFPUsingSlotIndex(6));
  // Slot 6 takes the entry of slot 7, slot 7 the entry of slot 0, slot 0 empties,
  // slot 1 keeps its entry, whose element moved from data index 3 to 0.
  EXPECT_EQ(Slots(m), (std::vector<uint32_t>{0, 0 | 1u << 14, 0, 0, 0, 0, 1 | 14u << 14, 2 | 7u << 14}));
  // Key 1 was the last element, so it now fills data index 0.
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{1, 14, 7}));
  EXPECT_EQ(m.Capacity(), 4u);

  // An empty slot erases nothing.
  const std::vector<uint32_t> before = Slots(m);
  // Slot 2 is empty, so the call returns false and changes nothing.
  EXPECT_FALSE(m.EraseIFPUsingSlotIndex(2));
  EXPECT_EQ(Slots(m), before);
  EXPECT_EQ(m.size(), 3u);
}

TEST(FastHashEraseTest, TheLastElementFillsTheHoleAndOnlyItIsRehashed)
{
  TCountedMap m;
  for (uint32_t key : {100u, 200u, 300u})
    m[key] = key;
  TCountedHash_::sCalls = 0;
  EXPECT_TRUE(m.Erase_ReturnWasInContainer(300u)); // the last: nothing moves
  // One hash finds the key; nothing moves, so no second hash is taken.
  EXPECT_EQ(TCountedHash_::sCalls, 1);
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{100, 200}));

  m[300] = 300;
  TCountedHash_::sCalls = 0;
  m.erase(m.begin()); // element 0: the former third takes its place
  // One hash locates the erased element's slot, and one locates the moved last element's slot so
  // its data index can be rewritten.
  EXPECT_EQ(TCountedHash_::sCalls, 2);
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{300, 200}));
  // Key 100 was erased through the iterator, so this lookup probes and returns false.
  EXPECT_FALSE(m.Erase_ReturnWasInContainer(100u));
  ExpectConsistent(m);
}

TEST(FastHashEraseTest, ShrinkHalvesTheCapacityOnceAtMostHalfFull)
{
  struct TCase
  {
    uint32_t Count;
    uint32_t Erases;
    size_t CapacityBefore;
    size_t CapacityAfter;
  };
  // Capacity halves when the size before an erase is at most half the capacity. Case {5, 2} erases
  // at sizes 5 and 4, and 4 <= 8 / 2 gives 4. Case {9, 5} halves once at size 8. Capacity 1 never
  // drops lower.
  const TCase cases[] = {{1, 1, 1, 1}, {2, 1, 2, 2}, {2, 2, 2, 1}, {4, 1, 4, 4}, {5, 1, 8, 8}, {5, 2, 8, 4}, {9, 5, 16, 8}};
  for (const TCase& c : cases)
  {
    TCountedMap m;
    for (uint32_t i = 0; i < c.Count; ++i)
      m[i] = i;
    ASSERT_EQ(m.Capacity(), c.CapacityBefore);
    for (uint32_t i = 0; i < c.Erases; ++i)
      EXPECT_TRUE(m.Erase_ReturnWasInContainer(i));
    EXPECT_EQ(m.Capacity(), c.CapacityAfter) << c.Count << " elements, " << c.Erases << " erases";
    EXPECT_EQ(m.size(), c.Count - c.Erases);
    ExpectConsistent(m);
  }
}

TEST(FastHashStorageTest, CrossingTwoToTheFifteenRehashesOnlyWhenShrinkingFromIt)
{
  TCountedMap m;
  // Multiplying by a fixed constant spreads the keys over the slot range.
  for (uint32_t i = 0; i < 16384; ++i)
    m[i * 2654435761u] = i;
  ASSERT_EQ(m.Capacity(), 16384u);
  // At 2^14 elements the shift is still at its floor of 14.
  EXPECT_EQ(m.HashShift(), 14u);

  TCountedHash_::sCalls = 0;
  m[16384u * 2654435761u] = 16384;
  // L = 15 raises the shift to 15; the one counted call is for the new key only.
  EXPECT_EQ(m.Capacity(), 32768u);
  EXPECT_EQ(m.HashShift(), 15u);
  EXPECT_EQ(TCountedHash_::sCalls, 1) << "growth must reuse the stored truncated hashes";
  ExpectConsistent(m);

  // Erasing the last element hashes its key once and moves nothing.
  m.erase(m.end() - 1); // 16385 -> 16384: no shrink yet
  EXPECT_EQ(m.Capacity(), 32768u);
  TCountedHash_::sCalls = 0;
  m.erase(m.end() - 1); // 16384 before the erase: 32768 -> 16384, one rehash per element
  EXPECT_EQ(m.Capacity(), 16384u);
  // Shift 15 kept 17 hash bits but shift 14 needs 18, so all 16383 survivors are rehashed, plus
  // one hash to find the erased key.
  EXPECT_EQ(TCountedHash_::sCalls, 1 + 16383);
  ExpectConsistent(m);

  while (m.size() > 8192)
    m.erase(m.end() - 1);
  ASSERT_EQ(m.Capacity(), 16384u);
  TCountedHash_::sCalls = 0;
  m.erase(m.end() - 1); // 16384 -> 8192 keeps every stored hash bit
  EXPECT_EQ(m.Capacity(), 8192u);
  // Capacities 2^14 and 2^13 share shift 14, so the stored hashes stay valid and only the erased
  // key is hashed.
  EXPECT_EQ(TCountedHash_::sCalls, 1);
  ExpectConsistent(m);
  for (uint32_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(m.Get(i * 2654435761u), i);
}

TEST(FastHashStorageTest, InSituMapMovesToTheHeapAndBack)
{
  struct TInSituTag_ {};
  using TAlloc = TCountingAllocator<uint8_t, TInSituTag_>;
  using TMap = TFastHashMapWithInSituStorage<uint32_t, uint32_t, 4, HashWrap::default_hash<uint32_t>, HashWrap::default_equal<uint32_t>, TAlloc,
                                             ContainerTraits::TMapTraits<uint32_t, uint32_t>>;
  TAlloc::Reset();
  {
    TMap m;
    const auto* object = reinterpret_cast<const uint8_t*>(&m);
    for (uint32_t i = 0; i < 4; ++i)
      m[i + 100] = i;
    EXPECT_EQ(m.Capacity(), 4u);
    EXPECT_TRUE(m.IsUsingInSituStorage());
    EXPECT_EQ(TAlloc::Counts().Allocations, 0);
    const auto* data = reinterpret_cast<const uint8_t*>(m.Data());
    // The data pointer lies inside the object itself, which is why no allocation happened.
    EXPECT_TRUE(data >= object && data < object + sizeof(m));

    // The fifth insertion finds size 4 equal to capacity 4 and moves everything to a heap block of
    // 8.
    m[104] = 4;
    EXPECT_EQ(m.Capacity(), 8u);
    EXPECT_FALSE(m.IsUsingInSituStorage());
    EXPECT_EQ(TAlloc::Counts().LiveBlocks, 1);
    ExpectConsistent(m);

    m.erase(100u); // 4 left: 5 before the erase, capacity stays 8
    EXPECT_EQ(m.Capacity(), 8u);
    m.erase(101u); // 4 before the erase: back into the buffer
    EXPECT_EQ(m.Capacity(), 4u);
    EXPECT_TRUE(m.IsUsingInSituStorage());
    EXPECT_EQ(TAlloc::Counts().LiveBlocks, 0);
    // Data [100..104] became [104, 101, 102, 103] after the first erase and then [104, 103, 102]
    // after the second.
    EXPECT_EQ(Keys(m), (std::vector<uint32_t>{104, 103, 102}));
    ExpectConsistent(m);

    m.erase(104u);
    m.erase(103u);
    m.erase(102u);
    // The in-situ capacity is the floor, so emptying the map keeps capacity at 4.
    EXPECT_EQ(m.Capacity(), 4u);
    EXPECT_TRUE(m.empty());

    // Copies and moves of in-situ content keep each object's own buffer.
    for (uint32_t i = 0; i < 3; ++i)
      m[i] = i * 10;
    TMap copy(m);
    TMap moved(std::move(copy));
    // The moved-from map is left empty.
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(Keys(moved), (std::vector<uint32_t>{0, 1, 2}));
    const auto* movedData = reinterpret_cast<const uint8_t*>(moved.Data());
    EXPECT_TRUE(movedData >= reinterpret_cast<const uint8_t*>(&moved) && movedData < reinterpret_cast<const uint8_t*>(&moved) + sizeof(moved));
    TMap big;
    for (uint32_t i = 0; i < 6; ++i)
      big[i + 50] = i;
    // One in-situ map is swapped with one heap map: big ends up with the three small keys and
    // moved with the six others.
    big.Swap(moved);
    EXPECT_EQ(Keys(big), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_EQ(moved.Get(55u), 5u);
    ExpectConsistent(big);
    ExpectConsistent(moved);
    // Only the six-element map still owns a heap block.
    EXPECT_EQ(TAlloc::Counts().LiveBlocks, 1);
  }
  // Leaving the scope released that last block.
  EXPECT_EQ(TAlloc::Counts().LiveBlocks, 0);
}

TEST(FastHashContainerTest, LookupsOnAnEmptyContainerComputeNoHash)
{
  TCountedMap m;
  TCountedHash_::sCalls = 0;
  EXPECT_TRUE(m.find(5u) == m.end());
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_EQ(m.FindDataIFP(5u), nullptr);
  EXPECT_EQ(m.GetIFP(5u), nullptr);
  EXPECT_EQ(m.GetIFP(5u, 77u), 77u);
  EXPECT_FALSE(m.Contains(5u));
  EXPECT_FALSE(m.Erase_ReturnWasInContainer(5u));
  m.erase(5u);
  // An empty map has no slots, so none of these lookups or erases computes a hash.
  EXPECT_EQ(TCountedHash_::sCalls, 0);
  EXPECT_THROW(m.Get(5u), std::out_of_range);

  m[1] = 2;
  EXPECT_THROW(m.Get(5u), std::out_of_range); // absent with storage: no read past the block
  EXPECT_EQ(m.GetIFP(5u, 9u), 9u);
  EXPECT_EQ(*m.GetIFP(1u), 2u);
  EXPECT_EQ(m.Get(1), 2u); // an int looks up a u32 key
}

TEST(FastHashContainerTest, InsertVariants)
{
  TFastHashMap<uint32_t, uint32_t> m;
  // Returns the element and whether it was created.
  auto r = m.Insert_KeepOldIFN(1u, 10u);
  EXPECT_TRUE(r.second);
  EXPECT_EQ(r.first->second, 10u);
  r = m.Insert_KeepOldIFN(1u, 11u);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(r.first->second, 10u);

  r = m.Insert_OverwriteIFN(1u, 12u);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(m.Get(1u), 12u);
  r = m.Insert_OverwriteIFN(2u, 20u);
  EXPECT_TRUE(r.second);
  // The new element is appended after key 1, at data index 1.
  EXPECT_EQ(r.first - m.begin(), 1);

  EXPECT_FALSE(m.insert(KovPair<uint32_t, uint32_t>(2u, 21u)).second);
  EXPECT_EQ(m.Get(2u), 20u);

  uint32_t* data;
  EXPECT_TRUE(m.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(3u, data));
  // Data created for a new key is value-initialised to zero.
  EXPECT_EQ(*data, 0u);
  *data = 30;
  EXPECT_FALSE(m.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(3u, data));
  EXPECT_EQ(*data, 30u);

  // A present key is not detected: a second element with an equal key appears.
  m.Insert_AssertNotInContainer(3u, 31u);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{1, 2, 3, 3}));
  ExpectConsistent(m);
  m.erase(1u); // the last element (a duplicate key) moves: its own slot must follow it
  ExpectConsistent(m);
  // Each erase(3) removes one of the two equal-key elements.
  m.erase(3u);
  m.erase(3u);
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{2}));
  ExpectConsistent(m);

  // operator[] value-initialises what it creates.
  TFastHashMap<uint32_t, void*> pointers;
  EXPECT_EQ(pointers[4], nullptr);
  TFastHashMap<uint32_t, TFastHashMap<uint32_t, uint32_t>> nested;
  EXPECT_TRUE(nested[4].empty());
  EXPECT_EQ(nested[4].Capacity(), 0u);
  nested[4][1] = 2;
  nested[5][3] = 4;
  for (uint32_t i = 6; i < 40; ++i) // grows the outer map, relocating inner maps
    nested[i][i] = i;
  EXPECT_EQ(nested.Get(4u).Get(1u), 2u);
  EXPECT_EQ(nested.Get(39u).Get(39u), 39u);

  TFastHashSet<void*> set;
  int a, b;
  EXPECT_TRUE(set.Insert_KeepOldIFN(&a).second);
  EXPECT_FALSE(set.insert(&a).second);
  // Adds &b without a presence check; &b is new, so the size becomes 2.
  set.Insert_AssertNotInContainer(&b);
  EXPECT_TRUE(set.Contains(&b));
  EXPECT_EQ(set.size(), 2u);
}

// An argument that refers to one of the container's own elements survives the growth
// its insertion causes, which releases the block the argument lies in.
TEST(FastHashContainerTest, AnArgumentTakenFromTheContainerSurvivesTheGrowthItCauses)
{
  const std::string text(64, 'x'); // longer than the short-string buffer
  using TTextMap = TFastHashMap<uint32_t, std::string>;
  const struct
  {
    const char* Name;
    void (*Insert)(TTextMap&);
  } dataCases[] = {
    {"Insert_KeepOldIFN", [](TTextMap& m) { m.Insert_KeepOldIFN(1000u, m.Get(0u)); }},
    {"Insert_OverwriteIFN", [](TTextMap& m) { m.Insert_OverwriteIFN(1000u, m.Get(0u)); }},
    {"Insert_AssertNotInContainer", [](TTextMap& m) { m.Insert_AssertNotInContainer(1000u, m.Get(0u)); }},
  };
  for (const auto& c : dataCases)
  {
    TTextMap m;
    // The k == 0 condition forces a first insertion, since an empty map has size 0 equal to
    // capacity 0. The loop stops when size equals capacity, so the next insertion must grow.
    for (uint32_t k = 0; k == 0 || m.size() < m.Capacity(); ++k)
      m.Insert_KeepOldIFN(k, text + std::to_string(k));
    const size_t full = m.Capacity();
    // The value passed is a reference into the block that this growth releases.
    c.Insert(m);
    EXPECT_GT(m.Capacity(), full) << c.Name;
    EXPECT_EQ(m.Get(1000u), text + "0") << c.Name;
    EXPECT_EQ(m.Get(0u), text + "0") << c.Name;
    ExpectConsistent(m);
  }

  // The key read from an element's data: element k holds k + 1, the next key.
  using TNextMap = TFastHashMap<uint32_t, uint32_t>;
  const struct
  {
    const char* Name;
    void (*Insert)(TNextMap&, uint32_t);
  } keyCases[] = {
    {"Insert_KeepOldIFN", [](TNextMap& m, uint32_t last) { m.Insert_KeepOldIFN(m.Get(last), 7u); }},
    {"Insert_OverwriteIFN", [](TNextMap& m, uint32_t last) { m.Insert_OverwriteIFN(m.Get(last), 7u); }},
    {"Insert_AssertNotInContainer", [](TNextMap& m, uint32_t last) { m.Insert_AssertNotInContainer(m.Get(last), 7u); }},
    {"operator[]", [](TNextMap& m, uint32_t last) { m[m.Get(last)] = 7u; }},
  };
  for (const auto& c : keyCases)
  {
    TNextMap m;
    uint32_t last = 0;
    // Element k holds k + 1, so the key read from the last element is new and its insertion forces
    // growth.
    for (; last == 0 || m.size() < m.Capacity(); ++last)
      m.Insert_KeepOldIFN(last, last + 1);
    // Undoes the loop's final increment, so last names the final key inserted.
    --last;
    c.Insert(m, last);
    EXPECT_EQ(m.Get(last + 1), 7u) << c.Name;
    ExpectConsistent(m);
  }

  TFastHashSet<uint64_t> set;
  // Filling to capacity, with at least 2 elements, makes the next insertion grow. The unchecked
  // duplicate of the first element is appended at the end.
  for (uint64_t k = 1; set.size() < 2 || set.size() < set.Capacity(); ++k)
    set.Insert_KeepOldIFN(k);
  const uint64_t first = *set.begin();
  set.Insert_AssertNotInContainer(*set.begin());
  EXPECT_EQ(*(set.end() - 1), first);
}

TEST(FastHashContainerTest, KovPairBasics)
{
  const auto range = MakePair("ab", "cd");
  // MakePair yields decayed pointer types rather than array types.
  static_assert(std::is_same_v<decltype(range), const KovPair<const char*, const char*>>);
  EXPECT_STREQ(range.first, "ab");
  KovPair<uint32_t, uint32_t> a(1, 2), b(3, 4);
  a.Swap(b);
  EXPECT_EQ(a, (KovPair<uint32_t, uint32_t>(3, 4)));
  const std::pair<uint32_t, uint32_t> asStd = b;
  EXPECT_EQ(asStd, std::make_pair(1u, 2u));
  // Pairs of byte-relocatable types, and the map itself, are relocated as bytes; a unique_ptr pair
  // is not.
  static_assert(ContainerTraits::TVectorTraits<KovPair<uint32_t, void*>>::RELOCATE_AS_BYTES);
  static_assert(!ContainerTraits::TVectorTraits<KovPair<uint32_t, std::unique_ptr<int>>>::RELOCATE_AS_BYTES);
  static_assert(ContainerTraits::TVectorTraits<TFastHashMap<uint32_t, uint32_t>>::RELOCATE_AS_BYTES);
  static_assert(sizeof(TFastHashMap<uint32_t, uint32_t>) == 2 * sizeof(void*));

  // A container object moved to raw memory keeps its content.
  TFastHashMap<uint32_t, uint32_t> source;
  source[5] = 50;
  alignas(TFastHashMap<uint32_t, uint32_t>) unsigned char room[sizeof(TFastHashMap<uint32_t, uint32_t>)];
  // Relocate leaves the source empty with capacity 0, so its own destructor has nothing to free;
  // the relocated copy needs the explicit destructor call below.
  source.Relocate(room);
  auto* moved = std::launder(reinterpret_cast<TFastHashMap<uint32_t, uint32_t>*>(room));
  EXPECT_EQ(moved->Get(5u), 50u);
  EXPECT_EQ(source.Capacity(), 0u);
  moved->~TFastHashMap();
}

TEST(FastHashContainerTest, ClearKeepsTheBlockAndClearReleaseMemoryDropsIt)
{
  TIdAllocator::Reset();
  TIdMap m;
  // Clearing a map that never allocated leaves it at capacity 0.
  m.clear();
  EXPECT_EQ(m.Capacity(), 0u);
  for (uint32_t i = 0; i < 5; ++i)
    m[i] = i;
  const int64_t allocations = TIdAllocator::Counts().Allocations;
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.Capacity(), 8u);
  // clear zeroes all 16 slot words of the capacity-8 block but keeps the block.
  EXPECT_EQ(Slots(m), std::vector<uint32_t>(16, 0));
  for (uint32_t i = 10; i < 15; ++i)
    m[i] = i;
  // Reinsertion reuses the kept block, so no new allocation is counted.
  EXPECT_EQ(TIdAllocator::Counts().Allocations, allocations);
  ExpectConsistent(m);
  // The block is released; the map still accepts insertions afterwards.
  m.Clear_ReleaseMemory();
  EXPECT_EQ(m.Capacity(), 0u);
  EXPECT_EQ(TIdAllocator::Counts().LiveBlocks, 0);
  m[1] = 1;
  EXPECT_EQ(m.Get(1u), 1u);
}

TEST(FastHashContainerTest, CopyMoveAndSwap)
{
  TIdAllocator::Reset();
  TIdMap source;
  for (uint32_t key : {9u, 3u, 12u, 5u, 1u})
    source[key] = key * 2;
  TIdMap destination;
  destination[100] = 1;
  destination[101] = 2;
  ASSERT_EQ(destination.Capacity(), 2u);
  // Copy assignment replaces destination's capacity-2 content with source's capacity-8 layout,
  // slot word for slot word.
  destination = source;
  EXPECT_EQ(destination.Capacity(), 8u);
  EXPECT_EQ(Slots(destination), Slots(source));
  EXPECT_EQ(Keys(destination), Keys(source));
  EXPECT_FALSE(destination.Contains(100u));
  EXPECT_NE(destination.Data(), source.Data());
  // Self-assignment must keep the content and order intact.
  destination = destination;
  EXPECT_EQ(Keys(destination), (std::vector<uint32_t>{9, 3, 12, 5, 1}));

  TIdMap copy(source);
  EXPECT_EQ(Slots(copy), Slots(source));
  copy[77] = 7;
  EXPECT_FALSE(source.Contains(77u));

  TIdMap moved(std::move(copy));
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.Capacity(), 0u);
  EXPECT_EQ(moved.Get(77u), 7u);

  // Swap exchanges the contents and never carries allocator state across.
  TIdMap other;
  other[1000] = 1;
  for (uint32_t key : {200u, 201u, 202u}) // grows, so the allocator caches state
    moved[key] = key;
  ASSERT_NE(moved.get_allocator().CachedState(), 0u);
  moved.Swap(other);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(other.size(), 9u);
  EXPECT_EQ(moved.get_allocator().CachedState(), 0u);
  EXPECT_EQ(other.get_allocator().CachedState(), 0u);
  EXPECT_EQ(other.Get(77u), 7u);

  destination = std::move(other);
  EXPECT_EQ(other.Capacity(), 0u);
  EXPECT_EQ(destination.Get(77u), 7u);

  TIdMap emptySource;
  // Assigning an empty map leaves destination empty with capacity 0.
  destination = emptySource;
  EXPECT_EQ(destination.Capacity(), 0u);
  EXPECT_TRUE(destination.empty());
}

TEST(FastHashContainerTest, ElementLifetimesAreBalancedAcrossEveryOperation)
{
  using KovTest::TInstanceTracker;
  TInstanceTracker::Reset();
  {
    TFastHashMap<TInstanceTracker, TInstanceTracker> m;
    for (int i = 0; i < 100; ++i)
      m.Insert_KeepOldIFN(TInstanceTracker(i), TInstanceTracker(i * 3));
    // Erases keys 0, 3, ..., 99, which is 34 of the 100, leaving 66.
    for (int i = 0; i < 100; i += 3)
      EXPECT_TRUE(m.Erase_ReturnWasInContainer(TInstanceTracker(i)));
    for (const auto& e : m)
      EXPECT_EQ(e.second.Value(), e.first.Value() * 3);
    TFastHashMap<TInstanceTracker, TInstanceTracker> copy(m);
    m = std::move(copy);
    EXPECT_EQ(m.size(), 66u);
    // The move assignment destroyed m's former 66 elements at once.
    EXPECT_EQ(TInstanceTracker::Counts().Live, 2 * 66);
    m.clear();
    // clear destroyed every key and value.
    EXPECT_EQ(TInstanceTracker::Counts().Live, 0);
    m.Insert_KeepOldIFN(TInstanceTracker(1), TInstanceTracker(2));
  }
  EXPECT_EQ(TInstanceTracker::Counts().Live, 0);

  // A set erase with a swap target hands the erased key over and destroys the value it held.
  TInstanceTracker::Reset();
  {
    TFastHashSet<TInstanceTracker> set;
    for (int i = 0; i < 5; ++i)
      set.Insert_KeepOldIFN(TInstanceTracker(i));
    TInstanceTracker target(42);
    const int64_t destructionsBefore = TInstanceTracker::Counts().Destructions;
    EXPECT_TRUE(set.EraseIFPUsingSlotIndex(set.FindSlotIndex(TInstanceTracker(2)), &target));
    EXPECT_EQ(target.Value(), 2);
    EXPECT_GT(TInstanceTracker::Counts().Destructions, destructionsBefore);
    EXPECT_FALSE(set.Contains(TInstanceTracker(42)));
    EXPECT_FALSE(set.Contains(TInstanceTracker(2)));
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(TInstanceTracker::Counts().Live, 5); // 4 in the set and the target
    ExpectConsistent(set);
  }
  EXPECT_EQ(TInstanceTracker::Counts().Live, 0);
}

namespace
{
  // Stands in for an object a session owns through a sole-owner pointer.
  struct TOwnedDouble_
  {
    static inline std::vector<int> sDestroyed;
    explicit TOwnedDouble_(int parId) : FId(parId) {}
    virtual ~TOwnedDouble_() { sDestroyed.push_back(FId); }
    int FId;
  };
  struct TOwnedDerivedDouble_ : TOwnedDouble_
  {
    using TOwnedDouble_::TOwnedDouble_;
  };
}

TEST(FastHashContainerTest, SoleOwnerElementsAreDeletedExactlyOnce)
{
  TOwnedDouble_::sDestroyed.clear();
  {
    TFastHashMap<uint32_t, std::unique_ptr<TOwnedDouble_>> owners;
    for (int i = 0; i < 20; ++i)
      owners[static_cast<uint32_t>(i)] = std::make_unique<TOwnedDerivedDouble_>(i);
    owners[20]; // a null owner is fine too
    owners.erase(3u);
    // Only the erased owner deleted its object; moving the null owner into the hole deleted
    // nothing.
    EXPECT_EQ(TOwnedDouble_::sDestroyed, (std::vector<int>{3}));
    // The former last element (the null one) now sits at index 3; index 19 keeps its object.
    EXPECT_EQ(owners.begin()[3].first, 20u);
    EXPECT_EQ(owners.Get(19u)->FId, 19);
    for (int i = 0; i < 12; ++i)
      owners.erase(static_cast<uint32_t>(i + 4)); // shrinks and relocates the pointers
    EXPECT_EQ(owners.Capacity(), 16u);
    // Key 3 plus the twelve keys 4 to 15.
    EXPECT_EQ(TOwnedDouble_::sDestroyed.size(), 13u);
    TOwnedDouble_::sDestroyed.clear();
  }
  // Destruction deletes the rest in data-index order.
  EXPECT_EQ(TOwnedDouble_::sDestroyed, (std::vector<int>{0, 1, 2, 19, 18, 17, 16}));
}

TEST(FastHashFailureTest, AFailedGrowthOrCopyLeavesTheContainerUnchanged)
{
  using TMap = TFastHashMap<uint32_t, uint32_t, HashWrap::default_hash<uint32_t>, HashWrap::default_equal<uint32_t>, TFailAlloc>;
  // The budget is static, so it is set explicitly before any map allocates.
  TFailAlloc::sAllocationsBeforeFailure = -1;
  {
    TMap m;
    for (uint32_t i = 0; i < 8; ++i)
      m[i] = i + 1;
    const std::vector<uint32_t> slots = Slots(m);
    TMap small;
    small[50] = 1;
    // From here every allocation request throws.
    TFailAlloc::sAllocationsBeforeFailure = 0;
    // m holds 8 elements at capacity 8, so a ninth key needs growth.
    EXPECT_THROW(m[8] = 9, std::bad_alloc);
    EXPECT_THROW(m.Insert_AssertNotInContainer(8u, 9u), std::bad_alloc);
    EXPECT_EQ(m.size(), 8u);
    EXPECT_EQ(m.Capacity(), 8u);
    EXPECT_EQ(Slots(m), slots);
    EXPECT_EQ(Keys(m), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // The copy needs a new block too, and small keeps its one element.
    EXPECT_THROW(small = m, std::bad_alloc);
    EXPECT_EQ(Keys(small), (std::vector<uint32_t>{50}));
    EXPECT_EQ(small.Get(50u), 1u);

    // A shrink that cannot get its block keeps the larger capacity; the erase still happens.
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_TRUE(m.Erase_ReturnWasInContainer(i));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.Capacity(), 8u);
    ExpectConsistent(m);

    TFailAlloc::sAllocationsBeforeFailure = -1;
    m[100] = 5;
    EXPECT_EQ(m.Get(100u), 5u);
    ExpectConsistent(m);
  }
  // Both maps released every block they took.
  EXPECT_EQ(TFailAlloc::sLiveBlocks, 0);
}

TEST(FastHashFailureTest, AThrowingElementConstructorIsRolledBack)
{
  using KovTest::TInstanceTracker;
  TInstanceTracker::Reset();
  {
    TFastHashMap<uint32_t, TInstanceTracker> m;
    for (uint32_t i = 0; i < 6; ++i)
      m.Insert_KeepOldIFN(i, TInstanceTracker(static_cast<int>(i)));
    const std::vector<uint32_t> slots = Slots(m);
    const TInstanceTracker payload(99);
    // From here copying a tracker throws, so each insertion fails while constructing its value
    // from payload.
    TInstanceTracker::Counts().CopiesBeforeThrow = 0;
    EXPECT_THROW(m.Insert_KeepOldIFN(50u, payload), std::runtime_error);
    EXPECT_THROW(m.Insert_OverwriteIFN(51u, payload), std::runtime_error);
    EXPECT_THROW(m.Insert_AssertNotInContainer(52u, payload), std::runtime_error);
    TInstanceTracker::Counts().CopiesBeforeThrow = -1;
    EXPECT_EQ(m.size(), 6u);
    // The slot words and the size are exactly as before the failures.
    EXPECT_EQ(Slots(m), slots);
    EXPECT_FALSE(m.Contains(50u));
    m.Insert_KeepOldIFN(50u, payload);
    EXPECT_EQ(m.Get(50u).Value(), 99);
    ExpectConsistent(m);
  }
  EXPECT_EQ(TInstanceTracker::Counts().Live, 0);
}

TEST(FastHashFailureTest, TheSizeFieldLimitIsEnforced)
{
  // Only the header is faked: the container has no storage, and u32 pairs need no destruction.
  TFastHashMap<uint32_t, uint32_t> m;
  m.SetSize(FastContainerHelper::COMPACT_FASTHASH_SIZE_MASK);
  EXPECT_THROW(m[1] = 1, std::length_error);
  EXPECT_THROW(m.Insert_AssertNotInContainer(1u, 1u), std::length_error);
  EXPECT_EQ(m.Capacity(), 0u);
  // Restores a size of zero, matching the missing storage, before destruction.
  m.SetSize(0);
}

TEST(FastHashDifferentialTest, IntegerKeysAgreeWithUnorderedMap)
{
  // The lambda maps an index to a key; here the keys are scattered u32 values.
  RunDifferential<TFastHashMap<uint32_t, uint32_t>>([](uint32_t k) { return k * 2654435761u; }, 1);
}

TEST(FastHashDifferentialTest, SmallIntegerTablesAgreeWithUnorderedMap)
{
  // Identity keys, run with the small-table settings.
  RunDifferential<TFastHashMap<uint32_t, uint32_t>>([](uint32_t k) { return k; }, 3, SMALL_TABLES);
}

TEST(FastHashDifferentialTest, PointerKeysAgreeWithUnorderedMap)
{
  // Pointer keys 48 bytes apart, used only as values and never dereferenced.
  RunDifferential<TFastHashMap<const void*, uint32_t>>([](uint32_t k) { return reinterpret_cast<const void*>(uintptr_t(0x7F0000000000) + uintptr_t(k) * 48); }, 2);
}

namespace
{
  // Pointee types of the system's pointer-keyed containers: only their addresses matter.
  struct TSocketStandIn_;
  struct TEventStandIn_;
  struct TRequestStandIn_;
}

// The element types of the system's containers that exist so far, with a few
// operations each: trivially relocated values, element-wise relocated values,
// pointers to incomplete types as keys and data.
TEST(FastHashContainerTest, SystemElementTypesWork)
{
  // Digests created by operator[] below report IsZero.
  TFastHashMap<uint32_t, MD5Digest> checksums;
  checksums[7] = MD5Digest("00112233445566778899aabbccddeeff");
  for (uint32_t tick = 8; tick < 100; ++tick)
    checksums[tick];
  EXPECT_TRUE(checksums.Get(9u).IsZero());
  EXPECT_EQ(checksums.Get(7u).Bytes[15], 0xFF);

  using Network::TKovNetId;
  TFastHashMap<TKovNetId, TMaxSizedArray<bool, 27>> rights;
  TFastHashMap<TKovNetId, uint64_t> banEnds;
  TFastHashSet<TKovNetId> bannedForNextGame;
  for (uint64_t id = 0; id < 40; ++id)
  {
    // The keys id << 56 | id differ in both their top and bottom bytes.
    rights[TKovNetId(id << 56 | id)].push_back(id % 2 == 0);
    banEnds[TKovNetId(id)] = id * 1000;
    bannedForNextGame.insert(TKovNetId(id));
  }
  for (uint64_t id = 0; id < 30; ++id)
  {
    rights.erase(TKovNetId(id << 56 | id));
    banEnds.erase(TKovNetId(id));
  }
  // Ids 0 to 29 were erased, leaving 30 to 39.
  ASSERT_EQ(rights.size(), 10u);
  for (const auto& e : rights)
    EXPECT_EQ(e.second.size(), 1u);
  // Id 31 is odd, so its single right was false.
  EXPECT_FALSE(rights.Get(TKovNetId(uint64_t(31) << 56 | 31))[0]);
  EXPECT_EQ(banEnds.Get(TKovNetId(35)), 35000u);
  TKovNetId handedBack(999);
  // The erased id is handed back in handedBack; its former value 999 does not enter the set.
  EXPECT_TRUE(bannedForNextGame.EraseIFPUsingSlotIndex(bannedForNextGame.FindSlotIndex(TKovNetId(7)), &handedBack));
  EXPECT_EQ(handedBack, TKovNetId(7));
  EXPECT_FALSE(bannedForNextGame.Contains(TKovNetId(999)));
  ExpectConsistent(rights);
  ExpectConsistent(bannedForNextGame);

  TOwnedDouble_::sDestroyed.clear();
  {
    TFastHashMap<TKovNetId, std::unique_ptr<TOwnedDouble_>> spectators;
    for (int i = 0; i < 9; ++i)
      spectators[TKovNetId(uint64_t(i))] = std::make_unique<TOwnedDerivedDouble_>(i);
    spectators.erase(TKovNetId(0)); // the last one moves into index 0
    EXPECT_EQ(spectators.begin()->second->FId, 8);
  }
  // Destruction follows data-index order, so the list is sorted before comparing.
  std::sort(TOwnedDouble_::sDestroyed.begin(), TOwnedDouble_::sDestroyed.end());
  EXPECT_EQ(TOwnedDouble_::sDestroyed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  TFastHashMap<TSocketStandIn_*, TEventStandIn_*> socketToEvent;
  TFastHashMap<void*, TRequestStandIn_*> handleToRequest;
  TFastHashSet<TRequestStandIn_*> waiting;
  // Static 16-aligned storage gives 64 distinct addresses that are never dereferenced.
  alignas(16) static uint8_t objects[64][16];
  for (int i = 0; i < 64; ++i)
  {
    socketToEvent[reinterpret_cast<TSocketStandIn_*>(objects[i])] = reinterpret_cast<TEventStandIn_*>(objects[63 - i]);
    handleToRequest.Insert_AssertNotInContainer(static_cast<void*>(objects[i]), reinterpret_cast<TRequestStandIn_*>(objects[i]));
    waiting.insert(reinterpret_cast<TRequestStandIn_*>(objects[i]));
  }
  for (int i = 0; i < 64; i += 2)
  {
    EXPECT_TRUE(waiting.Erase_ReturnWasInContainer(reinterpret_cast<TRequestStandIn_*>(objects[i])));
    handleToRequest.erase(static_cast<void*>(objects[i]));
  }
  // Socket i maps to event 63 - i, so 5 gives 58.
  EXPECT_EQ(socketToEvent.Get(reinterpret_cast<TSocketStandIn_*>(objects[5])), reinterpret_cast<TEventStandIn_*>(objects[58]));
  EXPECT_EQ(waiting.size(), 32u);
  // Even entries, including 4, were erased, so the default nullptr is returned.
  EXPECT_EQ(handleToRequest.GetIFP(static_cast<void*>(objects[4]), nullptr), nullptr);
  ExpectConsistent(waiting);
  ExpectConsistent(handleToRequest);
}

TEST(FastHashContainerTest, ThreadLocalAllocatorStateNeverChangesOwner)
{
  // The long-lasting heap and stack-local state must exist before the allocators below are used.
  if (KovGlobal::sLongLastingHeap == nullptr)
    CreateLongLastingHeap();
  TStackLocal::Startup();
  TStackLocal::Startup_Thread();
  {
    using TMap = TFastHashMap<uint32_t, uint64_t, HashWrap::default_hash<uint32_t>, HashWrap::default_equal<uint32_t>,
                              thread_local_allocator<KovPair<uint32_t, uint64_t>>>;
    static_assert(sizeof(TMap) == 3 * sizeof(void*)); // header, block, the allocator's cached word
    TMap a, b;
    for (uint32_t i = 0; i < 10; ++i)
      a[i] = i;
    for (uint32_t i = 0; i < 3; ++i)
      b[i + 100] = i;
    // Growth made a's allocator cache a non-zero word.
    ASSERT_NE(a.get_allocator().FThisPtrThreadIdAndIsOnStack, 0u);
    const auto* aBlock = a.Data();
    const auto* bBlock = b.Data();
    // The blocks are exchanged, while each allocator's cached word is cleared rather than carried
    // across.
    a.Swap(b);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a.Capacity(), 4u);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.Capacity(), 16u);
    EXPECT_EQ(a.Data(), bBlock);
    EXPECT_EQ(b.Data(), aBlock);
    EXPECT_EQ(a.get_allocator().FThisPtrThreadIdAndIsOnStack, 0u);
    EXPECT_EQ(b.get_allocator().FThisPtrThreadIdAndIsOnStack, 0u);

    // Moving also leaves the destination's cached word at zero.
    TMap c(std::move(b));
    EXPECT_EQ(c.get_allocator().FThisPtrThreadIdAndIsOnStack, 0u);
    TMap d(c);
    EXPECT_EQ(d.Get(9u), 9u);
    for (uint32_t i = 10; i < 40; ++i) // grows, releasing blocks through the other object's allocator
      c[i] = i;
    for (uint32_t i = 0; i < 38; ++i)
      c.erase(i);
    // Of the 40 keys, 38 were erased, leaving keys 38 and 39.
    EXPECT_EQ(c.size(), 2u);
    ExpectConsistent(c);

    // The son-table form: in-situ up to 4, long-lasting heap beyond.
    using TSons = TFastHashMapWithInSituStorage<uint32_t, void*, 4, HashWrap::default_hash<uint32_t>, HashWrap::default_equal<uint32_t>,
                                                longlasting_allocator<KovPair<uint32_t, void*>>, ContainerTraits::TMapTraits<uint32_t, void*>>;
    const size_t blocksBefore = KovGlobal::sLongLastingHeap->BlockCount();
    TSons sons;
    for (uint32_t i = 0; i < 6; ++i)
      sons[i] = &sons;
    // Six sons exceed the in-situ 4, taking one long-lasting block.
    EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), blocksBefore + 1);
    for (uint32_t i = 0; i < 3; ++i)
      sons.erase(i);
    // The third erase, made at size 4, moves the sons back into the buffer and frees that block.
    EXPECT_TRUE(sons.IsUsingInSituStorage());
    EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), blocksBefore);
  }
  // Stack-local teardown runs in the reverse order of its startup.
  TStackLocal::Cleanup_Thread();
  TStackLocal::Cleanup();
}
