/*
 * Checks the memory copy routines byte by byte. CopyMemoryFromSystemToVideo runs over many sizes
 * and source and destination offsets into a buffer prefilled with a guard byte. Each byte inside
 * the target range must match the source, and each byte outside must be untouched. The
 * 16-to-32-bit index widening is checked in the same way against a sentinel word, for several
 * counts and alignments, and must zero-extend.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KovCore/Headers/CopyMemory.h"

using namespace Kovan;

namespace
{
  // Fill byte for the destination; any byte outside the copied range must still hold it after the
  // copy.
  constexpr unsigned char GUARD = 0xA5;
}

TEST(CopyMemoryTest, StreamingCopyMatchesForEveryShape)
{
  // Sizes around the 64-, 16- and 4-byte steps (100 = 64 + 2*16 + 4; 102 falls back),
  // aligned and unaligned source and destination.
  alignas(16) unsigned char src[320];
  // Bytes i * 7 + 3 differ from their neighbours, so a copy shifted by any offset shows up as a
  // mismatch.
  for (size_t i = 0; i < sizeof(src); ++i)
    src[i] = static_cast<unsigned char>(i * 7 + 3);
  // The copy starts 16 bytes in and the largest one ends at byte 292, so stray writes before or
  // after the range hit guard bytes.
  alignas(16) unsigned char dst[352];
  for (size_t size : {0, 4, 12, 16, 20, 60, 64, 68, 100, 102, 127, 128, 132, 256, 260})
  {
    for (size_t srcOffset : {0, 1, 4, 16})
    {
      for (size_t dstOffset : {0, 3, 4, 8, 16})
      {
        std::memset(dst, GUARD, sizeof(dst));
        CopyMemoryFromSystemToVideo(dst + 16 + dstOffset, src + srcOffset, size);
        for (size_t i = 0; i < sizeof(dst); ++i)
        {
          // For i below the start, the subtraction wraps to a huge size_t, which is why inside
          // also tests i >= 16 + dstOffset.
          size_t rel = i - 16 - dstOffset;
          bool inside = i >= 16 + dstOffset && rel < size;
          ASSERT_EQ(dst[i], inside ? src[srcOffset + rel] : GUARD)
            << "size " << size << " src+" << srcOffset << " dst+" << dstOffset << " byte " << i;
        }
      }
    }
  }
}

TEST(CopyMemoryTest, SystemToSystemIsAPlainCopy)
{
  const char text[] = "0123456789abcdef";
  char out[sizeof(text)] = {};
  CopyMemoryFromSystemToSystem(out, text, sizeof(text));
  EXPECT_STREQ(out, text);
  // A zero-byte copy with null pointers is expected to do nothing.
  CopyMemoryFromSystemToSystem(nullptr, nullptr, 0);
}

TEST(CopyMemoryTest, IndexWideningZeroExtendsAtEveryAlignment)
{
  std::vector<uint16_t> in(40);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<uint16_t>(0xFFF0 + i * 0x0101); // high bit set: must not sign-extend
  alignas(16) uint32_t out[48];
  for (size_t outOffset = 0; outOffset < 4; ++outOffset)
  {
    for (uint32_t count : {0u, 1u, 3u, 7u, 8u, 9u, 16u, 17u, 31u, 40u})
    {
      for (size_t inOffset : {0, 1})
      {
        // Skips combinations that would read past the 40 inputs, such as count 40 at offset 1.
        if (inOffset + count > in.size())
          continue;
        std::fill(std::begin(out), std::end(out), 0xDEADBEEFu);
        CopyIndex16bitsFromSystemToIndex32bitsInMemory(out + outOffset, in.data() + inOffset, count);
        for (size_t i = 0; i < 48; ++i)
        {
          // Outside the written range every word must still hold the sentinel; for example, in[0]
          // = 0xFFF0 must arrive as 0x0000FFF0.
          bool inside = i >= outOffset && i - outOffset < count;
          ASSERT_EQ(out[i], inside ? uint32_t(in[inOffset + i - outOffset]) : 0xDEADBEEFu)
            << "out+" << outOffset << " in+" << inOffset << " count " << count << " index " << i;
        }
      }
    }
  }
}
