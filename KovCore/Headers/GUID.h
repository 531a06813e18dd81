// TGUID: a 128-bit identifier (four 32-bit words) with a random version-4
// generator, three text forms and the comparisons and hash that let it key ordered
// and hashed containers. The server names each game session with a new one.
// Text forms: the colon form ("0:1:ab:10", the words in hexadecimal), the dashed
// form of the 16 bytes in memory order (36 characters, like a UUID) and the braced
// dashed form ("{...}") read by TryParseGUID.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  class TGUID
  {
  public:
    // Length of the dashed form.
    static constexpr size_t SizeOfGUIDString = 36;
    static const TGUID zero;

    constexpr TGUID() noexcept : FGUID{0, 0, 0, 0} {}
    constexpr TGUID(uint32_t par1, uint32_t par2, uint32_t par3, uint32_t par4) noexcept : FGUID{par1, par2, par3, par4} {}
    // The colon form; an empty text is the zero GUID. Throws EException "Wrong GUID
    // Format" for a text over 35 characters or with fewer than four words.
    explicit TGUID(const estring& parString);

    // Random bytes with the version-4 and RFC 4122 variant marks. The generator is
    // seeded once per thread from the system's entropy source.
    static TGUID CreateNew();
    // The colon form: the four words in lower-case hexadecimal without leading zeros.
    estring ToString() const;

    bool operator==(const TGUID& parOther) const noexcept
    {
      return FGUID[0] == parOther.FGUID[0] && FGUID[1] == parOther.FGUID[1] && FGUID[2] == parOther.FGUID[2] && FGUID[3] == parOther.FGUID[3];
    }
    bool operator!=(const TGUID& parOther) const noexcept { return !(*this == parOther); }
    // The first unequal word decides.
    bool operator<(const TGUID& parOther) const noexcept
    {
      for (int i = 0; i < 4; ++i)
        if (FGUID[i] != parOther.FGUID[i])
          return FGUID[i] < parOther.FGUID[i];
      return false;
    }

    // Its bytes in memory order are the bytes of the dashed form (each word little-endian).
    uint32_t FGUID[4];
  };
  static_assert(sizeof(TGUID) == 16);

  inline size_t hash_value(const TGUID& parValue) noexcept
  {
    return size_t(parValue.FGUID[0] ^ parValue.FGUID[1] ^ parValue.FGUID[2] ^ parValue.FGUID[3]);
  }

  // Writes the 36 characters of the dashed form; no terminator.
  void ConvertToString(const TGUID& parValue, char* parDestination);
  // Reads the braced dashed form (either case; anything after '}' ignored). On any
  // mismatch returns false and leaves outGuid unchanged.
  bool TryParseGUID(TGUID& outGuid, const char* parInput);

  // Lower-case hexadecimal writers, most significant digit first; each returns the
  // position after the last character written.
  char* WriteU4(char* dest, uint8_t parValue); // the low nibble
  char* WriteU8(char* dest, uint8_t parValue);
  char* WriteHexU16(char* dest, uint16_t parValue);
  char* WriteHexU32(char* dest, uint32_t parValue);
  char* WriteDash(char* dest);
  char* WriteDashedU16(char* dest, uint16_t parValue);
  // '-', the high half's four digits, '-', the low half's four digits.
  char* WriteDashedU32(char* dest, uint32_t parValue);
}
