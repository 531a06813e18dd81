/*
 * Tests the three-state pseudo-random generator: how SetSeed spreads a seed over the states, the
 * first values and states after seed 0, the bounds of the range helpers, and that equal seeds give
 * equal sequences. Each step multiplies the states by 171, 172 and 170 modulo 30269, 30307 and
 * 30323. A float is the fractional part of the sum of the three state/modulus ratios.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "KovCore/Headers/Random.h"

using namespace Kovan;

namespace
{
  void ExpectStates(const TPseudoRandomNumberGenerator& g, uint32_t x, uint32_t y, uint32_t z)
  {
    EXPECT_EQ(g.FStateX, x);
    EXPECT_EQ(g.FStateY, y);
    EXPECT_EQ(g.FStateZ, z);
  }

  uint32_t Bits(float f)
  {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  }
}

TEST(RandomTest, SeedZeroAndFirstSteps)
{
  TPseudoRandomNumberGenerator g;
  g.SetSeed(0);
  // Seed 0 maps every state to 1 rather than 0, since a multiplicative state of 0 would stay 0
  // forever.
  ExpectStates(g, 1, 1, 1);
  // 171/30269 + 172/30307 + 170/30323 in single precision.
  EXPECT_EQ(Bits(g.RandFloat()), 0x3C8AB2AFu);
  ExpectStates(g, 171, 172, 170);
  EXPECT_EQ(Bits(g.RandFloat()), 0x3F652F60u); // 0.895254135
  // Second step: 171*171 = 29241, 172*172 = 29584 and 170*170 = 28900, all below their moduli.
  ExpectStates(g, 29241, 29584, 28900);

  g.SetSeed(0);
  EXPECT_EQ(g.RandU32(), 72717688u);
  EXPECT_EQ(g.RandInt(), static_cast<int>(3845087232ll - (1ll << 31)));
}

TEST(RandomTest, SeedSplitsAcrossTheThreeStates)
{
  TPseudoRandomNumberGenerator g;
  g.SetSeed(30267);
  // X is the seed mod 30268, plus 1, so 30267 gives 30268. 30268 wraps X to 1 and carries 1 into
  // Y, which becomes 2. 30268*30306 carries into Z the same way.
  ExpectStates(g, 30268, 1, 1);
  g.SetSeed(30268);
  ExpectStates(g, 1, 2, 1);
  g.SetSeed(30268ull * 30306ull);
  ExpectStates(g, 1, 1, 2);
  g.SetSeed(~0ull);
  EXPECT_GE(g.FStateX, 1u);
  EXPECT_LE(g.FStateX, 30268u);
  EXPECT_GE(g.FStateY, 1u);
  EXPECT_LE(g.FStateY, 30306u);
  EXPECT_GE(g.FStateZ, 1u);
  EXPECT_LE(g.FStateZ, 30322u);
}

TEST(RandomTest, RangesStayInsideAndEmptyRangesDoNotStep)
{
  TPseudoRandomNumberGenerator g;
  g.SetSeed(12345);
  uint32_t x = g.FStateX, y = g.FStateY, z = g.FStateZ;
  EXPECT_EQ(g.RandIntRange(5, 5), 5);
  // An empty or reversed range returns its first argument, and, as the state check below shows,
  // draws nothing.
  EXPECT_EQ(g.RandIntRange(9, 3), 9);
  EXPECT_EQ(g.RandU32Range(7, 7), 7u);
  ExpectStates(g, x, y, z);

  for (int i = 0; i < 20000; ++i)
  {
    int a = g.RandIntRange(-3, 4);
    EXPECT_GE(a, -3);
    EXPECT_LT(a, 4);
    int wide = g.RandIntRange(INT_MIN, INT_MAX);
    // Upper bounds are exclusive for the int and u32 ranges, even the full range, while
    // RandFloatRange may return its upper bound.
    EXPECT_LT(wide, INT_MAX);
    uint32_t u = g.RandU32Range(0, 0xFFFFFFFFu);
    EXPECT_LT(u, 0xFFFFFFFFu);
    uint32_t v = g.RandU32Range(100, 103);
    EXPECT_GE(v, 100u);
    EXPECT_LT(v, 103u);
    float f = g.RandFloat();
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
    float r = g.RandFloatRange(2.0f, 4.0f);
    EXPECT_GE(r, 2.0f);
    EXPECT_LE(r, 4.0f);
  }
}

TEST(RandomTest, SameSeedSameSequence)
{
  TPseudoRandomNumberGenerator a, b;
  a.SetSeed(987654321);
  b.SetSeed(987654321);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(a.RandU32(), b.RandU32());
}
