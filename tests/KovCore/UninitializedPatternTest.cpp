/*
 * Checks the fill pattern written into uninitialized memory: the 32-bit word picked before main
 * from RANDOMIZATION_PATTERNS, its 64-bit form, and FillUninitializedBlock with its checker
 * IsBlockUninitialized across alignments and sizes. ForEachPattern sets the global
 * sRandomizationPattern to every table entry in turn, so the same checks cover each pattern.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KovCore/Headers/UninitializedPattern.h"

using namespace Kovan;

namespace
{
  // Runs the body under each pattern of the table, restoring the process's own after.
  template <class F>
  void ForEachPattern(F body)
  {
    const uint32_t saved = sRandomizationPattern;
    for (uint32_t pattern : RANDOMIZATION_PATTERNS)
    {
      sRandomizationPattern = pattern;
      SCOPED_TRACE(pattern);
      body(pattern);
    }
    sRandomizationPattern = saved;
  }
}

TEST(UninitializedPatternTest, PatternPickedBeforeMainIsATableEntry)
{
  ASSERT_LT(sRandomizationMethod, RANDOMIZATION_METHOD_COUNT);
  EXPECT_EQ(sRandomizationPattern, RANDOMIZATION_PATTERNS[sRandomizationMethod]);
  EXPECT_EQ(UninitializedPattern32(), sRandomizationPattern);
}

TEST(UninitializedPatternTest, SixtyFourBitPatternRepeatsTheWord)
{
  ForEachPattern([](uint32_t pattern) {
    // The 32-bit word fills both halves, so 0x00FF00FF becomes 0x00FF00FF00FF00FF.
    EXPECT_EQ(UninitializedPattern64(), (uint64_t(pattern) << 32) | pattern);
  });
  const uint32_t saved = sRandomizationPattern;
  sRandomizationPattern = 0x00FF00FFu;
  EXPECT_EQ(UninitializedPattern64(), 0x00FF00FF00FF00FFull);
  sRandomizationPattern = saved;
}

TEST(UninitializedPatternTest, FillWritesExactlyTheBlockByAddress)
{
  ForEachPattern([](uint32_t pattern) {
    unsigned char patternBytes[4];
    std::memcpy(patternBytes, &pattern, 4);
    // Aligned to 16 so that buf + 8 + offset lands on each of the eight offsets from an 8-byte
    // boundary.
    alignas(16) unsigned char buf[96];
    // Every start offset against a word boundary, sizes across head/words/tail splits.
    for (size_t offset = 0; offset < 8; ++offset)
    {
      for (size_t size = 0; size <= 70; ++size)
      {
        std::memset(buf, 0x11, sizeof(buf));
        unsigned char* block = buf + 8 + offset;
        FillUninitializedBlock(block, size);
        for (size_t i = 0; i < sizeof(buf); ++i)
        {
          unsigned char* p = buf + i;
          bool inside = p >= block && p < block + size;
          // The pattern is laid by address, not by distance from the block start: a byte at an
          // address ending in 1 always gets pattern byte 1. The 0x11 bytes around the block prove
          // nothing outside it is touched.
          unsigned char want = inside ? patternBytes[reinterpret_cast<uintptr_t>(p) & 3] : 0x11;
          ASSERT_EQ(buf[i], want) << "offset " << offset << " size " << size << " byte " << i;
        }
        ASSERT_TRUE(IsBlockUninitialized(block, size));
        // Any changed byte is noticed, in the head, the words and the tail alike.
        for (size_t i = 0; i < size; ++i)
        {
          // Flips one bit and restores it, proving the checker reads every byte.
          block[i] ^= 0x40;
          ASSERT_FALSE(IsBlockUninitialized(block, size)) << "offset " << offset << " size " << size << " byte " << i;
          block[i] ^= 0x40;
        }
      }
    }
  });
}

TEST(UninitializedPatternTest, NullBlocks)
{
  // A null block is skipped by the fill and reported as uninitialized; a zero size touches
  // nothing.
  FillUninitializedBlock(nullptr, 16);
  EXPECT_TRUE(IsBlockUninitialized(nullptr, 16));
  unsigned char byte = 0x42;
  FillUninitializedBlock(&byte, 0);
  EXPECT_EQ(byte, 0x42);
  EXPECT_TRUE(IsBlockUninitialized(&byte, 0));
}
