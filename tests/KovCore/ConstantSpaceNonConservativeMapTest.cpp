/*
 * Tests a fixed-size cache whose template arguments 32 and 2 are used here as 32 sets of two
 * entries, the set being chosen by the low five bits of the key's hash. Within a set, entries are
 * kept most recent first, and adding to a full set drops the last one. The slot it frees starts
 * empty, without the old value. Some lookups move the entry to the front (ContainsBringToFrontIFN,
 * GetValuePtrBringToFrontIFP, the add calls); find and Contains leave the order alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KovCore/Headers/ConstantSpaceNonConservativeMap.h"

using namespace Kovan;

namespace
{
  struct TCacheEntry
  {
    std::string Name;
    std::string File;
    int Line = 0;
  };
  using TSymbolCache = TConstantSpaceNonConservativeMap<uint64_t, TCacheEntry, 32, 2>;

  // Keys that fall in the same set as the first one.
  std::vector<uint64_t> KeysOfOneSet(size_t count)
  {
    std::vector<uint64_t> keys;
    // The set index is the hash masked with 31, which matches the 32 sets. The loop counts up from
    // 1000 and keeps only keys with the same index, so every returned key collides with 1000.
    const size_t target = HashWrap::default_hash<uint64_t>()(uint64_t(1000)) & 31;
    for (uint64_t k = 1000; keys.size() < count; ++k)
      if ((HashWrap::default_hash<uint64_t>()(k) & 31) == target)
        keys.push_back(k);
    return keys;
  }

  // Lists the keys of the set that holds anyKey, in stored order, most recent first.
  std::vector<uint64_t> SetKeys(const TSymbolCache& cache, uint64_t anyKey)
  {
    std::vector<uint64_t> keys;
    for (const auto& e : cache.Set(HashWrap::default_hash<uint64_t>()(anyKey) & 31))
      keys.push_back(e.first);
    return keys;
  }
}

TEST(ConstantSpaceNonConservativeMapTest, LeastRecentlyUsedEntryOfAFullSetIsEvicted)
{
  const std::vector<uint64_t> k = KeysOfOneSet(3);
  const uint64_t A = k[0], B = k[1], C = k[2];
  TSymbolCache cache;
  TCacheEntry* value = nullptr;

  EXPECT_TRUE(cache.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(A, value));
  EXPECT_EQ(value->Line, 0);
  EXPECT_TRUE(value->Name.empty());
  value->Name = "a";
  EXPECT_TRUE(cache.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(B, value));
  value->Name = "b";
  EXPECT_EQ(SetKeys(cache, A), (std::vector<uint64_t>{B, A}));

  // Adding A again returns false, hands back A's existing value and moves A in front of B.
  EXPECT_FALSE(cache.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(A, value));
  EXPECT_EQ(value->Name, "a");
  EXPECT_EQ(SetKeys(cache, A), (std::vector<uint64_t>{A, B}));

  // The set already holds A and B with B least recent, so C replaces B at the front.
  EXPECT_TRUE(cache.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(C, value));
  EXPECT_TRUE(value->Name.empty());  // B's old value is not handed over
  EXPECT_EQ(SetKeys(cache, A), (std::vector<uint64_t>{C, A}));
  EXPECT_FALSE(cache.Contains(B));
}

TEST(ConstantSpaceNonConservativeMapTest, LookupsWithAndWithoutRecencyChange)
{
  const std::vector<uint64_t> k = KeysOfOneSet(3);
  TSymbolCache cache;
  EXPECT_FALSE(cache.InsertOrBringToFrontIFN_ReturnIsAlreadyIn(k[0], TCacheEntry{"zero", "f", 1}));
  EXPECT_FALSE(cache.InsertOrBringToFrontIFN_ReturnIsAlreadyIn(k[1], TCacheEntry{"one", "f", 2}));
  ASSERT_NE(cache.find(k[0]), nullptr);
  EXPECT_EQ(cache.find(k[0])->Line, 1);
  EXPECT_TRUE(cache.Contains(k[0]));
  EXPECT_EQ(SetKeys(cache, k[0]), (std::vector<uint64_t>{k[1], k[0]}));  // unchanged by find and Contains
  EXPECT_TRUE(cache.ContainsBringToFrontIFN(k[0]));
  EXPECT_EQ(SetKeys(cache, k[0]), (std::vector<uint64_t>{k[0], k[1]}));
  // For a key already present, the call returns true and keeps the stored value; the entry passed
  // in is discarded, as the next check shows.
  EXPECT_TRUE(cache.InsertOrBringToFrontIFN_ReturnIsAlreadyIn(k[1], TCacheEntry{"ignored", "", 0}));
  EXPECT_EQ(cache.GetValuePtrBringToFrontIFP(k[1])->Name, "one");
  // A missing key gives nullptr and is not inserted.
  EXPECT_EQ(cache.GetValuePtrBringToFrontIFP(k[2]), nullptr);
  // After clear, both membership tests and find report every key as absent.
  cache.clear();
  EXPECT_FALSE(cache.Contains(k[0]));
  EXPECT_EQ(cache.find(k[1]), nullptr);
}
