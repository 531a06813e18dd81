/*
 * Checks string and system helpers: fixed dates formatted as ISO-style text and as compact
 * file-name stamps, including how the text is cut to fit small buffers; error texts against
 * strerror; the host name against gethostname; substring replacement; and the turning of a
 * wildcard file filter into an anchored regular expression, checked both as text and by matching
 * sample names through TRegexMatchPattern.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "KovCore/Headers/MiscUtils.h"
#include "KovCore/Headers/RegexMatchPattern.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // Registers the shared core environment at Strings level during static initialization, so it is
  // in place before the tests of this file run.
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Builds a std::tm from calendar values using the tm offsets: years count from 1900 and months
  // from 0, so 2026-03-07 becomes tm_year 126, tm_mon 2, tm_mday 7. Every other field stays zero.
  std::tm Date(int parYear, int parMonth, int parDay, int parHour, int parMinute, int parSecond)
  {
    std::tm t{};
    t.tm_year = parYear - 1900;
    t.tm_mon = parMonth - 1;
    t.tm_mday = parDay;
    t.tm_hour = parHour;
    t.tm_min = parMinute;
    t.tm_sec = parSecond;
    return t;
  }

  TEST(MiscUtilsTest, TimeStampsOfFixedDates)
  {
    const struct
    {
      std::tm time;
      const char* text;
      const char* fileName;
    } cases[] = {
      {Date(2026, 3, 7, 9, 5, 0), "2026-03-07T09:05:00.000", "260307_090500"},
      {Date(2009, 12, 31, 23, 59, 59), "2009-12-31T23:59:59.000", "091231_235959"},
      {Date(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00.000", "000101_000000"},
    };
    for (const auto& c : cases)
    {
      char buffer[64];
      MiscUtilsDetail_::FormatTicks(c.time, buffer, sizeof(buffer));
      EXPECT_STREQ(buffer, c.text);
      EXPECT_EQ(MiscUtilsDetail_::FormatTicksForFileName(c.time), estring(c.fileName));
    }
    // The 10-byte buffer is prefilled with 'x' so a missing terminator would show. It must come
    // back holding the shortened text checked below. A 1-byte buffer must hold only the
    // terminator, and a null buffer of size 0 is accepted.
    char small[10];
    std::memset(small, 'x', sizeof(small));
    MiscUtilsDetail_::FormatTicks(cases[0].time, small, sizeof(small));
    EXPECT_STREQ(small, "2026-03-");
    char one[1] = {'x'};
    MiscUtilsDetail_::FormatTicks(cases[0].time, one, 1);
    EXPECT_EQ(one[0], '\0');
    MiscUtilsDetail_::FormatTicks(cases[0].time, nullptr, 0);

    // The clock's own stamps have the same shapes.
    EXPECT_EQ(GetSystemTicksAsString().size(), 23u);
    // 13 characters, as in 260307_090500, so the clock's stamps have the same lengths as the fixed
    // cases.
    EXPECT_EQ(GetSystemTicksAsStringForFileName().size(), 13u);
    EXPECT_EQ(GetSystemTicks(), 0u);
  }

  TEST(MiscUtilsTest, ErrorTextsAndHostName)
  {
    EXPECT_EQ(GetErrorAsString(ENOENT), std::string(std::strerror(ENOENT)));
    // errno is set by hand so GetLastErrorAsString has a known value to describe.
    errno = EACCES;
    EXPECT_EQ(GetLastErrorAsString(), estring(std::strerror(EACCES)));

    char expected[256] = {};
    // One byte is held back so the zeroed buffer stays null-terminated even if the name is
    // truncated.
    ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
    // Starts non-empty so the check shows that MachineName replaces the content rather than
    // appending to it.
    estring name("old");
    MachineName(name);
    EXPECT_EQ(name, estring(expected));
    EXPECT_FALSE(IsMachineName(expected));
  }

  TEST(MiscUtilsTest, ReplaceSubString)
  {
    const estring aaa("aaa");
    // Matches are taken left to right without overlap: in aaa the first aa is replaced and the
    // last a is kept, giving ba.
    EXPECT_EQ(ReplaceSubString(aaa, estring("aa"), estring("b")), estring("ba"));
    EXPECT_EQ(ReplaceSubString(estring("a.b.c"), estring("."), estring("::")), estring("a::b::c"));
    EXPECT_EQ(ReplaceSubString(estring("xx"), estring("x"), estring("xx")), estring("xxxx")); // replacements are not searched again
    EXPECT_EQ(ReplaceSubString(estring("abc"), estring("c"), estring()), estring("ab"));
    // A needle that is not found, or an empty one, leaves the content unchanged.
    EXPECT_EQ(ReplaceSubString(aaa, estring("zz"), estring("b"))._GetStringContent(), aaa._GetStringContent());
    EXPECT_EQ(ReplaceSubString(aaa, estring(), estring("b"))._GetStringContent(), aaa._GetStringContent());
  }

  TEST(MiscUtilsTest, FilterBecomesAnAnchoredPatternWithEverySpecialCharacterQuoted)
  {
    // The filter is anchored with ^ and $ so a match must cover the whole name, and regex specials
    // such as . and backslash are escaped.
    EXPECT_EQ(TransformFilterForRegEx(estring("a.b")), estring("^a\\.b$"));
    EXPECT_EQ(TransformFilterForRegEx(estring("plain")), estring("^plain$"));
    EXPECT_EQ(TransformFilterForRegEx(estring("a\\b")), estring("^a\\\\b$"));
    // A * becomes a run of characters other than / : * ? " ! = |, so it never crosses a directory
    // separator or matches a=b.ini. A ? stays literal, as the map?.dat cases show.
    EXPECT_EQ(TransformFilterForRegEx(estring("*.ini")), estring("^[^/:\\*\\?\\\"!=|]*\\.ini$"));

    const struct
    {
      const char* filter;
      const char* name;
      bool matches;
    } cases[] = {
      {"*.ini", "server.ini", true},
      {"*.ini", "server.ini.bak", false},
      {"*.ini", "dir/server.ini", false},
      {"*.ini", "serverXini", false},
      {"*.ini", "a=b.ini", false},
      {"map?.dat", "map?.dat", true},
      {"map?.dat", "mapX.dat", false},
      {"map?.dat", "ma.dat", false},
      {"(x)+[y]{2}$^|.ini", "(x)+[y]{2}$^|.ini", true},
      {"replay_*_*.rpl", "replay_12_ab.rpl", true},
      {"replay_*_*.rpl", "xreplay_12_ab.rpl", false},
    };
    for (const auto& c : cases)
    {
      const estring pattern = TransformFilterForRegEx(estring(c.filter));
      // Each pattern is compiled case-sensitively. A failed compile stops that case and prints the
      // pattern, because matching against it would say nothing.
      const TRegexMatchPattern regex(pattern.c_str(), CASE_SENSITIVE);
      ASSERT_TRUE(regex.IsCompiled()) << pattern.c_str();
      EXPECT_EQ(regex.Match(c.name), c.matches) << c.filter << " / " << c.name;
    }
  }
}
