/*
 * Encodes bytes as base64 text and decodes it back, for either alphabet of Base64Alphabet, chosen
 * by the bool template argument; the four instantiations at the end are the only ones built.
 * Decoding looks each character up in a 256-entry table built at compile time for each alphabet.
 * Whole groups of four characters go through a fast path, and anything else drops to a
 * character-at-a-time path that skips whitespace and checks padding. The decoder sizes its output
 * for the worst case first and trims it to the bytes actually produced.
 */
#include "KovCore/Headers/Base64.h"

#include <cctype>
#include <cstdint>

#include "KovCore/Headers/Allocation.h"

namespace Kovan
{
  namespace
  {
    constexpr uint8_t NOT_IN_ALPHABET_ = 0xFF;

    // Character to value, NOT_IN_ALPHABET_ for everything else ('=' included).
    template <bool URL>
    struct TDecodeTable_
    {
      uint8_t FValues[256];
      // The FValues() initialiser gives the constexpr constructor a defined array to start from.
      // The first loop then marks every byte as unmapped, and the second maps each of the 64
      // alphabet characters to its index.
      constexpr TDecodeTable_() : FValues()
      {
        for (int c = 0; c < 256; ++c)
          FValues[c] = NOT_IN_ALPHABET_;
        for (int v = 0; v < 64; ++v)
          FValues[static_cast<unsigned char>(Base64Alphabet<URL>::Alphabet[v])] = uint8_t(v);
      }
    };
    template <bool URL>
    constexpr TDecodeTable_<URL> sDecodeTable_{};
  }

  template <bool URL>
  estring Base64_Encode(const char* beg, const char* end)
  {
    const size_t count = size_t(end - beg);
    if (count == 0)
      return estring();
    // Guards the output size (count + 2) / 3 * 4 against overflow; a larger input is reported as a
    // failed allocation of SIZE_MAX.
    if (count > (SIZE_MAX / 4 - 1) * 3)
      ThrowBadAlloc(SIZE_MAX);
    const char* alphabet = Base64Alphabet<URL>::Alphabet;
    estring encoded;
    // Each started group of three bytes gives four characters, so 5 bytes give (5 + 2) / 3 * 4 =
    // 8.
    encoded.resize((count + 2) / 3 * 4);
    char* out = encoded.chars();
    const uint8_t* in = reinterpret_cast<const uint8_t*>(beg);
    size_t i = 0;
    for (; i + 3 <= count; i += 3)
    {
      // Three bytes form a 24-bit value, which is split into four 6-bit indices starting from the
      // top.
      const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
      out[0] = alphabet[group >> 18];
      out[1] = alphabet[(group >> 12) & 63];
      out[2] = alphabet[(group >> 6) & 63];
      out[3] = alphabet[group & 63];
      out += 4;
    }
    if (i < count)
    {
      // A one-byte tail yields two characters and two padding marks, and a two-byte tail yields
      // three characters and one mark; the missing low bytes count as zero.
      const bool two = count - i == 2;
      const uint32_t group = uint32_t(in[i]) << 16 | (two ? uint32_t(in[i + 1]) << 8 : 0);
      out[0] = alphabet[group >> 18];
      out[1] = alphabet[(group >> 12) & 63];
      out[2] = two ? alphabet[(group >> 6) & 63] : Base64Alphabet<URL>::Padding;
      out[3] = Base64Alphabet<URL>::Padding;
    }
    return encoded;
  }

  template <bool URL>
  bool Base64_Decode(const char* beg, const char* end, estring& decoded)
  {
    const size_t length = size_t(end - beg);
    // The size is set before the amount of whitespace or padding is known, and it is resized to
    // the real count at the end.
    decoded.resize(length / 4 * 3);
    // Every four characters give at most three bytes, so the output never passes its sizing.
    char* out = decoded.empty() ? nullptr : decoded.chars();
    size_t produced = 0;
    uint32_t group = 0;
    int inGroup = 0;       // alphabet characters of the current group so far
    int paddingNeeded = 0; // '=' still to come once the first one was seen
    bool padded = false;
    const uint8_t* const table = sDecodeTable_<URL>.FValues;
    for (const char* p = beg; p != end; ++p)
    {
      // Whole groups of four alphabet characters, the common case, go at once.
      while (inGroup == 0 && !padded && end - p >= 4)
      {
        // Any value of 64 or more (whitespace, padding or a byte outside the alphabet) sends the
        // group to the slow path below, which handles it one character at a time.
        const uint32_t v0 = table[static_cast<unsigned char>(p[0])];
        const uint32_t v1 = table[static_cast<unsigned char>(p[1])];
        const uint32_t v2 = table[static_cast<unsigned char>(p[2])];
        const uint32_t v3 = table[static_cast<unsigned char>(p[3])];
        if ((v0 | v1 | v2 | v3) >= 64)
          break;
        // Four 6-bit values give 24 bits, which are written as three bytes from the top.
        const uint32_t whole = v0 << 18 | v1 << 12 | v2 << 6 | v3;
        out[produced] = char(whole >> 16);
        out[produced + 1] = char(whole >> 8);
        out[produced + 2] = char(whole);
        produced += 3;
        p += 4;
      }
      // The fast path may have consumed the rest of the input; breaking here keeps ++p from
      // stepping past end.
      if (p == end)
        break;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (std::isspace(c))
        continue;
      // The first '=' needs at least two characters in its group and fixes how many more may
      // follow: one more after two characters, none after three. Any '=' beyond that count fails.
      if (c == static_cast<unsigned char>(Base64Alphabet<URL>::Padding))
      {
        if (padded)
        {
          if (paddingNeeded == 0)
            return false;
          --paddingNeeded;
        }
        else
        {
          if (inGroup < 2)
            return false;
          padded = true;
          paddingNeeded = 3 - inGroup;
        }
        continue;
      }
      const uint8_t value = table[c];
      // No alphabet character may follow padding, so a padded group ends the data.
      if (value == NOT_IN_ALPHABET_ || padded)
        return false;
      group = group << 6 | value;
      if (++inGroup == 4)
      {
        out[produced++] = char(group >> 16);
        out[produced++] = char(group >> 8);
        out[produced++] = char(group);
        group = 0;
        inGroup = 0;
      }
    }
    // The input must end on a group boundary, or with all the padding its group needs; three
    // unpadded trailing characters, or two characters with a single '=', both fail.
    if (padded ? paddingNeeded != 0 : inGroup != 0)
      return false;
    // A padded group is written only once complete, so that it stays within the sizing.
    if (padded)
    {
      // Three characters hold 18 bits, of which the top 16 are data, so shifts of 10 and 2 give
      // two bytes. Two characters hold 12 bits, and a shift of 4 gives the one byte.
      if (inGroup == 3)
      {
        out[produced++] = char(group >> 10);
        out[produced++] = char(group >> 2);
      }
      else
        out[produced++] = char(group >> 4);
    }
    // Trims the worst-case sizing down to the bytes actually decoded.
    decoded.resize(produced);
    return true;
  }

  // Only these four instantiations exist, so callers in other units link against them.
  template estring Base64_Encode<false>(const char*, const char*);
  template estring Base64_Encode<true>(const char*, const char*);
  template bool Base64_Decode<false>(const char*, const char*, estring&);
  template bool Base64_Decode<true>(const char*, const char*, estring&);
}
