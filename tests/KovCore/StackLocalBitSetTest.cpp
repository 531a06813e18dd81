/*
 * Tests a fixed-size bit set over 64-bit words, run once with words from a block made by the
 * stack-local alloca macro and once with nullptr, where the set gets its own words. The fixture's
 * IsPointerOnStack check is expected to hold exactly when the parameter is false. Each case checks
 * sizes, whole-set queries (None, Any, All), single-bit access and the unused tail bits of the
 * last word.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackLocalBitSet.h"
#include "TestSupport/StackLocalTestFixture.h"

using namespace Kovan;

namespace
{
  // Words from the machine stack or from a scratch chunk behave alike.
  class StackLocalBitSetTest : public Testing::TStackLocalTestFixture<::testing::TestWithParam<bool>>
  {
  };

// The parameter picks the storage: true passes a block sized by AllocationSizeInBytes from the
// alloca macro, false passes nullptr.
#define BIT_SET(name, bits) \
  TStackLocalBitSet name((bits), GetParam() ? KOV_STACKLOCAL_ALLOCA_IFP(TStackLocalBitSet::AllocationSizeInBytes(bits)) : nullptr)

  TEST_P(StackLocalBitSetTest, SeventyBitsUseTwoWordsAndIgnoreTheUnusedTail)
  {
    BIT_SET(bits, 70);
    EXPECT_EQ(IsPointerOnStack(&bits.Word(0)), !GetParam());
    EXPECT_EQ(bits.SizeInWords(), 2u);
    EXPECT_EQ(bits.SizeInBits(), 70u);
    EXPECT_EQ(bits.size(), 70u);
    EXPECT_FALSE(bits.empty());
    EXPECT_TRUE(bits.None());
    EXPECT_FALSE(bits.Any());
    EXPECT_FALSE(bits.All());

    bits.Set();
    EXPECT_TRUE(bits.All());
    EXPECT_TRUE(bits.front());
    EXPECT_TRUE(bits.back());
    bits.Reset(69);
    EXPECT_FALSE(bits.All());
    EXPECT_FALSE(bits.back());

    bits.Reset();
    EXPECT_TRUE(bits.None());
    bits.Set(64);
    EXPECT_TRUE(bits.Any());
    // Bit 64 is bit 0 of the second word, so word 1 reads 1 and word 0 stays 0.
    EXPECT_EQ(bits.Word(1), 1u);
    EXPECT_EQ(bits.Word(0), 0u);

    // Bits past the size in the last word are never read.
    bits.Reset();
    // This sets bits 6 to 63 of word 1, which are positions 70 to 127, all past the 70-bit size.
    bits.Word(1) = ~uint64_t(0) << 6;
    EXPECT_TRUE(bits.None());
    bits.Word(0) = TStackLocalBitSet::word_true_mask;
    // 0x3F covers bits 0 to 5 of word 1, positions 64 to 69, which is the whole used tail.
    bits.Word(1) = 0x3F;
    EXPECT_TRUE(bits.All());
  }

  TEST_P(StackLocalBitSetTest, SingleBitAccessorsAndTheProxy)
  {
    BIT_SET(bits, 130);
    bits.Set(size_t(3));
    bits.Set(65u, true);
    bits.Set(129, true);
    bits[7] = true;
    // Assigning one proxy from another copies the bit's value, not the proxy.
    bits[size_t(8)] = bits[7];
    // Positions 3, 7 and 8 land in word 0; 65 is word 1 bit 1 and 129 is word 2 bit 1.
    EXPECT_EQ(bits.Word(0), (uint64_t(1) << 3) | (uint64_t(1) << 7) | (uint64_t(1) << 8));
    EXPECT_EQ(bits.Word(1), uint64_t(1) << 1);
    EXPECT_EQ(bits.Word(2), uint64_t(1) << 1);
    EXPECT_TRUE(bits.Get(129));
    EXPECT_TRUE(static_cast<const TStackLocalBitSet&>(bits)[65u]);
    bits.Set(3, false);
    bits.Reset(65u);
    bits[size_t(129)] = false;
    EXPECT_FALSE(bits.Get(size_t(3)));
    EXPECT_FALSE(bits.Get(65));
    EXPECT_FALSE(bits.back());
  }

  TEST_P(StackLocalBitSetTest, WordSizedSetsHaveNoTail)
  {
    BIT_SET(bits, 128);
    EXPECT_EQ(bits.SizeInWords(), 2u);
    bits.Set();
    bits.Reset(127);
    EXPECT_FALSE(bits.All());
    bits.Set(127);
    EXPECT_TRUE(bits.All());
  }

  TEST_P(StackLocalBitSetTest, AnEmptySetHasNoBits)
  {
    BIT_SET(bits, 0);
    EXPECT_TRUE(bits.empty());
    EXPECT_EQ(bits.SizeInWords(), 0u);
    // With no bits, All holds vacuously, and None holds too.
    EXPECT_TRUE(bits.All());
    EXPECT_TRUE(bits.None());
    EXPECT_FALSE(bits.Any());
  }

  INSTANTIATE_TEST_SUITE_P(Words, StackLocalBitSetTest, ::testing::Values(true, false),
                           [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OnMachineStack" : "InChunk"; });

  TEST(StackLocalBitSetSizes, WordCountsRoundUp)
  {
    const struct
    {
      size_t Bits;
      size_t Words;
    } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {70, 2}, {128, 2}, {129, 3}};
    for (const auto& c : cases)
    {
      EXPECT_EQ(TStackLocalBitSet::WordCount(c.Bits), c.Words) << c.Bits;
      EXPECT_EQ(TStackLocalBitSet::AllocationSizeInBytes(c.Bits), c.Words * 8) << c.Bits;
    }
  }
}
