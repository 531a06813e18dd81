#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "KovCore/Headers/HashFunctions.h"

using namespace Kovan;

namespace
{
  struct TMemoryKey
  {
    const char* file;
    const char* message;
    ptrdiff_t line;
  };
}

TEST(HashFunctionsTest, IntegerPointerAndU64MixesGiveKnownValues)
{
  struct TCase { const char* name; size_t got; size_t expected; };
  const TCase cases[] = {
    {"u32 0", hash_value(uint32_t(0)), 0x2BA41874u},
    {"u32 1", hash_value(uint32_t(1)), 0x2BA410C5u},
    {"u32 2", hash_value(uint32_t(2)), 0x2BA5E865u},
    {"u32 max", hash_value(uint32_t(0xFFFFFFFFu)), 0xCE629D16u},
    {"ptr 0x10", hash_value(reinterpret_cast<const void*>(uintptr_t(0x10))), 0x2BA58337u},
    {"ptr 0x1000", hash_value(reinterpret_cast<const int*>(uintptr_t(0x1000))), 0x2BCDECF9u},
    {"u64 0", hash_value(uint64_t(0)), 0xA9B9CE1Fu},
    // The u64 form is the u32 form of (high + low) ^ 0x48655121.
    {"u64 split", hash_value(uint64_t(0x0000000500000007ull)), hash_value(uint32_t(12u ^ 0x48655121u))},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(HashFunctionsTest, IntegerTypesAndLookupArgumentsAgreeWithTheirKeyType)
{
  HashWrap::default_hash<uint32_t> h32;
  // An int argument on a u32 key hashes its 32 bits as the u32 would.
  EXPECT_EQ(h32(-1), h32(0xFFFFFFFFu));
  EXPECT_EQ(h32(int(7)), h32(7u));
  EXPECT_EQ(hash_value_as(-2, static_cast<const uint32_t*>(nullptr)), hash_value(uint32_t(0xFFFFFFFEu)));
  // Narrower and signed types take the u32 form, 64-bit types the u64 form.
  EXPECT_EQ(hash_value(static_cast<uint16_t>(9)), hash_value(uint32_t(9)));
  EXPECT_EQ(hash_value(static_cast<long long>(9)), hash_value(uint64_t(9)));
  HashWrap::default_hash<uint64_t> h64;
  EXPECT_EQ(h64(int(5)), hash_value(uint64_t(5)));

  int object = 0;
  HashWrap::default_hash<const int*> hp;
  EXPECT_EQ(hp(&object), hash_value(static_cast<const void*>(&object)));
}

TEST(HashFunctionsTest, ByteHashesGiveKnownValues)
{
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(djb2(abc, abc), 5381u);
  EXPECT_EQ(djb2(abc, abc + 3) & 0x7FFFFFFFu, 0x0B885C8Bu);

  const char upper[] = "ABC";
  EXPECT_EQ(djb2_ci(upper, upper + 3), djb2(abc, abc + 3));
  // A byte of 0x80 or above enters as a negative value.
  const char high[] = {'\xC9'};
  EXPECT_EQ(djb2_ci(high, high + 1), uint32_t(5381u * 33u + uint32_t(int(-55))));
  const unsigned char highU[] = {0xC9};
  EXPECT_NE(djb2_ci(high, high + 1), djb2(highU, highU + 1));

  // 24 zero bytes: 5381 * 33^24 mod 2^32, not masked to 31 bits.
  const TMemoryKey zero{nullptr, nullptr, 0};
  EXPECT_EQ(hash_value_as_memory(zero), 0x5B48B405u);
  // Fields are hashed by their bytes, least significant first.
  const TMemoryKey one{nullptr, nullptr, 1};
  unsigned char bytes[24] = {};
  bytes[16] = 1;
  EXPECT_EQ(hash_value_as_memory(one), hash_memory_constant_size<24>(bytes));
}

TEST(HashFunctionsTest, WideFnvHashGivesKnownValues)
{
  const std::wstring abc = L"abc";
  EXPECT_EQ(HashWrap::_hash_wchar(abc.begin(), abc.end()), 0xFB2E14EE439C2F4Bull);
  EXPECT_EQ(hash_value(abc) & 0x7FFFFFFFu, 0x439C2F4Bu);
  EXPECT_EQ(hash_value(std::wstring()), 0x811C9DC5u);
  HashWrap::default_hash<const std::wstring> hw;
  EXPECT_EQ(hw(abc), 0xFB2E14EE439C2F4Bull);
  // Units are sign-extended: a unit with bit 31 set differs from zero-extension.
  const wchar_t negative[] = {static_cast<wchar_t>(-1)};
  EXPECT_EQ(HashWrap::_hash_wchar(negative, negative + 1), (0x811C9DC5ull * 16777619ull) ^ ~0ull);
}

namespace KeySpace_
{
  struct TId
  {
    uint64_t FId;
    bool operator==(const TId& o) const { return FId == o.FId; }
  };
  // Found by argument-dependent lookup.
  inline size_t hash_value(const TId& id) { return static_cast<uint32_t>(id.FId); }
}

TEST(HashFunctionsTest, DefaultFunctorsUseTheKeyTypesOwnHashAndEquality)
{
  HashWrap::default_hash<KeySpace_::TId> h;
  HashWrap::default_equal<KeySpace_::TId> eq;
  EXPECT_EQ(h(KeySpace_::TId{0xFF00000000000007ull}), 7u);
  EXPECT_TRUE(eq(KeySpace_::TId{3}, KeySpace_::TId{3}));
  EXPECT_FALSE(eq(KeySpace_::TId{3}, KeySpace_::TId{4}));
  HashWrap::default_equal<uint32_t> equ;
  EXPECT_TRUE(equ(5u, uint64_t(5)));
  EXPECT_FALSE(equ(5u, uint64_t(0x100000005ull)));
  EXPECT_TRUE(equ(0xFFFFFFFFu, -1));  // the int's 32 bits, as its hash takes them
  EXPECT_TRUE(equ(0xFFFFFFFFu, static_cast<short>(-1)));
}
