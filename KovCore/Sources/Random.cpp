/*
 * Pseudo-random generator built from three multiplicative congruential sequences with moduli near
 * 30300. Each step advances all three, sums their fractions of the modulus and keeps the
 * fractional part, giving a float in [0, 1). Every other method scales that float. By default it
 * is seeded from the wall clock.
 */
#include "KovCore/Headers/Random.h"

#include <cmath>
#include <ctime>

namespace Kovan
{
  namespace
  {
    constexpr uint32_t MODULUS_X = 30269;
    constexpr uint32_t MODULUS_Y = 30307;
    constexpr uint32_t MODULUS_Z = 30323;
    constexpr float TWO_POW_32 = 4294967296.0f;

    // The time is in whole seconds, so generators seeded within the same second get the same
    // sequence.
    uint64_t TimeSeed_() { return static_cast<uint64_t>(std::time(nullptr)) * 256u; }

    // Offset into a range of width > 0. The float product can round up to the width
    // itself for wide ranges; the last value of the range is kept instead.
    uint64_t ScaleToWidth_(float f, uint64_t width)
    {
      uint64_t offset = static_cast<uint64_t>(f * static_cast<float>(width));
      return offset < width ? offset : width - 1;
    }
  }

  TPseudoRandomNumberGenerator::TPseudoRandomNumberGenerator() { SetSeedFromTime(); }

  void TPseudoRandomNumberGenerator::SetSeedFromTime() { SetSeed(TimeSeed_()); }

  // Splits the seed into three mixed-radix digits, each mapped into 1..modulus-1, so no state
  // starts at zero, where multiplication would keep it. Seed 0 gives 1, 1, 1; seed 30268 gives X =
  // 1 and Y = 2.
  void TPseudoRandomNumberGenerator::SetSeed(uint64_t seed)
  {
    FStateX = static_cast<uint32_t>(seed % (MODULUS_X - 1) + 1);
    FStateY = static_cast<uint32_t>((seed / (MODULUS_X - 1)) % (MODULUS_Y - 1) + 1);
    FStateZ = static_cast<uint32_t>((seed / (uint64_t(MODULUS_X - 1) * (MODULUS_Y - 1))) % (MODULUS_Z - 1) + 1);
  }

  // Each product stays below about 5.3 million and fits in 32 bits. The three fractions sum to a
  // value in [0, 3), and subtracting the truncated part leaves [0, 1).
  float TPseudoRandomNumberGenerator::Step_()
  {
    FStateX = FStateX * 171u % MODULUS_X;
    FStateY = FStateY * 172u % MODULUS_Y;
    FStateZ = FStateZ * 170u % MODULUS_Z;
    float r = static_cast<float>(FStateX) / static_cast<float>(MODULUS_X) + static_cast<float>(FStateY) / static_cast<float>(MODULUS_Y);
    r = r + static_cast<float>(FStateZ) / static_cast<float>(MODULUS_Z);
    return r - std::trunc(r);
  }

  float TPseudoRandomNumberGenerator::RandFloat() { return Step_(); }

  float TPseudoRandomNumberGenerator::RandFloatRange(float min, float max) { return min + Step_() * (max - min); }

  int TPseudoRandomNumberGenerator::RandInt()
  {
    // Scales [0, 1) to [0, 2^32) in 64 bits, then shifts down by 2^31 so the result lies in
    // [-2^31, 2^31).
    int64_t v = static_cast<int64_t>(Step_() * TWO_POW_32) - (int64_t(1) << 31);
    return static_cast<int>(v);
  }

  uint32_t TPseudoRandomNumberGenerator::RandU32() { return static_cast<uint32_t>(static_cast<uint64_t>(Step_() * TWO_POW_32)); }

  // An empty or reversed range returns minInclusive. The width is taken in 64 bits, so
  // INT_MIN..INT_MAX does not overflow. For example, (-5, 5) with f = 0.37 gives an offset of 3
  // and a result of -2.
  int TPseudoRandomNumberGenerator::RandIntRange(int minInclusive, int maxExclusive)
  {
    if (minInclusive >= maxExclusive)
      return minInclusive;
    uint64_t width = static_cast<uint64_t>(int64_t(maxExclusive) - int64_t(minInclusive));
    return static_cast<int>(int64_t(minInclusive) + static_cast<int64_t>(ScaleToWidth_(Step_(), width)));
  }

  // Follows the same rules as RandIntRange. For example, (10, 20) with f = 0.95 gives 10 + 9 = 19.
  uint32_t TPseudoRandomNumberGenerator::RandU32Range(uint32_t minInclusive, uint32_t maxExclusive)
  {
    if (minInclusive >= maxExclusive)
      return minInclusive;
    uint64_t width = uint64_t(maxExclusive) - uint64_t(minInclusive);
    return static_cast<uint32_t>(minInclusive + ScaleToWidth_(Step_(), width));
  }
}
