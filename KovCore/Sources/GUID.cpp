/*
 * Creates, parses and prints 128-bit identifiers held as four words in FGUID. New values come from
 * a per-thread 64-bit Mersenne Twister: two draws fill the 16 bytes, and then the version and
 * variant bits are set. There are two text forms. The string constructor reads, and ToString
 * writes, a colon-separated form of four hex words. TryParseGUID reads a brace-wrapped, dashed
 * form of 16 hex bytes, and ConvertToString writes it without braces through the Write helpers,
 * each of which returns the position after what it wrote.
 */
#include "KovCore/Headers/GUID.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "KovCore/Headers/Exception.h"

namespace Kovan
{
  constinit const TGUID TGUID::zero;

  namespace
  {
    const char sHexDigits_[] = "0123456789abcdef";

    [[noreturn]] void ThrowWrongFormat_() { throw EException(estring("Wrong GUID Format")); }

    int HexValue_(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }

    // Dashes follow bytes 3, 5, 7 and 9 in the dashed forms.
    bool DashFollows_(int parByte) { return parByte == 3 || parByte == 5 || parByte == 7 || parByte == 9; }

    // One generator per thread, seeded once from the system's entropy source: a call
    // costs a few word draws, not a system call.
    std::mt19937_64& ThreadGenerator_()
    {
      thread_local std::mt19937_64 generator = []
      {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
        return std::mt19937_64(seed);
      }();
      return generator;
    }
  }

  // Empty text leaves all four words at zero without error. Text longer than 35 characters, or
  // with fewer than four colon-separated hex words, throws. Example: "1a:2b:3c:4d" gives the words
  // 0x1a, 0x2b, 0x3c and 0x4d.
  TGUID::TGUID(const estring& parString) : FGUID{0, 0, 0, 0}
  {
    if (parString.empty())
      return;
    if (parString.size() > 35)
      ThrowWrongFormat_();
    unsigned int words[4];
    if (std::sscanf(parString.c_str(), "%x:%x:%x:%x", &words[0], &words[1], &words[2], &words[3]) < 4)
      ThrowWrongFormat_();
    for (int i = 0; i < 4; ++i)
      FGUID[i] = words[i];
  }

  TGUID TGUID::CreateNew()
  {
    std::mt19937_64& generator = ThreadGenerator_();
    const uint64_t low = generator();
    const uint64_t high = generator();
    uint8_t bytes[16];
    std::memcpy(bytes, &low, 8);
    std::memcpy(bytes + 8, &high, 8);
    // The top nibble of byte 6 becomes 4 and the top two bits of byte 8 become binary 10, which
    // are the version and variant marks of a random GUID; the other 122 bits stay random.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    TGUID guid;
    std::memcpy(guid.FGUID, bytes, 16);
    return guid;
  }

  estring TGUID::ToString() const
  {
    char text[40];
    std::snprintf(text, sizeof(text), "%x:%x:%x:%x", FGUID[0], FGUID[1], FGUID[2], FGUID[3]);
    return estring(text);
  }

  // Writes exactly 36 characters and no terminator: 32 lowercase hex digits, with dashes after
  // bytes 3, 5, 7 and 9.
  void ConvertToString(const TGUID& parValue, char* parDestination)
  {
    uint8_t bytes[16];
    std::memcpy(bytes, parValue.FGUID, 16);
    char* out = parDestination;
    for (int i = 0; i < 16; ++i)
    {
      out = WriteU8(out, bytes[i]);
      if (DashFollows_(i))
        out = WriteDash(out);
    }
  }

  // Accepts only '{', then 16 hex pairs in either case with dashes after bytes 3, 5, 7 and 9, then
  // '}'; nothing after the closing brace is checked. On any failure outGuid is left as it was.
  // Example: "{00112233-4455-6677-8899-aabbccddeeff}" gives the bytes 0x00, 0x11 and so on up to
  // 0xff, in that order.
  bool TryParseGUID(TGUID& outGuid, const char* parInput)
  {
    if (parInput == nullptr || parInput[0] != '{')
      return false;
    const char* in = parInput + 1;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
    {
      // A NUL is no digit, so the reads stop at the end of a short text.
      const int high = HexValue_(in[0]);
      if (high < 0)
        return false;
      const int low = HexValue_(in[1]);
      if (low < 0)
        return false;
      bytes[i] = uint8_t(high << 4 | low);
      in += 2;
      if (DashFollows_(i) && *in++ != '-')
        return false;
    }
    if (*in != '}')
      return false;
    std::memcpy(outGuid.FGUID, bytes, 16);
    return true;
  }

  // Writes the low four bits as one lowercase digit. The wider helpers write the most significant
  // part first, so WriteHexU16(0x1a2b) writes "1a2b" and returns dest + 4.
  char* WriteU4(char* dest, uint8_t parValue)
  {
    *dest = sHexDigits_[parValue & 0x0F];
    return dest + 1;
  }
  char* WriteU8(char* dest, uint8_t parValue) { return WriteU4(WriteU4(dest, uint8_t(parValue >> 4)), parValue); }
  char* WriteHexU16(char* dest, uint16_t parValue) { return WriteU8(WriteU8(dest, uint8_t(parValue >> 8)), uint8_t(parValue)); }
  char* WriteHexU32(char* dest, uint32_t parValue) { return WriteHexU16(WriteHexU16(dest, uint16_t(parValue >> 16)), uint16_t(parValue)); }
  char* WriteDash(char* dest)
  {
    *dest = '-';
    return dest + 1;
  }
  char* WriteDashedU16(char* dest, uint16_t parValue) { return WriteHexU16(WriteDash(dest), parValue); }
  char* WriteDashedU32(char* dest, uint32_t parValue)
  {
    return WriteDashedU16(WriteDashedU16(dest, uint16_t(parValue >> 16)), uint16_t(parValue));
  }
}
