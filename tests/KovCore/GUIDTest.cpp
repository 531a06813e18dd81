/*
 * Checks TGUID's two text forms and its generator. The colon form of four hex words round-trips
 * and throws EException for bad text. The braced dashed form shows the bytes in memory order, and
 * TryParseGUID leaves its target untouched whenever it fails. The tests also cover the nested hex
 * writers, ordering, and version-4 GUIDs that do not repeat across threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/GUID.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  class GUIDTest : public ::testing::Test
  {
  protected:
    Testing::TKovStringScope FStrings;
  };

  // All SizeOfGUIDString characters become the string, without relying on a terminator.
  std::string Dashed(const TGUID& parGuid)
  {
    char text[TGUID::SizeOfGUIDString];
    ConvertToString(parGuid, text);
    return std::string(text, sizeof(text));
  }

  TEST_F(GUIDTest, ColonFormRoundTripsAndRefusesBadTexts)
  {
    // Words print in lower-case hex without leading zeros, joined by ':'. An empty text gives the
    // zero GUID.
    const TGUID guid(0, 1, 0xAB, 0x10);
    EXPECT_EQ(guid.ToString(), estring("0:1:ab:10"));
    EXPECT_EQ(TGUID(estring("0:1:ab:10")), guid);
    EXPECT_EQ(TGUID(0xFFFFFFFF, 0x12345678, 0, 7).ToString(), estring("ffffffff:12345678:0:7"));
    EXPECT_EQ(TGUID(estring()), TGUID::zero);
    // What the C scanner accepts passes: blanks, upper case, "0x", trailing text.
    EXPECT_EQ(TGUID(estring(" 0X1:A:b:C trailing")), TGUID(1, 10, 11, 12));

    // Three words, a non-hex text, a leading ':', and a 36-character text all throw the same
    // message, while the 35-character case below is still read.
    for (const char* text : {"1:2:3", "zz", ":1:2:3:4", "01234567-89ab-cdef-0123-456789abcdef" /* 36 characters */})
    {
      try
      {
        TGUID parsed{estring(text)};
        ADD_FAILURE() << text << " parsed as " << parsed.ToString().c_str();
      }
      catch (const EException& e)
      {
        EXPECT_STREQ(e.what(), "Wrong GUID Format") << text;
      }
    }
    // 35 characters is still read.
    EXPECT_EQ(TGUID(estring("00000000001:00000000002:000000003:4")), TGUID(1, 2, 3, 4));
  }

  TEST_F(GUIDTest, DashedFormShowsTheBytesInMemoryOrder)
  {
    // Memory order on the target these tests run on puts 0x201 as the bytes 01 02 first.
    EXPECT_EQ(Dashed(TGUID(0x201, 0, 0, 0)), "01020000-0000-0000-0000-000000000000");
    EXPECT_EQ(Dashed(TGUID(0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D)), "01020304-0506-0708-090a-0b0c0d0e0f10");

    const TGUID original(0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0xCAFEF00D);
    std::string braced = "{" + Dashed(original) + "}";
    TGUID parsed;
    ASSERT_TRUE(TryParseGUID(parsed, braced.c_str()));
    EXPECT_EQ(parsed, original);
    for (char& c : braced)
      c = char(std::toupper(static_cast<unsigned char>(c)));
    TGUID upper;
    ASSERT_TRUE(TryParseGUID(upper, (braced + "ignored").c_str()));
    EXPECT_EQ(upper, original);

    const std::string dashed = Dashed(original);
    std::string missingDash = "{" + dashed + "}";
    // Index 9 is the first dash: '{' sits at 0 and eight digits follow it.
    missingDash.erase(9, 1);
    std::string badDigit = "{" + dashed + "}";
    badDigit[5] = 'g';
    // Unbraced, unclosed, a missing dash, a non-hex digit, a lone '{' and an empty text all fail
    // and leave the target as it was.
    for (const std::string& text : {dashed, "{" + dashed, missingDash, badDigit, std::string("{"), std::string()})
    {
      TGUID untouched(1, 2, 3, 4);
      EXPECT_FALSE(TryParseGUID(untouched, text.c_str())) << text;
      EXPECT_EQ(untouched, TGUID(1, 2, 3, 4)) << text;
    }
    TGUID untouched(1, 2, 3, 4);
    EXPECT_FALSE(TryParseGUID(untouched, nullptr));
  }

  TEST_F(GUIDTest, WritersAndOrdering)
  {
    char out[32] = {};
    // Each writer returns the position after its output, so the calls nest. WriteU4 writes b,
    // WriteU8 writes 0f, WriteHexU16 writes beef, and WriteDashedU32 writes -0123-abcd.
    char* end = WriteDashedU32(WriteHexU16(WriteU8(WriteU4(out, 0xAB), 0x0F), 0xBEEF), 0x0123ABCD);
    EXPECT_EQ(std::string(out, end), "b0fbeef-0123-abcd");

    // Words are compared first to last as unsigned values.
    EXPECT_TRUE(TGUID(1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF) < TGUID(2, 0, 0, 0));
    EXPECT_TRUE(TGUID(1, 2, 3, 4) < TGUID(1, 2, 3, 0x80000000)); // unsigned words
    EXPECT_FALSE(TGUID(1, 2, 3, 4) < TGUID(1, 2, 3, 4));
    EXPECT_NE(TGUID(1, 2, 3, 4), TGUID(1, 2, 3, 5));
    EXPECT_EQ(hash_value(TGUID(1, 2, 4, 8)), 15u);
  }

  TEST_F(GUIDTest, NewGUIDsAreDistinctVersion4OnEveryThread)
  {
    std::set<TGUID> seen;
    for (int i = 0; i < 1000; ++i)
    {
      const TGUID guid = TGUID::CreateNew();
      const std::string dashed = Dashed(guid);
      // Index 14 holds the version digit, which must be 4, and index 19 the variant, which must be
      // one of 8, 9, a or b.
      ASSERT_EQ(dashed[14], '4') << dashed;
      ASSERT_NE(std::string("89ab").find(dashed[19]), std::string::npos) << dashed;
      ASSERT_TRUE(seen.insert(guid).second) << dashed;
    }
    // Another thread's generator has its own seed: no repeats across threads either.
    TGUID fromThread[100];
    std::thread([&] {
      for (TGUID& guid : fromThread)
        guid = TGUID::CreateNew();
    }).join();
    for (const TGUID& guid : fromThread)
      EXPECT_TRUE(seen.insert(guid).second);
  }
}
