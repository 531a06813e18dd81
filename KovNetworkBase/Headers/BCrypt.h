// bcrypt, the adaptive password hash on the Blowfish cipher: a password and a
// 16-byte salt go through the expensive key schedule (EksBlowfish) 2^cost times,
// then "OrpheanBeholderScryDoubt" is encrypted 64 times with the resulting key;
// the 23-byte result is printed in bcrypt's own Base64. The cost is the point:
// every call runs it on the caller's thread and takes as long as the cost says,
// so a server hashes from a worker thread, never from its main loop.
#pragma once
#include <cstddef>

#include "KovCore/Headers/IntegerTypes.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    // The Blowfish state; a local object of each hash (about 4 KiB, on the stack).
    struct Eks
    {
      u32 sBoxes[4][256];
      u32 pArray[18];

      // Leaves the state undefined: InitState or Setup defines it.
      Eks() {}

      // Loads the initial P-array and S-boxes (the hexadecimal digits of pi).
      void InitState();
      // The Blowfish round function of a 32-bit half.
      u32 F(u32 xL) const;
      // Encrypts one block; the high 32 bits are the left half.
      u64 CryptBF(u64 data) const;
      // bcrypt's key expansion: password_size key words cycled into the P-array,
      // then every pair of the state replaced by the chained encryption of the
      // block XORed with the salt halves in turn.
      void ExpandKey(const u64* salt, const u32* password, size_t password_size);
      // The expensive setup on words prepared by the caller (cost limited to 4..31).
      void Setup(int cost, const u64* salt, const u32* password, size_t password_size);
      // The same from 16 salt bytes and password_size password bytes, repeated to fill 72.
      void Setup(int cost, const u8* salt, const char* password, size_t password_size);
    };

    constexpr size_t BCRYPT_SALT_BYTES = 16;
    constexpr size_t BCRYPT_HASH_BYTES = 23;
    constexpr size_t BCRYPT_SALT_BASE64_CHARS = 22;
    constexpr size_t BCRYPT_HASH_BASE64_CHARS = 31;

    // Hashes the NUL-terminated password (its first 72 bytes, the NUL counted)
    // with the 16-byte salt; writes 23 bytes. A cost below 4 counts as 4, above 31 as 31.
    void BCrypt(int cost, const u8* salt_as_byte, const char* passwd, u8* hash_result);
    // The 31-character Base64 hash of the password under a 22-character Base64
    // salt; empty when the salt is not 22 characters of the alphabet. Only the
    // hash: no version prefix, cost or salt text.
    estring BCryptBase64Result(int cost, const char* salt_base64, const char* passwd);

    // bcrypt's Base64 (alphabet "./A-Za-z0-9", no padding): 3 bytes give 4 characters.
    estring encode_base64(const u8* d, size_t len);
    // The 6-bit value of an alphabet character; 255 for any other character.
    int char64(int x);
    // Decodes into at most maxolen bytes; returns the number written. Stops at
    // the first character outside the alphabet (except in the fourth place of a
    // group, which counts as all ones).
    int decode_base64(const estring& s, u8* outbuffer, int maxolen);

    // Hashes a stored vector of cost 5 and compares it with the stored result;
    // logs a warning and returns false when they differ.
    bool TestBCrypt();
  }
}
