// The fixed-width integer names of the code base, alone, so that a header needing
// only them pulls in nothing else.
#pragma once
#include <cstdint>

namespace Kovan
{
  using u8 = uint8_t;
  using u16 = uint16_t;
  using u32 = uint32_t;
  using u64 = uint64_t;
}
