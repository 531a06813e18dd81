/*
 * Packs an identifier of up to ten characters, drawn from digits, letters and underscore, into a
 * 64-bit value and turns it back into text. Each character takes six bits, with the last character
 * in the lowest bits. Codes run from 1 to 63, so 0 means invalid, and values from 2^60 up, which
 * ten characters cannot reach, are reserved, as UsedGlyphListToken is.
 */
#include "KovCore/Headers/LocalisationToken.h"

#include <cstring>
#include <ostream>

#include "KovCore/Headers/MessageDlg.h"

namespace Kovan
{
  constinit const char gloLocalisationTokenAlphabet[65] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  constinit const TLocalisationToken TLocalisationToken::UsedGlyphListToken(TReserved_{}, uint64_t(1) << 63);

  namespace
  {
    constexpr uint64_t FIRST_RESERVED_ = uint64_t(1) << 60;
    constexpr int MAX_CHARACTERS_ = 10;

    // The packing code of a character, 0 when it has none.
    uint64_t Code_(char c)
    {
      if (c >= '0' && c <= '9')
        return uint64_t(c - '0' + 1);
      if (c >= 'A' && c <= 'Z')
        return uint64_t(c - 'A' + 11);
      if (c == '_')
        return 37;
      if (c >= 'a' && c <= 'z')
        return uint64_t(c - 'a' + 38);
      return 0;
    }
  }

  // Input that is too long, or that holds a character without a code, goes to the dialog helper
  // and leaves FValue 0; a null pointer or a non-positive parMaxSize gives 0 silently. Example:
  // "A1" gives 11, then 11 << 6 | 2 = 706.
  void TLocalisationToken::BuildFromString(const char* parValue, int parMaxSize)
  {
    FValue = 0;
    if (parMaxSize <= 0 || parValue == nullptr)
      return;
    for (int i = 0; i < parMaxSize && parValue[i] != '\0'; ++i)
    {
      if (i == MAX_CHARACTERS_)
      {
        TKovDialogHelper(nullptr, 54, 1, 7, "Quit game ?", false)("Value is too long for a TLocalisationToken: %1", parValue);
        FValue = 0;
        return;
      }
      const uint64_t code = Code_(parValue[i]);
      if (code == 0)
      {
        const estring character(parValue[i]);
        TKovDialogHelper(nullptr, 87, 1, 7, "Quit game ?", false)(
          "Caract\xC3\xA8re invalide pour la formation d'un TLocalisationToken: %1 in %2", character, parValue);
        FValue = 0;
        return;
      }
      FValue = FValue << 6 | code;
    }
  }

  // buffer needs 11 bytes. The code counts six-bit groups to find the length, then emits
  // characters from the highest group down: 706 has the two groups 11 and 2, which the alphabet
  // turns into "A1".
  void TLocalisationToken::GetAsCString(char* buffer) const
  {
    if (FValue >= FIRST_RESERVED_)
    {
      std::memcpy(buffer, "RESERVED!", 10);
      return;
    }
    if (FValue == 0)
    {
      std::memcpy(buffer, "INVALID!", 9);
      return;
    }
    int groups = 0;
    for (uint64_t v = FValue; v != 0; v >>= 6)
      ++groups;
    for (int g = groups - 1; g >= 0; --g)
      *buffer++ = gloLocalisationTokenAlphabet[(FValue >> (6 * g)) & 63];
    *buffer = '\0';
  }

  estring TLocalisationToken::GetAsString() const
  {
    char text[11];
    GetAsCString(text);
    return estring(text);
  }

  std::ostream& operator<<(std::ostream& stream, TLocalisationToken token)
  {
    char text[11];
    token.GetAsCString(text);
    return stream << '"' << text << '"';
  }
}
