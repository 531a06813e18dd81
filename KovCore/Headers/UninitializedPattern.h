// The per-process fill pattern that marks memory as not yet initialised, with a
// fill and a test. The pattern is picked once before main from the start-up time,
// so code cannot come to rely on one particular garbage value.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  inline constexpr uint32_t RANDOMIZATION_METHOD_COUNT = 6;
  extern const uint32_t RANDOMIZATION_PATTERNS[RANDOMIZATION_METHOD_COUNT];

  // Set by the core static initialisation, read-only afterwards.
  extern uint32_t sRandomizationMethod;
  extern uint32_t sRandomizationPattern;

  uint32_t UninitializedPattern32();
  // The pattern in both halves.
  uint64_t UninitializedPattern64();

  // A byte at address a is "uninitialised" when it equals byte (a mod 4) of the pattern
  // as it lies in memory. Null blocks: the fill does nothing, the test answers true.
  void FillUninitializedBlock(void* parBlock, size_t parSizeInBytes);
  bool IsBlockUninitialized(const void* parBlock, size_t parSizeInBytes);
}
