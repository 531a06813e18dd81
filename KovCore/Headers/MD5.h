// MD5 digests (RFC 1321). An incremental, C-callable state for data fed in pieces
// (paths feed their components into one), the 16-byte value MD5Digest with its
// lower-case hexadecimal text, and one-call digests of buffers and strings.
// MD5 identifies content; it is not a defence against a deliberate forgery.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "KovCore/Headers/KovStringSlice.h"

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

typedef struct md5_state_s
{
  md5_word_t count[2]; // message length in bits, low word first
  md5_word_t abcd[4];  // chaining words A, B, C, D
  md5_byte_t buf[64];  // the partial block
} md5_state_t;

extern "C"
{
  void kov_md5_init(md5_state_t* pms);
  // A count of 0 or less adds nothing.
  void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes);
  // Pads, writes the digest and leaves the state spent.
  void md5_finish(md5_state_t* pms, md5_byte_t digest[16]);
}

// A 16-byte digest; all zero means "no digest" to the text forms.
union MD5Digest
{
  md5_byte_t Bytes[16]; // RFC 1321 byte order
  md5_word_t Dwords[4]; // the same bytes as four little-endian words

  MD5Digest() : Dwords{0, 0, 0, 0} {}
  // Texts are 32 hexadecimal digits of either case, byte 0 first. Null or empty
  // text gives the zero digest; so does a text shorter than 32 characters, which
  // is refused rather than read past its end. A character that is not a digit
  // spoils its byte without an error.
  explicit MD5Digest(const char* parMD5String);
  // Zero for a null pointer, a count of 0 or an empty text; a count below 32 is
  // refused (zero) as well.
  MD5Digest(const char* parMD5String, size_t parBytesCountMustBe32OrZero);
  // Zero for an empty text or one shorter than 32 characters.
  explicit MD5Digest(const Kovan::estring& parMD5String);
  explicit MD5Digest(const Kovan::estringslice& parMD5String);

  bool IsZero() const { return (Dwords[0] | Dwords[1] | Dwords[2] | Dwords[3]) == 0; }

  // 32 lower-case digits into parDest (room for 32 chars); no terminating NUL.
  void ToCStringWriteZeros(char* parDest) const;
  // As ToCStringWriteZeros, but writes nothing and returns false for the zero digest.
  bool ToCString(char* parDest) const;
  // The 32 digits, always.
  Kovan::estring ToStringWriteZeros() const;
  // The 32 digits, or the empty string for the zero digest.
  Kovan::estring ToString() const;

  // Word by word, first to last, as unsigned numbers: not the order of the texts.
  bool operator<(const MD5Digest& parOther) const;
  bool operator==(const MD5Digest& parOther) const;
  bool operator!=(const MD5Digest& parOther) const { return !(*this == parOther); }
};

static_assert(sizeof(MD5Digest) == 16, "MD5Digest is exactly the 16 digest bytes");

// The value of one hexadecimal digit, 255 for any other character.
md5_byte_t OneHexASCIIToI(char c);

namespace Kovan
{
  // Buffers of any size are digested; large ones are fed in pieces.
  MD5Digest MD5(const void* parPtr, size_t parSize);
  MD5Digest MD5(const std::string& parString);
  // The UTF-8 bytes; an empty string digests nothing.
  MD5Digest MD5(const estring& parString);
  // Each wchar_t as its four little-endian bytes.
  MD5Digest MD5(const ewstring& parString);
  // Each wchar_t as its four little-endian bytes.
  MD5Digest MD5(const std::wstring& parString);
}
