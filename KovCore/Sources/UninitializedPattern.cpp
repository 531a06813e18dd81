/*
 * Fills memory blocks with a repeating 32-bit pattern and checks whether a block still holds it,
 * so that memory nobody has written can be recognised. Both functions read the pattern from
 * sRandomizationPattern. They split the block into unaligned head bytes, aligned whole words and
 * unaligned tail bytes, and handle each part on its own. Each head or tail byte gets the pattern
 * byte chosen by its address modulo 4. The block therefore looks as if the pattern had been tiled
 * over every aligned word of memory, whatever address it starts at.
 */
#include "KovCore/Headers/UninitializedPattern.h"

#include <cstring>

namespace Kovan
{
  constinit const uint32_t RANDOMIZATION_PATTERNS[RANDOMIZATION_METHOD_COUNT] = {
    0xCDCDCDCDu, 0xFFFFFFFFu, 0xFF00FF00u, 0x00FF00FFu, 0x55555555u, 0xAAAAAAAAu,
  };

  uint32_t UninitializedPattern32() { return sRandomizationPattern; }

  // Multiplying by 0x100000001 copies the 32-bit pattern into both halves, for example 0x12345678
  // becomes 0x1234567812345678.
  uint64_t UninitializedPattern64() { return uint64_t(sRandomizationPattern) * 0x100000001ull; }

  namespace
  {
    // The block split into a head of bytes up to the first 4-byte boundary, whole
    // words, and a tail of bytes; empty parts have begin == end.
    struct TBlockParts_
    {
      unsigned char* HeadBegin;
      unsigned char* HeadEnd;
      unsigned char* WordsEnd;
      unsigned char* TailEnd;
    };

    // Example: a 10-byte block at address 0x1001 ends at 0x100B, so start4 is 0x1004 and end4 is
    // 0x1008, which gives 3 head bytes, one word and 3 tail bytes. A 2-byte block at 0x1001 has
    // start4 past its end, so headEnd is clamped to the end and wordsEnd to headEnd, and the whole
    // block becomes head.
    TBlockParts_ Split_(const void* parBlock, size_t parSizeInBytes)
    {
      uintptr_t start = reinterpret_cast<uintptr_t>(parBlock);
      uintptr_t end = start + parSizeInBytes;
      uintptr_t start4 = (start + 3) & ~uintptr_t(3);
      uintptr_t end4 = end & ~uintptr_t(3);
      uintptr_t headEnd = start4 < end ? start4 : end;
      uintptr_t wordsEnd = end4 > headEnd ? end4 : headEnd;
      auto* base = static_cast<unsigned char*>(const_cast<void*>(parBlock));
      return {base, base + (headEnd - start), base + (wordsEnd - start), base + parSizeInBytes};
    }

    inline unsigned char PatternByteAt_(const unsigned char* parPatternBytes, const unsigned char* parAddress)
    {
      // The callers fill the pattern bytes with memcpy in native byte order. So index i is the
      // byte that a word write stores at an address whose low bits are i, and head and tail bytes
      // match the whole words next to them.
      return parPatternBytes[reinterpret_cast<uintptr_t>(parAddress) & 3];
    }

    // A block whose end would pass the top of the address space is no block at all.
    inline bool IsUsable_(const void* parBlock, size_t parSizeInBytes)
    {
      // This is checked before Split_ so that start + size cannot wrap around.
      return parBlock != nullptr && parSizeInBytes <= UINTPTR_MAX - reinterpret_cast<uintptr_t>(parBlock);
    }
  }

  void FillUninitializedBlock(void* parBlock, size_t parSizeInBytes)
  {
    // A null block or one that would wrap is left alone with no report. A size of zero gives three
    // empty parts and writes nothing.
    if (!IsUsable_(parBlock, parSizeInBytes))
      return;
    const uint32_t pattern = sRandomizationPattern;
    unsigned char bytes[4];
    std::memcpy(bytes, &pattern, 4);
    TBlockParts_ parts = Split_(parBlock, parSizeInBytes);
    for (unsigned char* p = parts.HeadBegin; p != parts.HeadEnd; ++p)
      *p = PatternByteAt_(bytes, p);
    unsigned char* w = parts.HeadEnd;
    // Writes eight words per pass while at least 32 bytes remain, and the next loop writes the
    // last 0 to 7 words. The word span's length is always a multiple of 4, because both of its
    // ends are aligned or equal.
    for (; parts.WordsEnd - w >= 32; w += 32)
      for (int i = 0; i < 8; ++i)
        std::memcpy(w + 4 * i, &pattern, 4);
    for (; w != parts.WordsEnd; w += 4)
      std::memcpy(w, &pattern, 4);
    for (unsigned char* p = parts.WordsEnd; p != parts.TailEnd; ++p)
      *p = PatternByteAt_(bytes, p);
  }

  bool IsBlockUninitialized(const void* parBlock, size_t parSizeInBytes)
  {
    // Null counts as uninitialized whatever the size, while a block that would wrap counts as
    // initialized. A zero-size block returns true.
    if (parBlock == nullptr)
      return true;
    if (!IsUsable_(parBlock, parSizeInBytes))
      return false;
    const uint32_t pattern = sRandomizationPattern;
    unsigned char bytes[4];
    std::memcpy(bytes, &pattern, 4);
    TBlockParts_ parts = Split_(parBlock, parSizeInBytes);
    for (const unsigned char* p = parts.HeadBegin; p != parts.HeadEnd; ++p)
      if (*p != PatternByteAt_(bytes, p))
        return false;
    for (const unsigned char* w = parts.HeadEnd; w != parts.WordsEnd; w += 4)
    {
      uint32_t word;
      std::memcpy(&word, w, 4);
      if (word != pattern)
        return false;
    }
    for (const unsigned char* p = parts.WordsEnd; p != parts.TailEnd; ++p)
      if (*p != PatternByteAt_(bytes, p))
        return false;
    return true;
  }
}
