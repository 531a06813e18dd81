// TLocalisationToken: the key of a localisation entry, up to 10 characters of the
// alphabet "0-9 A-Z _ a-z" packed 6 bits each into one 64-bit number, so that keys
// compare and hash as integers. 0 is the invalid token; values of 2^60 and above are
// reserved and print as "RESERVED!".
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  // Indexed by code; code 0 ('-') only shows inside values not made by packing.
  extern const char gloLocalisationTokenAlphabet[65];

  class TLocalisationToken
  {
  public:
    // A reserved value (2^63) that names the list of glyphs in use.
    static const TLocalisationToken UsedGlyphListToken;

    constexpr TLocalisationToken() noexcept : FValue(0) {}
    explicit TLocalisationToken(const char* parValue) { BuildFromString(parValue, 0x7FFFFFFF); }
    TLocalisationToken(const char* parValue, size_t parSize) { BuildFromString(parValue, int(parSize)); }

    // Packs the characters up to a NUL or parMaxSize. An eleventh character or one
    // outside the alphabet raises a dialog and gives the invalid token 0.
    void BuildFromString(const char* parValue, int parMaxSize);
    // The text form and a NUL: at most 11 bytes.
    void GetAsCString(char* buffer) const;
    estring GetAsString() const;

    bool operator==(const TLocalisationToken& parOther) const noexcept { return FValue == parOther.FValue; }
    bool operator!=(const TLocalisationToken& parOther) const noexcept { return FValue != parOther.FValue; }
    bool operator<(const TLocalisationToken& parOther) const noexcept { return FValue < parOther.FValue; }

    uint64_t FValue;

  private:
    struct TReserved_
    {
    };
    constexpr TLocalisationToken(TReserved_, uint64_t parValue) noexcept : FValue(parValue) {}
  };

  // The text form between double quotes.
  std::ostream& operator<<(std::ostream& stream, TLocalisationToken token);
}
