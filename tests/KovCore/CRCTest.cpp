/*
 * Checks the library's CRC64, CRC32 and CRC16 functions and the CRC64 lookup table against fixed
 * check values, against zlib's crc32 and against a bitwise reference model. The two-argument forms
 * use fixed start values. The three-argument forms take a start value that the tests treat as the
 * model's init, not as an earlier result. IncrementalCRC64 instead carries a raw register, which
 * the caller seeds with all ones and complements at the end. Edge tests pin down empty, null and
 * oversized inputs.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "KovCore/Headers/CRC.h"
#include "TestSupport/RandomBytes.h"

using namespace Kovan;
using Kovan::Testing::RandomBytes;

namespace
{
  const char CHECK[] = "123456789";
  const size_t CHECK_LEN = 9;

  // Reverses the low `bits` bits of v and drops any above them. For example,
  // Reflect<uint8_t>(0x01, 8) gives 0x80 and Reflect<uint16_t>(0x1234, 16) gives 0x2C48.
  template <class T>
  T Reflect(T v, int bits)
  {
    T r = 0;
    for (int i = 0; i < bits; ++i)
      if (v & (T(1) << i))
        r |= T(1) << (bits - 1 - i);
    return r;
  }

  // Bit-at-a-time CRC in the usual parameter model (width, poly, init, reflected
  // in and out, xorout): shares no table or code with the library.
  template <class T>
  T ReferenceCrc(int bits, T poly, T init, bool reflected, T xorout, const std::vector<uint8_t>& data)
  {
    const T top = T(1) << (bits - 1);
    // Shifting by the full width of T would be undefined, so a full-width CRC takes all ones as
    // its mask.
    const T mask = bits == int(sizeof(T) * 8) ? ~T(0) : T((T(1) << bits) - 1);
    T reg = init;
    for (uint8_t byte : data)
    {
      const uint8_t b = reflected ? Reflect<uint8_t>(byte, 8) : byte;
      // Lines the byte up with the register's top eight bits, so each of the eight shifts below
      // divides one input bit out through the polynomial.
      reg ^= T(b) << (bits - 8);
      for (int k = 0; k < 8; ++k)
        reg = (reg & top) ? ((reg << 1) ^ poly) & mask : (reg << 1) & mask;
    }
    // A reflected CRC was computed on bit-reversed bytes in a normal register, so reversing the
    // register turns it into the reflected result; init itself is fed in unreflected.
    if (reflected)
      reg = Reflect<T>(reg, bits);
    return (reg ^ xorout) & mask;
  }
}

TEST(CRCTest, CheckValuesOfTheNineDigits)
{
  EXPECT_EQ(CRC64(CHECK, CHECK_LEN), 0x62EC59E3F1A4F00Aull);
  EXPECT_EQ(CRC32(CHECK, CHECK_LEN), 0xCBF43926u);
  // zlib's crc32 with a zero previous value computes CRC-32 from scratch, so the default
  // two-argument form must match it.
  EXPECT_EQ(CRC32(CHECK, CHECK_LEN), crc32(0, reinterpret_cast<const Bytef*>(CHECK), CHECK_LEN));
  // An all-ones start value reproduces the default, so the two-argument CRC32 uses init
  // 0xFFFFFFFF, while CRC16 uses 0, as the next lines show.
  EXPECT_EQ(CRC32(0xFFFFFFFFu, CHECK, CHECK_LEN), 0xCBF43926u);
  EXPECT_EQ(CRC16(CHECK, CHECK_LEN), 0xBB3D);
  EXPECT_EQ(CRC16(0, CHECK, CHECK_LEN), 0xBB3D);
  EXPECT_EQ(CRC16(0xFFFF, CHECK, CHECK_LEN), 0x4B37); // CRC-16/MODBUS
}

TEST(CRCTest, TableEntriesAreRemaindersOfTheTopByte)
{
  EXPECT_EQ(Crc64::gPolynomTable[0], 0u);
  // Entry 1 traced: the byte 1 starts as 1 << 56, reaches the top bit after seven shifts, and the
  // eighth shift leaves exactly the polynomial.
  EXPECT_EQ(Crc64::gPolynomTable[1], 0x42F0E1EBA9EA3693ull);
  for (unsigned i : {2u, 0x80u, 0xA5u, 0xFFu})
  {
    std::vector<uint8_t> one{static_cast<uint8_t>(i)};
    EXPECT_EQ(Crc64::gPolynomTable[i], ReferenceCrc<uint64_t>(64, 0x42F0E1EBA9EA3693ull, 0, false, 0, one)) << i;
  }
}

// Random buffers of awkward lengths against zlib and a bitwise reference, with the
// start values the algorithms define and with arbitrary ones.
TEST(CRCTest, MatchesIndependentImplementationsOnRandomData)
{
  for (size_t len : {1u, 2u, 3u, 7u, 8u, 15u, 64u, 255u, 1000u, 4097u})
  {
    const auto data = RandomBytes(len, static_cast<uint32_t>(len));
    const void* p = data.data();
    EXPECT_EQ(CRC32(p, len), crc32(0, data.data(), static_cast<uInt>(len))) << len;
    EXPECT_EQ(CRC64(p, len), ReferenceCrc<uint64_t>(64, 0x42F0E1EBA9EA3693ull, ~0ull, false, ~0ull, data)) << len;
    EXPECT_EQ(CRC16(p, len), ReferenceCrc<uint16_t>(16, 0x8005, 0, true, 0, data)) << len;
    for (uint32_t init : {0u, 0x12345678u, 0xDEADBEEFu})
      EXPECT_EQ(CRC32(init, p, len), ReferenceCrc<uint32_t>(32, 0x04C11DB7u, init, true, 0xFFFFFFFFu, data)) << len;
    for (uint16_t init : {uint16_t(0x1234), uint16_t(0xFFFF)})
      EXPECT_EQ(CRC16(init, p, len), ReferenceCrc<uint16_t>(16, 0x8005, init, true, 0, data)) << len;
  }
}

TEST(CRCTest, IncrementalCrc64InPiecesEqualsWhole)
{
  const auto data = RandomBytes(1000, 7);
  for (size_t cut : {0u, 1u, 9u, 500u, 999u, 1000u})
  {
    // Cuts at 0 and 1000 make one of the two pieces empty, which must leave the register
    // unchanged.
    u64 reg = IncrementalCRC64(data.data(), cut, ~u64(0));
    reg = IncrementalCRC64(data.data() + cut, data.size() - cut, reg);
    EXPECT_EQ(~reg, CRC64(data.data(), data.size())) << cut;
  }
  u64 reg = IncrementalCRC64(CHECK, 4, ~u64(0));
  EXPECT_EQ(~IncrementalCRC64(CHECK + 4, 5, reg), 0x62EC59E3F1A4F00Aull);
}

// A start value is the algorithm's init, not a previous result.
TEST(CRCTest, StartValueIsNotAContinuation)
{
  const u32 first = CRC32(CHECK, 4);
  EXPECT_NE(CRC32(first, CHECK + 4, 5), CRC32(CHECK, CHECK_LEN));
  // zlib's crc32, unlike CRC32, takes a previous result and continues from it.
  EXPECT_EQ(crc32(first, reinterpret_cast<const Bytef*>(CHECK + 4), 5), CRC32(CHECK, CHECK_LEN));
}

TEST(CRCTest, EmptyNullAndNegativeSizes)
{
  const char byte = 'x';
  EXPECT_EQ(CRC64(&byte, 0), 0u);
  EXPECT_EQ(IncrementalCRC64(&byte, 0, 0x0123456789ABCDEFull), 0x0123456789ABCDEFull);

  // A null pointer returns the start value unchanged, without the reflection and final XOR that an
  // empty non-null buffer gets below.
  EXPECT_EQ(CRC32(nullptr, 5), 0u);
  EXPECT_EQ(CRC16(nullptr, 5), 0u);
  EXPECT_EQ(CRC32(0x12345678u, nullptr, 5), 0x12345678u);
  EXPECT_EQ(CRC16(0x1234, nullptr, 5), 0x1234);

  // The default init of all ones, reflected and XORed with all ones, gives 0 for no data; CRC16
  // starts at 0 and has no final XOR, so it also gives 0.
  EXPECT_EQ(CRC32(&byte, 0), 0u);
  EXPECT_EQ(CRC16(&byte, 0), 0u);
  // Empty with a start value: the reflected start value through the final XOR.
  EXPECT_EQ(CRC32(0x12345678u, &byte, 0), 0x1E6A2C48u ^ 0xFFFFFFFFu);
  // 0x2C48 is 0x1234 with its 16 bits reversed, and this CRC16 has no final XOR to apply.
  EXPECT_EQ(CRC16(0x1234, &byte, 0), 0x2C48);

  // A size with its top bit set counts as empty and reads nothing.
  const size_t huge = ~size_t(0);
  EXPECT_EQ(CRC32(&byte, huge), 0u);
  EXPECT_EQ(CRC16(&byte, huge), 0u);
  EXPECT_EQ(CRC32(0x12345678u, &byte, huge), 0x1E6A2C48u ^ 0xFFFFFFFFu);
}
