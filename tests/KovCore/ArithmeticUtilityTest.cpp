/*
 * Checks the floor of log2 and rounding up to a power of two over 64-bit inputs, including values
 * just above a power and inputs above 2^63, where no power fits and the result is 0.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "KovCore/Headers/ArithmeticUtility.h"

using namespace Kovan;

TEST(ArithmeticUtilityTest, Log2AndNextPowerOfTwo)
{
  struct TCase { uint64_t x; uint32_t log2; uint64_t pow2; };
  const TCase cases[] = {
    {1, 0, 1}, {2, 1, 2}, {3, 1, 4}, {4, 2, 4}, {5, 2, 8}, {255, 7, 256}, {256, 8, 256}, {257, 8, 512},
    {0x80000000ull, 31, 0x80000000ull}, {0x80000001ull, 31, 0x100000000ull},
    {(1ull << 63), 63, (1ull << 63)},
    {(1ull << 63) + 1, 63, 0},  // no power of two fits: 0 tells the caller
    {~0ull, 63, 0},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(Log2Entier(c.x), c.log2) << c.x;
    EXPECT_EQ(Pow2SuperieurOuEgal_AssumeNotZero(c.x), c.pow2) << c.x;
  }
  // Log2Entier maps 0 to 0; the power-of-two function is not tried with 0.
  EXPECT_EQ(Log2Entier(0), 0u);
}
