// The text rules of command lines (see SessionCommands.h) and of the keys of
// "admins.ini": blanks separate words, identities and numbers must be whole
// decimal tokens.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    class TKovNetId;
  }

  namespace Dedicated
  {
    // The text before the first blank and the whole text after it (empty when
    // there is no blank).
    void SplitAtFirstBlank(const estring& parText, estring& outBefore, estring& outAfter);
    // The pieces between blanks, empty pieces dropped.
    evector<estring> SplitIntoTokens(const estring& parText);

    // A whole token of decimal digits that fits in 32 bits; false (outValue
    // untouched) for anything else: empty, a sign, blanks, other characters, overflow.
    bool ParseDecimalU32_ROK(const estring& parToken, uint32_t& outValue);

    // The identity a whole decimal token names; the invalid id when the token is
    // not all digits or does not fit.
    Network::TKovNetId ClientIdFromToken(const estring& parToken);
  }
}
