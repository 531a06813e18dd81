// A map kept as a vector of (key, value) pairs: filled unsorted, then frozen
// once into a sorted, duplicate-free vector answered by binary search. For
// small tables built once and read often.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPair.h"

namespace Kovan
{
  // Orders pairs by their first member with the given comparator.
  template <class Comparator>
  struct TFirstComparator
  {
    Comparator FComparator;
    template <class P>
    bool operator()(const P& a, const P& b) const { return FComparator(a.first, b.first); }
  };

  template <bool MultiMap, class K, class V, class Comparator = std::less<K>, class Alloc = allocator<KovPair<K, V>>>
  class TVectorMapImpl : public evector<KovPair<K, V>, Alloc>
  {
    static_assert(!MultiMap, "only unique keys are supported");
    using Base = evector<KovPair<K, V>, Alloc>;

  protected:
    bool FFrozen = false;
    Comparator FComparator;

  public:
    using value_type = KovPair<K, V>;
    using typename Base::iterator;
    using typename Base::const_iterator;

    TVectorMapImpl() = default;
    explicit TVectorMapImpl(const Comparator& parComparator) : FComparator(parComparator) {}

    // Appends without sorting; a frozen map must be frozen again before lookups
    // use the binary search.
    void insert(const value_type& parPair)
    {
      this->push_back(parPair);
      FFrozen = false;
    }

    // Sorts by key; of equal keys the last one added is kept.
    void freeze()
    {
      if (FFrozen)
        return;
      std::reverse(this->begin(), this->end());
      TFirstComparator<Comparator> byKey{FComparator};
      std::stable_sort(this->begin(), this->end(), byKey);
      auto equalKeys = [this](const value_type& a, const value_type& b) { return !FComparator(a.first, b.first) && !FComparator(b.first, a.first); };
      iterator last = std::unique(this->begin(), this->end(), equalKeys);
      this->erase(last, this->end());
      FFrozen = true;
    }

    bool IsFrozen() const noexcept { return FFrozen; }

    // The entry of the key, or end(). A map that is not frozen is searched
    // linearly from its last entry, so the answer is right in either state.
    const_iterator find(const K& parKey) const
    {
      if (!FFrozen)
      {
        for (size_t i = this->size(); i > 0; --i)
        {
          const value_type& e = (*this)[i - 1];
          if (!FComparator(e.first, parKey) && !FComparator(parKey, e.first))
            return this->begin() + static_cast<ptrdiff_t>(i - 1);
        }
        return this->end();
      }
      const_iterator it = std::lower_bound(this->begin(), this->end(), parKey,
                                           [this](const value_type& e, const K& k) { return FComparator(e.first, k); });
      if (it == this->end() || FComparator(parKey, it->first))
        return this->end();
      return it;
    }
    iterator find(const K& parKey)
    {
      const_iterator it = static_cast<const TVectorMapImpl&>(*this).find(parKey);
      return this->begin() + (it - static_cast<const TVectorMapImpl&>(*this).begin());
    }

    bool contains(const K& parKey) const { return find(parKey) != this->end(); }
    // Position of the key's entry, or size() when absent.
    size_t index(const K& parKey) const { return static_cast<size_t>(find(parKey) - this->begin()); }

    const Comparator& GetComparator() const noexcept { return FComparator; }
  };

  template <class K, class V, class Comparator = std::less<K>, class Alloc = allocator<KovPair<K, V>>>
  class TVectorMap : public TVectorMapImpl<false, K, V, Comparator, Alloc>
  {
  public:
    using TVectorMapImpl<false, K, V, Comparator, Alloc>::TVectorMapImpl;
  };
}
