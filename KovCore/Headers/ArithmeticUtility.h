// Small integer helpers shared by the containers: the floor of a base-2
// logarithm and the next power of two, used to size power-of-two tables.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  // Floor of log2(x); 0 for x = 0 and x = 1.
  constexpr uint32_t Log2Entier(uint64_t x) noexcept
  {
    return x == 0 ? 0u : 63u - static_cast<uint32_t>(__builtin_clzll(x));
  }

  // Smallest power of two >= x, for a non-zero x. Returns 0 when no such power
  // fits in 64 bits (x > 2^63), so a caller that sizes a block from it must
  // treat 0 as "too large".
  constexpr uint64_t Pow2SuperieurOuEgal_AssumeNotZero(uint64_t x) noexcept
  {
    if (x <= 1)
      return 1;
    const uint32_t shift = 64u - static_cast<uint32_t>(__builtin_clzll(x - 1));
    return shift >= 64 ? 0 : (uint64_t(1) << shift);
  }

  constexpr bool IsPowerOfTwo(uint64_t x) noexcept { return x != 0 && (x & (x - 1)) == 0; }
}
