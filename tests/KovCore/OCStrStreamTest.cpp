/*
 * Checks that TOCStrStream writes formatted text into a caller's fixed buffer and adds the
 * terminator when the stream closes. With capacity n, at most n-1 characters are kept. An overrun
 * sets bad() and cuts the text, but it stays terminated and never writes past n. TWOCStrStream
 * behaves the same way for wide characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KovCore/Headers/OCStrStream.h"

using namespace Kovan;

TEST(OCStrStreamTest, TextThatFitsIsTerminatedOnClose)
{
  char buf[16];
  // Filling with 'x' makes any byte written past the terminator visible.
  std::memset(buf, 'x', sizeof(buf));
  {
    TOCStrStream s(buf, sizeof(buf));
    s << "id " << 42;
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.Count(), 5);
  }
  EXPECT_STREQ(buf, "id 42");
  // Byte 5 holds the terminator and byte 6 is untouched.
  EXPECT_EQ(buf[6], 'x');

  // Nothing written: the close still leaves an empty text.
  std::memset(buf, 'x', sizeof(buf));
  {
    TOCStrStream s(buf, sizeof(buf));
  }
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');
}

TEST(OCStrStreamTest, NoSecondTerminator)
{
  char buf[8];
  std::memset(buf, 'x', sizeof(buf));
  {
    TOCStrStream s(buf, sizeof(buf));
    s << "ab" << '\0';
    s.PutEOS();
    // The explicit '\0' counts as written, so PutEOS adds nothing.
    EXPECT_EQ(s.Count(), 3);
  }
  // Byte 3 is still 'x', which proves that no second terminator was written.
  EXPECT_EQ(std::string(buf, 4), std::string("ab\0x", 4));
}

TEST(OCStrStreamTest, FullOrOverrunBufferIsCutAndStaysTerminated)
{
  // Capacity 5 leaves room for four characters plus the terminator.
  struct { const char* text; bool bad; const char* kept; } cases[] = {
    {"abcd", false, "abcd"}, // leaves room for the terminator
    {"abcde", false, "abcd"}, // exactly full: the last character gives way
    {"abcdefgh", true, "abcd"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    char buf[7];
    std::memset(buf, 'x', sizeof(buf));
    {
      TOCStrStream s(buf, 5);
      s << c.text;
      EXPECT_EQ(s.bad(), c.bad);
      // Writing after the buffer is full never pushes Count past the capacity.
      s << "more";
      EXPECT_LE(s.Count(), 5);
    }
    EXPECT_STREQ(buf, c.kept);
    EXPECT_EQ(buf[5], 'x'); // nothing past the capacity
    EXPECT_EQ(buf[6], 'x');
  }
}

TEST(OCStrStreamTest, WideAndDegenerateBuffers)
{
  wchar_t wbuf[4];
  {
    // Four wide slots hold "xyz" plus the terminator, so the number overflows and sets bad().
    TWOCStrStream s(wbuf, 4);
    s << L"xyz" << 78;
    EXPECT_TRUE(s.bad());
  }
  EXPECT_EQ(std::wstring(wbuf), L"xyz");

  char one = 'q';
  {
    // A one-character buffer has room for the terminator only.
    TOCStrStream s(&one, 1);
    s << 'a';
  }
  EXPECT_EQ(one, 0);

  {
    // Null storage or zero capacity makes any write bad, and a negative capacity gives Count 0.
    TOCStrStream nullStorage(nullptr, 10);
    nullStorage << "abc";
    EXPECT_TRUE(nullStorage.bad());
    char c = 'k';
    TOCStrStream zero(&c, 0);
    zero << "abc";
    EXPECT_TRUE(zero.bad());
    TOCStrStream negative(&c, -3);
    EXPECT_EQ(negative.Count(), 0);
  }
}
