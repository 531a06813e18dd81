// A fixed-size, set-associative cache map: IndexCount sets of up to WayCount
// entries, each set kept in recency order, the least recently used entry of a
// full set evicted by the next insertion into it. It never allocates, and it
// forgets: a key found once may be gone later.
#pragma once
#include <cstddef>
#include <utility>

#include "KovCore/Headers/ArithmeticUtility.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/HashFunctions.h"
#include "KovCore/Headers/KovPair.h"

namespace Kovan
{
  template <class Key, class Data, size_t _IndexCount, size_t _WayCount>
  class TConstantSpaceNonConservativeMap
  {
  public:
    static constexpr size_t IndexCount = _IndexCount;
    static constexpr size_t WayCount = _WayCount;
    static constexpr size_t EntryCount = IndexCount * WayCount;
    static_assert(IsPowerOfTwo(IndexCount), "the set index is a masked hash");
    static_assert(WayCount > 0, "a set holds at least one entry");

    using TEntry = KovPair<Key, Data>;

    // One set: entry 0 is the most recently used, the last the least.
    class TMultiWayEntry : public TMaxSizedArray<TEntry, WayCount>
    {
      using Base = TMaxSizedArray<TEntry, WayCount>;

    public:
      // Stores the pair as the most recent entry, evicting the least recent
      // one when the set is full. The key must not be in the set.
      void Insert_AssertNotInContainer(const Key& parKey, const Data& parValue)
      {
        TEntry entry(parKey, parValue);  // the arguments may live in the entry overwritten below
        if (this->size() < WayCount)
          ::new (static_cast<void*>(this->_push_back_unitialized_object_return_ptr())) TEntry(std::move(entry));
        else
          this->back() = std::move(entry);
        BringItemToFront(this->size() - 1);
      }

      // Makes entry index the most recent; the others keep their order.
      void BringItemToFront(size_t index)
      {
        if (index == 0)
          return;
        TEntry saved((*this)[index]);
        for (size_t j = index; j > 0; --j)
          (*this)[j] = (*this)[j - 1];
        (*this)[0] = saved;
      }

      // Index of the key in the set, or size() when absent.
      size_t IndexOf(const Key& parKey) const
      {
        size_t i = 0;
        for (; i < this->size(); ++i)
          if ((*this)[i].first == parKey)
            break;
        return i;
      }
    };

  private:
    TFixedSizeArrayWithConstructorsControl<TMultiWayEntry, IndexCount, false, false> FTable;

    TMultiWayEntry& SetOf_(const Key& parKey) { return FTable[HashWrap::default_hash<Key>()(parKey) & (IndexCount - 1)]; }
    const TMultiWayEntry& SetOf_(const Key& parKey) const { return FTable[HashWrap::default_hash<Key>()(parKey) & (IndexCount - 1)]; }

  public:
    // Finds or adds the key and makes it the most recent of its set; outValue
    // points at its value. True when the key was absent: the value is then
    // default-constructed for the caller to fill.
    bool AddOrGetKey_ReturnValueAndWasNotInContainerFlag(const Key& parKey, Data*& outValue)
    {
      TMultiWayEntry& set = SetOf_(parKey);
      const size_t j = set.IndexOf(parKey);
      const bool wasAbsent = j == set.size();
      if (wasAbsent)
        set.Insert_AssertNotInContainer(parKey, Data());
      else
        set.BringItemToFront(j);
      outValue = &set[0].second;
      return wasAbsent;
    }

    // Whether the key is present; recency is not changed.
    bool Contains(const Key& parKey) const
    {
      const TMultiWayEntry& set = SetOf_(parKey);
      return set.IndexOf(parKey) != set.size();
    }
    // Whether the key is present; if so it becomes the most recent.
    bool ContainsBringToFrontIFN(const Key& parKey) { return GetValuePtrBringToFrontIFP(parKey) != nullptr; }

    // The key's value, made the most recent; null when absent.
    Data* GetValuePtrBringToFrontIFP(const Key& parKey)
    {
      TMultiWayEntry& set = SetOf_(parKey);
      const size_t j = set.IndexOf(parKey);
      if (j == set.size())
        return nullptr;
      set.BringItemToFront(j);
      return &set[0].second;
    }

    // Inserts the pair when the key is absent; either way the key becomes the
    // most recent. True when it was already in (its value is left unchanged).
    bool InsertOrBringToFrontIFN_ReturnIsAlreadyIn(const Key& parKey, const Data& parValue)
    {
      TMultiWayEntry& set = SetOf_(parKey);
      const size_t j = set.IndexOf(parKey);
      if (j == set.size())
      {
        set.Insert_AssertNotInContainer(parKey, parValue);
        return false;
      }
      set.BringItemToFront(j);
      return true;
    }

    // The key's value without touching recency; null when absent.
    const Data* find(const Key& parKey) const
    {
      const TMultiWayEntry& set = SetOf_(parKey);
      const size_t j = set.IndexOf(parKey);
      return j == set.size() ? nullptr : &set[j].second;
    }

    void clear()
    {
      for (size_t i = 0; i < IndexCount; ++i)
        FTable[i].clear();
    }

    // Read access to one set, for inspection.
    const TMultiWayEntry& Set(size_t parIndex) const { return FTable[parIndex]; }
  };
}
