/*
 * Computes MD5 digests and converts them to and from 32-character hex text. kov_md5_init sets the
 * chaining words and zeroes the bit count. md5_append gathers input into 64-byte blocks and
 * compresses each full block into abcd, and md5_finish pads, appends the bit count and writes abcd
 * out little-endian; MD5 runs this sequence over one buffer. MD5Digest parses hex through
 * CHAR_TO_VAL and prints it through DIGITS.
 */
#include "KovCore/Headers/MD5.h"

#include <bit>
#include <climits>
#include <cstring>

namespace
{
  // Lowercase, so printed digests are lowercase hex.
  const char DIGITS[] = "0123456789abcdef";

  struct THexTable_
  {
    md5_byte_t FValues[256];
    // Built at compile time: each ASCII hex digit of either case maps to its value 0 to 15, and
    // every other byte maps to 255.
    constexpr THexTable_() : FValues{}
    {
      for (int i = 0; i < 256; ++i)
        FValues[i] = 255;
      for (int i = 0; i < 10; ++i)
        FValues['0' + i] = static_cast<md5_byte_t>(i);
      for (int i = 0; i < 6; ++i)
      {
        FValues['a' + i] = static_cast<md5_byte_t>(10 + i);
        FValues['A' + i] = static_cast<md5_byte_t>(10 + i);
      }
    }
  };
  constexpr THexTable_ CHAR_TO_VAL;

  // Assembles a word from four bytes, lowest first, so the result does not depend on the host byte
  // order.
  inline md5_word_t Load32_(const md5_byte_t* p)
  {
    return static_cast<md5_word_t>(p[0]) | (static_cast<md5_word_t>(p[1]) << 8) |
           (static_cast<md5_word_t>(p[2]) << 16) | (static_cast<md5_word_t>(p[3]) << 24);
  }

  inline void Store32_(md5_byte_t* p, md5_word_t v)
  {
    p[0] = static_cast<md5_byte_t>(v);
    p[1] = static_cast<md5_byte_t>(v >> 8);
    p[2] = static_cast<md5_byte_t>(v >> 16);
    p[3] = static_cast<md5_byte_t>(v >> 24);
  }

  // The RFC 1321 round functions; F and G in the forms that need one operation less.
#define KOV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KOV_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KOV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KOV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step adds the round function of the other three words, the message word and the constant to
// a, rotates a left by s, then adds b. Successive steps pass the four words in rotated order, so
// each word takes its turn as a.
#define KOV_MD5_STEP(f, a, b, c, d, xk, t, s)                                                                \
  a += f(b, c, d) + (xk) + (t);                                                                              \
  a = std::rotl(a, s) + b;

  // Mixes one 64-byte block into abcd; the working copies are added back at the end, so abcd
  // accumulates over all blocks.
  void Compress_(md5_word_t abcd[4], const md5_byte_t* block)
  {
    md5_word_t X[16];
    for (int i = 0; i < 16; ++i)
      X[i] = Load32_(block + 4 * i);
    md5_word_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

    KOV_MD5_STEP(KOV_MD5_F, a, b, c, d, X[0], 0xd76aa478, 7)
    KOV_MD5_STEP(KOV_MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12)
    KOV_MD5_STEP(KOV_MD5_F, c, d, a, b, X[2], 0x242070db, 17)
    KOV_MD5_STEP(KOV_MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22)
    KOV_MD5_STEP(KOV_MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7)
    KOV_MD5_STEP(KOV_MD5_F, d, a, b, c, X[5], 0x4787c62a, 12)
    KOV_MD5_STEP(KOV_MD5_F, c, d, a, b, X[6], 0xa8304613, 17)
    KOV_MD5_STEP(KOV_MD5_F, b, c, d, a, X[7], 0xfd469501, 22)
    KOV_MD5_STEP(KOV_MD5_F, a, b, c, d, X[8], 0x698098d8, 7)
    KOV_MD5_STEP(KOV_MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12)
    KOV_MD5_STEP(KOV_MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17)
    KOV_MD5_STEP(KOV_MD5_F, b, c, d, a, X[11], 0x895cd7be, 22)
    KOV_MD5_STEP(KOV_MD5_F, a, b, c, d, X[12], 0x6b901122, 7)
    KOV_MD5_STEP(KOV_MD5_F, d, a, b, c, X[13], 0xfd987193, 12)
    KOV_MD5_STEP(KOV_MD5_F, c, d, a, b, X[14], 0xa679438e, 17)
    KOV_MD5_STEP(KOV_MD5_F, b, c, d, a, X[15], 0x49b40821, 22)

    KOV_MD5_STEP(KOV_MD5_G, a, b, c, d, X[1], 0xf61e2562, 5)
    KOV_MD5_STEP(KOV_MD5_G, d, a, b, c, X[6], 0xc040b340, 9)
    KOV_MD5_STEP(KOV_MD5_G, c, d, a, b, X[11], 0x265e5a51, 14)
    KOV_MD5_STEP(KOV_MD5_G, b, c, d, a, X[0], 0xe9b6c7aa, 20)
    KOV_MD5_STEP(KOV_MD5_G, a, b, c, d, X[5], 0xd62f105d, 5)
    KOV_MD5_STEP(KOV_MD5_G, d, a, b, c, X[10], 0x02441453, 9)
    KOV_MD5_STEP(KOV_MD5_G, c, d, a, b, X[15], 0xd8a1e681, 14)
    KOV_MD5_STEP(KOV_MD5_G, b, c, d, a, X[4], 0xe7d3fbc8, 20)
    KOV_MD5_STEP(KOV_MD5_G, a, b, c, d, X[9], 0x21e1cde6, 5)
    KOV_MD5_STEP(KOV_MD5_G, d, a, b, c, X[14], 0xc33707d6, 9)
    KOV_MD5_STEP(KOV_MD5_G, c, d, a, b, X[3], 0xf4d50d87, 14)
    KOV_MD5_STEP(KOV_MD5_G, b, c, d, a, X[8], 0x455a14ed, 20)
    KOV_MD5_STEP(KOV_MD5_G, a, b, c, d, X[13], 0xa9e3e905, 5)
    KOV_MD5_STEP(KOV_MD5_G, d, a, b, c, X[2], 0xfcefa3f8, 9)
    KOV_MD5_STEP(KOV_MD5_G, c, d, a, b, X[7], 0x676f02d9, 14)
    KOV_MD5_STEP(KOV_MD5_G, b, c, d, a, X[12], 0x8d2a4c8a, 20)

    KOV_MD5_STEP(KOV_MD5_H, a, b, c, d, X[5], 0xfffa3942, 4)
    KOV_MD5_STEP(KOV_MD5_H, d, a, b, c, X[8], 0x8771f681, 11)
    KOV_MD5_STEP(KOV_MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16)
    KOV_MD5_STEP(KOV_MD5_H, b, c, d, a, X[14], 0xfde5380c, 23)
    KOV_MD5_STEP(KOV_MD5_H, a, b, c, d, X[1], 0xa4beea44, 4)
    KOV_MD5_STEP(KOV_MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11)
    KOV_MD5_STEP(KOV_MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16)
    KOV_MD5_STEP(KOV_MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23)
    KOV_MD5_STEP(KOV_MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4)
    KOV_MD5_STEP(KOV_MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11)
    KOV_MD5_STEP(KOV_MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16)
    KOV_MD5_STEP(KOV_MD5_H, b, c, d, a, X[6], 0x04881d05, 23)
    KOV_MD5_STEP(KOV_MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4)
    KOV_MD5_STEP(KOV_MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11)
    KOV_MD5_STEP(KOV_MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16)
    KOV_MD5_STEP(KOV_MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23)

    KOV_MD5_STEP(KOV_MD5_I, a, b, c, d, X[0], 0xf4292244, 6)
    KOV_MD5_STEP(KOV_MD5_I, d, a, b, c, X[7], 0x432aff97, 10)
    KOV_MD5_STEP(KOV_MD5_I, c, d, a, b, X[14], 0xab9423a7, 15)
    KOV_MD5_STEP(KOV_MD5_I, b, c, d, a, X[5], 0xfc93a039, 21)
    KOV_MD5_STEP(KOV_MD5_I, a, b, c, d, X[12], 0x655b59c3, 6)
    KOV_MD5_STEP(KOV_MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10)
    KOV_MD5_STEP(KOV_MD5_I, c, d, a, b, X[10], 0xffeff47d, 15)
    KOV_MD5_STEP(KOV_MD5_I, b, c, d, a, X[1], 0x85845dd1, 21)
    KOV_MD5_STEP(KOV_MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6)
    KOV_MD5_STEP(KOV_MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10)
    KOV_MD5_STEP(KOV_MD5_I, c, d, a, b, X[6], 0xa3014314, 15)
    KOV_MD5_STEP(KOV_MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21)
    KOV_MD5_STEP(KOV_MD5_I, a, b, c, d, X[4], 0xf7537e82, 6)
    KOV_MD5_STEP(KOV_MD5_I, d, a, b, c, X[11], 0xbd3af235, 10)
    KOV_MD5_STEP(KOV_MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15)
    KOV_MD5_STEP(KOV_MD5_I, b, c, d, a, X[9], 0xeb86d391, 21)

    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
  }

#undef KOV_MD5_STEP
#undef KOV_MD5_I
#undef KOV_MD5_H
#undef KOV_MD5_G
#undef KOV_MD5_F

  // Largest piece handed to md5_append at once: its count is an int.
  constexpr size_t MAX_APPEND_PIECE = size_t(1) << 30;

  // Splits any size_t length into int-sized calls: 2^31 + 5 bytes become pieces of 2^30, 2^30 and
  // 5. A size of 0 makes no call.
  void AppendAnySize_(md5_state_t& parState, const md5_byte_t* parData, size_t parSize)
  {
    while (parSize > 0)
    {
      const size_t piece = parSize < MAX_APPEND_PIECE ? parSize : MAX_APPEND_PIECE;
      md5_append(&parState, parData, static_cast<int>(piece));
      parData += piece;
      parSize -= piece;
    }
  }

  // Needs 32 readable characters. Each pair gives one byte, high nibble first, so "a0" yields
  // 0xa0.
  void ParseHex32_(MD5Digest& outDigest, const char* parText)
  {
    for (int i = 0; i < 16; ++i)
    {
      const md5_byte_t hi = CHAR_TO_VAL.FValues[static_cast<unsigned char>(parText[2 * i])];
      const md5_byte_t lo = CHAR_TO_VAL.FValues[static_cast<unsigned char>(parText[2 * i + 1])];
      outDigest.Bytes[i] = static_cast<md5_byte_t>((hi << 4) | lo);
    }
  }
}

extern "C" void kov_md5_init(md5_state_t* pms)
{
  pms->count[0] = pms->count[1] = 0;
  pms->abcd[0] = 0x67452301;
  pms->abcd[1] = 0xefcdab89;
  pms->abcd[2] = 0x98badcfe;
  pms->abcd[3] = 0x10325476;
}

extern "C" void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes)
{
  // Zero or negative counts change nothing.
  if (nbytes <= 0)
    return;
  const md5_byte_t* p = data;
  size_t left = static_cast<size_t>(nbytes);
  // Counts the bytes already waiting in buf: after 100 bytes count[0] is 800, 800 >> 3 is 100, and
  // 100 & 63 is 36.
  const size_t offset = (pms->count[0] >> 3) & 63;
  const md5_word_t nbits = static_cast<md5_word_t>(nbytes) << 3;

  // count is a 64-bit bit length split over two words. nbytes >> 29 carries the top bits that
  // nbytes << 3 loses, and the wrap test below carries out of the low word.
  pms->count[1] += static_cast<md5_word_t>(nbytes) >> 29;
  pms->count[0] += nbits;
  if (pms->count[0] < nbits)
    pms->count[1]++;

  // A partial block is completed first: with offset 36 and 10 new bytes the buffer reaches 46, and
  // the call returns without compressing.
  if (offset != 0)
  {
    const size_t copy = (offset + left > 64) ? 64 - offset : left;
    std::memcpy(pms->buf + offset, p, copy);
    if (offset + copy < 64)
      return;
    p += copy;
    left -= copy;
    Compress_(pms->abcd, pms->buf);
  }

  // Full blocks are compressed straight from the input, without copying.
  for (; left >= 64; p += 64, left -= 64)
    Compress_(pms->abcd, p);

  // The tail starts at buf[0] here, because the buffer was either empty or has just been
  // completed.
  if (left > 0)
    std::memcpy(pms->buf, p, left);
}

extern "C" void md5_finish(md5_state_t* pms, md5_byte_t digest[16])
{
  static const md5_byte_t PAD[64] = {0x80};
  md5_byte_t lengthBytes[8];
  // The length is taken before padding, because the padding appends change count.
  Store32_(lengthBytes, pms->count[0]);
  Store32_(lengthBytes + 4, pms->count[1]);
  // Pad to 56 bytes modulo 64, then the bit count.
  const size_t used = (pms->count[0] >> 3) & 63;
  // A pad of ((55 - used) & 63) + 1 bytes lands the data at 56 modulo 64. Used 0 gives 56; used 55
  // gives 1; used 56 wraps to 64, making 120. The 8 length bytes then fill the last block exactly.
  md5_append(pms, PAD, static_cast<int>(((55 - used) & 63) + 1));
  md5_append(pms, lengthBytes, 8);
  for (int i = 0; i < 4; ++i)
    Store32_(digest + 4 * i, pms->abcd[i]);
}

// Parses only when at least 32 characters precede the terminator; strnlen stops counting at 32.
// Otherwise the default value stays.
MD5Digest::MD5Digest(const char* parMD5String) : MD5Digest()
{
  if (parMD5String == nullptr || strnlen(parMD5String, 32) < 32)
    return;
  ParseHex32_(*this, parMD5String);
}

// The count is taken as the length. A count below 32, a null pointer or an empty string leaves the
// default value; otherwise 32 characters are read.
MD5Digest::MD5Digest(const char* parMD5String, size_t parBytesCountMustBe32OrZero) : MD5Digest()
{
  if (parMD5String == nullptr || parBytesCountMustBe32OrZero < 32 || parMD5String[0] == 0)
    return;
  ParseHex32_(*this, parMD5String);
}

// Text longer than 32 characters is parsed from its first 32 only.
MD5Digest::MD5Digest(const Kovan::estring& parMD5String) : MD5Digest()
{
  if (parMD5String.size() >= 32)
    ParseHex32_(*this, parMD5String.data());
}

MD5Digest::MD5Digest(const Kovan::estringslice& parMD5String) : MD5Digest()
{
  if (parMD5String.size() >= 32)
    ParseHex32_(*this, parMD5String.data());
}

// Built with an explicit length of 32, because the buffer carries no terminator.
Kovan::estring MD5Digest::ToStringWriteZeros() const
{
  char text[32];
  ToCStringWriteZeros(text);
  return Kovan::estring(text, sizeof text);
}

// A zero digest prints as empty text.
Kovan::estring MD5Digest::ToString() const
{
  return IsZero() ? Kovan::estring() : ToStringWriteZeros();
}

// Writes exactly 32 characters and no terminator.
void MD5Digest::ToCStringWriteZeros(char* parDest) const
{
  for (int i = 0; i < 16; ++i)
  {
    parDest[2 * i] = DIGITS[Bytes[i] >> 4];
    parDest[2 * i + 1] = DIGITS[Bytes[i] & 15];
  }
}

// On a zero digest, parDest is left untouched.
bool MD5Digest::ToCString(char* parDest) const
{
  if (IsZero())
    return false;
  ToCStringWriteZeros(parDest);
  return true;
}

// Orders by the four Dwords in turn, with the first difference deciding; equal digests give false.
bool MD5Digest::operator<(const MD5Digest& parOther) const
{
  for (int i = 0; i < 4; ++i)
  {
    if (Dwords[i] != parOther.Dwords[i])
      return Dwords[i] < parOther.Dwords[i];
  }
  return false;
}

bool MD5Digest::operator==(const MD5Digest& parOther) const
{
  return std::memcmp(Bytes, parOther.Bytes, 16) == 0;
}

// Returns 255 for any character that is not a hex digit.
md5_byte_t OneHexASCIIToI(char c)
{
  return CHAR_TO_VAL.FValues[static_cast<unsigned char>(c)];
}

namespace Kovan
{
  // Any size works, 0 included, because AppendAnySize_ splits long inputs.
  MD5Digest MD5(const void* parPtr, size_t parSize)
  {
    MD5Digest digest;
    md5_state_t state;
    kov_md5_init(&state);
    AppendAnySize_(state, static_cast<const md5_byte_t*>(parPtr), parSize);
    md5_finish(&state, digest.Bytes);
    return digest;
  }

  MD5Digest MD5(const std::string& parString)
  {
    return MD5(parString.data(), parString.size());
  }

  static_assert(sizeof(wchar_t) == 4 && std::endian::native == std::endian::little,
                "wide text is digested as its in-memory little-endian 32-bit units");

  // Digests the raw code units: L"ab" is 8 bytes, four per character.
  MD5Digest MD5(const std::wstring& parString)
  {
    return MD5(parString.data(), parString.size() * sizeof(wchar_t));
  }

  MD5Digest MD5(const estring& parString)
  {
    return MD5(parString.data(), parString.size());
  }

  MD5Digest MD5(const ewstring& parString)
  {
    return MD5(parString.data(), parString.SizeInBytes());
  }
}
