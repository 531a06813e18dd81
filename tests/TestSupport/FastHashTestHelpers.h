// Checks shared by the hash-container tests: the storage invariants of a map or
// set read straight from its slot words, and a differential run of random
// inserts, finds and erases against std::unordered_map.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "KovCore/Headers/CompactPerformanceContainersHelpers.h"

namespace KovTest
{
  // Exactly size used slots, each data index once, each stored t equal to the
  // key's truncated hash, and no empty slot between a slot and its home.
  template <class M>
  void ExpectConsistent(const M& m)
  {
    if (!m.IsCapacityNonZero())
    {
      EXPECT_EQ(m.size(), 0u);
      return;
    }
    const Kovan::FastContainerHelper::THashContainerUnpackedBaseData base = m.UnpackAssumeNonZeroCapacity();
    ASSERT_LE(base.Size, base.Capacity);
    std::vector<int> seen(base.Size, 0);
    size_t used = 0;
    for (uint32_t s = 0; s < base.HashCapacity; ++s)
    {
      const uint32_t word = base.HashValues[s];
      if (word == 0)
        continue;
      ++used;
      const uint32_t index = word & base.DataSlotMask;
      ASSERT_LT(index, base.Size) << "slot " << s;
      ++seen[index];
      const uint32_t t = word >> base.HashShift;
      ASSERT_EQ(t, base.Truncate(M::HashOf(M::KeyOf(m.Data()[index])))) << "slot " << s;
      for (uint32_t h = base.HomeSlot(t); h != s; h = (h + 1) & base.HashSlotMask)
        ASSERT_NE(base.HashValues[h], 0u) << "gap before slot " << s;
    }
    EXPECT_EQ(used, base.Size);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  }

  struct TDifferentialPlan
  {
    uint32_t Operations;
    uint32_t KeySpace;
    size_t HighSize; // the size at which erases start to dominate
    size_t LowSize;  // and inserts again
    uint32_t CheckEvery;
    bool ExpectLargeCapacityCrossings;
  };
  // Swings between about 5000 and 42000 elements, so the capacity crosses 2^14,
  // 2^15 and 2^16 in both directions many times.
  inline constexpr TDifferentialPlan LARGE_TABLES = {1000000, 60000, 42000, 5000, 100000, true};
  // Tables of 1 to 64 slots, where runs wrap past the last slot all the time.
  inline constexpr TDifferentialPlan SMALL_TABLES = {200000, 40, 30, 2, 1, false};

  struct TNoExtraCheck
  {
    template <class M>
    void operator()(const M&, uint32_t, uint32_t) const {}
  };

  // Random inserts (all three forms), finds and erases (by key and by
  // iterator) against std::unordered_map. parMakeKey turns an index below the
  // plan's key space into a key, distinct indices into distinct keys; the
  // reference is kept by index. At every check point the invariants are
  // verified, every reference entry is looked up, and parExtraCheck(map, index,
  // value) may look it up in other forms.
  template <class TMap, class TMakeKey, class TExtraCheck = TNoExtraCheck>
  void RunDifferential(TMakeKey parMakeKey, uint64_t parSeed, const TDifferentialPlan& parPlan = LARGE_TABLES, TExtraCheck parExtraCheck = TExtraCheck())
  {
    TMap m;
    std::unordered_map<uint32_t, uint32_t> reference;
    std::mt19937_64 rng(parSeed);
    bool growing = true;
    std::unordered_set<size_t> capacitiesSeen;
    int shrinksAcross15 = 0;
    for (uint32_t op = 0; op < parPlan.Operations; ++op)
    {
      if (growing && reference.size() >= parPlan.HighSize)
        growing = false;
      else if (!growing && reference.size() <= parPlan.LowSize)
        growing = true;
      const uint32_t index = static_cast<uint32_t>(rng() % parPlan.KeySpace);
      const auto key = parMakeKey(index);
      const uint32_t roll = static_cast<uint32_t>(rng() % 100);
      const uint32_t insertShare = growing ? 80 : 5;
      const uint32_t eraseShare = growing ? 5 : 80;
      const size_t capacityBefore = m.Capacity();
      if (roll < insertShare)
      {
        const bool expectedNew = reference.find(index) == reference.end();
        switch (op % 3)
        {
          case 0:
          {
            uint32_t* data;
            ASSERT_EQ(m.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(key, data), expectedNew);
            *data = op;
            reference[index] = op;
            break;
          }
          case 1:
            ASSERT_EQ(m.Insert_KeepOldIFN(key, op).second, expectedNew);
            reference.emplace(index, op);
            break;
          default:
            ASSERT_EQ(m.Insert_OverwriteIFN(key, op).second, expectedNew);
            reference[index] = op;
            break;
        }
      }
      else if (roll < insertShare + eraseShare)
      {
        const bool present = reference.erase(index) == 1;
        if (op % 2 == 0)
        {
          ASSERT_EQ(m.Erase_ReturnWasInContainer(key), present);
        }
        else
        {
          auto it = m.find(key);
          ASSERT_EQ(it != m.end(), present);
          if (present)
            m.erase(it);
        }
      }
      else
      {
        const auto it = reference.find(index);
        const uint32_t* data = m.GetIFP(key);
        ASSERT_EQ(data != nullptr, it != reference.end());
        if (data != nullptr)
        {
          ASSERT_EQ(*data, it->second);
        }
      }
      ASSERT_EQ(m.size(), reference.size());
      capacitiesSeen.insert(m.Capacity());
      if (capacityBefore == 32768 && m.Capacity() == 16384)
        ++shrinksAcross15;
      if (op % parPlan.CheckEvery == parPlan.CheckEvery - 1)
      {
        ExpectConsistent(m);
        for (const auto& [i, value] : reference)
        {
          const uint32_t* data = m.GetIFP(parMakeKey(i));
          ASSERT_TRUE(data != nullptr && *data == value) << "index " << i;
          parExtraCheck(m, i, value);
        }
      }
    }
    if (parPlan.ExpectLargeCapacityCrossings)
    {
      EXPECT_TRUE(capacitiesSeen.count(16384) && capacitiesSeen.count(32768) && capacitiesSeen.count(65536));
      EXPECT_GE(shrinksAcross15, 3);
    }
  }
}
