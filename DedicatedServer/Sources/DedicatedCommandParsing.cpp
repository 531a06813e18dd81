/*
 * Splits command text at blanks, parses strictly unsigned decimal 32-bit values, and builds a
 * client id from an all-digit token, giving the default id for any other token.
 */
#include "DedicatedServer/Headers/DedicatedCommandParsing.h"

#include "KovCore/Headers/StringUtils.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Dedicated
  {
    void SplitAtFirstBlank(const estring& parText, estring& outBefore, estring& outAfter)
    {
      SplitString(parText, " ", &outBefore, &outAfter);
    }

    evector<estring> SplitIntoTokens(const estring& parText) { return SplitString(parText, " "); }

    // Accepts only ASCII digits, with no sign or blank. For example, "4294967295" passes, while
    // "4294967296" fails on its last digit. outValue is written only on success.
    bool ParseDecimalU32_ROK(const estring& parToken, uint32_t& outValue)
    {
      if (parToken.size() == 0)
        return false;
      uint64_t value = 0;
      for (size_t i = 0; i < parToken.size(); ++i)
      {
        const char c = parToken.c_str()[i];
        if (c < '0' || c > '9')
          return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > 0xFFFFFFFFull)
          return false;
      }
      outValue = static_cast<uint32_t>(value);
      return true;
    }

    Network::TKovNetId ClientIdFromToken(const estring& parToken)
    {
      // An empty token or one with any non-digit gives a default-constructed id.
      if (parToken.size() == 0)
        return Network::TKovNetId();
      for (size_t i = 0; i < parToken.size(); ++i)
        if (parToken.c_str()[i] < '0' || parToken.c_str()[i] > '9')
          return Network::TKovNetId();
      // Past 64 bits the parse gives the largest value, which is the invalid id.
      return Network::TKovNetId(parToken.c_str(), parToken.size());
    }
  }
}
