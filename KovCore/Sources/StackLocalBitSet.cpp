/*
 * Keeps a fixed number of bits in 64-bit words, held in FWords or in memory the caller passes, and
 * answers whether all or any bits are set. The constructor clears every word, and Set and Reset
 * write whole words. All and Any therefore mask the last word's unused high bits through
 * LastWordMask_.
 */
#include "KovCore/Headers/StackLocalBitSet.h"

namespace Kovan
{
  TStackLocalBitSet::TStackLocalBitSet(size_t parSizeInBits, const void* parOptionalAllocaWords)
    : FSizeInBits(parSizeInBits), FWords(WordCount(parSizeInBits), const_cast<void*>(parOptionalAllocaWords))
  {
    Reset();
  }

  void TStackLocalBitSet::Set() noexcept
  {
    for (size_t w = 0; w < FWords.Count(); ++w)
      FWords.Data()[w] = word_true_mask;
  }

  void TStackLocalBitSet::Reset() noexcept
  {
    for (size_t w = 0; w < FWords.Count(); ++w)
      FWords.Data()[w] = 0;
  }

  uint64_t TStackLocalBitSet::LastWordMask_() const noexcept
  {
    // The bits from (words - 1) x 64 up to FSizeInBits - 1.
    const size_t tailBits = FSizeInBits - (FWords.Count() - 1) * 64;
    // For 70 bits in two words, tailBits is 6 and the mask is 0x3F. A size that fills the last
    // word yields 64, where the shift is undefined, hence the all-ones case.
    return tailBits == 64 ? word_true_mask : (uint64_t(1) << tailBits) - 1;
  }

  bool TStackLocalBitSet::All() const noexcept
  {
    const size_t words = FWords.Count();
    // With no words, All is true and Any false, so LastWordMask_ is never reached with a zero
    // count.
    if (words == 0)
      return true;
    for (size_t w = 0; w + 1 < words; ++w)
      if (FWords.Data()[w] != word_true_mask)
        return false;
    const uint64_t mask = LastWordMask_();
    return (FWords.Data()[words - 1] & mask) == mask;
  }

  bool TStackLocalBitSet::Any() const noexcept
  {
    const size_t words = FWords.Count();
    if (words == 0)
      return false;
    for (size_t w = 0; w + 1 < words; ++w)
      if (FWords.Data()[w] != 0)
        return true;
    return (FWords.Data()[words - 1] & LastWordMask_()) != 0;
  }
}
