/*
 * Checks that TVectorMap collects inserts and then, on freeze, sorts by key and keeps the last
 * value given for each key. find works both before and after freezing. A second check compares the
 * result with std::map over random inserts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "KovCore/Headers/PerformanceContainerTVectorMap.h"

using namespace Kovan;

TEST(PerformanceContainerTVectorMapTest, FreezeKeepsTheLastValueOfEachKeyInKeyOrder)
{
  TVectorMap<uint32_t, uint32_t> map;
  map.insert(KovPair<uint32_t, uint32_t>(5, 1));
  map.insert(KovPair<uint32_t, uint32_t>(3, 2));
  map.insert(KovPair<uint32_t, uint32_t>(5, 7));
  // Before freezing, find already returns the later of two duplicate inserts.
  EXPECT_EQ(map.find(5)->second, 7u);  // right before freezing too
  map.freeze();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first, 3u);
  EXPECT_EQ(map[0].second, 2u);
  EXPECT_EQ(map[1].first, 5u);
  EXPECT_EQ(map[1].second, 7u);
  // Freezing an already frozen map changes nothing.
  map.freeze();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find(4), map.end());
  EXPECT_EQ(map.find(9), map.end());
  EXPECT_EQ(map.index(5), 1u);
  EXPECT_FALSE(map.contains(0));

  // An insert after freezing is found and sorted in by the next freeze.
  map.insert(KovPair<uint32_t, uint32_t>(4, 8));
  EXPECT_EQ(map.find(4)->second, 8u);
  map.freeze();
  // Key 4 sorts between 3 and 5.
  EXPECT_EQ(map[1].first, 4u);
}

TEST(PerformanceContainerTVectorMapTest, DifferentialAgainstStdMap)
{
  // A fixed seed makes each run identical. Keys below 300 across 2000 inserts force many
  // duplicates.
  std::mt19937 rng(7);
  TVectorMap<uint32_t, uint32_t> map;
  std::map<uint32_t, uint32_t> reference;
  for (int i = 0; i < 2000; ++i)
  {
    const uint32_t key = rng() % 300, value = rng();
    map.insert(KovPair<uint32_t, uint32_t>(key, value));
    reference[key] = value;
  }
  map.freeze();
  ASSERT_EQ(map.size(), reference.size());
  size_t i = 0;
  for (const auto& [key, value] : reference)
  {
    EXPECT_EQ(map[i].first, key);
    EXPECT_EQ(map[i].second, value);
    EXPECT_EQ(map.find(key)->second, value);
    ++i;
  }
  // Keys of 300 and above were never inserted.
  for (uint32_t key = 300; key < 310; ++key)
    EXPECT_FALSE(map.contains(key));
}
