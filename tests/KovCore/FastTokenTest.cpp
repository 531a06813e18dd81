/*
 * Tests fast tokens, which intern texts into one table per universe and stand for each text by its
 * index, with index 0 kept for the empty text. The tests cover each universe's state before
 * startup, after startup and after cleanup, and each universe's case rule. They also cover
 * ordering by text, chunked growth that leaves stored entries in place, and the refusal of new
 * texts once a 16-bit universe is full. Bounded copies into C buffers are checked too. The fixture
 * owns the core tables, so each test starts from tables holding only the empty text.
 */
#include "KovCore/Headers/FastToken.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "KovCore/Headers/Exception.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;
using Kovan::Testing::TCoreTablesScope;
namespace U = TFastTokenUniverses;

namespace
{
  using TSensitive16 = TFastTokenOfUniverse<U::SHADERBINDNAME>; // 16-bit, case-sensitive
  using TSensitive32 = TFastTokenOfUniverse<U::UNIT_TAG>;       // 32-bit, case-sensitive
  using TInsensitive32 = TFastTokenOfUniverse<U::UI_ELEMENTS>;  // 32-bit, case-insensitive

  class FastTokenTest : public ::testing::Test
  {
  protected:
    TCoreTablesScope FScope;
  };

  template <size_t... I>
  void ExpectEveryUniverse_(bool parStarted, std::index_sequence<I...>)
  {
    auto check = [&](auto parToken) {
      using T = decltype(parToken);
      if (parStarted)
      {
        ASSERT_NE(T::GetMutexIFN(), nullptr) << T::universe_type;
        ASSERT_NE(T::StringToFastToken(), nullptr);
        EXPECT_EQ(T::TokenCount(), 1u) << T::universe_type;
        EXPECT_EQ(T::FastTokenToString()->FChunks.size(), 1u);
        EXPECT_EQ(T::GetTokenByIndex(0), estring());
      }
      else
      {
        EXPECT_EQ(T::GetMutexIFN(), nullptr) << T::universe_type;
        EXPECT_EQ(T::StringToFastToken(), nullptr);
        EXPECT_EQ(T::FastTokenToString(), nullptr);
      }
    };
    (check(TFastTokenOfUniverse<U::TUniverseType(I)>()), ...);
  }
}

TEST(FastTokenLifecycleTest, EveryUniverseStartsWithOnlyTheEmptyTextAndIsGoneAfterCleanup)
{
  ExpectEveryUniverse_(false, std::make_index_sequence<U::UNIVERSE_COUNT>());
  {
    TCoreTablesScope scope;
    ExpectEveryUniverse_(true, std::make_index_sequence<U::UNIVERSE_COUNT>());
    // Each universe interns on its own.
    TMountingPoint mp("Data");
    TValueBlockFastToken vb("Data");
    // Both get index 1 as the first text of their own universe. The count of a third universe
    // staying at 1 shows that neither wrote into it.
    EXPECT_EQ(mp._Data(), 1u);
    EXPECT_EQ(vb._Data(), 1u);
    EXPECT_EQ(TSensitive16::TokenCount(), 1u);
  }
  ExpectEveryUniverse_(false, std::make_index_sequence<U::UNIVERSE_COUNT>());
}

TEST(FastTokenLifecycleTest, InterningOutsideStartupIsRefused)
{
  Kovan::Testing::TKovStringScope strings; // strings up, token tables not
  // A non-empty text with no table throws, but the empty text becomes index 0 without any lookup.
  EXPECT_THROW(TMountingPoint("Data"), EException);
  EXPECT_EQ(TMountingPoint("")._Data(), 0u); // the empty text needs no table
}

TEST(FastTokenLifecycleTest, TheAllowedCharacterTablesFollowTheirRules)
{
  FastTokens_FillAllowedChars();
  EXPECT_EQ(TFastTokenOfUniverse<U::SHADER_SUBSTITUTION>::sAllowedChars, gloAllowedCharsAlways);
  EXPECT_EQ(TValueBlockFastToken::sAllowedChars, gloAllowedCharsForValueBlockFastToken);
  EXPECT_EQ(TMountingPoint::sAllowedChars, gloAllowedCharsForFileName);
  // 0 and 128 to 255 lie outside the narrow tables, which allow only bytes 1 to 127, while the
  // substitution table allows every byte tried.
  for (int c : {0, 1, int('a'), 127, 128, 255})
  {
    EXPECT_TRUE(TFastTokenOfUniverse<U::SHADER_SUBSTITUTION>::sAllowedChars[c]) << c;
    const bool low = c >= 1 && c <= 127;
    EXPECT_EQ(TValueBlockFastToken::sAllowedChars[c], low) << c;
    EXPECT_EQ(TMountingPoint::sAllowedChars[c], low) << c;
  }
}

TEST_F(FastTokenTest, TheEmptyTextIsIndexZeroInEveryForm)
{
  const TMountingPoint none;
  EXPECT_TRUE(none.empty());
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_TRUE(none == "");
  EXPECT_TRUE(none == static_cast<const char*>(nullptr));
  EXPECT_TRUE(none == estring());

  const char* text = "x";
  EXPECT_EQ(TMountingPoint("")._Data(), 0u);
  EXPECT_EQ(TMountingPoint(estring())._Data(), 0u);
  // A pair with equal begin and end pointers is an empty range, so it maps to index 0 like the
  // empty string.
  EXPECT_EQ(TMountingPoint(KovPair<const char*, const char*>(text, text))._Data(), 0u);
  EXPECT_EQ(TMountingPoint::TokenCount(), 1u);
  EXPECT_FALSE(TMountingPoint("x") == static_cast<const char*>(nullptr));
}

TEST_F(FastTokenTest, OneIndexPerTextUnderTheUniversesCaseRule)
{
  const TMountingPoint first("GameData");
  const TMountingPoint upper(estring("GAMEDATA"));
  const char* around = "[gamedata]";
  // The pair marks the 8 bytes between the brackets, from around+1 up to, but not including,
  // around+9.
  const TMountingPoint lower(KovPair<const char*, const char*>(around + 1, around + 9));
  EXPECT_EQ(first._Data(), 1u);
  EXPECT_EQ(first, upper);
  EXPECT_EQ(first, lower);
  EXPECT_STREQ(upper.c_str(), "GameData"); // stored as first given
  EXPECT_TRUE(upper == "gamedata");
  EXPECT_TRUE(upper == estring("gamedata"));
  EXPECT_FALSE(upper == "gamedat");
  // All three spellings share one entry, so the count is the empty text plus one.
  EXPECT_EQ(TMountingPoint::TokenCount(), 2u);

  const TSensitive16 abc("abc");
  const TSensitive16 ABC("ABC");
  EXPECT_NE(abc, ABC);
  EXPECT_FALSE(abc == "ABC");
  EXPECT_FALSE(abc == estring("ABC"));
  EXPECT_TRUE(abc == estring("abc"));
  EXPECT_EQ(TSensitive16(estring("abc")), abc);

  // A string shares its body with the table, and is hashed once.
  const estring shared("SharedBody");
  const TInsensitive32 fromString(shared);
  // Equal body pointers show that the table kept the given string's body instead of copying it.
  EXPECT_EQ(fromString.AsString()._GetStringContent(), shared._GetStringContent());
  EXPECT_EQ(TInsensitive32("SHAREDBODY"), fromString);

  TSensitive16 a("left"), b("right");
  a.Swap(b);
  EXPECT_STREQ(a.c_str(), "right");
  b.BuildSelf("other");
  EXPECT_STREQ(b.c_str(), "other");
}

TEST_F(FastTokenTest, TokensOrderByTextNotByIndex)
{
  const TSensitive32 b("b"), a("a"), none;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(none < a);
  EXPECT_TRUE(none < b);
  EXPECT_TRUE(TSensitive32("B") < a); // bytes compare unsigned: 'B' < 'a'
  EXPECT_TRUE(TSensitive32("ab") < TSensitive32("abc"));

  // The case-insensitive universe compares with case folded. So 'Zed' does not come before
  // 'apple', although 'Z' is below 'a' in bytes, and a prefix still sorts first.
  struct
  {
    const char* Left;
    const char* Right;
    bool Less;
  } const cases[] = {
    {"abc", "ABD", true}, {"ABD", "abc", false}, {"ab", "ABC", true}, {"ABC", "ab", false}, {"Zed", "apple", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TInsensitive32(c.Left) < TInsensitive32(c.Right), c.Less) << c.Left << " < " << c.Right;
}

TEST_F(FastTokenTest, TheTableGrowsByChunksWithoutMovingEntries)
{
  const TSensitive32 first("t0");
  EXPECT_EQ(first._Data(), 1u);
  const estring* firstStored = &first.AsString();
  // t1 to t1022 take indices 2 to 1023, filling the first chunk at 1024 entries with the empty
  // text at 0. t1023 then gets index 1024 and opens a second chunk.
  for (int i = 1; i < 1023; ++i)
    TSensitive32(("t" + std::to_string(i)).c_str());
  EXPECT_EQ(TSensitive32::TokenCount(), 1024u);
  EXPECT_EQ(TSensitive32::FastTokenToString()->FChunks.size(), 1u);
  const TSensitive32 second("t1023");
  EXPECT_EQ(second._Data(), 1024u);
  EXPECT_EQ(TSensitive32::FastTokenToString()->FChunks.size(), 2u);
  // The first entry's address is unchanged, so references to stored texts survive growth.
  EXPECT_EQ(&first.AsString(), firstStored);
  // Index 500 holds t499 because t0 took index 1.
  EXPECT_STREQ(TSensitive32::GetTokenByIndex(500).c_str(), "t499");
  EXPECT_EQ(TSensitive32("t1023"), second);
}

TEST_F(FastTokenTest, AFullUniverseRefusesNewTextsAndKeepsTheOldOnes)
{
  // 16-bit indices allow 65536 entries, index 0 included, so n1 to n65535 fill the universe
  // exactly.
  constexpr size_t MAX = TSensitive16::MAX_TOKEN_COUNT;
  static_assert(MAX == 65536);
  char text[16];
  for (size_t i = 1; i < MAX; ++i)
  {
    std::snprintf(text, sizeof(text), "n%zu", i);
    ASSERT_EQ(TSensitive16(text)._Data(), i);
  }
  EXPECT_EQ(TSensitive16::TokenCount(), MAX);
  // Both the char and the string forms throw, and neither changes the count or the map size.
  EXPECT_THROW(TSensitive16("one too many"), EException);
  EXPECT_THROW(TSensitive16(estring("one too many")), EException);
  EXPECT_EQ(TSensitive16::TokenCount(), MAX);
  EXPECT_EQ(TSensitive16::StringToFastToken()->size(), MAX);
  // Interned texts still resolve, the last one to the top index.
  EXPECT_EQ(TSensitive16("n65535")._Data(), 65535u);
  EXPECT_STREQ(TSensitive16("n1").c_str(), "n1");
  EXPECT_EQ(TSensitive16("")._Data(), 0u);
}

TEST_F(FastTokenTest, ToCStringNeverWritesPastTheBuffer)
{
  const TSensitive16 token("h\xC3\xA9llo"); // 'e' with an acute accent: two bytes
  char buffer[16];
  // Each size includes the terminator, and a cut never splits the two-byte character. Size 4 keeps
  // 'h' and both bytes of it, while size 3 drops them and gives only 'h'.
  struct
  {
    size_t Size;
    const char* Expected;
  } const cases[] = {
    {7, "h\xC3\xA9llo"}, {6, "h\xC3\xA9ll"}, {4, "h\xC3\xA9"}, {3, "h"}, {2, "h"}, {1, ""},
  };
  for (const auto& c : cases)
  {
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(token.ToCString(buffer, c.Size), std::strlen(c.Expected)) << c.Size;
    EXPECT_STREQ(buffer, c.Expected) << c.Size;
    // The byte at index Size is still '#', so nothing was written past the given size.
    EXPECT_EQ(buffer[c.Size], '#') << c.Size;
  }
  buffer[0] = '#';
  // A zero size writes nothing, not even a terminator.
  EXPECT_EQ(token.ToCString(buffer, 0), 0u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(TSensitive16().ToCString(buffer, sizeof(buffer)), 0u);
  EXPECT_STREQ(buffer, "");
}
