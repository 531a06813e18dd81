// The open-addressing hash maps and sets of the library: `TFastHashMap`,
// `TFastHashSet` and their in-situ forms. Elements lie densely in insertion
// order (an erase moves the last one into the hole), keys are hashed once per
// operation, and a probe rejects most foreign slots on the truncated hash kept
// in the slot word. No lock: the owner of a container serialises access.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/CompactPerformanceContainersHelpers.h"
#include "KovCore/Headers/HashFunctions.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  namespace FastContainerHelper
  {
    // Raised by Get for a key that is not in the container.
    [[noreturn]] void ThrowFastHashKeyNotFound();

    // What maps and sets share: probing, get-or-create, erase and iteration.
    // _IsMap says whether the key of an element is its `first` or the element itself.
    template <class _KeyType, class _ValueType, size_t _InSituCapacity, class _Hash, class _Equal, class _Ax, class _Traits, bool _IsMap>
    class TFastHashContainerCommon : public TFastHashInSituStorage<_ValueType, _InSituCapacity, _Ax, _Traits>
    {
      using Storage_ = TFastHashInSituStorage<_ValueType, _InSituCapacity, _Ax, _Traits>;

    public:
      using key_type = _KeyType;
      using value_type = _ValueType;
      using hasher = _Hash;
      using key_equal = _Equal;
      using size_type = size_t;
      using difference_type = ptrdiff_t;
      using reference = value_type&;
      using const_reference = const value_type&;
      using iterator = TTypedMemoryViewIterator<value_type, false, _Traits>;
      using const_iterator = TTypedMemoryViewIterator<value_type, true, _Traits>;
      using reverse_iterator = std::reverse_iterator<iterator>;
      using const_reverse_iterator = std::reverse_iterator<const_iterator>;
      using fast_hash_key = FastContainerHelper::fast_hash_key;
      using fast_hash_key_index = FastContainerHelper::fast_hash_key_index;

    protected:
      using Storage_::FData;

    public:
      static const key_type& KeyOf(const value_type& parValue) noexcept
      {
        if constexpr (_IsMap)
          return parValue.first;
        else
          return parValue;
      }

      template <class keylike_type>
      static fast_hash_key HashOf(const keylike_type& parKey)
      {
        return static_cast<fast_hash_key>(_Hash()(parKey));
      }

      iterator begin() noexcept { return iterator(FData); }
      iterator end() noexcept { return iterator(FData + this->size()); }
      const_iterator begin() const noexcept { return const_iterator(FData); }
      const_iterator end() const noexcept { return const_iterator(FData + this->size()); }
      const_iterator cbegin() const noexcept { return begin(); }
      const_iterator cend() const noexcept { return end(); }
      reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
      reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
      const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
      const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
      // Unchecked: the container must not be empty.
      reference front() noexcept { return FData[0]; }
      const_reference front() const noexcept { return FData[0]; }
      reference back() noexcept { return FData[this->size() - 1]; }
      const_reference back() const noexcept { return FData[this->size() - 1]; }

      // Walks the probe path of a key whose hash is known. Returns the slot of
      // the element with an equal key (outDataPtr set), or the empty slot that
      // ended the walk (outDataPtr null), where an insertion of the key belongs.
      // The container must have storage.
      template <class keylike_type>
      fast_hash_key_index FindSlotIndexUsingKnownHash(const keylike_type& parKey, fast_hash_key parHashValue, value_type*& outDataPtr) const
      {
        outDataPtr = nullptr;
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        const fast_hash_key_index t = base.Truncate(parHashValue);
        const fast_hash_key_index shiftedSourceHash = t << base.HashShift;
        fast_hash_key_index slotIndex = t << base.HashLeftShiftForQuantization;
        for (;;)
        {
          slotIndex &= base.HashSlotMask;
          const fast_hash_key_index word = base.HashValues[slotIndex];
          if (word == 0)
            return slotIndex;
          if (((word ^ shiftedSourceHash) & base.HashCompareMask) == 0)
          {
            value_type* e = FData + (word & base.DataSlotMask);
            if (_Equal()(KeyOf(*e), parKey))
            {
              outDataPtr = e;
              return slotIndex;
            }
          }
          ++slotIndex;
        }
      }

      template <class keylike_type>
      fast_hash_key_index FindSlotIndex(const keylike_type& parKey) const
      {
        value_type* unused;
        return FindSlotIndexUsingKnownHash(parKey, HashOf(parKey), unused);
      }

      // Null when absent; no hash is computed on an empty container.
      template <class keylike_type>
      value_type* FindDataIFP(const keylike_type& parKey) noexcept(noexcept(_Hash()(parKey)))
      {
        if (this->empty())
          return nullptr;
        value_type* found;
        FindSlotIndexUsingKnownHash(parKey, HashOf(parKey), found);
        return found;
      }
      template <class keylike_type>
      const value_type* FindDataIFP(const keylike_type& parKey) const noexcept(noexcept(_Hash()(parKey)))
      {
        return const_cast<TFastHashContainerCommon*>(this)->FindDataIFP(parKey);
      }

      template <class keylike_type>
      iterator find(const keylike_type& parKey)
      {
        value_type* found = FindDataIFP(parKey);
        return found != nullptr ? iterator(found) : end();
      }
      template <class keylike_type>
      const_iterator find(const keylike_type& parKey) const
      {
        const value_type* found = FindDataIFP(parKey);
        return found != nullptr ? const_iterator(found) : end();
      }

      template <class keylike_type>
      bool Contains(const keylike_type& parKey) const
      {
        return FindDataIFP(parKey) != nullptr;
      }

      template <class keylike_type>
      bool Erase_ReturnWasInContainer(const keylike_type& parKey)
      {
        if (this->empty())
          return false;
        return EraseIFPUsingSlotIndex_(FindSlotIndex(parKey), nullptr);
      }

      template <class keylike_type>
      void Erase_AssertWasInContainer(const keylike_type& parKey)
      {
        Erase_ReturnWasInContainer(parKey);
      }

      // Erases the element the iterator designates (found again by its key).
      void erase(const iterator& parWhere) { Erase_ReturnWasInContainer(KeyOf(*parWhere)); }

      // Appends an unconstructed element for a key known to be absent (a present
      // key is not detected: it gets a second element). The caller constructs the
      // element before any other operation on the container.
      template <class keylike_type>
      value_type* _CreateEmptySlotForUninitializedData(const keylike_type& parKey)
      {
        fast_hash_key_index slot;
        return CreateEmptySlot_(parKey, slot);
      }

      // Finds the element of an equal key (false), or appends an unconstructed one
      // for it (true); the key is hashed exactly once.
      template <class keylike_type>
      bool _GetOrCreateSlot_ReturnWasNew(const keylike_type& parKey, value_type** outValuePtr)
      {
        fast_hash_key_index slot;
        return GetOrCreate_(parKey, outValuePtr, slot);
      }

    protected:
      using Storage_::Storage_;
      TFastHashContainerCommon() noexcept = default;

      // True when p points into the elements and one more element would grow the
      // container, releasing (or, in situ, emptying) the block p lies in. An insertion
      // then works on a copy of such an argument.
      bool GrowthReleases_(const void* p) const noexcept
      {
        if (this->size() < this->Capacity())
          return false;
        const uintptr_t offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(FData);
        return offset < this->size() * sizeof(value_type);
      }

      template <class keylike_type>
      bool GetOrCreate_(const keylike_type& parKey, value_type** outValuePtr, fast_hash_key_index& outSlotIndex)
      {
        const fast_hash_key hashValue = HashOf(parKey);
        fast_hash_key_index slotIndex = 0;
        if (this->IsCapacityNonZero())
        {
          value_type* valueIFP;
          slotIndex = FindSlotIndexUsingKnownHash(parKey, hashValue, valueIFP);
          if (valueIFP != nullptr)
          {
            *outValuePtr = valueIFP;
            outSlotIndex = slotIndex;
            return false;
          }
        }
        const size_t oldSize = this->size();
        if (oldSize >= COMPACT_FASTHASH_SIZE_MASK) [[unlikely]]
          ThrowFastHashSizeLimitReached();
        if (oldSize >= this->Capacity())
          slotIndex = _GetOrCreateSlot_ReturnWasNew_HelperGrow(oldSize + 1, parKey, hashValue);
        WriteNewSlot_(slotIndex, oldSize, hashValue);
        *outValuePtr = FData + oldSize;
        outSlotIndex = slotIndex;
        return true;
      }

      // Grows a full container and finds the key's empty slot in the new slot
      // array, reusing the hash already computed.
      template <class keylike_type>
      [[gnu::noinline]] fast_hash_key_index _GetOrCreateSlot_ReturnWasNew_HelperGrow(size_t parSizeNeeded, const keylike_type& parKey, fast_hash_key parHash)
      {
        this->GrowToAccomodateSize(parSizeNeeded);
        value_type* unused;
        return FindSlotIndexUsingKnownHash(parKey, parHash, unused);
      }

      template <class keylike_type>
      value_type* CreateEmptySlot_(const keylike_type& parKey, fast_hash_key_index& outSlotIndex)
      {
        const size_t oldSize = this->size();
        if (oldSize >= COMPACT_FASTHASH_SIZE_MASK) [[unlikely]]
          ThrowFastHashSizeLimitReached();
        this->GrowToAccomodateSizeIFN_ReturnHasGrown(oldSize + 1);
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        const fast_hash_key hashValue = HashOf(parKey);
        fast_hash_key_index slot = base.HomeSlot(base.Truncate(hashValue));
        while (base.HashValues[slot] != 0)
          slot = (slot + 1) & base.HashSlotMask;
        WriteNewSlot_(slot, oldSize, hashValue);
        outSlotIndex = slot;
        return FData + oldSize;
      }

      void WriteNewSlot_(fast_hash_key_index parSlotIndex, size_t parDataIndex, fast_hash_key parHashValue) noexcept
      {
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        base.HashValues[parSlotIndex] = static_cast<fast_hash_key_index>(parDataIndex) | (base.Truncate(parHashValue) << base.HashShift);
        this->IncSize_returnOldSize();
      }

      // Undoes the insertion of the last element, whose construction failed.
      void RollbackLastInsertion_(fast_hash_key_index parSlotIndex) noexcept
      {
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        ClearSlotAndBubbleDown(base.HashValues, base.HashSlotMask, base.HashShift, base.HashLeftShiftForQuantization, parSlotIndex);
        this->SetSize(base.Size - 1);
      }

      // Runs the construction of a freshly counted element; if it throws, the
      // element is uncounted again and its slot removed.
      template <class Construct>
      void ConstructOrRollback_(fast_hash_key_index parSlotIndex, Construct&& parConstruct)
      {
        try
        {
          parConstruct();
        }
        catch (...)
        {
          RollbackLastInsertion_(parSlotIndex);
          throw;
        }
      }

      // Removes the element of a used slot: backward-shift the slot array, move
      // the last element into the hole, destroy the erased one, and halve the
      // capacity once the container is at most half full.
      bool EraseIFPUsingSlotIndex_(fast_hash_key_index parSlotIndex, value_type* varValueToSwapWithBeforeErasing)
      {
        static_assert(ContainerTraits::TVectorTraits<value_type>::RELOCATE_AS_BYTES || std::is_nothrow_move_constructible_v<value_type>,
                      "an erase moves the last element into the hole and must not fail half-way");
        const THashContainerUnpackedBaseData base = this->UnpackAssumeNonZeroCapacity();
        const fast_hash_key_index word = base.HashValues[parSlotIndex];
        if (word == 0)
          return false;
        const fast_hash_key_index dataIndex = word & base.DataSlotMask;
        ClearSlotAndBubbleDown(base.HashValues, base.HashSlotMask, base.HashShift, base.HashLeftShiftForQuantization, parSlotIndex);
        if constexpr (!_IsMap)
        {
          if (varValueToSwapWithBeforeErasing != nullptr)
          {
            using std::swap;
            swap(FData[dataIndex], *varValueToSwapWithBeforeErasing);
          }
        }
        const size_t sizeBefore = base.Size;
        const fast_hash_key_index last = static_cast<fast_hash_key_index>(sizeBefore - 1);
        if (dataIndex != last)
        {
          // The moved element's slot is found by its data index along its probe
          // path, so even a duplicate key cannot redirect another slot.
          const fast_hash_key_index t = base.Truncate(HashOf(KeyOf(FData[last])));
          fast_hash_key_index slot = base.HomeSlot(t);
          while ((base.HashValues[slot] & base.DataSlotMask) != last || base.HashValues[slot] == 0)
            slot = (slot + 1) & base.HashSlotMask;
          base.HashValues[slot] = (base.HashValues[slot] & ~base.DataSlotMask) | dataIndex;
        }
        FData[dataIndex].~value_type();
        if (dataIndex != last)
          RelocateN_NoOverlap(FData + dataIndex, FData + last, 1);
        this->SetSize(sizeBefore - 1);
        if (2 * sizeBefore <= base.Capacity && !this->IsUsingInSituStorage())
        {
          // Shrinking only gives memory back: when its block cannot be had the
          // container simply stays at its capacity.
          try
          {
            if constexpr (_IsMap)
              this->SetCapacity(base.Capacity / 2, &RawHashFirst<_Hash, value_type>);
            else
              this->SetCapacity(base.Capacity / 2, &RawHash<_Hash, value_type>);
          }
          catch (...)
          {
          }
        }
        return true;
      }
    };
  }

  template <class _KeyType, class _DataType, size_t _InSituCapacity, class _Hash, class _Equal, class _Ax, class _Traits>
  class TFastHashMapWithInSituStorage
    : public FastContainerHelper::TFastHashContainerCommon<_KeyType, KovPair<_KeyType, _DataType>, _InSituCapacity, _Hash, _Equal, _Ax, _Traits, true>
  {
    using Common_ = FastContainerHelper::TFastHashContainerCommon<_KeyType, KovPair<_KeyType, _DataType>, _InSituCapacity, _Hash, _Equal, _Ax, _Traits, true>;

  public:
    using data_type = _DataType;
    using mapped_type = _DataType;
    using typename Common_::value_type;
    using typename Common_::iterator;
    using typename Common_::const_iterator;
    using typename Common_::fast_hash_key_index;

  protected:
    using Common_::FData;

  public:
    TFastHashMapWithInSituStorage() noexcept = default;

    // Pointer to the data of the key, null when absent.
    template <class keylike_type>
    data_type* GetIFP(const keylike_type& parKey)
    {
      value_type* found = this->FindDataIFP(parKey);
      return found != nullptr ? &found->second : nullptr;
    }
    template <class keylike_type>
    const data_type* GetIFP(const keylike_type& parKey) const
    {
      const value_type* found = this->FindDataIFP(parKey);
      return found != nullptr ? &found->second : nullptr;
    }
    template <class keylike_type>
    data_type GetIFP(const keylike_type& parKey, const data_type& parValueIfNotFound) const
    {
      const value_type* found = this->FindDataIFP(parKey);
      return found != nullptr ? found->second : parValueIfNotFound;
    }

    // The data of a key that must be present; an absent key throws
    // std::out_of_range rather than reading outside the container.
    template <class keylike_type>
    data_type& Get(const keylike_type& parKey)
    {
      value_type* found = this->FindDataIFP(parKey);
      if (found == nullptr) [[unlikely]]
        FastContainerHelper::ThrowFastHashKeyNotFound();
      return found->second;
    }
    template <class keylike_type>
    const data_type& Get(const keylike_type& parKey) const
    {
      return const_cast<TFastHashMapWithInSituStorage*>(this)->Get(parKey);
    }

    // The data of the key, created value-initialised when absent.
    template <class keylike_type>
    data_type& operator[](const keylike_type& parKey)
    {
      data_type* result;
      AddOrGetKey_ReturnValueAndWasNotInContainerFlag(parKey, result);
      return *result;
    }

    template <class keylike_type>
    bool AddOrGetKey_ReturnValueAndWasNotInContainerFlag(const keylike_type& parKey, data_type*& outPtr)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return AddOrGetKey_ReturnValueAndWasNotInContainerFlag(key, outPtr);
        }
      value_type* element;
      fast_hash_key_index slot;
      const bool created = this->GetOrCreate_(parKey, &element, slot);
      if (created)
        this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(TFirstOnlyConstructTag(), parKey); });
      outPtr = &element->second;
      return created;
    }

    // Adds (key, data) when the key is absent; a present element is left as it was.
    template <class keylike_type, class datalike_type>
    KovPair<iterator, bool> Insert_KeepOldIFN(const keylike_type& parKey, datalike_type&& parData)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return Insert_KeepOldIFN(key, std::forward<datalike_type>(parData));
        }
      if constexpr (std::is_constructible_v<std::decay_t<datalike_type>, datalike_type&&>)
        if (this->GrowthReleases_(&parData)) [[unlikely]]
        {
          std::decay_t<datalike_type> data(std::forward<datalike_type>(parData));
          return Insert_KeepOldIFN(parKey, std::move(data));
        }
      value_type* element;
      fast_hash_key_index slot;
      const bool created = this->GetOrCreate_(parKey, &element, slot);
      if (created)
        this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(parKey, std::forward<datalike_type>(parData)); });
      return KovPair<iterator, bool>(iterator(element), created);
    }

    KovPair<iterator, bool> insert(const value_type& parValue) { return Insert_KeepOldIFN(parValue.first, parValue.second); }

    // Adds (key, data), or assigns data to a present key's element.
    template <class keylike_type, class datalike_type>
    KovPair<iterator, bool> Insert_OverwriteIFN(const keylike_type& parKey, datalike_type&& parData)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return Insert_OverwriteIFN(key, std::forward<datalike_type>(parData));
        }
      if constexpr (std::is_constructible_v<std::decay_t<datalike_type>, datalike_type&&>)
        if (this->GrowthReleases_(&parData)) [[unlikely]]
        {
          std::decay_t<datalike_type> data(std::forward<datalike_type>(parData));
          return Insert_OverwriteIFN(parKey, std::move(data));
        }
      value_type* element;
      fast_hash_key_index slot;
      const bool created = this->GetOrCreate_(parKey, &element, slot);
      if (created)
        this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(parKey, std::forward<datalike_type>(parData)); });
      else
        element->second = std::forward<datalike_type>(parData);
      return KovPair<iterator, bool>(iterator(element), created);
    }

    // For a key known to be absent: no lookup, no key comparison.
    template <class keylike_type, class datalike_type>
    iterator Insert_AssertNotInContainer(const keylike_type& parKey, datalike_type&& parData)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return Insert_AssertNotInContainer(key, std::forward<datalike_type>(parData));
        }
      if constexpr (std::is_constructible_v<std::decay_t<datalike_type>, datalike_type&&>)
        if (this->GrowthReleases_(&parData)) [[unlikely]]
        {
          std::decay_t<datalike_type> data(std::forward<datalike_type>(parData));
          return Insert_AssertNotInContainer(parKey, std::move(data));
        }
      fast_hash_key_index slot;
      value_type* element = this->CreateEmptySlot_(parKey, slot);
      this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(parKey, std::forward<datalike_type>(parData)); });
      return iterator(element);
    }

    template <class keylike_type>
    void erase(const keylike_type& parKey)
    {
      this->Erase_ReturnWasInContainer(parKey);
    }
    void erase(const iterator& parWhere) { Common_::erase(parWhere); }
    void erase(iterator& parWhere) { Common_::erase(parWhere); }
    void erase(iterator&& parWhere) { Common_::erase(parWhere); }

    bool EraseIFPUsingSlotIndex(fast_hash_key_index parSlotIndex) { return this->EraseIFPUsingSlotIndex_(parSlotIndex, nullptr); }
  };

  template <class _KeyType, size_t _InSituCapacity, class _Hash, class _Equal, class _Ax, class _Traits>
  class TFastHashSetWithInSituStorage
    : public FastContainerHelper::TFastHashContainerCommon<_KeyType, _KeyType, _InSituCapacity, _Hash, _Equal, _Ax, _Traits, false>
  {
    using Common_ = FastContainerHelper::TFastHashContainerCommon<_KeyType, _KeyType, _InSituCapacity, _Hash, _Equal, _Ax, _Traits, false>;

  public:
    using typename Common_::value_type;
    using typename Common_::iterator;
    using typename Common_::fast_hash_key_index;

    TFastHashSetWithInSituStorage() noexcept = default;

    template <class keylike_type>
    KovPair<iterator, bool> Insert_KeepOldIFN(const keylike_type& parKey)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return Insert_KeepOldIFN(key);
        }
      value_type* element;
      fast_hash_key_index slot;
      const bool created = this->GetOrCreate_(parKey, &element, slot);
      if (created)
        this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(parKey); });
      return KovPair<iterator, bool>(iterator(element), created);
    }

    KovPair<iterator, bool> insert(const value_type& parValue) { return Insert_KeepOldIFN(parValue); }

    template <class keylike_type>
    iterator Insert_AssertNotInContainer(const keylike_type& parKey)
    {
      if constexpr (std::is_copy_constructible_v<keylike_type>)
        if (this->GrowthReleases_(&parKey)) [[unlikely]]
        {
          const keylike_type key(parKey);
          return Insert_AssertNotInContainer(key);
        }
      fast_hash_key_index slot;
      value_type* element = this->CreateEmptySlot_(parKey, slot);
      this->ConstructOrRollback_(slot, [&] { ::new (static_cast<void*>(element)) value_type(parKey); });
      return iterator(element);
    }

    // With a non-null varValueToSwapWithBeforeErasing the caller receives the
    // erased key there, and its former value is destroyed in its place.
    bool EraseIFPUsingSlotIndex(fast_hash_key_index parSlotIndex, value_type* varValueToSwapWithBeforeErasing)
    {
      return this->EraseIFPUsingSlotIndex_(parSlotIndex, varValueToSwapWithBeforeErasing);
    }
  };

  template <class _KeyType, class _DataType, class _Hash = HashWrap::default_hash<_KeyType>, class _Equal = HashWrap::default_equal<_KeyType>,
            class _Ax = allocator<KovPair<_KeyType, _DataType>>, class _Traits = ContainerTraits::TMapTraits<_KeyType, _DataType>>
  class TFastHashMap : public TFastHashMapWithInSituStorage<_KeyType, _DataType, 0, _Hash, _Equal, _Ax, _Traits>
  {
  public:
    TFastHashMap() noexcept = default;
  };

  template <class _KeyType, class _Hash = HashWrap::default_hash<_KeyType>, class _Equal = HashWrap::default_equal<_KeyType>, class _Ax = allocator<_KeyType>>
  class TFastHashSet : public TFastHashSetWithInSituStorage<_KeyType, 0, _Hash, _Equal, _Ax, ContainerTraits::TSetTraits<_KeyType>>
  {
  public:
    TFastHashSet() noexcept = default;
  };
}
