// Process-wide pieces of the server program besides its flags: the core
// library's start and end, which bracket the program's life, and the zero date
// that stands for "never" among the users' dates.
#pragma once
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  namespace Dedicated
  {
    inline constexpr THighPerformanceCounter TimeZero{};

    // The light core start-up and clean-up, once each per process.
    void InitKovCore();
    void DeInitKovCore();
  }
}
