/*
 * Checks standard and URL-safe Base64. Encoding pads to a multiple of four characters. Each
 * decoder accepts only its own alphabet, skips whitespace, and rejects bad padding and bad
 * lengths. Random inputs of 0 to 299 bytes round trip in both alphabets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "KovCore/Headers/Base64.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  class Base64Test : public ::testing::Test
  {
  protected:
    Testing::TKovStringScope FStrings;
  };

  std::string Encode(const std::string& parBytes, bool parUrl)
  {
    const estring text = parUrl ? Base64_Encode_URL(parBytes.data(), parBytes.data() + parBytes.size())
                                : Base64_Encode(parBytes.data(), parBytes.data() + parBytes.size());
    return std::string(text.c_str(), text.size());
  }

  // The decoded bytes, or "<false>".
  std::string Decode(const std::string& parText, bool parUrl)
  {
    // out starts non-empty, so an empty decode that passes shows the decoder clears it.
    estring out("stale");
    const bool ok = parUrl ? Base64_Decode_URL(parText.data(), parText.data() + parText.size(), out)
                           : Base64_Decode(parText.data(), parText.data() + parText.size(), out);
    return ok ? std::string(out.c_str(), out.size()) : std::string("<false>");
  }

  TEST_F(Base64Test, EncodesBothAlphabetsWithPadding)
  {
    const struct
    {
      std::string bytes;
      const char* standard;
      const char* url;
    } cases[] = {
      {"Man", "TWFu", "TWFu"},
      {"Ma", "TWE=", "TWE="},
      {"M", "TQ==", "TQ=="},
      {"", "", ""},
      {"\xFB\xFF", "+/8=", "-_8="},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF", "////", "____"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA=="},
    };
    for (const auto& c : cases)
    {
      EXPECT_EQ(Encode(c.bytes, false), c.standard);
      EXPECT_EQ(Encode(c.bytes, true), c.url);
      EXPECT_EQ(Decode(c.standard, false), c.bytes) << c.standard;
      EXPECT_EQ(Decode(c.url, true), c.bytes) << c.url;
    }
    EXPECT_TRUE(Base64_Encode("x", "x").empty());
  }

  TEST_F(Base64Test, DecodingRefusesTheOtherAlphabetAndBadPaddingAtEveryLength)
  {
    const struct
    {
      const char* text;
      const char* standard; // expected result of the standard decoder
      const char* url;      // and of the URL-safe one
    } cases[] = {
      {"TWE=", "Ma", "Ma"},
      {" T W\nE\t=\r\n", "Ma", "Ma"},
      {"TQ=", "<false>", "<false>"},
      {"TQ", "<false>", "<false>"},
      {"T===", "<false>", "<false>"},
      {"TQ===", "<false>", "<false>"},
      {"TQ==TQ==", "<false>", "<false>"},
      {"TQ= =", "M", "M"},
      {"=", "<false>", "<false>"},
      {"T", "<false>", "<false>"},
      {"!!", "<false>", "<false>"},
      {"TWF", "<false>", "<false>"},
      {"TWFuTQ", "<false>", "<false>"},
      {"TWFu!", "<false>", "<false>"},
      {"    ", "", ""},
      {"", "", ""},
      {"+/8=", "\xFB\xFF", "<false>"},
      {"-_8=", "<false>", "\xFB\xFF"},
      {"TR==", "M", "M"}, // leftover low bits are ignored
    };
    for (const auto& c : cases)
    {
      EXPECT_EQ(Decode(c.text, false), c.standard) << '"' << c.text << '"';
      EXPECT_EQ(Decode(c.text, true), c.url) << '"' << c.text << '"';
    }
  }

  TEST_F(Base64Test, RandomBytesRoundTripInBothAlphabets)
  {
    // A fixed seed makes any failure repeat.
    std::mt19937 random(64);
    for (size_t size = 0; size < 300; ++size)
    {
      std::string bytes(size, '\0');
      for (char& b : bytes)
        b = char(random());
      for (const bool url : {false, true})
      {
        const std::string text = Encode(bytes, url);
        // Four characters per started 3-byte group: 4 bytes give (4 + 2) / 3 * 4 = 8.
        ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
        ASSERT_EQ(Decode(text, url), bytes) << size;
      }
    }
  }
}
