// Storage of the open-addressing hash containers: one 32-bit header word
// (27-bit size, 5-bit log2 capacity) and one block holding the elements densely
// in insertion order followed by 2 x capacity 32-bit slot words. This file
// holds the layout, the derived probing values and the capacity operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/ArithmeticUtility.h"
#include "KovCore/Headers/Relocate.h"

namespace Kovan
{
  namespace ContainerTraits
  {
    // Tags telling whether a hash container's element is a key-data pair or a bare key.
    template <class K, class V>
    struct TMapTraits {};
    template <class K>
    struct TSetTraits {};
  }

  namespace FastContainerHelper
  {
    using fast_hash_key = uint32_t;       // a hash value as the functors return it
    using fast_hash_key_index = uint32_t; // a slot word, or an index into the slot array

    inline constexpr uint32_t COMPACT_FASTHASH_SIZE_MASK_BITS = 27;
    inline constexpr uint32_t COMPACT_FASTHASH_SIZE_MASK = 0x07FFFFFFu;
    inline constexpr uint32_t COMPACT_FASTHASH_LOG2CAP_MASK = 0xF8000000u;
    // Below this many data-index bits the truncated hash keeps 18 bits.
    inline constexpr uint32_t COMPACT_FASTHASH_MIN_HASH_SHIFT = 14;

    // Writes 0 into parCount slot words.
    void ZeroHashValues(fast_hash_key_index* varData, size_t parCount) noexcept;

    // Backward-shift deletion of one slot under linear probing: empties the slot
    // and moves later entries of its run back where they may legally sit.
    void ClearSlotAndBubbleDown(fast_hash_key_index* varHashValues, fast_hash_key_index parHashSlotMask, uint32_t parHashShift,
                                uint32_t parHashLeftShiftForSlotComputation, uint32_t parSlotToClear) noexcept;

    [[noreturn]] void ThrowFastHashSizeLimitReached();

    // The bit count that a slot word shifts its data index by: room for
    // parDataIndexBits, at least 14.
    constexpr uint32_t ShiftRightCountToExtractHashValueFromCompressedHashKeyIndex(uint32_t parDataIndexBits) noexcept
    {
      return parDataIndexBits > COMPACT_FASTHASH_MIN_HASH_SHIFT ? parDataIndexBits : COMPACT_FASTHASH_MIN_HASH_SHIFT;
    }

    // Byte offset of the slot array in a block of parCapacity elements; slot
    // words need 4-byte alignment.
    template <class V>
    constexpr size_t SlotArrayOffset(size_t parCapacity) noexcept
    {
      return (parCapacity * sizeof(V) + 3) & ~size_t(3);
    }

    // Bytes of the block for parCapacity elements and their 2 x parCapacity slot words.
    template <class V>
    inline size_t ComputeLayoutForCompactHashStorageAllocation(size_t parCapacity)
    {
      const size_t elements = CheckedArrayBytes(parCapacity, sizeof(V));
      return CheckedArrayBytes(parCapacity, 2 * sizeof(fast_hash_key_index)) + ((elements + 3) & ~size_t(3));
    }

    // Everything a probe needs, unpacked once from the header and the block.
    struct THashContainerUnpackedBaseData
    {
      size_t Size;
      size_t Capacity;
      size_t HashCapacity;
      uint32_t Log2CapacityPlusOne;
      fast_hash_key_index HashSlotMask;
      fast_hash_key_index HashCompareMask;
      fast_hash_key_index DataSlotMask;
      fast_hash_key_index HashTruncation;
      uint32_t HashShift;
      uint32_t HashLeftShiftForQuantization;
      fast_hash_key_index* HashValues;

      template <class V>
      static THashContainerUnpackedBaseData Unpack(uint32_t parHeader, const V* parData) noexcept
      {
        THashContainerUnpackedBaseData r;
        r.BaseInit(parHeader, reinterpret_cast<const uint8_t*>(parData), sizeof(V));
        return r;
      }

      // Assumes a non-zero capacity.
      void BaseInit(uint32_t parHeader, const uint8_t* parData, size_t parElementSize) noexcept
      {
        Size = parHeader & COMPACT_FASTHASH_SIZE_MASK;
        Log2CapacityPlusOne = parHeader >> COMPACT_FASTHASH_SIZE_MASK_BITS;
        Capacity = (size_t(1) << Log2CapacityPlusOne) >> 1;
        HashCapacity = 2 * Capacity;
        HashSlotMask = static_cast<fast_hash_key_index>(HashCapacity - 1);
        HashCompareMask = ~HashSlotMask;
        DataSlotMask = static_cast<fast_hash_key_index>(Capacity - 1);
        const uint32_t log2Capacity = Log2CapacityPlusOne - 1;
        if (log2Capacity <= COMPACT_FASTHASH_MIN_HASH_SHIFT) [[likely]]
        {
          // Up to 2^14 elements: the constants of the smallest shift.
          HashShift = COMPACT_FASTHASH_MIN_HASH_SHIFT;
          HashTruncation = (fast_hash_key_index(1) << (32 - COMPACT_FASTHASH_MIN_HASH_SHIFT)) - 1;
          HashLeftShiftForQuantization = 0;
        }
        else
        {
          HashShift = ShiftRightCountToExtractHashValueFromCompressedHashKeyIndex(log2Capacity);
          HashTruncation = (fast_hash_key_index(1) << (32 - HashShift)) - 1;
          const int32_t bitsForHashSlotIndex = static_cast<int32_t>(log2Capacity) + 1;
          const int32_t missingBits = bitsForHashSlotIndex - static_cast<int32_t>(32 - HashShift);
          HashLeftShiftForQuantization = missingBits > 0 ? static_cast<uint32_t>(missingBits) : 0u;
        }
        HashValues = reinterpret_cast<fast_hash_key_index*>(const_cast<uint8_t*>(parData) + ((Capacity * parElementSize + 3) & ~size_t(3)));
      }

      // The truncated hash kept in a slot word: never 0, so a used slot is never 0.
      fast_hash_key_index Truncate(fast_hash_key parHash) const noexcept
      {
        const fast_hash_key_index t = parHash & HashTruncation;
        return t == 0 ? 1u : t;
      }
      fast_hash_key_index HomeSlot(fast_hash_key_index parTruncatedHash) const noexcept
      {
        return (parTruncatedHash << HashLeftShiftForQuantization) & HashSlotMask;
      }
    };

    // Layer 1: the header word.
    class TCompactHashStorageBase
    {
    protected:
      uint32_t FSizeAndLog2CapacityPlusOne = 0;

    public:
      size_t size() const noexcept { return FSizeAndLog2CapacityPlusOne & COMPACT_FASTHASH_SIZE_MASK; }
      bool empty() const noexcept { return (FSizeAndLog2CapacityPlusOne & COMPACT_FASTHASH_SIZE_MASK) == 0; }
      uint32_t Log2CapacityPlusOne() const noexcept { return FSizeAndLog2CapacityPlusOne >> COMPACT_FASTHASH_SIZE_MASK_BITS; }
      size_t Capacity() const noexcept { return (size_t(1) << Log2CapacityPlusOne()) >> 1; }
      size_t CapacityAssumeNotZero() const noexcept { return size_t(1) << (Log2CapacityPlusOne() - 1); }
      bool IsCapacityNonZero() const noexcept { return (FSizeAndLog2CapacityPlusOne & COMPACT_FASTHASH_LOG2CAP_MASK) != 0; }
      size_t HashCapacity() const noexcept { return 2 * Capacity(); }
      size_t HashCapacityAssumeNotZero() const noexcept { return 2 * CapacityAssumeNotZero(); }
      fast_hash_key_index HashSlotMask() const noexcept { return static_cast<fast_hash_key_index>(HashCapacity() - 1); }
      fast_hash_key_index DataSlotMask() const noexcept { return static_cast<fast_hash_key_index>(Capacity() - 1); }
      uint32_t HashShift() const noexcept
      {
        return ShiftRightCountToExtractHashValueFromCompressedHashKeyIndex(IsCapacityNonZero() ? Log2CapacityPlusOne() - 1 : 0);
      }
      fast_hash_key_index HashTruncation() const noexcept { return (fast_hash_key_index(1) << (32 - HashShift())) - 1; }
      uint32_t HashLeftShiftForQuantization() const noexcept
      {
        const int32_t missing = static_cast<int32_t>(Log2CapacityPlusOne()) - static_cast<int32_t>(32 - HashShift());
        return missing > 0 ? static_cast<uint32_t>(missing) : 0u;
      }

      void SetSize(size_t parSize) noexcept
      {
        FSizeAndLog2CapacityPlusOne = (FSizeAndLog2CapacityPlusOne & COMPACT_FASTHASH_LOG2CAP_MASK) | (static_cast<uint32_t>(parSize) & COMPACT_FASTHASH_SIZE_MASK);
      }
      void SetLog2CapacityPlusOne(size_t parLog2CapacityPlusOne) noexcept
      {
        FSizeAndLog2CapacityPlusOne = (FSizeAndLog2CapacityPlusOne & COMPACT_FASTHASH_SIZE_MASK) | (static_cast<uint32_t>(parLog2CapacityPlusOne) << COMPACT_FASTHASH_SIZE_MASK_BITS);
      }
      size_t IncSize_returnOldSize() noexcept { return (FSizeAndLog2CapacityPlusOne++) & COMPACT_FASTHASH_SIZE_MASK; }
      uint32_t RawHeader() const noexcept { return FSizeAndLog2CapacityPlusOne; }
    };

    // Layer 2: the block pointer.
    template <class _ValueType, class _Traits>
    class TTypedCompactHashStorageBase : public TCompactHashStorageBase
    {
    public:
      using value_type = _ValueType;

    protected:
      value_type* FData = nullptr;

    public:
      fast_hash_key_index* HashValuesAssumeNonZeroCapacity() const noexcept
      {
        return reinterpret_cast<fast_hash_key_index*>(reinterpret_cast<uint8_t*>(FData) + SlotArrayOffset<value_type>(CapacityAssumeNotZero()));
      }
      fast_hash_key_index* HashValues() const noexcept { return IsCapacityNonZero() ? HashValuesAssumeNonZeroCapacity() : nullptr; }
      THashContainerUnpackedBaseData UnpackAssumeNonZeroCapacity() const noexcept { return THashContainerUnpackedBaseData::Unpack(FSizeAndLog2CapacityPlusOne, FData); }
      value_type* Data() const noexcept { return FData; }
    };

    // Marker base of a storage without an in-situ buffer.
    struct TNoInSituCapacity
    {
      static constexpr bool IsUsingInSituStorage() noexcept { return false; }
    };

    // Room for the block of capacity N inside the container object.
    template <class _ValueType, size_t N>
    struct TInSituBuffer_
    {
      static constexpr size_t BYTES = SlotArrayOffset<_ValueType>(N) + 2 * N * sizeof(fast_hash_key_index);
      union
      {
        alignas(alignof(_ValueType) > 8 ? alignof(_ValueType) : 8) uint8_t FInSituData[BYTES];
        uint64_t F__Aligner;
        fast_hash_key_index F__AlignerForIndex;
      };
    };
    template <class _ValueType>
    struct TInSituBuffer_<_ValueType, 0> : TNoInSituCapacity {};

    // Layer 3: block pointer, optional in-situ buffer, and the allocator rebound to bytes.
    template <class _ValueType, size_t _InSituCapacity, class _Ax, class _Traits>
    class TFastHashInSituStorageBase : public TInSituBuffer_<_ValueType, _InSituCapacity>,
                                       public TTypedCompactHashStorageBase<_ValueType, _Traits>,
                                       private std::allocator_traits<_Ax>::template rebind_alloc<uint8_t>
    {
    public:
      using value_type = _ValueType;
      using data_allocator = typename std::allocator_traits<_Ax>::template rebind_alloc<uint8_t>;
      static constexpr size_t IN_SITU_CAPACITY = _InSituCapacity;
      static_assert(alignof(value_type) <= 16, "hash blocks are 16-byte aligned");

    protected:
      using TTypedCompactHashStorageBase<_ValueType, _Traits>::FData;
      using TTypedCompactHashStorageBase<_ValueType, _Traits>::FSizeAndLog2CapacityPlusOne;

      data_allocator& Allocator_() noexcept { return *this; }
      const data_allocator& Allocator_() const noexcept { return *this; }
      // No allocator state ever passes from one container object to another.
      void ResetAllocatorCachedState_() noexcept
      {
        if constexpr (requires(data_allocator& a) { a.ResetCachedState(); })
          Allocator_().ResetCachedState();
      }

    public:
      TFastHashInSituStorageBase() noexcept { AssignDataToInSituData(); }

      const data_allocator& get_allocator() const noexcept { return *this; }

      bool IsUsingInSituStorage() const noexcept
      {
        if constexpr (_InSituCapacity == 0)
          return false;
        else
          return this->Capacity() <= _InSituCapacity;
      }

      void AssignDataToInSituData() noexcept
      {
        if constexpr (_InSituCapacity > 0)
          FData = reinterpret_cast<value_type*>(this->FInSituData);
        else
          FData = nullptr;
      }

      // The block for parCapacity (above 0): the in-situ buffer up to N, else a
      // new heap block. Throws std::bad_alloc; changes nothing.
      value_type* ObtainBlock_(size_t parCapacity)
      {
        if constexpr (_InSituCapacity > 0)
          if (parCapacity <= _InSituCapacity)
            return reinterpret_cast<value_type*>(this->FInSituData);
        const size_t bytes = ComputeLayoutForCompactHashStorageAllocation<value_type>(parCapacity);
        return reinterpret_cast<value_type*>(std::allocator_traits<data_allocator>::allocate(Allocator_(), bytes));
      }
      void ReleaseBlock_(value_type* parBlock, size_t parCapacity) noexcept
      {
        if (parCapacity == 0 || parCapacity <= _InSituCapacity)
          return;
        std::allocator_traits<data_allocator>::deallocate(Allocator_(), reinterpret_cast<uint8_t*>(parBlock),
                                                           ComputeLayoutForCompactHashStorageAllocation<value_type>(parCapacity));
      }

      // Moves a whole storage into this one, which must be empty without storage.
      // The source is left with header 0 and its elements are not destroyed: they
      // now live here.
      void _StealDataFrom(TFastHashInSituStorageBase& parOther) noexcept
      {
        static_assert(_InSituCapacity == 0 || std::is_nothrow_move_constructible_v<value_type> ||
                          ContainerTraits::TVectorTraits<value_type>::RELOCATE_AS_BYTES,
                      "an in-situ container moves its elements");
        const size_t otherCapacity = parOther.Capacity();
        FSizeAndLog2CapacityPlusOne = parOther.FSizeAndLog2CapacityPlusOne;
        if (otherCapacity > _InSituCapacity)
        {
          std::swap(FData, parOther.FData);
        }
        else if constexpr (_InSituCapacity > 0)
        {
          AssignDataToInSituData();
          if (otherCapacity > 0)
          {
            RelocateN_NoOverlap(FData, parOther.FData, parOther.size());
            std::memcpy(this->HashValuesAssumeNonZeroCapacity(), parOther.HashValuesAssumeNonZeroCapacity(), 2 * otherCapacity * sizeof(fast_hash_key_index));
          }
        }
        parOther.FSizeAndLog2CapacityPlusOne = 0;
        parOther.AssignDataToInSituData();
        ResetAllocatorCachedState_();
        parOther.ResetAllocatorCachedState_();
      }
    };

    // Rehash functions handed to SetCapacity. Growth never needs a key's hash;
    // an erase's shrink does from capacity 2^15 on.
    template <class _ValueType>
    inline uint32_t NeverCallNOPHash(const _ValueType&) noexcept
    {
      return 0;
    }
    template <class _Hash, class _ValueType>
    inline uint32_t RawHash(const _ValueType& parValue) noexcept
    {
      return static_cast<uint32_t>(_Hash()(parValue));
    }
    template <class _Hash, class _ValueType>
    inline uint32_t RawHashFirst(const _ValueType& parValue) noexcept
    {
      return static_cast<uint32_t>(_Hash()(parValue.first));
    }

    // Layer 4: capacity policy, element lifetime, construction and assignment.
    template <class _ValueType, size_t _InsituCapacity, class _Ax, class _Traits>
    class TFastHashInSituStorage : public TFastHashInSituStorageBase<_ValueType, _InsituCapacity, _Ax, _Traits>
    {
      using Base_ = TFastHashInSituStorageBase<_ValueType, _InsituCapacity, _Ax, _Traits>;

    public:
      using value_type = _ValueType;
      using typename Base_::data_allocator;
      // Without an in-situ buffer and allocator state the object is two words
      // that may move as plain bytes.
      using TRelocateAsBytes = std::bool_constant<_InsituCapacity == 0 && std::is_empty_v<data_allocator>>;

    protected:
      using Base_::FData;
      using Base_::FSizeAndLog2CapacityPlusOne;

    public:
      TFastHashInSituStorage() noexcept = default;

      ~TFastHashInSituStorage() noexcept
      {
        ReleaseObjects();
        SetRawCapacity(0);
      }

      TFastHashInSituStorage(const TFastHashInSituStorage& parOther)
        requires std::is_copy_constructible_v<value_type>
        : Base_()
      {
        CopyFrom_(parOther);
      }

      TFastHashInSituStorage(TFastHashInSituStorage&& rvalue) noexcept : Base_() { this->_StealDataFrom(rvalue); }

      TFastHashInSituStorage& operator=(const TFastHashInSituStorage& parOther)
        requires std::is_copy_constructible_v<value_type>
      {
        if (this != &parOther)
          CopyFrom_(parOther);
        return *this;
      }

      TFastHashInSituStorage& operator=(TFastHashInSituStorage&& rvalue) noexcept
      {
        if (this != &rvalue)
        {
          Swap(rvalue);
          rvalue.Clear_ReleaseMemory();
        }
        return *this;
      }

      void Swap(TFastHashInSituStorage& parOther) noexcept
      {
        if (this == &parOther)
          return;
        if constexpr (_InsituCapacity == 0)
        {
          std::swap(FSizeAndLog2CapacityPlusOne, parOther.FSizeAndLog2CapacityPlusOne);
          std::swap(FData, parOther.FData);
          this->ResetAllocatorCachedState_();
          parOther.ResetAllocatorCachedState_();
        }
        else
        {
          // In-situ content cannot change hands by pointer: go through a third storage.
          TFastHashInSituStorage temp;
          temp._StealDataFrom(*this);
          this->_StealDataFrom(parOther);
          parOther._StealDataFrom(temp);
        }
      }

      // Moves this container object into raw memory at parDestination; this
      // object is left empty without storage and may be abandoned undestroyed.
      void Relocate(void* parDestination) noexcept { ::new (parDestination) TFastHashInSituStorage(std::move(*this)); }

      // Destroys the elements 0 to size - 1; header and slots untouched.
      void ReleaseObjects() noexcept { DestroyN(FData, this->size()); }

      void clear() noexcept
      {
        const size_t count = this->size();
        if (count == 0)
          return;
        DestroyN(FData, count);
        ZeroHashValues(this->HashValuesAssumeNonZeroCapacity(), this->HashCapacityAssumeNotZero());
        FSizeAndLog2CapacityPlusOne &= COMPACT_FASTHASH_LOG2CAP_MASK;
      }

      void Clear_ReleaseMemory() noexcept
      {
        clear();
        SetRawCapacity(0);
      }

      // Replaces the block without reading it (parCapacity 0 or a power of two).
      // The new block is obtained before the old one is released, so a failed
      // allocation leaves the storage as it was.
      void SetRawCapacity(size_t parCapacity)
      {
        const size_t capacity = this->Capacity();
        if (parCapacity == capacity)
          return;
        if (parCapacity == 0)
        {
          this->ReleaseBlock_(FData, capacity);
          this->AssignDataToInSituData();
          this->SetLog2CapacityPlusOne(0);
          return;
        }
        value_type* newData = this->ObtainBlock_(parCapacity);
        this->ReleaseBlock_(FData, capacity);
        FData = newData;
        this->SetLog2CapacityPlusOne(Log2Entier(parCapacity) + 1);
      }

      void SetRawCapacity_ZeroHash(size_t parCapacity)
      {
        SetRawCapacity(parCapacity);
        ZeroHashValues(this->HashValuesAssumeNonZeroCapacity(), 2 * parCapacity);
      }

      // Rebuilds the storage at parCapacity (0 or a power of two, not below the
      // size), keeping every element at its data index. parHasher is called only
      // when shrinking from 2^15 or more, where slot words kept too few hash bits.
      // The new block is obtained and the elements moved before anything is
      // released: a failure leaves the storage unchanged.
      template <class HashFunctor>
      void SetCapacity(size_t parCapacity, HashFunctor parHasher)
      {
        const size_t capacity = this->Capacity();
        if (parCapacity == capacity)
          return;
        if (parCapacity == 0)
        {
          SetRawCapacity(0);
          return;
        }
        if (capacity == 0)
        {
          SetRawCapacity_ZeroHash(parCapacity);
          return;
        }
        const size_t count = this->size();
        const THashContainerUnpackedBaseData oldBase = this->UnpackAssumeNonZeroCapacity();
        value_type* const oldData = FData;
        value_type* const newData = this->ObtainBlock_(parCapacity);
        const fast_hash_key_index* oldHashValues = oldBase.HashValues;

        // Both capacities within the in-situ buffer: the elements stay where they
        // are, but the new slot array may overlap the old one. Only the in-situ
        // buffer can be handed out twice, so the same block implies the old capacity
        // is at most _InsituCapacity; the test says so, which lets the optimiser
        // bound the copy below by the size of savedSlots.
        fast_hash_key_index savedSlots[_InsituCapacity > 0 ? 2 * _InsituCapacity : 1];
        const bool sameBlock = _InsituCapacity > 0 && newData == oldData && capacity <= _InsituCapacity;
        if (sameBlock)
        {
          if constexpr (_InsituCapacity > 0)
            std::memcpy(savedSlots, oldHashValues, 2 * capacity * sizeof(fast_hash_key_index));
          oldHashValues = savedSlots;
        }
        else
        {
          try
          {
            RelocateN_NoOverlap(newData, oldData, count);
          }
          catch (...)
          {
            this->ReleaseBlock_(newData, parCapacity);
            throw;
          }
        }

        FData = newData;
        this->SetLog2CapacityPlusOne(Log2Entier(parCapacity) + 1);
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        ZeroHashValues(base.HashValues, base.HashCapacity);
        const uint32_t oldHashShift = oldBase.HashShift;
        const fast_hash_key_index oldDataSlotMask = oldBase.DataSlotMask;
        const bool keepsHashBits = base.HashShift >= oldHashShift;
        for (size_t i = 0; i < oldBase.HashCapacity; ++i)
        {
          const fast_hash_key_index word = oldHashValues[i];
          if (word == 0)
            continue;
          const fast_hash_key_index dataIndex = word & oldDataSlotMask;
          const fast_hash_key_index t = keepsHashBits ? base.Truncate(word >> oldHashShift) : base.Truncate(parHasher(newData[dataIndex]));
          fast_hash_key_index slot = base.HomeSlot(t);
          while (base.HashValues[slot] != 0)
            slot = (slot + 1) & base.HashSlotMask;
          base.HashValues[slot] = dataIndex | (t << base.HashShift);
        }
        if (!sameBlock)
          this->ReleaseBlock_(oldData, capacity);
      }

      // The smallest power of two not below parSize (at least 1).
      void GrowToAccomodateSize(size_t parSize) { SetCapacity(static_cast<size_t>(Pow2SuperieurOuEgal_AssumeNotZero(parSize)), &NeverCallNOPHash<value_type>); }

      bool GrowToAccomodateSizeIFN_ReturnHasGrown(size_t parSize)
      {
        if (this->Capacity() >= parSize)
          return false;
        GrowToAccomodateSize(parSize);
        return true;
      }

    private:
      // Copy assignment: the destination takes exactly the source's capacity and
      // slot words. A new block is filled completely before the old content goes,
      // so a failing allocation or element copy leaves the destination unchanged.
      // When the block is reused a failing copy leaves it empty (capacity kept).
      void CopyFrom_(const TFastHashInSituStorage& parOther)
      {
        const size_t otherCapacity = parOther.Capacity();
        const size_t otherCount = parOther.size();
        const size_t capacity = this->Capacity();
        const bool reuseBlock = otherCapacity == capacity || (otherCapacity <= _InsituCapacity && capacity <= _InsituCapacity && otherCapacity != 0);
        if (!reuseBlock)
        {
          value_type* newData = otherCapacity == 0 ? nullptr : this->ObtainBlock_(otherCapacity);
          if (otherCapacity != 0)
          {
            size_t built = 0;
            try
            {
              for (; built < otherCount; ++built)
                ::new (static_cast<void*>(newData + built)) value_type(parOther.FData[built]);
            }
            catch (...)
            {
              DestroyN(newData, built);
              this->ReleaseBlock_(newData, otherCapacity);
              throw;
            }
          }
          ReleaseObjects();
          this->ReleaseBlock_(FData, capacity);
          if (otherCapacity == 0)
            this->AssignDataToInSituData();
          else
            FData = newData;
          FSizeAndLog2CapacityPlusOne = parOther.FSizeAndLog2CapacityPlusOne;
          if (otherCapacity != 0)
            std::memcpy(this->HashValuesAssumeNonZeroCapacity(), parOther.HashValuesAssumeNonZeroCapacity(), 2 * otherCapacity * sizeof(fast_hash_key_index));
          return;
        }
        clear();
        if (otherCapacity == 0)
          return;
        if constexpr (_InsituCapacity > 0)
          if (otherCapacity <= _InsituCapacity)
            this->AssignDataToInSituData();
        this->SetLog2CapacityPlusOne(Log2Entier(otherCapacity) + 1);
        ZeroHashValues(this->HashValuesAssumeNonZeroCapacity(), 2 * otherCapacity);
        size_t built = 0;
        try
        {
          for (; built < otherCount; ++built)
            ::new (static_cast<void*>(FData + built)) value_type(parOther.FData[built]);
        }
        catch (...)
        {
          DestroyN(FData, built);
          throw;
        }
        std::memcpy(this->HashValuesAssumeNonZeroCapacity(), parOther.HashValuesAssumeNonZeroCapacity(), 2 * otherCapacity * sizeof(fast_hash_key_index));
        this->SetSize(otherCount);
      }
    };
  }
}
