// The core library's in-place sort: a quicksort (median-of-three or ninther
// pivot, recursion into the smaller part only) finished by insertion sort, with
// a three-way partition for keys with duplicates or a two-way one for keys
// known to be distinct; and ProjectiveSort, which sorts objects by a projected
// key through a permutation, writing each object to its final place once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  // a < b with the element type's own operator.
  struct lesspred
  {
    template <class T>
    bool operator()(const T& a, const T& b) const { return a < b; }
  };

  // a.first < b.first.
  struct less_first
  {
    template <class P>
    bool operator()(const P& a, const P& b) const { return a.first < b.first; }
  };

  namespace SortHelpers
  {
    // Ranges of at most this many elements are left to the insertion sort.
    inline constexpr ptrdiff_t INSERTION_SORT_THRESHOLD = 32;
    // Up to this many bytes, a scratch block of ProjectiveSort lives on the
    // machine stack (the bound of KOV_STACKLOCAL_ALLOCA_IFP); larger ones come
    // from the stack-local allocator, which is returned on every way out.
    inline constexpr size_t STACK_SCRATCH_BYTES = limit_for_alloca - 16;

    inline constexpr bool ScratchFitsOnStack(size_t parBytes) noexcept { return parBytes <= STACK_SCRATCH_BYTES; }

    template <class It>
    inline void SwapAt_(It a, It b)
    {
      using std::swap;
      if (a != b)
        swap(*a, *b);
    }

    // Orders the three elements so that b holds the median.
    template <class It, class Pred>
    inline void MedianOf3(It a, It b, It c, Pred& pred)
    {
      if (pred(*b, *a))
        SwapAt_(a, b);
      if (pred(*c, *b))
        SwapAt_(b, c);
      if (pred(*b, *a))
        SwapAt_(a, b);
    }

    // Puts the pivot estimate at mid: a median of three up to 41 elements,
    // Tukey's ninther beyond.
    template <class It, class Pred>
    inline void MedianEstimate(It first, It mid, It lastElement, Pred& pred)
    {
      const ptrdiff_t d = lastElement - first;
      if (d <= 40)
      {
        MedianOf3(first, mid, lastElement, pred);
        return;
      }
      const ptrdiff_t s = (d + 1) / 8;
      MedianOf3(first, first + s, first + 2 * s, pred);
      MedianOf3(mid - s, mid, mid + s, pred);
      MedianOf3(lastElement - 2 * s, lastElement - s, lastElement, pred);
      MedianOf3(first + s, mid, lastElement - s, pred);
    }

    // Moves [parFirstRead, parLastRead) one place to the right, the last first.
    template <class It>
    inline void RelocateN_OneStepToTheRight_AssumeNotEmpty(It parFirstRead, It parLastRead)
    {
      std::move_backward(parFirstRead, parLastRead, parLastRead + 1);
    }

    template <class It, class Pred>
    void InsertionSortImpl(It first, It last, Pred& pred)
    {
      if (last - first < 2)
        return;
      for (It i = first + 1; i < last; ++i)
      {
        auto taken = std::move(*i);
        if (pred(taken, *first))
        {
          RelocateN_OneStepToTheRight_AssumeNotEmpty(first, i);
          *first = std::move(taken);
        }
        else
        {
          // The element at first does not come after taken, so it stops the walk.
          It j = i;
          for (It prev = j - 1; pred(taken, *prev); --prev)
          {
            *j = std::move(*prev);
            j = prev;
          }
          *j = std::move(taken);
        }
      }
    }

    // Partitions [first, last) (at least 3 elements) around a pivot P and
    // returns (lo, hi): before lo every element comes before P, from hi on
    // every element comes after it, and [lo, hi) is equal to P (only P itself
    // with AssumeNoEqual). The scans are bounded by the range even when a
    // caller breaks the AssumeNoEqual promise; the order is then merely poorer.
    template <bool AssumeNoEqual, class It, class Pred>
    KovPair<It, It> UnguardedPartition(It first, It last, Pred& pred)
    {
      const ptrdiff_t n = last - first;
      const It mid = first + n / 2;
      MedianEstimate(first, mid, last - 1, pred);

      if constexpr (AssumeNoEqual)
      {
        SwapAt_(first, mid);
        const It pivot = first;
        It fwd = first + 1;
        while (fwd < last && pred(*fwd, *pivot))
          ++fwd;
        It f = last - 1;
        while (pred(*pivot, *f))
          --f;
        while (fwd < f)
        {
          SwapAt_(fwd, f);
          do
            ++fwd;
          while (pred(*fwd, *pivot));
          do
            --f;
          while (pred(*pivot, *f));
        }
        SwapAt_(first, f);
        return KovPair<It, It>(f, f + 1);
      }
      else
      {
        // The run [pf, pl) holds the elements equal to the pivot; *pf is one of them.
        It pf = mid;
        It pl = mid + 1;
        while (pf > first && !pred(*(pf - 1), *pf) && !pred(*pf, *(pf - 1)))
          --pf;
        while (pl < last && !pred(*pl, *pf) && !pred(*pf, *pl))
          ++pl;
        It fs = pl;
        It bs = pf;
        for (;;)
        {
          while (fs < last)
          {
            if (pred(*pf, *fs))
              ++fs;
            else if (pred(*fs, *pf))
              break;
            else
            {
              SwapAt_(pl, fs);
              ++pl;
              ++fs;
            }
          }
          while (bs > first)
          {
            if (pred(*(bs - 1), *pf))
              --bs;
            else if (pred(*pf, *(bs - 1)))
              break;
            else
            {
              SwapAt_(bs - 1, pf - 1);
              --pf;
              --bs;
            }
          }
          const bool backwardDone = bs == first;
          const bool forwardDone = fs == last;
          if (backwardDone && forwardDone)
            return KovPair<It, It>(pf, pl);
          if (backwardDone)
          {
            // An element less than the pivot at fs: shift the run right by one.
            if (pl != fs)
              SwapAt_(pf, pl);
            ++pl;
            SwapAt_(pf, fs);
            ++pf;
            ++fs;
          }
          else if (forwardDone)
          {
            // An element greater than the pivot at bs - 1: shift the run left by one.
            --pf;
            if (pf != bs - 1)
              SwapAt_(bs - 1, pf);
            --bs;
            SwapAt_(pf, pl - 1);
            --pl;
          }
          else
          {
            SwapAt_(fs, bs - 1);
            ++fs;
            --bs;
          }
        }
      }
    }

    // Quicksort down to ranges of 32 elements, then insertion sort. Only the
    // smaller part is recursed into, so the depth stays within log2 of the size.
    template <bool AssumeNoEqual, class It, class Pred>
    void SortImpl(It first, It last, Pred& pred)
    {
      while (last - first > INSERTION_SORT_THRESHOLD)
      {
        const KovPair<It, It> split = UnguardedPartition<AssumeNoEqual>(first, last, pred);
        if (split.first - first < last - split.second)
        {
          SortImpl<AssumeNoEqual>(first, split.first, pred);
          first = split.second;
        }
        else
        {
          SortImpl<AssumeNoEqual>(split.second, last, pred);
          last = split.first;
        }
      }
      InsertionSortImpl(first, last, pred);
    }

    // The scratch blocks hold records that may need destruction, so they are
    // taken as raw bytes; both sources give 16-byte alignment.
    using TScratchBytes_ = TStackLocal::TAllocation<unsigned char>;
  }

  template <class It>
  inline void Sort(It parFirst, It parLast)
  {
    lesspred pred;
    SortHelpers::SortImpl<false>(parFirst, parLast, pred);
  }

  template <class It, class Pred>
  inline void Sort(It parFirst, It parLast, Pred pred)
  {
    SortHelpers::SortImpl<false>(parFirst, parLast, pred);
  }

  // Fills parReorder (one entry per element) with the permutation that sorts
  // the range by projected key: entry k is the index of the element that must
  // end at position k. Each projection is evaluated once.
  template <bool AssumeNoEqual, class It, class Projector>
  void ComputeReordering(TTypedMemoryView<uint32_t> parReorder, It parFirst, It parLast, Projector& parProjector)
  {
    using TKey = std::remove_cvref_t<std::invoke_result_t<Projector&, decltype(*parFirst)>>;
    using TRecord = KovPair<TKey, uint32_t>;
    static_assert(alignof(TRecord) <= 16, "scratch blocks are 16-byte aligned");
    const size_t n = static_cast<size_t>(parLast - parFirst);
    const size_t recordBytes = CheckedArrayBytes(n, sizeof(TRecord));
    SortHelpers::TScratchBytes_ records(recordBytes, KOV_STACKLOCAL_ALLOCA_IFP(recordBytes));
    TRecord* r = reinterpret_cast<TRecord*>(records.Data);
    size_t built = 0;
    try
    {
      for (; built < n; ++built)
        ::new (static_cast<void*>(r + built)) TRecord(parProjector(parFirst[static_cast<ptrdiff_t>(built)]), static_cast<uint32_t>(built));
      less_first pred;
      SortHelpers::SortImpl<AssumeNoEqual>(r, r + n, pred);
    }
    catch (...)
    {
      DestroyN(r, built);
      throw;
    }
    for (size_t k = 0; k < n; ++k)
      parReorder[k] = r[k].second;
    DestroyN(r, n);
  }

  // Moves every element to its place in the permutation by following cycles;
  // every entry of the permutation ends as 0xFFFFFFFF.
  template <class It>
  void ApplyReordering(It parFirst, It parLast, TTypedMemoryView<uint32_t> parReorder_BewareWillBeOverwritten)
  {
    constexpr uint32_t PLACED = 0xFFFFFFFFu;
    const size_t n = static_cast<size_t>(parLast - parFirst);
    if (n < 2)
      return;
    uint32_t* reorder = parReorder_BewareWillBeOverwritten.Data();
    for (size_t i = 0; i < n; ++i)
    {
      if (reorder[i] == PLACED)
        continue;
      if (reorder[i] == i)
      {
        reorder[i] = PLACED;
        continue;
      }
      auto taken = std::move(parFirst[static_cast<ptrdiff_t>(i)]);
      size_t j = i;
      for (;;)
      {
        const size_t from = reorder[j];
        reorder[j] = PLACED;
        if (from == i)
        {
          parFirst[static_cast<ptrdiff_t>(j)] = std::move(taken);
          break;
        }
        parFirst[static_cast<ptrdiff_t>(j)] = std::move(parFirst[static_cast<ptrdiff_t>(from)]);
        j = from;
      }
    }
  }

  // Sorts the objects by parProjector(object) without moving them during the
  // sort; the range must hold fewer than 0xFFFFFFFF elements.
  template <bool AssumeNoEqual, class It, class Projector>
  void ProjectiveSort(It parFirst, It parLast, Projector parProjector)
  {
    const size_t n = static_cast<size_t>(parLast - parFirst);
    if (n < 2)
      return;
    if (n >= 0xFFFFFFFFu)
      throw std::length_error("range too large for a 32-bit permutation");
    const size_t permutationBytes = CheckedArrayBytes(n, sizeof(uint32_t));
    TTypedMemoryViewForAlloca<uint32_t> permutation(n, KOV_STACKLOCAL_ALLOCA_IFP(permutationBytes));
    ComputeReordering<AssumeNoEqual>(permutation, parFirst, parLast, parProjector);
    ApplyReordering(parFirst, parLast, permutation);
  }
}
