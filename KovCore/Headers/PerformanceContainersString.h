// The hash and equality functors of string-keyed containers: a string, a C string, a
// (begin, end) pair and a slice of one text hash alike, with or without regard to
// letter case, so a map of strings is looked up with any of them without building one.
#pragma once
#include <cstddef>
#include <cstring>

#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  // Bounded C-library comparisons; like them, they stop at the first NUL.
  struct _StringUtilCaseSensitive
  {
    // The a == b shortcut answers true for the same pointer without reading any unit; otherwise at
    // most n units are compared. For example, "abc" against "abd" is equal with n = 2 and unequal
    // with n = 3.
    static bool Equal(const char* a, const char* b, size_t n) noexcept { return a == b || std::strncmp(a, b, n) == 0; }
    static bool Equal(const wchar_t* a, const wchar_t* b, size_t n) noexcept { return a == b || std::wcsncmp(a, b, n) == 0; }
    template <class C>
    static bool Less(const C* aFirst, const C* aLast, const C* bFirst, const C* bLast) noexcept
    {
      // A range is never less than itself, so identical ranges answer false without a compare
      // call.
      if (aFirst == bFirst && aLast == bLast)
        return false;
      const size_t a = size_t(aLast - aFirst);
      const size_t b = size_t(bLast - bFirst);
      // Units are compared only over the shorter length. When that prefix ties, the shorter range
      // sorts first, so "ab" is less than "abc", and two equal ranges of the same length give
      // false.
      const int cmp = TKovCharFuncs<C>::Compare(aFirst, bFirst, a < b ? a : b);
      return cmp != 0 ? cmp < 0 : a < b;
    }
  };

  // Same contract as the case-sensitive utility, with letters compared through CompareNoCase.
  // Equal is a template here, so any unit type that TKovCharFuncs supports works.
  struct _StringUtilCaseInsensitive
  {
    template <class C>
    static bool Equal(const C* a, const C* b, size_t n) noexcept
    {
      return a == b || TKovCharFuncs<C>::CompareNoCase(a, b, n) == 0;
    }
    template <class C>
    static bool Less(const C* aFirst, const C* aLast, const C* bFirst, const C* bLast) noexcept
    {
      if (aFirst == bFirst && aLast == bLast)
        return false;
      const size_t a = size_t(aLast - aFirst);
      const size_t b = size_t(bLast - bFirst);
      // As in the case-sensitive Less, a tie on the shared prefix is broken by length, so "AB"
      // against "abc" gives true.
      const int cmp = TKovCharFuncs<C>::CompareNoCase(aFirst, bFirst, a < b ? a : b);
      return cmp != 0 ? cmp < 0 : a < b;
    }
  };

  namespace StringFunctors_
  {
    template <class C>
    inline bool EqualUnitsNoCase(const C* a, const C* b, size_t n) noexcept
    {
      // Each unit is lowered through TKovCharFuncs before the comparison. Callers have already
      // matched the lengths, and n = 0 returns true.
      for (size_t i = 0; i < n; ++i)
        if (TKovCharFuncs<C>::ToLower(a[i]) != TKovCharFuncs<C>::ToLower(b[i]))
          return false;
      return true;
    }
    template <class C>
    inline size_t Length(const C* s) noexcept
    {
      // A null C string counts as empty, so in EqualUnits_ it matches an empty slice.
      return s == nullptr ? 0 : TKovCharFuncs<C>::Length(s);
    }
  }

  template <class string_type, TCaseSensitiveness case_sensitiveness>
  struct TStringHash;
  template <class string_type, TCaseSensitiveness case_sensitiveness>
  struct TStringEqual;

  template <class C, class Tr, class A, TCaseSensitiveness case_sensitiveness>
  struct TStringHash<TKovString<C, Tr, A>, case_sensitiveness>
  {
    using kovstring_type = TKovString<C, Tr, A>;
    using slice_type = TKovStringSlice<C, Tr, A>;
    using char_type = C;
    using range_type = KovPair<const C*, const C*>;
    // For a map lookup to find its key, every overload must give one hash value for texts that
    // TStringEqual of the same sensitiveness calls equal.
    static constexpr bool SENSITIVE_ = case_sensitiveness == CASE_SENSITIVE;

    size_t operator()(const kovstring_type& s) const noexcept { return SENSITIVE_ ? s.Hash() : s.HashCaseInsensitive(); }
    // s must not be null; it is dereferenced and hashed like the string it points to.
    size_t operator()(const kovstring_type* s) const noexcept { return (*this)(*s); }
    size_t operator()(const char_type* s) const noexcept
    {
      // A null C string hashes to 0.
      if (s == nullptr)
        return 0;
      return SENSITIVE_ ? HashStringCaseSensitive(s) : HashStringCaseInsensitive(s);
    }
    size_t operator()(const slice_type& s) const noexcept { return SENSITIVE_ ? s.Hash() : s.HashCaseInsensitive(); }
    // The units in [first, second) are hashed with no need for a terminator.
    size_t operator()(const range_type& r) const noexcept
    {
      return SENSITIVE_ ? HashStringCaseSensitive(r.first, r.second) : HashStringCaseInsensitive(r.first, r.second);
    }
  };

  // A slice-keyed map inherits every overload, so strings, C strings, pairs and slices all hash
  // the same way.
  template <class C, class Tr, class A, TCaseSensitiveness case_sensitiveness>
  struct TStringHash<TKovStringSlice<C, Tr, A>, case_sensitiveness> : TStringHash<TKovString<C, Tr, A>, case_sensitiveness>
  {
  };

  template <class C, class Tr, class A, TCaseSensitiveness case_sensitiveness>
  struct TStringEqual<TKovString<C, Tr, A>, case_sensitiveness>
  {
    using kovstring_type = TKovString<C, Tr, A>;
    using slice_type = TKovStringSlice<C, Tr, A>;
    using char_type = C;
    using range_type = KovPair<const C*, const C*>;
    static constexpr bool SENSITIVE_ = case_sensitiveness == CASE_SENSITIVE;

    // Equal lengths, then the units compared (lowered when case does not count).
    static bool EqualUnits_(const C* a, size_t na, const C* b, size_t nb) noexcept
    {
      // A length mismatch ends the test before any unit is read. Then identical pointers of equal
      // length are equal without a compare.
      if (na != nb)
        return false;
      if (a == b)
        return true;
      return SENSITIVE_ ? Tr::compare(a, b, na) == 0 : StringFunctors_::EqualUnitsNoCase(a, b, na);
    }

    bool operator()(const kovstring_type& a, const kovstring_type& b) const noexcept
    {
      if (SENSITIVE_)
        return a == b;
      // The same content means the same text, so the scan is skipped. Otherwise the sizes must
      // match before the whole C strings are compared without regard to case.
      if (a._GetStringContent() == b._GetStringContent())
        return true;
      return a.size() == b.size() && TKovCharFuncs<C>::CompareNoCase(a.c_str(), b.c_str()) == 0;
    }
    bool operator()(const kovstring_type& a, const char_type* b) const noexcept
    {
      if (SENSITIVE_)
        return a == b;
      // A null b is compared as the empty text of a default string, so an empty a equals a null b.
      return TKovCharFuncs<C>::CompareNoCase(a.c_str(), b == nullptr ? kovstring_type().c_str() : b) == 0;
    }
    bool operator()(const kovstring_type& a, const range_type& b) const noexcept
    {
      // n is the unit count of [first, second). A size mismatch ends the test before any unit is
      // read.
      const size_t n = size_t(b.second - b.first);
      if (a.size() != n)
        return false;
      return SENSITIVE_ ? _StringUtilCaseSensitive::Equal(a.c_str(), b.first, n) : _StringUtilCaseInsensitive::Equal(a.c_str(), b.first, n);
    }
    // Both string and slice orders go through EqualUnits_, so swapping the arguments gives the
    // same answer.
    bool operator()(const kovstring_type& a, const slice_type& b) const noexcept { return EqualUnits_(a.c_str(), a.size(), b.data(), b.size()); }
    bool operator()(const slice_type& a, const kovstring_type& b) const noexcept { return EqualUnits_(a.data(), a.size(), b.c_str(), b.size()); }
    bool operator()(const slice_type& a, const slice_type& b) const noexcept
    {
      if (SENSITIVE_)
        return a == b;
      return EqualUnits_(a.data(), a.size(), b.data(), b.size());
    }
    // b's length is found by scanning to its NUL, or taken as 0 for null, before the length-first
    // compare.
    bool operator()(const slice_type& a, const char_type* b) const noexcept
    {
      return EqualUnits_(a.data(), a.size(), b, StringFunctors_::Length(b));
    }
    bool operator()(const slice_type& a, const range_type& b) const noexcept
    {
      return EqualUnits_(a.data(), a.size(), b.first, size_t(b.second - b.first));
    }
  };

  // A slice-keyed map inherits every overload, including the ones taking the slice first.
  template <class C, class Tr, class A, TCaseSensitiveness case_sensitiveness>
  struct TStringEqual<TKovStringSlice<C, Tr, A>, case_sensitiveness> : TStringEqual<TKovString<C, Tr, A>, case_sensitiveness>
  {
  };

  // A hash map keyed by strings through the string functors: looked up by a
  // string, a C string, a (begin, end) pair or a slice, hashed once per call from
  // the string's cache, with or without regard to letter case.
  template <class StringType, class Type, TCaseSensitiveness case_sensitiveness, class Allocator = allocator<KovPair<StringType, Type>>>
  class TStringFastHashMap
    : public TFastHashMap<StringType, Type, TStringHash<StringType, case_sensitiveness>, TStringEqual<StringType, case_sensitiveness>, Allocator,
                          ContainerTraits::TMapTraits<StringType, Type>>
  {
  public:
    // Hashing and key equality come from the string functors through the base map's template
    // arguments.
    TStringFastHashMap() noexcept = default;
  };
}
