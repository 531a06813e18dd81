/*
 * Tests file extensions, which are interned case-insensitively with or without a leading dot,
 * indexed from 0, and kept in the spelling first given. The tests cover one entry per extension,
 * the empty extension made from "" and ".", and comparison with texts. They also cover the '*'
 * wildcard, which matches only as the argument of Matches and is tied to the lifetime of its
 * dictionary. Bounded copies into C buffers, with and without the dot, are checked too. Each
 * fixture owns the core tables for its test.
 */
#include "KovCore/Headers/FileExtension.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;
using Kovan::Testing::TCoreTablesScope;

namespace
{
  class FileExtensionTest : public ::testing::Test
  {
  protected:
    TCoreTablesScope FScope;
  };
}

TEST_F(FileExtensionTest, EveryCaseAndDotFormIsOneEntryKeptAsFirstGiven)
{
  const TFileExtension tga(estring("Tga"));
  const estring around("x.TGA");
  const TFileExtension upper(estringslice(around, 1, 5)); // ".TGA"
  const TFileExtension lower(estring("tga"));
  EXPECT_EQ(tga._Index(), 0);
  EXPECT_EQ(tga, upper);
  EXPECT_EQ(tga, lower);
  EXPECT_EQ(upper.ToString(), estring("Tga"));
  EXPECT_EQ(lower.ToStringWithDot(), estring(".Tga"));
  // Three spellings and a dotted slice added only one dictionary entry.
  EXPECT_EQ(TFileExtension::GetExtensionName()->size(), 1u);

  const TFileExtension png(estring("png"));
  EXPECT_EQ(png._Index(), 1);
  EXPECT_NE(png, tga);
  // ".." keeps one '.' as its text.
  EXPECT_EQ(TFileExtension(estring("..")).ToString(), estring("."));
}

TEST_F(FileExtensionTest, NoneAndComparisonWithTexts)
{
  // Both the empty text and a lone dot give the empty extension.
  for (const char* text : {"", "."})
  {
    const TFileExtension none{estring(text)};
    EXPECT_TRUE(none.empty()) << text;
    EXPECT_EQ(none, TFileExtension());
  }
  const TFileExtension none;
  EXPECT_EQ(none.ToString(), estring());
  EXPECT_EQ(none.ToStringWithDot(), estring());
  EXPECT_TRUE(none == "");
  EXPECT_TRUE(none == static_cast<const char*>(nullptr));
  EXPECT_FALSE(none == "tga");

  const TFileExtension tga(estring("tga"));
  EXPECT_TRUE(tga == "TGA");
  // Comparison with a text uses the form without a dot, so ".tga" does not match.
  EXPECT_FALSE(tga == ".tga");
  EXPECT_FALSE(tga == "tg");
  EXPECT_FALSE(tga == static_cast<const char*>(nullptr));
}

TEST_F(FileExtensionTest, TheWildcardMatchesOnlyOnTheRight)
{
  const TFileExtension png(estring("png"));
  const TFileExtension star(estring("*"));
  EXPECT_TRUE(png.Matches(star));
  // Matching is one-sided: '*' as the argument matches png, but '*' as the receiver does not.
  EXPECT_FALSE(star.Matches(png));
  EXPECT_TRUE(star.Matches(star));
  EXPECT_TRUE(png.Matches(TFileExtension(estring("PNG"))));
  EXPECT_FALSE(png.Matches(TFileExtension(estring("jpg"))));
}

TEST(FileExtensionLifecycleTest, TheWildcardIsForgottenWithItsDictionary)
{
  {
    TCoreTablesScope scope;
    TFileExtension(estring("a"));
    EXPECT_TRUE(TFileExtension(estring("a")).Matches(TFileExtension(estring("*")))); // "*" is index 1 here
  }
  TCoreTablesScope scope;
  const TFileExtension first(estring("first")); // index 0
  const TFileExtension second(estring("second")); // index 1: not the wildcard
  // In this new dictionary, index 1 is "second", so it must not act as the wildcard.
  EXPECT_FALSE(first.Matches(second));
  EXPECT_TRUE(first.Matches(TFileExtension(estring("*"))));
}

TEST_F(FileExtensionTest, CStringFormsNeverWritePastTheBuffer)
{
  const TFileExtension ext(estring("tgv_macos"));
  char buffer[33]; // one byte past the largest size, to see it untouched
  // Size counts the terminator. Size 10 fits the 9 letters and size 9 cuts one. The dot form needs
  // one byte more, and size 1 leaves only the terminator.
  struct
  {
    bool WithDot;
    size_t Size;
    const char* Expected;
    size_t Returned;
  } const cases[] = {
    {false, 32, "tgv_macos", 9}, {false, 10, "tgv_macos", 9}, {false, 9, "tgv_maco", 8}, {false, 1, "", 0},
    {true, 32, ".tgv_macos", 10}, {true, 11, ".tgv_macos", 10}, {true, 10, ".tgv_maco", 9}, {true, 2, ".", 1}, {true, 1, "", 0},
  };
  for (const auto& c : cases)
  {
    std::memset(buffer, '#', sizeof(buffer));
    const size_t n = c.WithDot ? ext.ToCStringWithDot(buffer, c.Size) : ext.ToCString(buffer, c.Size);
    EXPECT_EQ(n, c.Returned) << c.WithDot << " " << c.Size;
    EXPECT_STREQ(buffer, c.Expected) << c.WithDot << " " << c.Size;
    EXPECT_EQ(buffer[c.Size], '#') << c.WithDot << " " << c.Size;
  }
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(TFileExtension().ToCStringWithDot(buffer, sizeof(buffer)), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(TFileExtension().ToCString(buffer, 0), 0u);
}
