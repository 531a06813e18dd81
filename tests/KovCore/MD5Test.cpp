/*
 * Checks the MD5 digest functions against known digests and against OpenSSL's MD5. It feeds every
 * length up to 300 bytes both whole and in pieces through the init, append and finish state
 * functions. It also covers wide text, hashed as four little-endian bytes per unit, a buffer
 * beyond 2 GiB, parsing and printing of hex digests, and digest ordering. A fixture holding the
 * string scope runs the estring and slice variants.
 */
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "KovCore/Headers/MD5.h"
#include "TestSupport/RandomBytes.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using Kovan::Testing::RandomBytes;

namespace
{
  // ToCStringWriteZeros writes 32 characters and no terminator, so the zero-filled 33-byte buffer
  // ends the text.
  std::string Hex(const MD5Digest& d)
  {
    char text[33] = {};
    d.ToCStringWriteZeros(text);
    return text;
  }

  // Reference digest from OpenSSL's one-shot MD5, written straight into Bytes; the define above
  // silences its deprecation.
  MD5Digest OpenSslMd5(const void* p, size_t n)
  {
    MD5Digest d;
    ::MD5(static_cast<const unsigned char*>(p), n, d.Bytes);
    return d;
  }
}

TEST(MD5Test, KnownDigests)
{
  struct Case
  {
    std::string text;
    const char* digest;
  };
  // Text and digest pairs; the replace call builds the 80-character digit text. Each pair is also
  // checked against OpenSSL.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string(80, '0').replace(0, 80, "1234567890123456789012345678901234567890"
                                           "1234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"123456789", "25f9e794323b453885f5181f1b624d0b"},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(Hex(Kovan::MD5(c.text)), c.digest) << c.text;
    EXPECT_EQ(Kovan::MD5(c.text.data(), c.text.size()), OpenSslMd5(c.text.data(), c.text.size())) << c.text;
  }
}

// Every length around the block and padding boundaries, fed whole and in pieces of
// 1, 63, 64 and 65 bytes.
TEST(MD5Test, PiecesAndLengthsMatchOpenSsl)
{
  // Lengths 0 to 300 cross the 64-byte block edge and the 56-byte padding limit several times.
  const auto data = RandomBytes(300, 1);
  for (size_t len = 0; len <= data.size(); ++len)
  {
    const MD5Digest expected = OpenSslMd5(data.data(), len);
    ASSERT_EQ(Kovan::MD5(data.data(), len), expected) << len;
    // A piece size of 1 feeds byte by byte, 63 and 65 straddle block edges, and 64 lines up with
    // them.
    for (int piece : {1, 63, 64, 65})
    {
      md5_state_t state;
      kov_md5_init(&state);
      for (size_t at = 0; at < len; at += piece)
        md5_append(&state, data.data() + at, static_cast<int>(std::min<size_t>(piece, len - at)));
      MD5Digest got;
      md5_finish(&state, got.Bytes);
      ASSERT_EQ(got, expected) << len << " in pieces of " << piece;
    }
  }
}

TEST(MD5Test, NonPositiveAppendAddsNothing)
{
  md5_state_t state;
  kov_md5_init(&state);
  const md5_byte_t abc[] = {'a', 'b', 'c'};
  // The zero and negative lengths add nothing, so the result is the digest of "abc" alone.
  md5_append(&state, abc, 0);
  md5_append(&state, abc, -5);
  md5_append(&state, abc, 3);
  MD5Digest d;
  md5_finish(&state, d.Bytes);
  EXPECT_EQ(Hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, WideTextDigestsFourLittleEndianBytesPerUnit)
{
  const uint8_t bytes[] = {0x41, 0, 0, 0};
  // L"A" is hashed as the bytes 41 00 00 00.
  EXPECT_EQ(Kovan::MD5(std::wstring(L"A")), OpenSslMd5(bytes, 4));
  const std::wstring text = L"h\u00e9llo\U0001F600";
  // The expected digest hashes the string's own memory as size()*4 bytes, so the test assumes a
  // 4-byte wchar_t.
  EXPECT_EQ(Kovan::MD5(text), OpenSslMd5(text.data(), text.size() * 4));
}

// A buffer beyond 2 GiB must not have its length cut to an int. The pages are
// untouched anonymous memory, so they cost no RAM.
TEST(MD5Test, BufferLargerThan2GiB)
{
  // 2^31 + 100 is 2147483748, above the largest int, 2147483647.
  const size_t size = (size_t(1) << 31) + 100;
  // A private anonymous mapping reads as zeros, and MAP_NORESERVE asks for no backing.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The digest of 2^31 + 100 zero bytes.
  EXPECT_EQ(Hex(Kovan::MD5(p, size)), "59be9e5f730fb8ab8764ecd13a19ef5f");
  munmap(p, size);
}

TEST(MD5Test, HexTextParsing)
{
  const char* lower = "900150983cd24fb0d6963f7d28e17f72";
  const char* upper = "900150983CD24FB0D6963F7D28E17F72";
  const MD5Digest abc = Kovan::MD5(std::string("abc"));
  EXPECT_EQ(MD5Digest(lower), abc);
  // Upper-case digits parse to the same bytes, with or without an explicit count of 32.
  EXPECT_EQ(MD5Digest(upper), abc);
  EXPECT_EQ(MD5Digest(upper, 32), abc);
  // Only the first 32 characters count.
  EXPECT_EQ(MD5Digest((std::string(lower) + "zz").c_str()), abc);

  // Null, empty, count 0 and texts too short to hold a digest give the zero digest.
  const MD5Digest zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(MD5Digest(nullptr), zero);
  EXPECT_EQ(MD5Digest(""), zero);
  EXPECT_EQ(MD5Digest(nullptr, 32), zero);
  EXPECT_EQ(MD5Digest(lower, 0), zero);
  EXPECT_EQ(MD5Digest("", 32), zero);
  EXPECT_EQ(MD5Digest("900150983cd24fb0d6963f7d28e17f7"), zero);
  EXPECT_EQ(MD5Digest(lower, 31), zero);

  // A non-digit spoils its byte: F0 plus the low digit when first, FF when second.
  std::string bad(lower);
  // Byte 0 was 0x90; a bad high digit with a low '0' gives 0xF0. Byte 1 was 0x01; a bad low digit
  // gives 0xFF.
  bad[0] = 'g';
  bad[3] = '#';
  const MD5Digest spoiled(bad.c_str());
  EXPECT_EQ(spoiled.Bytes[0], 0xF0);
  EXPECT_EQ(spoiled.Bytes[1], 0xFF);
  EXPECT_EQ(0, std::memcmp(spoiled.Bytes + 2, abc.Bytes + 2, 14));

  EXPECT_EQ(OneHexASCIIToI('7'), 7);
  EXPECT_EQ(OneHexASCIIToI('B'), 11);
  // Any character that is not a hex digit gives 255, including bytes above 0x7F.
  EXPECT_EQ(OneHexASCIIToI('x'), 255);
  EXPECT_EQ(OneHexASCIIToI('\xB0'), 255);
}

TEST(MD5Test, TextOutputOfZeroAndNonZeroDigests)
{
  char buf[34];
  std::memset(buf, '#', sizeof buf);
  const MD5Digest zero;
  // A zero digest makes ToCString return false and write nothing.
  EXPECT_FALSE(zero.ToCString(buf));
  EXPECT_EQ(buf[0], '#');
  zero.ToCStringWriteZeros(buf);
  EXPECT_EQ(std::string(buf, 32), std::string(32, '0'));
  EXPECT_EQ(buf[32], '#'); // no terminator

  const MD5Digest abc(std::string("900150983CD24FB0D6963F7D28E17F72").c_str());
  std::memset(buf, '#', sizeof buf);
  // Upper-case input prints back lower case; ToCString also leaves byte 32 untouched.
  EXPECT_TRUE(abc.ToCString(buf));
  EXPECT_EQ(std::string(buf, 33), "900150983cd24fb0d6963f7d28e17f72#");
}

TEST(MD5Test, OrderIsByLittleEndianWords)
{
  MD5Digest a, b;
  a.Bytes[0] = 0xFF; // low byte of the first word
  b.Bytes[3] = 0x01; // high byte of the first word
  // The first little-endian word is 0x000000FF in a and 0x01000000 in b, so a sorts first despite
  // its larger first byte.
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  MD5Digest c = a;
  c.Bytes[15] = 1;
  // With the first words equal, the last byte set in c still makes a smaller.
  EXPECT_TRUE(a < c);
  EXPECT_NE(a, c);
}

class MD5StringTest : public ::testing::Test
{
protected:
  Kovan::Testing::TKovStringScope FScope;
};

TEST_F(MD5StringTest, DigestsAndTextsOfSystemStrings)
{
  // ToString gives the lower-case hex text as an estring.
  EXPECT_EQ(Kovan::MD5(estring("abc")).ToString(), estring("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(Kovan::MD5(estring()).ToString(), estring("d41d8cd98f00b204e9800998ecf8427e"));
  // Embedded NULs are digested with the rest.
  EXPECT_EQ(Kovan::MD5(estring("a\0b", 3)), OpenSslMd5("a\0b", 3));
  const uint8_t bytes[] = {0x41, 0, 0, 0};
  // The ewstring overload hashes the same four bytes per unit as std::wstring.
  EXPECT_EQ(Kovan::MD5(ewstring(L"A")), OpenSslMd5(bytes, 4));

  const MD5Digest zero;
  // A zero digest prints as empty through ToString but as 32 zeros through ToStringWriteZeros.
  EXPECT_TRUE(zero.ToString().empty());
  EXPECT_EQ(zero.ToStringWriteZeros(), estring(std::string(32, '0').c_str()));
}

TEST_F(MD5StringTest, ParsesStringsAndSlices)
{
  const MD5Digest abc = Kovan::MD5(std::string("abc"));
  EXPECT_EQ(MD5Digest(estring("900150983CD24FB0D6963F7D28E17F72")), abc);
  const estring framed("<<900150983cd24fb0d6963f7d28e17f72>>");
  // "<<" takes indexes 0 and 1, so the slice from 2 to 34 holds exactly the 32 digits.
  EXPECT_EQ(MD5Digest(estringslice(framed, 2, 34)), abc);

  const MD5Digest zero;
  EXPECT_EQ(MD5Digest(estring()), zero);
  EXPECT_EQ(MD5Digest(estring("900150983cd24fb0")), zero);
  EXPECT_EQ(MD5Digest(estringslice(framed, 2, 33)), zero); // 31 characters
  EXPECT_EQ(MD5Digest(estringslice()), zero);
}
