/*
 * Checks the library's basic_ostringstream on its string-heap and thread-local allocators, the
 * estring, ewstring and slice insertions, and the WriteAsUTF8 and WriteAsUTF16 conversions. Text
 * copies a stream's str() into a standard-allocator string by data and size, so results from any
 * allocator compare with literals and keep embedded NULs. The cases cover embedded NULs, invalid
 * or truncated sequences, null pointers, slices over a string that later shrank, and streams
 * seeded with an initial text.
 */
#include <gtest/gtest.h>

#include <string>

#include "KovCore/Headers/StringStream.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  using TNarrowStream = Kovan::basic_ostringstream<char, std::char_traits<char>, string_allocator<char>>;
  using TWideStream = Kovan::basic_ostringstream<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
  using TLocalNarrowStream = Kovan::TThreadLocalStreamHelper::ostringstream;
  using TLocalWideStream = Kovan::basic_ostringstream<wchar_t, std::char_traits<wchar_t>, thread_local_allocator<wchar_t>>;

  class StringStreamTest : public ::testing::Test
  {
  protected:
    Testing::TKovStringScope FStrings;
  };

  template <class TStream>
  std::basic_string<typename TStream::char_type> Text(const TStream& parStream)
  {
    const auto text = parStream.str();
    return std::basic_string<typename TStream::char_type>(text.data(), text.size());
  }

  TEST_F(StringStreamTest, SameWidthStringsStopAtNulSlicesDoNot)
  {
    const estring withNul(std::string("ab\0cd", 5));
    ASSERT_EQ(withNul.size(), 5u);
    TNarrowStream narrow;
    // The estring stops at its NUL ("ab"), the whole slice writes all 5 characters, slice 1..4
    // gives "b\0c", and the empty estring adds nothing: 2+1+5+1+3+1 = 13.
    narrow << withNul << '|' << estringslice(withNul) << '|' << estringslice(withNul, 1, 4) << '|' << estring();
    EXPECT_EQ(Text(narrow), std::string("ab|ab\0cd|b\0c|", 13));
    EXPECT_TRUE(narrow.good());

    const ewstring wideWithNul(std::wstring(L"xy\0z", 4));
    TWideStream wide;
    wide << wideWithNul << L'|' << ewstringslice(wideWithNul) << ewstring();
    EXPECT_EQ(Text(wide), std::wstring(L"xy|xy\0z", 7));
    EXPECT_TRUE(wide.good());

    // A slice whose string has since become shorter writes only what is left.
    estring shrinking("abcdef");
    const estringslice tail(shrinking, 2, 6);
    // Reassigning leaves "abc", so the slice over 2..6 only has index 2, "c", to write.
    shrinking = estring("abc");
    TNarrowStream cut;
    cut << tail;
    EXPECT_EQ(Text(cut), "c");
  }

  // Wide text into narrow streams, in every form the named writer and the string operator take.
  TEST_F(StringStreamTest, WideIntoNarrowConvertsToUtf8)
  {
    const struct
    {
      std::wstring in;
      std::string out;
    } cases[] = {
      {L"plain", "plain"},
      {L"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'}, "a\xF0\x9F\x98\x80" "b"},
      {std::wstring{L'A', wchar_t(0xD800), L'B'}, "A"},       // high surrogate without its pair
      {std::wstring{L'x', wchar_t(0xDC00), L'y'}, "x"},       // lone low surrogate
      {std::wstring{L'a', L'b', wchar_t(0xD83D)}, "ab"},      // high surrogate as the last unit
      {std::wstring{L'a', L'\0', L'b'}, "a"},                  // up to the first NUL
    };
    for (const auto& c : cases)
    {
      // Built from c_str(), so the ewstring already ends at the first NUL; the other forms keep
      // it, and the writers themselves stop there.
      const ewstring asKovString(c.in.c_str());
      const std::basic_string<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>> onStringHeap(c.in.begin(), c.in.end());
      const std::basic_string<wchar_t, std::char_traits<wchar_t>, thread_local_allocator<wchar_t>> onThreadHeap(c.in.begin(), c.in.end());

      TNarrowStream fromCString, fromKov, fromStd, fromStringHeap;
      TLocalNarrowStream fromThreadHeap;
      WriteAsUTF8(fromCString, c.in.c_str());
      fromKov << asKovString;
      WriteAsUTF8(fromStd, c.in);
      WriteAsUTF8(fromStringHeap, onStringHeap);
      WriteAsUTF8(fromThreadHeap, onThreadHeap);
      // All five writing paths must produce the same bytes for every case.
      for (const std::string& got : {Text(fromCString), Text(fromKov), Text(fromStd), Text(fromStringHeap), Text(fromThreadHeap)})
        EXPECT_EQ(got, c.out);
      // Invalid input ends the text at the bad unit but leaves the stream good, unlike a null
      // pointer.
      EXPECT_TRUE(fromCString.good()) << "a cut text reports nothing";
    }

    // Output goes on after the converted text.
    std::ostringstream standard;
    // WriteAsUTF8 returns the stream, so insertions can be chained after it.
    WriteAsUTF8(standard, L"\u00FC") << 42;
    EXPECT_EQ(standard.str(), "\xC3\xBC" "42");
  }

  TEST_F(StringStreamTest, NarrowIntoWideConvertsToUtf16)
  {
    const struct
    {
      std::string in;
      std::wstring out;
    } cases[] = {
      {"plain", L"plain"},
      {"\xC3\xA9", std::wstring{wchar_t(0xE9)}},                                  // one unit, not two widened bytes
      {"a\xF0\x9F\x98\x80", std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}}, // surrogate pair
      {"a\x80" "b", L"a"},                                                         // lone continuation byte
      {"ok\xC3", L"ok"},                                                           // truncated sequence
      {"\xED\xA0\x80x", L""},                                                      // an encoded surrogate
    };
    for (const auto& c : cases)
    {
      const estring asKovString(c.in.c_str());
      const std::basic_string<char, std::char_traits<char>, thread_local_allocator<char>> onThreadHeap(c.in.begin(), c.in.end());

      TWideStream fromCString, fromKov, fromStd;
      TLocalWideStream fromThreadHeap;
      WriteAsUTF16(fromCString, c.in.c_str());
      fromKov << asKovString;
      WriteAsUTF16(fromStd, c.in);
      WriteAsUTF16(fromThreadHeap, onThreadHeap);
      for (const std::wstring& got : {Text(fromCString), Text(fromKov), Text(fromStd), Text(fromThreadHeap)})
        EXPECT_EQ(got, c.out);
    }

    std::wostringstream standard;
    WriteAsUTF16(standard, "\xC3\xA9") << L'!';
    EXPECT_EQ(standard.str(), std::wstring({wchar_t(0xE9), L'!'}));

    std::wostringstream nullText;
    WriteAsUTF16(nullText, static_cast<const char*>(nullptr));
    // A null pointer sets badbit in both directions.
    EXPECT_TRUE(nullText.bad());
    std::ostringstream nullWide;
    WriteAsUTF8(nullWide, static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(nullWide.bad());
  }

  TEST_F(StringStreamTest, StreamsBuiltFromATextWriteOverIt)
  {
    char initial[] = "abcdef";
    // A stream seeded with a text writes over it from the start and keeps the rest: "XY" over
    // "abcdef" gives "XYcdef".
    TNarrowStream overC(initial);
    overC << "XY";
    EXPECT_EQ(Text(overC), "XYcdef");

    TLocalWideStream overString(std::basic_string<wchar_t, std::char_traits<wchar_t>, thread_local_allocator<wchar_t>>(L"12345"));
    overString << L"ab";
    EXPECT_EQ(Text(overString), L"ab345");

    // A null seed gives an empty stream that writes normally.
    TNarrowStream fromNull(static_cast<char*>(nullptr));
    fromNull << 7;
    EXPECT_EQ(Text(fromNull), "7");

    // The usual way to a string: the text of a string-heap stream.
    TNarrowStream parts;
    parts << "id=" << 12 << ' ' << estring("name");
    EXPECT_EQ(estring(parts.str()), estring("id=12 name"));
  }
}
