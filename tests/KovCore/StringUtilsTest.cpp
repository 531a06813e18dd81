/*
 * Checks the string helpers: prefix, suffix and case-insensitive comparisons, the substring
 * functions and when they throw std::out_of_range, whitespace trimming, splitting at a token or
 * into fields, joining, backslash removal, and number-to-text helpers. The estring overloads are
 * checked against the std::string ones on the same tables. Several cases check that an unchanged
 * estring comes back with the same body. AsStd copies any indexable container of string fields
 * into std::vector<std::string>, so results compare directly with plain tables.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "KovCore/Headers/StringUtils.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  class StringUtilsTest : public ::testing::Test
  {
  protected:
    Testing::TKovStringScope FStrings;
  };

  template <class V>
  std::vector<std::string> AsStd(const V& parFields)
  {
    std::vector<std::string> out;
    // Copying by size keeps any embedded NUL in a field.
    for (size_t i = 0; i < parFields.size(); ++i)
      out.emplace_back(parFields[i].c_str(), parFields[i].size());
    return out;
  }

  TEST_F(StringUtilsTest, PrefixesAndSuffixes)
  {
    EXPECT_TRUE(StringStartsWith("abc", ""));
    EXPECT_FALSE(StringStartsWith("ab", "abc"));
    EXPECT_TRUE(StringStartsWith("abcdef", "abc"));
    EXPECT_FALSE(StringStartsWith("ABCdef", "abc"));
    EXPECT_TRUE(StringStartsWithNoCase("ABCdef", "abc"));
    EXPECT_TRUE(StringStartsWithNoCase(L"ABCdef", L"abc"));
    // The explicit lengths decide the result: with 2 and 3 the check fails although both NUL-ended
    // texts start with "abc".
    EXPECT_FALSE(StringStartsWith("abcdef", "abc", 2, 3)); // the given length rules, not the NUL
    EXPECT_FALSE(StringEndsWith("file.INI", ".ini"));
    EXPECT_TRUE(StringEndsWithNoCase("file.INI", ".ini"));
    EXPECT_TRUE(StringEndsWith("file.ini", ""));
    EXPECT_FALSE(StringEndsWith("ni", ".ini"));
    EXPECT_TRUE(StringEndsWith(L"file.ini", L".ini"));
    EXPECT_TRUE(StringEndsWithNoCase(L"FILE.INI", L".ini"));
    const char text[] = "abcXYZ";
    // The range ends at text + 3, so "abc" ends with "bc" although the full text ends with "XYZ".
    EXPECT_TRUE(StringEndsWith(text, text + 3, "bc", "bc" + 2)); // the range end, not the NUL
    EXPECT_TRUE(StringEqualNoCase("Kick", "kICK"));
    EXPECT_FALSE(StringEqualNoCase("kick", "kicks"));
    EXPECT_TRUE(StringEqualNoCase(L"Kick", L"kICK"));
    EXPECT_TRUE(CharEqualNoCase('q', 'Q'));
    // '[' and '{' differ by the same bit as 'q' and 'Q', but only letters are folded.
    EXPECT_FALSE(CharEqualNoCase('[', '{')); // only letters change case
    // Only ASCII letters are lowered; É and Ā are left unchanged.
    EXPECT_EQ(to_lower(std::wstring(L"AbC\u00C9\u0100")), std::wstring(L"abc\u00C9\u0100"));
  }

  TEST_F(StringUtilsTest, Substrings)
  {
    const std::string abc = "abc";
    // A start equal to the size gives an empty string, and one past it throws. SLeft and
    // STrimRight clamp an oversized count, while SRight and STrimLeft throw on it.
    EXPECT_EQ(SMidEnd(abc, 1), "bc");
    EXPECT_EQ(SMidEnd(abc, 3), "");
    EXPECT_THROW(SMidEnd(abc, 4), std::out_of_range);
    EXPECT_EQ(SLeft(abc, 2), "ab");
    EXPECT_EQ(SLeft(abc, 5), "abc");
    EXPECT_EQ(SRight(abc, 2), "bc");
    EXPECT_THROW(SRight(abc, 5), std::out_of_range);
    EXPECT_EQ(STrimLeft(abc, 1), "bc");
    EXPECT_THROW(STrimLeft(abc, 5), std::out_of_range);
    EXPECT_EQ(STrimRight(abc, 1), "ab");
    EXPECT_EQ(STrimRight(abc, 5), "abc");
  }

  TEST_F(StringUtilsTest, TrimSharesWhenNothingIsTrimmed)
  {
    EXPECT_EQ(TrimWhiteSpaceLeftAndRight(estring(" \tkick 12\t ")), estring("kick 12"));
    const estring inner("kick 12");
    const estring same = TrimWhiteSpaceLeftAndRight(inner);
    // When nothing is trimmed, the same body is returned rather than a copy.
    EXPECT_EQ(same._GetStringContent(), inner._GetStringContent());
    EXPECT_TRUE(TrimWhiteSpaceLeftAndRight(estring(" \t \t")).empty());
    EXPECT_TRUE(TrimWhiteSpaceLeftAndRight(estring()).empty());
    EXPECT_EQ(TrimWhiteSpaceLeftAndRight(estring("\nx\n")), estring("\nx\n")); // blanks are space and tab only
  }

  TEST_F(StringUtilsTest, SplitAtToken)
  {
    struct Case
    {
      const char* text;
      const char* token;
      const char* part1;
      const char* part2;
    } cases[] = {
      {"kick 12", " ", "kick", "12"},
      {"kick 12", "--", "kick 12", ""},
      {"kick 12", "", "", "kick 12"},
      {"a::b::c", "::", "a", "b::c"},
      {"ab", "abc", "ab", ""},
      {"xaab", "ab", "xa", ""},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.text) + " / " + c.token);
      // Both outputs start as "old" to show that each one is overwritten, even when it ends up
      // empty.
      std::string s1 = "old", s2 = "old";
      SplitString(std::string(c.text), std::string(c.token), &s1, &s2);
      EXPECT_EQ(s1, c.part1);
      EXPECT_EQ(s2, c.part2);
      estring e1, e2;
      SplitString(estring(c.text), c.token, &e1, &e2);
      EXPECT_EQ(e1, estring(c.part1));
      EXPECT_EQ(e2, estring(c.part2));
      estring f1, f2;
      SplitString(estring(c.text), estring(c.token), &f1, &f2);
      EXPECT_EQ(f1, estring(c.part1));
      EXPECT_EQ(f2, estring(c.part2));
    }
    std::string only;
    // A null pointer skips that part; only the second one is filled.
    SplitString(std::string("a=b"), std::string("="), nullptr, &only);
    EXPECT_EQ(only, "b");
  }

  TEST_F(StringUtilsTest, SplitIntoFields)
  {
    struct Case
    {
      const char* text;
      const char* delimiters;
      std::vector<std::string> fields;
    } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"a b,c", ", ", {"a", "b", "c"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"a,b", "", {"a,b"}},
      {"  kick   12 ", " ", {"kick", "12"}},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(AsStd(SplitString(std::string(c.text), c.delimiters)), c.fields);
      EXPECT_EQ(AsStd(SplitString(estring(c.text), c.delimiters)), c.fields);
    }
    // A null delimiter set throws std::logic_error.
    EXPECT_THROW(SplitString(std::string("a"), static_cast<const char*>(nullptr)), std::logic_error);
  }

  TEST_F(StringUtilsTest, JoinAndBackslash)
  {
    const estring values[] = {estring("a"), estring("b"), estring("c")};
    EXPECT_EQ(JoinString(", ", TTypedMemoryView<const estring>(values, 3)), "a, b, c");
    EXPECT_EQ(JoinString(", ", TTypedMemoryView<const estring>(values, 1)), "a");
    EXPECT_EQ(JoinString(", ", TTypedMemoryView<const estring>(values, 0)), "");

    // The literal is "dir" followed by two backslashes; only one is removed.
    EXPECT_EQ(RemoveLastAntiSlashIFN(std::string("dir\\\\")), "dir\\");
    EXPECT_EQ(RemoveLastAntiSlashIFN(std::string("")), "");
    const estring plain("dir");
    // A text with no trailing backslash comes back sharing its body.
    EXPECT_EQ(RemoveLastAntiSlashIFN(plain)._GetStringContent(), plain._GetStringContent());
    EXPECT_EQ(RemoveLastAntiSlashIFN(estring("dir\\\\")), estring("dir\\"));
    EXPECT_TRUE(RemoveLastAntiSlashIFN(estring("\\")).empty());
  }

  TEST_F(StringUtilsTest, NumberTexts)
  {
    EXPECT_EQ(Fixe_Sur_2_Decimales(3.14159f), estring("3.14"));
    // The sign is kept when a small negative value rounds to zero.
    EXPECT_EQ(Fixe_Sur_2_Decimales(-0.004f), estring("-0.00"));
    struct Case
    {
      size_t in;
      size_t out;
      const char* unit;
    } cases[] = {
      {0, 0, "B"},
      {2048, 2048, "B"},
      {2049, 2, "KB"},
      {2049 * 1024 - 1, 2048, "KB"},
      {2049 * 1024, 2, "MB"},
      {size_t(1) << 40, size_t(1) << 20, "MB"},
    };
    for (const Case& c : cases)
    {
      size_t value = c.in;
      // The value is passed by reference and rescaled in place; the returned text is only the
      // unit.
      EXPECT_STREQ(GetSuffixForByteSizeAndUpdateValue(value), c.unit) << c.in;
      EXPECT_EQ(value, c.out) << c.in;
    }
  }
}
