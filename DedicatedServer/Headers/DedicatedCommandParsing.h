// The text rules shared by the players' commands and the console's: blanks
// separate words, identities and numbers must be whole decimal tokens, and a
// command line is made safe (peer text escaped, hidden values masked) before it
// reaches the log.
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
    class TDedicatedSessionProperties;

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

    // The command as a log line may show it: the value of a hidden property
    // ("setsvar Password ...") masked, everything else escaped.
    estring CommandForLog(const TDedicatedSessionProperties* parProperties, const estring& parCommand);
  }
}
