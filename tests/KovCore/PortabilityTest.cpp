/*
 * Tests the platform helpers: platform and build-config names and flags, endian-swapping copies
 * and in-place swaps, integer-to-text conversion, gcd and lcm, system-call substitutes and the
 * tick count. Each table test runs its cases under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "KovCore/Headers/Portability.h"

using namespace Kovan;

TEST(PortabilityTest, PlatformAndConfigNames)
{
  EXPECT_STREQ(GetPlatformName(GenerateForPc), "PC");
  // A value with no name of its own gives an empty string, not null, which EXPECT_STREQ would
  // reject.
  EXPECT_STREQ(GetPlatformName(static_cast<TGenerateForPlatforms>(2)), "");
  EXPECT_STREQ(GetTexGroupNameForPlatform(GenerateForPc), "TexGroup");
  EXPECT_STREQ(GetTexGroupNameForPlatform(static_cast<TGenerateForPlatforms>(0)), "");
  EXPECT_EQ(GetPlatformSizeOfWideChar(GenerateForPc), 4u);
  EXPECT_EQ(GetPlatformSizeOfWideChar(static_cast<TGenerateForPlatforms>(0)), 2u);
  // Platform values act as bit sets: PC alone is a single platform, while 3 combines two bits.
  EXPECT_TRUE(IsSinglePlatform(GenerateForPc));
  EXPECT_FALSE(IsSinglePlatform(static_cast<TGenerateForPlatforms>(3)));
  // Even an unnamed value such as 9 reports little endian.
  EXPECT_EQ(GetPlatformEndianness(static_cast<TGenerateForPlatforms>(9)), KovLittleEndian);

  // For configs, 1, 2 and 4 count as single and have names; 0, 3, 5, 7 and -1 are not single and
  // give an empty name.
  struct { int config; const char* name; bool single; } cases[] = {
    {0, "", false}, {1, "Release", true}, {2, "Debug", true}, {3, "", false},
    {4, "Final", true}, {5, "", false}, {7, "", false}, {-1, "", false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.config);
    EXPECT_STREQ(GetConfigName(static_cast<TGenerateForConfigs>(c.config)), c.name);
    EXPECT_EQ(IsSingleConfig(static_cast<TGenerateForConfigs>(c.config)), c.single);
  }
}

TEST(PortabilityTest, SwappedCopiesTouchOnlyWholeElements)
{
  const unsigned char src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  unsigned char dst[12];
  std::memset(dst, 0xEE, sizeof(dst));
  // The count is in bytes, and only whole 4-byte words are swapped. 10 bytes give two words; the
  // last two source bytes are not copied, so dst[8] onward keeps 0xEE.
  memcpy_endianswap32(dst, src, 10);
  const unsigned char want32[12] = {4, 3, 2, 1, 8, 7, 6, 5, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(dst, want32, 12), 0);

  std::memset(dst, 0xEE, sizeof(dst));
  // 5 bytes give two 16-bit words, and the fifth destination byte keeps 0xEE.
  memcpy_endianswap16(dst, src, 5);
  const unsigned char want16[5] = {2, 1, 4, 3, 0xEE};
  EXPECT_EQ(std::memcmp(dst, want16, 5), 0);

  std::memset(dst, 0xEE, sizeof(dst));
  // Of 10 bytes, one whole 8-byte word is written reversed starting at dst[1]; dst[0] and dst[9]
  // onward keep 0xEE.
  memcpy_endianswap64(dst + 1, src, 10); // unaligned destination
  const unsigned char want64[11] = {0xEE, 8, 7, 6, 5, 4, 3, 2, 1, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(dst, want64, 11), 0);

  // Same range in and out.
  unsigned char inplace[6] = {1, 2, 3, 4, 5, 6};
  memcpy_endianswap16(inplace, inplace, 6);
  const unsigned char wantInplace[6] = {2, 1, 4, 3, 6, 5};
  EXPECT_EQ(std::memcmp(inplace, wantInplace, 6), 0);

  unsigned char words[7] = {1, 2, 3, 4, 5, 6, 7};
  // A count of 7 bytes reverses one word and leaves the three tail bytes as they were.
  EndianSwap32Inplace(words, 7);
  const unsigned char wantWords[7] = {4, 3, 2, 1, 5, 6, 7};
  EXPECT_EQ(std::memcmp(words, wantWords, 7), 0);

  u64 q = 0x0102030405060708ull;
  EndianSwap64Inplace(&q, 8);
  EXPECT_EQ(q, 0x0807060504030201ull);
  u16 h[2] = {0x1234, 0xABCD};
  // A byte count of 3 holds one whole 16-bit word, so h[1] is not touched.
  EndianSwap16Inplace(h, 3);
  EXPECT_EQ(h[0], 0x3412);
  EXPECT_EQ(h[1], 0xABCD);

  u32 buf[2] = {0x11223344u, 0xAABBCCDDu};
  // Here the count is in 32-bit elements: 2 swaps both words, and 1 below swaps only buf[0], which
  // restores it. On this little-endian target both directions swap.
  BigEndianToLittleEndian(buf, 2);
  EXPECT_EQ(buf[0], 0x44332211u);
  EXPECT_EQ(buf[1], 0xDDCCBBAAu);
  LittleEndianToBigEndian(buf, 1);
  EXPECT_EQ(buf[0], 0x11223344u);

  unsigned char plain[5] = {};
  // On a little-endian target this is a plain copy, and all 5 bytes are copied, the tail included.
  memcpy_endianswap32_ifbigendian(plain, src, 5);
  EXPECT_EQ(std::memcmp(plain, src, 5), 0);
}

TEST(PortabilityTest, ItoaAndItow)
{
  // Digits above 9 come out as '0' plus the digit value: 10 in base 16 is ':', 15 is '?' and 35 in
  // base 36 is 'S'. A base outside 2 to 36 gives an empty string.
  struct { int value; int radix; const char* text; } cases[] = {
    {-12, 10, "-12"},
    {0, 2, "0"},
    {10, 16, ":"},
    {11, 16, ";"},
    {255, 16, "??"},
    {5, 2, "101"},
    {INT_MAX, 10, "2147483647"},
    {INT_MIN, 10, "-2147483648"},
    {INT_MIN, 16, "-80000000"},
    {35, 36, "S"},
    {7, 1, ""},
    {7, 0, ""},
    {7, -10, ""},
    {7, 37, ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.value) + " radix " + std::to_string(c.radix));
    char buf[40];
    // Filling with 'x' makes a missing terminator show up in the string comparison.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(itoa(c.value, buf, c.radix), buf);
    EXPECT_STREQ(buf, c.text);

    wchar_t wbuf[40];
    EXPECT_EQ(itow(c.value, wbuf, c.radix), wbuf);
    std::wstring expected(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(std::wstring(wbuf), expected);
  }

  // The most negative int in base 2: sign, 32 digits and the terminator.
  char bin[40];
  std::memset(bin, 'x', sizeof(bin));
  itoa(INT_MIN, bin, 2);
  EXPECT_EQ(std::strlen(bin), 33u);
  // INT_MIN has magnitude 2^31, which is written after the sign as 1 followed by 31 zeros.
  EXPECT_EQ(std::string(bin), "-1" + std::string(31, '0'));
}

TEST(PortabilityTest, GcdAndLcm)
{
  // Any zero input gives a gcd of 1 and an lcm of 0. 2^31 and 2^30 give a gcd of 2^30 and an lcm
  // of 2^31.
  struct { u32 a, b, gcd, lcm; } cases[] = {
    {0, 5, 1, 0}, {5, 0, 1, 0}, {0, 0, 1, 0}, {12, 18, 6, 36}, {4, 6, 2, 12},
    {7, 13, 1, 91}, {1u << 31, 1u << 30, 1u << 30, 1u << 31},
    {65537, 65539, 1, 65537u * 65539u}, // wraps in 32 bits
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_EQ(gcd(c.a, c.b), c.gcd);
    EXPECT_EQ(lcm(c.a, c.b), c.lcm);
  }
}

TEST(PortabilityTest, SystemCallSubstitutes)
{
  Sleep(0);
  errno = ENOENT;
  // GetLastError reports the errno value set just before.
  EXPECT_EQ(GetLastError(), static_cast<u32>(ENOENT));
  wchar_t out[4] = {L'a', L'b', L'c', 0};
  u8 keys[256] = {};
  // Both key translations return 0 characters and leave out unchanged.
  EXPECT_EQ(ToUnicode(65, 30, keys, out, 4, 0), 0);
  EXPECT_EQ(ToUnicodeEx(65, 30, keys, out, 4, 0, nullptr), 0);
  EXPECT_EQ(std::wstring(out), L"abc");
  // The test runner is not started under gdb.
  EXPECT_FALSE(IsDebuggerPresent());
}

TEST(PortabilityTest, TickCountFollowsTheMonotonicClock)
{
  u32 before = GetTickCount();
  Sleep(20);
  u32 elapsed = GetTickCount() - before; // wrapping difference, like every tick count user
  // The lower bound is one millisecond under the sleep; the upper bound only catches a clock that
  // is far off.
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
}
