/*
 * Checks the string-keyed fast hash maps. An estring, a C string, a pointer range or a string
 * slice over the same text reaches one element under the map's case rule. Nested map and vector
 * values survive growth and erasure. Differential runs compare large random workloads against an
 * unordered map, and ExpectConsistent checks a map's state after its changes. Each test opens a
 * string scope first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "TestSupport/FastHashTestHelpers.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using Kovan::Testing::TKovStringScope;
using KovTest::ExpectConsistent;

namespace
{
  class FastHashStringTest : public ::testing::Test
  {
  protected:
    TKovStringScope FScope;
  };

  using TRange = KovPair<const char*, const char*>;

  // A half-open range that leaves out the terminator.
  TRange RangeOf(const char* parText) { return TRange(parText, parText + std::strlen(parText)); }
}

TEST_F(FastHashStringTest, EveryFormOfATextReachesOneElementUnderTheMapsCaseRule)
{
  TStringFastHashMap<estring, int, CASE_INSENSITIVE> insensitive;
  TStringFastHashMap<estring, int, CASE_SENSITIVE> sensitive;
  for (int i = 0; i < 40; ++i) // enough neighbours to make the probe compare keys
  {
    const std::string filler = "filler" + std::to_string(i);
    insensitive[filler.c_str()] = i;
    sensitive[filler.c_str()] = i;
  }
  insensitive[estring("Texture")] = 100;
  sensitive[RangeOf("Texture")] = 100;

  const estring capitals("TEXTURE");
  const char* text = "[TEXTURE]";
  // The range covers "TEXTURE" without the brackets.
  const TRange range(text + 1, text + 8);
  const estring around("xTEXTUREx");
  const estringslice slice(around, 1, 8);

  EXPECT_EQ(insensitive.Get(capitals), 100);
  EXPECT_EQ(insensitive.Get("texture"), 100);
  EXPECT_EQ(insensitive.Get(range), 100);
  EXPECT_EQ(insensitive.Get(slice), 100);
  EXPECT_STREQ(insensitive.find("tExTuRe")->first.c_str(), "Texture"); // the creating call's case

  // The case-sensitive map misses the capitals in every form.
  EXPECT_FALSE(sensitive.Contains(capitals));
  EXPECT_FALSE(sensitive.Contains("TEXTURE"));
  EXPECT_FALSE(sensitive.Contains(range));
  EXPECT_EQ(sensitive.Get(estring("Texture")), 100);
  EXPECT_EQ(sensitive.Get("Texture"), 100);
  EXPECT_EQ(sensitive.Get(RangeOf("Texture")), 100);

  // The existing key is kept, and the count stays at 40 fillers plus one.
  EXPECT_FALSE(insensitive.Insert_KeepOldIFN("TEXTURE", 5).second);
  EXPECT_EQ(insensitive.size(), 41u);
  EXPECT_TRUE(insensitive.Erase_ReturnWasInContainer(slice));
  EXPECT_FALSE(insensitive.Contains("Texture"));
  ExpectConsistent(insensitive);
  ExpectConsistent(sensitive);
}

TEST_F(FastHashStringTest, TheEmptyTextInEveryFormIsOneKeyWithTOne)
{
  TStringFastHashMap<estring, int, CASE_SENSITIVE> m;
  const char* empty = "";
  // An empty estring, an empty C string and an empty range are all the same key.
  EXPECT_TRUE(m.Insert_KeepOldIFN(estring(), 1).second);
  EXPECT_FALSE(m.Insert_KeepOldIFN(empty, 2).second);
  EXPECT_FALSE(m.Insert_KeepOldIFN(TRange(empty, empty), 3).second);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Get(TRange(empty, empty)), 1);
  // Hash 0 is stored as t = 1, so even data index 0 gives a non-zero slot word.
  EXPECT_EQ(m.HashValuesAssumeNonZeroCapacity()[1], 1u << 14);
}

TEST_F(FastHashStringTest, DefaultHashedStringMapsAreLookedUpByCString)
{
  TFastHashMap<estring, estring> values;
  values["name"] = "first";
  values[estring("score")] = "12";
  EXPECT_STREQ(values.Get("name").c_str(), "first");
  EXPECT_STREQ(values.Get(estring("score")).c_str(), "12");
  // The default string map compares case-sensitively.
  EXPECT_EQ(values.GetIFP("Name"), nullptr);

  // Maps of maps: growing the outer map relocates the inner ones intact.
  TFastHashMap<uint32_t, TFastHashMap<estring, estring>> statisticsByGame;
  // Fifty outer keys force the outer map to grow several times while it holds inner maps.
  for (uint32_t game = 0; game < 50; ++game)
    statisticsByGame[game]["games_played"] = estring(std::to_string(game).c_str());
  statisticsByGame[7] = values;
  EXPECT_STREQ(statisticsByGame.Get(49u).Get("games_played").c_str(), "49");
  EXPECT_STREQ(statisticsByGame.Get(7u).Get("score").c_str(), "12");
  statisticsByGame.erase(0u);
  EXPECT_STREQ(statisticsByGame.Get(7u).Get("name").c_str(), "first");
}

TEST_F(FastHashStringTest, StringMapsWithContainerValues)
{
  // operator[] creates an empty vector for a new key, and push_back then appends to it.
  TFastHashMap<estring, evector<estring>> strParams;
  TFastHashMap<estring, TFastHashMap<estring, estring>> changedProperties;
  for (int i = 0; i < 30; ++i)
  {
    const std::string name = "queue" + std::to_string(i);
    strParams[name.c_str()].push_back(estring("mode"));
    strParams[name.c_str()].push_back(estring(name.c_str()));
    changedProperties[name.c_str()]["map"] = estring(name.c_str());
  }
  // The first twenty keys are erased, some through C strings and some through estrings.
  for (int i = 0; i < 20; ++i)
  {
    const std::string name = "queue" + std::to_string(i);
    strParams.erase(name.c_str());
    changedProperties.erase(estring(name.c_str()));
  }
  EXPECT_EQ(strParams.size(), 10u);
  EXPECT_EQ(strParams.Get("queue25").size(), 2u);
  EXPECT_STREQ(strParams.Get("queue25")[1].c_str(), "queue25");
  EXPECT_STREQ(changedProperties.Get("queue29").Get("map").c_str(), "queue29");
  ExpectConsistent(strParams);
}

TEST_F(FastHashStringTest, WideCaseInsensitiveMapsOfMaps)
{
  using TSection = TStringFastHashMap<ewstring, ewstring, CASE_INSENSITIVE>;
  TStringFastHashMap<ewstring, TSection, CASE_INSENSITIVE> content;
  for (int i = 0; i < 20; ++i)
    content[ewstring(std::to_wstring(i).c_str())][ewstring(L"Key")] = ewstring(L"value");
  content[ewstring(L"Section")][ewstring(L"Port")] = ewstring(L"10000");
  EXPECT_EQ(content.Get(ewstring(L"SECTION")).Get(ewstring(L"port")), ewstring(L"10000"));
  EXPECT_EQ(content.Get(ewstring(L"section")).size(), 1u);
  // Twenty numeric sections plus "Section" make 21.
  EXPECT_EQ(content.size(), 21u);
}

namespace
{
  // Texts of several lengths (some inside the body, some in a separate buffer),
  // lower case and digits, so they also stay distinct when case is ignored.
  std::vector<estring> MakeKeyPool(uint32_t parCount)
  {
    std::vector<estring> pool;
    pool.reserve(parCount);
    for (uint32_t i = 0; i < parCount; ++i)
    {
      // Multiplying by an odd constant modulo 2^32 gives each i a distinct number, so the keys
      // never collide as text.
      std::string text = "k" + std::to_string(i * 2654435761u);
      // Every third key is longer.
      if (i % 3 == 0)
        text += "-with-a-longer-tail";
      pool.emplace_back(text.c_str());
    }
    return pool;
  }
}

TEST_F(FastHashStringTest, StringKeysAgreeWithUnorderedMap)
{
  const std::vector<estring> pool = MakeKeyPool(KovTest::LARGE_TABLES.KeySpace);
  // Every stored key is also found by its C string and by a range over a copy of its text.
  auto alsoByCString = [&pool](const auto& m, uint32_t i, uint32_t value)
  {
    // Looking up through a separate copy proves that the match is by content and not by pointer.
    const std::string copy(pool[i].c_str());
    const uint32_t* byCString = m.GetIFP(copy.c_str());
    ASSERT_TRUE(byCString != nullptr && *byCString == value);
  };
  KovTest::RunDifferential<TFastHashMap<estring, uint32_t>>([&pool](uint32_t i) { return pool[i]; }, 4, KovTest::LARGE_TABLES, alsoByCString);
}

TEST_F(FastHashStringTest, CaseInsensitiveStringKeysAgreeWithUnorderedMap)
{
  const std::vector<estring> pool = MakeKeyPool(KovTest::LARGE_TABLES.KeySpace);
  auto alsoInCapitals = [&pool](const auto& m, uint32_t i, uint32_t value)
  {
    // Only the letters change case, while digits and '-' stay as they are.
    std::string capitals(pool[i].c_str());
    for (char& c : capitals)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const uint32_t* byCString = m.GetIFP(capitals.c_str());
    const uint32_t* byRange = m.GetIFP(TRange(capitals.data(), capitals.data() + capitals.size()));
    ASSERT_TRUE(byCString != nullptr && *byCString == value);
    ASSERT_TRUE(byRange != nullptr && *byRange == value);
  };
  KovTest::RunDifferential<TStringFastHashMap<estring, uint32_t, CASE_INSENSITIVE>>([&pool](uint32_t i) { return pool[i]; }, 5, KovTest::LARGE_TABLES,
                                                                                  alsoInCapitals);
}
