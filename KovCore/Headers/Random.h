// A small seeded pseudo-random generator (Wichmann-Hill) for code that needs a
// reproducible sequence from a seed. Not for anything secret. Each user owns its
// instance; there is no lock.
#pragma once
#include <cstdint>

namespace Kovan
{
  class TPseudoRandomNumberGenerator
  {
  public:
    // Seeds from the current time.
    TPseudoRandomNumberGenerator();

    void SetSeedFromTime();
    void SetSeed(uint64_t seed);

    // [0, 1).
    float RandFloat();
    float RandFloatRange(float min, float max);
    // Over the whole range of the type.
    int RandInt();
    uint32_t RandU32();
    // In [minInclusive, maxExclusive); an empty range returns minInclusive without stepping.
    int RandIntRange(int minInclusive, int maxExclusive);
    uint32_t RandU32Range(uint32_t minInclusive, uint32_t maxExclusive);

    uint32_t FStateX;
    uint32_t FStateY;
    uint32_t FStateZ;

  private:
    // Advances the three states and returns the fraction of their sum.
    float Step_();
  };
}
