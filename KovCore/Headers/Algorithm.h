// Small search helpers over raw ranges.
#pragma once
#include <cstddef>

namespace Kovan
{
  // The first position in [first, last) holding value, or last.
  inline void** Find(void** first, void** last, void* value) noexcept
  {
    while (last - first >= 4)
    {
      if (first[0] == value)
        return first;
      if (first[1] == value)
        return first + 1;
      if (first[2] == value)
        return first + 2;
      if (first[3] == value)
        return first + 3;
      first += 4;
    }
    for (; first != last; ++first)
      if (*first == value)
        return first;
    return last;
  }
}
