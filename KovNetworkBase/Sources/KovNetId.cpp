/*
 * Converts a network id between its decimal text form and its numeric value.
 */
#include "KovNetworkBase/Headers/KovNetId.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Kovan
{
  namespace Network
  {
    TKovNetId::TKovNetId(const char* parData, size_t parDataLen) : FId(~uint64_t(0))
    {
      // strtoul needs a terminated text; the caller's buffer may not have one.
      const std::string text(parData != nullptr ? parData : "", parData != nullptr ? parDataLen : 0);
      char* end = nullptr;
      const unsigned long value = std::strtoul(text.c_str(), &end, 10);
      // Only text that strtoul consumes completely sets the id. Trailing non-digits or an embedded
      // terminator leave every bit set.
      if (static_cast<size_t>(end - text.c_str()) == parDataLen)
        FId = value;
    }

    estring TKovNetId::ConvertToString() const
    {
      // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of
      // room here.
      char text[24];
      const std::to_chars_result r = std::to_chars(text, text + sizeof(text), FId);
      return estring(text, static_cast<size_t>(r.ptr - text));
    }
  }
}
