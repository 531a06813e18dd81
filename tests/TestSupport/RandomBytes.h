// Reproducible random input for the checksum and digest tests: the same seed
// always gives the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Kovan::Testing
{
  inline std::vector<uint8_t> RandomBytes(size_t parCount, uint32_t parSeed)
  {
    std::mt19937 rng(parSeed);
    std::vector<uint8_t> bytes(parCount);
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(rng());
    return bytes;
  }
}
