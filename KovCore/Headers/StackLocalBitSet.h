// A fixed-size bit set for temporary work (the raw pools mark free blocks with one).
// Its words come from the caller (machine stack, see KOV_STACKLOCAL_ALLOCA_IFP) or
// from the calling thread's scratch chunks, and live as long as the set.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan
{
  // Bit i is bit (i mod 64) of word i / 64. Indices must be below SizeInBits();
  // bits past it in the last word may hold anything and are never read.
  class TStackLocalBitSet : public Meta::NonCopyable
  {
  public:
    static constexpr uint64_t word_true_mask = ~uint64_t(0);

    // Reads and writes one bit.
    class TFakeBool
    {
    public:
      TFakeBool(TStackLocalBitSet& parBitSet, size_t parBitIndex) noexcept : FBitSet(&parBitSet), FBitIndex(parBitIndex) {}
      operator bool() const noexcept { return FBitSet->Get(FBitIndex); }
      TFakeBool& operator=(bool parValue) noexcept
      {
        FBitSet->Set(FBitIndex, parValue);
        return *this;
      }
      TFakeBool& operator=(const TFakeBool& parOther) noexcept { return *this = static_cast<bool>(parOther); }

      TStackLocalBitSet* FBitSet;
      size_t FBitIndex;
    };

    // With parOptionalAllocaWords (at least AllocationSizeInBytes(parSizeInBits) bytes,
    // 8-byte aligned) the set uses them and never frees them. All bits start cleared.
    TStackLocalBitSet(size_t parSizeInBits, const void* parOptionalAllocaWords);
    ~TStackLocalBitSet() = default;

    static constexpr size_t WordCount(size_t parBits) noexcept { return parBits / 64 + (parBits % 64 != 0 ? 1 : 0); }
    static constexpr size_t AllocationSizeInBytes(size_t parBits) noexcept { return WordCount(parBits) * sizeof(uint64_t); }

    bool Get(size_t i) const noexcept { return (FWords.Data()[i / 64] >> (i % 64)) & 1; }
    void Set(size_t i) noexcept { FWords.Data()[i / 64] |= uint64_t(1) << (i % 64); }
    void Reset(size_t i) noexcept { FWords.Data()[i / 64] &= ~(uint64_t(1) << (i % 64)); }
    void Set(size_t i, bool parValue) noexcept
    {
      if (parValue)
        Set(i);
      else
        Reset(i);
    }
    bool Get(int i) const noexcept { return Get(static_cast<size_t>(i)); }
    bool Get(unsigned int i) const noexcept { return Get(static_cast<size_t>(i)); }
    void Set(int i) noexcept { Set(static_cast<size_t>(i)); }
    void Set(unsigned int i) noexcept { Set(static_cast<size_t>(i)); }
    void Set(int i, bool parValue) noexcept { Set(static_cast<size_t>(i), parValue); }
    void Set(unsigned int i, bool parValue) noexcept { Set(static_cast<size_t>(i), parValue); }
    void Reset(int i) noexcept { Reset(static_cast<size_t>(i)); }
    void Reset(unsigned int i) noexcept { Reset(static_cast<size_t>(i)); }

    // Every word all-ones, or all zero.
    void Set() noexcept;
    void Reset() noexcept;
    // Over the bits below SizeInBits(); a set of no bits has All() and None() true.
    bool All() const noexcept;
    bool Any() const noexcept;
    bool None() const noexcept { return !Any(); }

    size_t SizeInBits() const noexcept { return FSizeInBits; }
    size_t SizeInWords() const noexcept { return FWords.Count(); }
    size_t size() const noexcept { return FSizeInBits; }
    bool empty() const noexcept { return FSizeInBits == 0; }
    bool front() const noexcept { return Get(size_t(0)); }
    bool back() const noexcept { return Get(FSizeInBits - 1); }

    TFakeBool operator[](size_t i) noexcept { return TFakeBool(*this, i); }
    TFakeBool operator[](int i) noexcept { return TFakeBool(*this, static_cast<size_t>(i)); }
    TFakeBool operator[](unsigned int i) noexcept { return TFakeBool(*this, static_cast<size_t>(i)); }
    bool operator[](size_t i) const noexcept { return Get(i); }
    bool operator[](int i) const noexcept { return Get(static_cast<size_t>(i)); }
    bool operator[](unsigned int i) const noexcept { return Get(static_cast<size_t>(i)); }

    // Word number i (below SizeInWords()).
    uint64_t& Word(size_t i) noexcept { return FWords.Data()[i]; }
    uint64_t Word(size_t i) const noexcept { return FWords.Data()[i]; }

  private:
    // The bits of the last word that lie below SizeInBits().
    uint64_t LastWordMask_() const noexcept;

    const size_t FSizeInBits;
    TTypedMemoryViewForAlloca<uint64_t> FWords;
  };
}
