// TKovStringSlice (estringslice, ewstringslice): a view of a range of one string's
// characters, for taking text apart and looking pieces up in string-keyed containers
// without building a string for each. It holds no reference: it points to the string
// handle and reads whatever text that handle has at each access.
#pragma once
#include <cstddef>
#include <string>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  template <class C, class Traits = std::char_traits<C>, class Alloc = string_allocator<C>>
  class TKovStringSlice
  {
  public:
    using my_string_type = TKovString<C, Traits, Alloc>;
    using value_type = C;
    using range_type = KovPair<const C*, const C*>;
    static constexpr size_t npos = size_t(-1);

    // What a default slice refers to; has no body, so its destruction does nothing.
    static inline const my_string_type EmptyString{};

    TKovStringSlice() noexcept : FReferenceString(&EmptyString), FBegin(0), FEnd(0) {}
    TKovStringSlice(const my_string_type& parString) noexcept : FReferenceString(&parString), FBegin(0), FEnd(parString.size()) {}
    // Indices past the string's end are cut back to it, and parBegin to parEnd.
    TKovStringSlice(const my_string_type& parString, size_t parBegin, size_t parEnd) noexcept : FReferenceString(&parString)
    {
      SetRange_(0, parString.size(), parBegin, parEnd);
    }
    // Indices relative to the parent slice, cut back to its range.
    TKovStringSlice(const TKovStringSlice& parParent, size_t parBegin, size_t parEnd) noexcept
      : FReferenceString(parParent.FReferenceString)
    {
      SetRange_(parParent.FBegin, parParent.FEnd, parBegin, parEnd);
    }

    const my_string_type& ReferenceString() const noexcept { return *FReferenceString; }
    size_t BeginIndex() const noexcept { return FBegin; }
    size_t EndIndex() const noexcept { return FEnd; }
    size_t size() const noexcept { return FEnd - FBegin; }
    bool empty() const noexcept { return FBegin == FEnd; }
    // Unchecked: the index must be below size().
    C operator[](size_t parIndex) const noexcept { return FReferenceString->c_str()[FBegin + parIndex]; }
    const C* data() const noexcept { return FReferenceString->c_str() + FBegin; }
    const C* begin() const noexcept { return data(); }
    const C* end() const noexcept { return FReferenceString->c_str() + FEnd; }
    range_type GetPointerRange() const noexcept
    {
      if (FReferenceString == nullptr)
        return range_type(nullptr, nullptr);
      const C* text = FReferenceString->c_str();
      return range_type(text + FBegin, text + FEnd);
    }

    // Position relative to the slice's begin, or npos; never past the slice's end.
    size_t find(C parChar, size_t parOffset = 0) const noexcept
    {
      const size_t textSize = FReferenceString->size();
      if (parOffset >= textSize || FBegin + parOffset >= textSize)
        return npos;
      const C* text = FReferenceString->c_str();
      for (size_t i = FBegin + parOffset; i < FEnd; ++i)
        if (text[i] == parChar)
          return i - FBegin;
      return npos;
    }

    // A whole-string slice shares the string's body; an empty one gives no body.
    operator my_string_type() const { return my_string_type(*FReferenceString, FBegin, FEnd - FBegin); }

    // The value of the equal string, computed each time.
    size_t Hash() const noexcept { return HashStringCaseSensitive(begin(), end()); }
    size_t HashCaseInsensitive() const noexcept { return HashStringCaseInsensitive(begin(), end()); }

    bool operator==(const TKovStringSlice& parOther) const noexcept
    {
      if (FReferenceString == parOther.FReferenceString && FBegin == parOther.FBegin && FEnd == parOther.FEnd)
        return true;
      return size() == parOther.size() && Traits::compare(data(), parOther.data(), size()) == 0;
    }
    bool operator!=(const TKovStringSlice& parOther) const noexcept { return !(*this == parOther); }
    bool operator<(const TKovStringSlice& parOther) const { return my_string_type(*this) < my_string_type(parOther); }
    bool operator>(const TKovStringSlice& parOther) const { return parOther < *this; }
    bool operator<=(const TKovStringSlice& parOther) const { return !(parOther < *this); }
    bool operator>=(const TKovStringSlice& parOther) const { return !(*this < parOther); }
    // Equal sizes and every pair of units equal after lowering.
    bool EqualNoCase(const TKovStringSlice& parOther) const noexcept
    {
      const size_t n = size();
      if (n != parOther.size())
        return false;
      const C* a = data();
      const C* b = parOther.data();
      for (size_t i = 0; i < n; ++i)
        if (TKovCharFuncs<C>::ToLower(a[i]) != TKovCharFuncs<C>::ToLower(b[i]))
          return false;
      return true;
    }

  private:
    void SetRange_(size_t parBase, size_t parLimit, size_t parBegin, size_t parEnd) noexcept
    {
      const size_t room = parLimit - parBase;
      const size_t end = parEnd < room ? parEnd : room;
      const size_t begin = parBegin < end ? parBegin : end;
      FBegin = parBase + begin;
      FEnd = parBase + end;
    }

    const my_string_type* FReferenceString;
    size_t FBegin;
    size_t FEnd;
  };

  using estringslice = TKovStringSlice<char>;
  using ewstringslice = TKovStringSlice<wchar_t>;

  // Its hashes: the templates beside the string's in KovString.h.

  int StrToInt(const estringslice& parText) noexcept;
  bool StrToInt_ROK(const estringslice& parText, int& outValue) noexcept;
}
