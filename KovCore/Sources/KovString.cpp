/*
 * Implements a copy-on-write string handle for char and wchar_t, plus the hashing, case, search,
 * integer-parsing and printf helpers built on it. A handle holds one pointer to a body taken from
 * a per-type thread-safe pool, and a null pointer stands for the empty string. The body wraps a
 * text that keeps short contents inline and longer ones in a counted heap block shared between
 * copies. Every change goes through WritableText_, which first creates or unshares the body; the
 * text then unshares its block the same way. Startup must run before any handle allocates, because
 * bodies come from the pool it creates, and Cleanup discards the blocks still in that pool.
 */
#include "KovCore/Headers/KovString.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <new>
#include <stdexcept>
#include <strings.h>

#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/KovStringSlice.h"

namespace Kovan
{
  // ---------------------------------------------------------------------------------
  // Hashes

  namespace
  {
    // Masks every nonempty hash to 31 bits, so each result also fits a non-negative int; an empty
    // input returns 0 before any masking.
    constexpr uint32_t HASH_BITS_ = 0x7FFFFFFFu;

    // djb2 over bytes, four per round: h*33^4 + b0*33^3 + b1*33^2 + b2*33 + b3.
    inline uint32_t Djb2Bytes_(const unsigned char* p, size_t n) noexcept
    {
      // Four single-byte steps of h*33+b, expanded with 33^2=1089, 33^3=35937 and 33^4=1185921,
      // give the same value because uint32_t arithmetic wraps modulo 2^32 either way. For example,
      // "ab" is shorter than four bytes, so only the tail loop runs: 5381*33+97=177670, then
      // 177670*33+98=5863208.
      uint32_t h = 5381;
      size_t i = 0;
      for (; i + 4 <= n; i += 4)
        h = h * 1185921u + p[i] * 35937u + p[i + 1] * 1089u + p[i + 2] * 33u + p[i + 3];
      for (; i < n; ++i)
        h = h * 33u + p[i];
      return h;
    }

    // Only units up to 255 are folded, through the narrow std::tolower, whose argument must be an
    // unsigned char value or EOF; wider units are hashed as they are.
    inline uint32_t LowerUnit_(wchar_t c) noexcept
    {
      const uint32_t u = static_cast<uint32_t>(c);
      return u <= 255 ? static_cast<uint32_t>(std::tolower(static_cast<int>(u))) : u;
    }

    // FNV-1 over lowered units; the low 32 bits equal those of the 64-bit form.
    inline uint32_t FnvLowered_(const wchar_t* p, size_t n) noexcept
    {
      // The 32-bit FNV offset basis; each step multiplies by the FNV prime before it XORs in the
      // lowered unit.
      uint32_t h = 0x811C9DC5u;
      for (size_t i = 0; i < n; ++i)
        h = (h * 16777619u) ^ LowerUnit_(p[i]);
      return h;
    }
  }

  // Hashes the raw bytes of [parFirst, parLast); an empty range gives 0.
  size_t HashStringCaseSensitive(const char* parFirst, const char* parLast) noexcept
  {
    if (parFirst == parLast)
      return 0;
    return Djb2Bytes_(reinterpret_cast<const unsigned char*>(parFirst), size_t(parLast - parFirst)) & HASH_BITS_;
  }
  // A null pointer hashes like "", to 0, so callers may pass unset C strings.
  size_t HashStringCaseSensitive(const char* parString) noexcept
  {
    if (parString == nullptr)
      return 0;
    return HashStringCaseSensitive(parString, parString + std::strlen(parString));
  }
  // Masked to 31 bits like the other overloads; an empty range gives 0.
  size_t HashStringCaseInsensitive(const char* parFirst, const char* parLast) noexcept
  {
    if (parFirst == parLast)
      return 0;
    return djb2_ci(parFirst, parLast) & HASH_BITS_;
  }
  size_t HashStringCaseInsensitive(const char* parString) noexcept
  {
    if (parString == nullptr)
      return 0;
    return HashStringCaseInsensitive(parString, parString + std::strlen(parString));
  }
  size_t HashStringCaseSensitive(const wchar_t* parFirst, const wchar_t* parLast) noexcept
  {
    if (parFirst == parLast)
      return 0;
    // Pins wchar_t to four bytes: the case-sensitive wide hash runs djb2 over each unit's raw
    // bytes, so its value follows the platform's byte order.
    static_assert(sizeof(wchar_t) == 4);
    return Djb2Bytes_(reinterpret_cast<const unsigned char*>(parFirst), size_t(parLast - parFirst) * sizeof(wchar_t)) & HASH_BITS_;
  }
  size_t HashStringCaseSensitive(const wchar_t* parString) noexcept
  {
    if (parString == nullptr)
      return 0;
    return HashStringCaseSensitive(parString, parString + std::wcslen(parString));
  }
  // Uses FNV over folded units, not djb2, so this hash and the case-sensitive wide hash are
  // separate functions whose values cannot be compared with each other.
  size_t HashStringCaseInsensitive(const wchar_t* parFirst, const wchar_t* parLast) noexcept
  {
    if (parFirst == parLast)
      return 0;
    return FnvLowered_(parFirst, size_t(parLast - parFirst)) & HASH_BITS_;
  }
  size_t HashStringCaseInsensitive(const wchar_t* parString) noexcept
  {
    if (parString == nullptr)
      return 0;
    return HashStringCaseInsensitive(parString, parString + std::wcslen(parString));
  }
  // An empty string returns 0; any other string takes the HashWrap helper's value, masked to 31
  // bits like the rest.
  size_t HashStringCaseSensitive(const std::wstring& parString) noexcept
  {
    if (parString.empty())
      return 0;
    return HashWrap::_hash_wchar(parString.begin(), parString.end()) & HASH_BITS_;
  }
  size_t HashStringCaseInsensitive(const std::wstring& parString) noexcept
  {
    // An empty string gives a zero-length range and so hashes to 0 through the pointer overload.
    return HashStringCaseInsensitive(parString.data(), parString.data() + parString.size());
  }

  // ---------------------------------------------------------------------------------
  // Character functions

  int TKovCharFuncs<char>::CompareNoCase(const char* a, const char* b, size_t n) noexcept { return ::strncasecmp(a, b, n); }
  // POSIX strcasecmp from <strings.h>, which compares under the current C locale and stops at the
  // first null unit.
  int TKovCharFuncs<char>::CompareNoCase(const char* a, const char* b) noexcept { return ::strcasecmp(a, b); }
  // The cast to unsigned char is needed because <cctype> functions require a value representable
  // as unsigned char or EOF, and a negative char would break that.
  bool TKovCharFuncs<char>::IsUpper(char c) noexcept { return std::isupper(static_cast<unsigned char>(c)) != 0; }
  bool TKovCharFuncs<char>::IsLower(char c) noexcept { return std::islower(static_cast<unsigned char>(c)) != 0; }
  // The wide variants likewise compare at most n units and stop at a null unit in either string.
  int TKovCharFuncs<wchar_t>::CompareNoCase(const wchar_t* a, const wchar_t* b, size_t n) noexcept { return ::wcsncasecmp(a, b, n); }
  int TKovCharFuncs<wchar_t>::CompareNoCase(const wchar_t* a, const wchar_t* b) noexcept { return ::wcscasecmp(a, b); }
  bool TKovCharFuncs<wchar_t>::IsUpper(wchar_t c) noexcept { return std::iswupper(static_cast<wint_t>(c)) != 0; }
  bool TKovCharFuncs<wchar_t>::IsLower(wchar_t c) noexcept { return std::iswlower(static_cast<wint_t>(c)) != 0; }

  // ---------------------------------------------------------------------------------
  // Text

  template <class C, class Alloc>
  typename TKovStringText<C, Alloc>::TRep_* TKovStringText<C, Alloc>::NewRep_(size_t parCapacity)
  {
    // Caps the capacity so that the header plus capacity+1 units (the +1 is the terminator) stays
    // within PTRDIFF_MAX, which keeps pointer differences across the block defined; larger
    // requests throw length_error before any allocation.
    constexpr size_t maxCapacity = (size_t(PTRDIFF_MAX) - sizeof(TRep_)) / sizeof(C) - 1;
    if (parCapacity > maxCapacity)
      throw std::length_error("TKovString: text too long");
    ByteAlloc_ alloc;
    // One block holds the header and room for parCount units plus a terminator.
    void* block = alloc.allocate(sizeof(TRep_) + (parCapacity + 1) * sizeof(C));
    TRep_* rep = static_cast<TRep_*>(block);
    // The count is constructed in place because the block is raw bytes from the allocator; it
    // starts at 1 for the text that creates the rep.
    new (&rep->FRefs) std::atomic<uint32_t>(1);
    rep->FUnshareable = 0;
    rep->FSize = 0;
    rep->FCapacity = parCapacity;
    // Writing a terminator at index 0 makes a new empty rep a valid C string.
    rep->Chars()[0] = C(0);
    return rep;
  }

  // The size passed back to deallocate is recomputed from FCapacity, so FCapacity must stay
  // exactly as NewRep_ set it.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::FreeRep_(TRep_* parRep) noexcept
  {
    ByteAlloc_ alloc;
    alloc.deallocate(reinterpret_cast<char*>(parRep), sizeof(TRep_) + (parRep->FCapacity + 1) * sizeof(C));
  }

  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::Assign_(const C* parText, size_t parCount)
  {
    // Contents of up to INLINE_CAPACITY units are kept in the object itself with no heap block;
    // longer ones get a rep sized exactly to parCount, with no slack.
    if (parCount <= INLINE_CAPACITY)
    {
      std::memcpy(FIn.FUnits, parText, parCount * sizeof(C));
      SetInline_(parCount);
      return;
    }
    TRep_* rep = NewRep_(parCount);
    std::memcpy(rep->Chars(), parText, parCount * sizeof(C));
    rep->Chars()[parCount] = C(0);
    rep->FSize = parCount;
    // Assign_ releases nothing first; in this file it is called only from the copy constructor, on
    // a text that holds nothing yet.
    SetRep_(rep);
  }

  // Inline texts are copied by value. A rep marked unshareable is copied deeply, because a caller
  // may hold a writable pointer into it. Any other rep is shared by raising its count.
  template <class C, class Alloc>
  TKovStringText<C, Alloc>::TKovStringText(const TKovStringText& parOther)
  {
    if (parOther.IsInline_())
    {
      FIn = parOther.FIn;
      return;
    }
    TRep_* rep = parOther.Rep_();
    if (rep->FUnshareable != 0)
    {
      Assign_(rep->Chars(), rep->FSize);
      return;
    }
    // A relaxed increment is enough because the source already holds a reference, so the rep
    // cannot be freed while the count goes up.
    rep->FRefs.fetch_add(1, std::memory_order_relaxed);
    SetRep_(rep);
  }

  // Returns early only when the text already has room and owns its storage alone. Otherwise it
  // moves to a fresh rep of capacity max(parCount, size), even when parCount is below the size.
  // This is how Resize and MarkUnshareable unshare: a shared rep of size 10 and capacity 16 given
  // Reserve(10) is copied into a private rep of capacity 10.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::Reserve(size_t parCount)
  {
    const size_t oldSize = size();
    if (IsInline_())
    {
      if (parCount <= INLINE_CAPACITY)
        return;
    }
    else if (parCount <= Rep_()->FCapacity && !IsShared())
      return;
    const size_t capacity = parCount < oldSize ? oldSize : parCount;
    TRep_* rep = NewRep_(capacity);
    // The copy includes the terminator, and it is made before Release_ because data() still points
    // into the old storage.
    std::memcpy(rep->Chars(), data(), (oldSize + 1) * sizeof(C));
    rep->FSize = oldSize;
    Release_();
    SetRep_(rep);
  }

  // A zero count returns before parText is touched. Otherwise the text either grows in place, when
  // it has room and owns its storage alone, or moves to a new rep.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::Append(const C* parText, size_t parCount)
  {
    if (parCount == 0)
      return;
    const size_t oldSize = size();
    size_t newSize;
    // Catches a size_t wrap-around of size plus count before it could lead to an undersized
    // buffer.
    if (__builtin_add_overflow(oldSize, parCount, &newSize))
      throw std::length_error("TKovString: text too long");
    const bool fitsInPlace = IsInline_() ? newSize <= INLINE_CAPACITY : (newSize <= Rep_()->FCapacity && !IsShared());
    if (fitsInPlace)
    {
      // The source may be this very text: the copy goes past its end, so no overlap.
      std::memmove(MutableData_() + oldSize, parText, parCount * sizeof(C));
      SetSize_(newSize);
      return;
    }
    // Geometric growth; the old buffer stays alive until the source has been copied,
    // since the source may lie in it.
    const size_t oldCapacity = capacity();
    size_t newCapacity = newSize;
    // Capacity at least doubles unless the request needs more. With capacity 20 and size 18,
    // appending 5 gives newSize 23, which is below 40, so the rep holds 40; appending 50 instead
    // gives 68. The SIZE_MAX/2 test keeps 2*oldCapacity from wrapping.
    if (oldCapacity <= SIZE_MAX / 2 && newCapacity < 2 * oldCapacity)
      newCapacity = 2 * oldCapacity;
    TRep_* rep;
    try
    {
      // If the doubled capacity goes past NewRep_'s limit, the exact size is tried instead; when
      // that is also too large, its length_error reaches the caller and the text stays unchanged.
      rep = NewRep_(newCapacity);
    }
    catch (const std::length_error&)
    {
      rep = NewRep_(newSize);
    }
    std::memcpy(rep->Chars(), data(), oldSize * sizeof(C));
    std::memcpy(rep->Chars() + oldSize, parText, parCount * sizeof(C));
    rep->Chars()[newSize] = C(0);
    rep->FSize = newSize;
    Release_();
    SetRep_(rep);
  }

  // Growing reserves room and zero-fills the new units. Shrinking calls Reserve(oldSize) only to
  // gain sole ownership: it copies when the rep is shared and otherwise returns at once. For
  // example, a shared text of 10 units resized to 4 is first copied whole, and then its size is
  // set to 4, so the other sharers keep all 10.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::Resize(size_t parCount)
  {
    const size_t oldSize = size();
    if (parCount > oldSize)
    {
      Reserve(parCount);
      std::memset(static_cast<void*>(MutableData_() + oldSize), 0, (parCount - oldSize) * sizeof(C));
    }
    else
      Reserve(oldSize);
    SetSize_(parCount);
  }

  // Reserve(size()) first gives this text a rep of its own, so the flag never lands on a rep that
  // other texts share. Inline texts get no flag, since their copies are by value anyway.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::MarkUnshareable()
  {
    Reserve(size());
    if (!IsInline_())
      Rep_()->FUnshareable = 1;
  }

  // Exchanges the raw bytes of the two objects, so no count changes and nothing is allocated; this
  // relies on the text holding no pointer into itself.
  template <class C, class Alloc>
  void TKovStringText<C, Alloc>::Swap(TKovStringText& parOther) noexcept
  {
    unsigned char tmp[sizeof(*this)];
    std::memcpy(tmp, static_cast<void*>(this), sizeof(*this));
    std::memcpy(static_cast<void*>(this), static_cast<void*>(&parOther), sizeof(*this));
    std::memcpy(static_cast<void*>(&parOther), tmp, sizeof(*this));
  }

  // ---------------------------------------------------------------------------------
  // Body

  template <class C, class Traits, class Alloc>
  void TKovStringContent<C, Traits, Alloc>::replace(const TKovStringContent& parOld, const TKovStringContent& parNew)
  {
    // Delegates to the pointer form, which handles either argument being this very body.
    replace(parOld.FString.data(), parOld.FString.size(), parNew.FString.data(), parNew.FString.size());
  }

  // An empty pattern returns at once; a match of zero units would never advance p, so the loop
  // would not end.
  template <class C, class Traits, class Alloc>
  void TKovStringContent<C, Traits, Alloc>::replace(const C* parOld, size_t parOldCount, const C* parNew, size_t parNewCount)
  {
    if (parOldCount == 0)
      return;
    const C* text = FString.data();
    const size_t size = FString.size();
    if (parOldCount > size)
      return;
    // Built aside, so the old and new texts may be this body's own.
    string_type result;
    size_t copied = 0;
    bool found = false;
    // Scans left to right and skips past each match, so matches never overlap. Replacing "aa" with
    // "b" turns "aaaa" into "bb" (matches at 0 and 2), and turns "aaa" into "ba", where the tail
    // "a" is too short to match.
    for (size_t p = 0; p + parOldCount <= size;)
    {
      if (Traits::compare(text + p, parOld, parOldCount) == 0)
      {
        result.Append(text + copied, p - copied);
        result.Append(parNew, parNewCount);
        p += parOldCount;
        copied = p;
        found = true;
      }
      else
        ++p;
    }
    // When nothing matches, FString is left untouched and the result is discarded.
    if (!found)
      return;
    result.Append(text + copied, size - copied);
    // After the swap, the previous text belongs to result and is released when result goes out of
    // scope.
    FString.Swap(result);
  }

  // Searches the read-only data first and calls MutableData only once a match is found, so a text
  // with no match is never unshared; the writing loop resumes at that first match.
  template <class C, class Traits, class Alloc>
  void TKovStringContent<C, Traits, Alloc>::replace(C parOldChar, C parNewChar)
  {
    const size_t size = FString.size();
    const C* text = FString.data();
    size_t p = 0;
    while (p < size && text[p] != parOldChar)
      ++p;
    if (p == size)
      return;
    C* writable = FString.MutableData();
    for (; p < size; ++p)
      if (writable[p] == parOldChar)
        writable[p] = parNewChar;
  }

  // ---------------------------------------------------------------------------------
  // Handle: statics, pool, life

  template <class C, class Traits, class Alloc>
  TRawMemoryPoolThreadSafe* TKovString<C, Traits, Alloc>::sStringContentPool = nullptr;
  // Both statics stay null until Startup.
  template <class C, class Traits, class Alloc>
  const typename TKovString<C, Traits, Alloc>::string_type* TKovString<C, Traits, Alloc>::EmptyString = nullptr;

  namespace
  {
    // Builds a body in a fresh chunk; the chunk goes back when the text cannot be made.
    template <class Content, class... Args>
    Content* NewContent_(TRawMemoryPoolThreadSafe* parPool, Args&&... parArgs)
    {
      // Takes one fixed-size chunk from the pool and constructs the body in it; if construction
      // throws, the chunk goes back before the exception is rethrown. SetFirstRef runs only on a
      // fully built body.
      void* block = parPool->malloc();
      try
      {
        Content* content = new (block) Content(std::forward<Args>(parArgs)...);
        content->SetFirstRef();
        return content;
      }
      catch (...)
      {
        parPool->free(block);
        throw;
      }
    }
  }

  // Runs the destructor and returns the chunk to the pool; it is used once the last reference has
  // been dropped.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::_DeleteStringContent_ForDeInlining(string_content_type* parContent) noexcept
  {
    parContent->~string_content_type();
    sStringContentPool->free(parContent);
  }

  template <class C, class Traits, class Alloc>
  typename TKovString<C, Traits, Alloc>::string_content_type* TKovString<C, Traits, Alloc>::NewEmptyContent_()
  {
    return NewContent_<string_content_type>(sStringContentPool);
  }

  // Lazily gives an empty handle a body.
  template <class C, class Traits, class Alloc>
  typename TKovString<C, Traits, Alloc>::string_content_type* TKovString<C, Traits, Alloc>::GetOrCreateStringContent()
  {
    if (FStringContent == nullptr)
      FStringContent = NewEmptyContent_();
    return FStringContent;
  }

  // A zero count leaves FStringContent null, which keeps the rule that an empty string from these
  // constructors has no body.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::InitFromRange_(const C* parText, size_t parCount)
  {
    if (parCount != 0)
      FStringContent = NewContent_<string_content_type>(sStringContentPool, parText, parCount);
  }

  // A null or "" pointer gives a handle with no body; any other text is measured up to its first
  // null unit.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(const C* parText) : FStringContent(nullptr)
  {
    if (parText != nullptr && parText[0] != C(0))
      InitFromRange_(parText, TKovCharFuncs<C>::Length(parText));
  }

  // A null pointer gives an empty string whatever the count. Otherwise exactly parCount units are
  // copied, null units included.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(const C* parText, size_t parCount) : FStringContent(nullptr)
  {
    if (parText != nullptr)
      InitFromRange_(parText, parCount);
  }

  // The signed cast rejects zero and any count with the top bit set, such as npos. The range is
  // also empty when the unit at parStart is null. Otherwise parCount units are copied from
  // parStart, so ("hello", 1, 3) gives "ell".
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(const C* parText, size_t parStart, size_t parCount) : FStringContent(nullptr)
  {
    if (parText != nullptr && static_cast<ptrdiff_t>(parCount) > 0 && parText[parStart] != C(0))
      InitFromRange_(parText + parStart, parCount);
  }

  // Clamps the count to what remains after parStart. With source "hello", start 2 and count npos
  // gives count 3 and "llo". A range covering the whole source shares its body instead of copying
  // it. A start at or past the end gives an empty string.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(const TKovString& parSource, size_t parStart, size_t parCount) : FStringContent(nullptr)
  {
    const size_t len = parSource.size();
    if (parStart >= len || parCount == 0)
      return;
    const size_t count = parCount < len - parStart ? parCount : len - parStart;
    if (parStart == 0 && count == len)
    {
      FStringContent = parSource.FStringContent;
      AddRefOnStringContentIFP();
      return;
    }
    InitFromRange_(parSource.c_str() + parStart, count);
  }

  // Unlike the other constructors, this one always creates a body, even for a null unit, which
  // becomes a body holding empty text.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(C parChar) : FStringContent(nullptr)
  {
    FStringContent = NewContent_<string_content_type>(sStringContentPool, &parChar, parChar == C(0) ? size_t(0) : size_t(1));
  }

  // An empty or inverted range, or one whose first unit is null, gives no body.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>::TKovString(const range_type& parRange) : FStringContent(nullptr)
  {
    if (parRange.first < parRange.second && parRange.first[0] != C(0))
      InitFromRange_(parRange.first, size_t(parRange.second - parRange.first));
  }

  // Builds the new value before releasing the old one, so parText may point into this string's own
  // text; fresh's destructor releases the old body after the swap.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::operator=(const C* parText)
  {
    TKovString fresh(parText);
    Swap(fresh);
    return *this;
  }

  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::UniqueStringHelper_CloneContent()
  {
    string_content_type* old = FStringContent;
    // Copy first, then drop the reference, so the old body outlives the copy.
    FStringContent = NewContent_<string_content_type>(sStringContentPool, old->conststr());
    // The body is freed here when the other sharers have let go of it in the meantime and this
    // handle held the last reference.
    if (old->DecRef() == 0)
      _DeleteStringContent_ForDeInlining(old);
  }

  // Taking the new reference before releasing the old one means passing the handle's current body
  // cannot free it in between.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::ReplaceIdenticalStringContent(string_content_type* parContent) noexcept
  {
    if (parContent != nullptr)
      parContent->AddRef();
    ReleaseStringContentIFPFreeIFN();
    FStringContent = parContent;
  }

  // Pool chunks are sized for one body, which the static_asserts at the end fix at 24 bytes.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::Startup()
  {
    sStringContentPool = new TRawMemoryPoolThreadSafe(sizeof(string_content_type), Domain::TMemoryDomainTag::Domain, "TKovStringContent", 32);
    EmptyString = new string_type();
  }

  // Callback that IterateOnEachBlock invokes for each block in the pool during Cleanup.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::StringDiscarder(const void* parBlock, void*)
  {
    static_cast<string_content_type*>(const_cast<void*>(parBlock))->Discard();
  }

  // The null check lets Cleanup run twice. After it, any handle that still holds a body points
  // into a pool that no longer exists, so such handles must not be used.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::Cleanup()
  {
    if (sStringContentPool != nullptr)
    {
      sStringContentPool->IterateOnEachBlock(&StringDiscarder, nullptr);
      sStringContentPool->Discard();
      delete sStringContentPool;
      sStringContentPool = nullptr;
    }
    delete EmptyString;
    EmptyString = nullptr;
  }

  // Sets up the char type first and the wide type second; Cleanup tears them down in the same
  // order.
  void TKovStrings_Startup()
  {
    estring::Startup();
    ewstring::Startup();
  }

  void TKovStrings_Cleanup()
  {
    estring::Cleanup();
    ewstring::Cleanup();
  }

  // ---------------------------------------------------------------------------------
  // Handle: changes

  template <class C, class Traits, class Alloc>
  typename TKovString<C, Traits, Alloc>::string_type& TKovString<C, Traits, Alloc>::WritableText_()
  {
    // After this, the handle holds a body that is its own, and the returned reference stays valid
    // until the handle changes again.
    if (FStringContent == nullptr)
      FStringContent = NewEmptyContent_();
    else
      UniqueString();
    return FStringContent->str();
  }

  // With no body, InitFromRange_ builds one straight from the units and skips the
  // empty-body-then-append route.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::AppendUnitsSlow_(const C* parText, size_t parCount)
  {
    if (FStringContent == nullptr)
    {
      InitFromRange_(parText, parCount);
      return;
    }
    WritableText_().Append(parText, parCount);
  }

  // Marks the text unshareable so that later copies deep-copy it instead of sharing a buffer the
  // caller may write through. The index is not checked.
  template <class C, class Traits, class Alloc>
  C* TKovString<C, Traits, Alloc>::chars(size_t parIndex)
  {
    string_type& text = WritableText_();
    text.MarkUnshareable();
    return text.MutableData() + parIndex;
  }

  // Appending an empty handle does nothing. An empty handle just shares the other's body, with no
  // copy.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::operator+=(const TKovString& parOther)
  {
    if (parOther.FStringContent == nullptr)
      return *this;
    if (FStringContent == nullptr)
    {
      FStringContent = parOther.FStringContent;
      AddRefOnStringContentIFP();
      return *this;
    }
    // When the other shares this body, making it unique leaves the other holding the
    // old one; when it is this very handle, Append copies before freeing anything.
    WritableText_().Append(parOther.c_str(), parOther.size());
    return *this;
  }

  // A range whose first unit is null counts as empty, just as in the range constructor.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::operator+=(const range_type& parRange)
  {
    if (parRange.first < parRange.second && parRange.first[0] != C(0))
      AppendUnits_(parRange.first, size_t(parRange.second - parRange.first));
    return *this;
  }

  // A slice of this very string is first copied into its own handle, because appending may unshare
  // or reallocate the storage that parSlice.data() points into.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::operator+=(const slice_type& parSlice)
  {
    if (parSlice.empty())
      return *this;
    if (&parSlice.ReferenceString() == this)
    {
      const TKovString piece(parSlice);
      AppendUnits_(piece.c_str(), piece.size());
    }
    else
      AppendUnits_(parSlice.data(), parSlice.size());
    return *this;
  }

  // Resizing to 0 drops the body, so an empty string keeps having none.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::resize(size_t parCount)
  {
    if (parCount == size())
      return;
    if (parCount == 0)
    {
      clear();
      return;
    }
    // WritableText_ can create an empty body before Resize throws; clear drops that body again so
    // a failed call leaves the handle as it found it.
    const bool hadBody = FStringContent != nullptr;
    try
    {
      WritableText_().Resize(parCount);
    }
    catch (...)
    {
      // A string that had no body keeps none.
      if (!hadBody)
        clear();
      throw;
    }
  }

  // A handle with no body always goes through WritableText_, so reserve on an empty string creates
  // an empty body even when the call succeeds.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::reserve(size_t parCount)
  {
    if (FStringContent != nullptr && capacity() >= parCount)
      return;
    const bool hadBody = FStringContent != nullptr;
    try
    {
      WritableText_().Reserve(parCount);
    }
    catch (...)
    {
      if (!hadBody)
        clear();
      throw;
    }
  }

  // UniqueString gives this handle a body of its own, so other handles sharing the old body keep
  // their text.
  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::replace(C parOldChar, C parNewChar)
  {
    if (FStringContent == nullptr)
      return;
    UniqueString();
    FStringContent->str();
    FStringContent->replace(parOldChar, parNewChar);
  }

  template <class C, class Traits, class Alloc>
  void TKovString<C, Traits, Alloc>::replace(const TKovString& parOldText, const TKovString& parNewText)
  {
    if (FStringContent == nullptr || parOldText.empty())
      return;
    // Held so that either text may be this string itself.
    const TKovString oldText(parOldText);
    const TKovString newText(parNewText);
    UniqueString();
    FStringContent->str();
    FStringContent->replace(oldText.c_str(), oldText.size(), newText.c_str(), newText.size());
  }

  // Scans read-only for the first uppercase unit, so a string that is already lowercase is never
  // unshared. Once WritableText_ has run, text may point to a body that is no longer this
  // handle's, so the writes go only through writable, starting at p.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::SelfToLower()
  {
    const C* text = c_str();
    const size_t n = size();
    size_t p = 0;
    while (p < n && !TKovCharFuncs<C>::IsUpper(text[p]))
      ++p;
    if (p == n)
      return *this;
    C* writable = WritableText_().MutableData();
    for (; p < n; ++p)
      writable[p] = TKovCharFuncs<C>::ToLower(writable[p]);
    return *this;
  }

  // Mirrors SelfToLower: the search is for the first lowercase unit.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc>& TKovString<C, Traits, Alloc>::SelfToUpper()
  {
    const C* text = c_str();
    const size_t n = size();
    size_t p = 0;
    while (p < n && !TKovCharFuncs<C>::IsLower(text[p]))
      ++p;
    if (p == n)
      return *this;
    C* writable = WritableText_().MutableData();
    for (; p < n; ++p)
      writable[p] = TKovCharFuncs<C>::ToUpper(writable[p]);
    return *this;
  }

  // The copy shares this body, and SelfToLower unshares it only when a unit changes, so an
  // all-lowercase string comes back still sharing.
  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc> TKovString<C, Traits, Alloc>::ToLower() const
  {
    TKovString result(*this);
    result.SelfToLower();
    return result;
  }

  template <class C, class Traits, class Alloc>
  TKovString<C, Traits, Alloc> TKovString<C, Traits, Alloc>::ToUpper() const
  {
    TKovString result(*this);
    result.SelfToUpper();
    return result;
  }

  // ---------------------------------------------------------------------------------
  // Handle: search

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find(C parChar, size_t parOffset) const noexcept
  {
    // An offset at or past the end gives npos; otherwise the match index is counted from the start
    // of the string, so "hello".find('l', 3) is 3.
    const size_t n = size();
    if (parOffset >= n)
      return npos;
    const C* text = c_str();
    const C* hit = Traits::find(text + parOffset, n - parOffset, parChar);
    return hit == nullptr ? npos : size_t(hit - text);
  }

  // An empty needle matches at any offset up to the size, so with size 5 an offset of 5 returns 5.
  // Comparing the first unit before calling Traits::compare skips most positions cheaply.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::FindUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept
  {
    const size_t n = size();
    if (parOffset > n)
      return npos;
    if (parCount == 0)
      return parOffset;
    if (parCount > n - parOffset)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset; p <= n - parCount; ++p)
      if (text[p] == parNeedle[0] && Traits::compare(text + p, parNeedle, parCount) == 0)
        return p;
    return npos;
  }

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find(const C* parNeedle, size_t parOffset) const noexcept
  {
    // A null needle counts as empty, so the search returns parOffset when that offset is within
    // the string.
    return FindUnits_(parNeedle, parNeedle == nullptr ? 0 : TKovCharFuncs<C>::Length(parNeedle), parOffset);
  }

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find(const TKovString& parNeedle, size_t parOffset) const noexcept
  {
    return FindUnits_(parNeedle.c_str(), parNeedle.size(), parOffset);
  }

  // Starts at min(parOffset, size-1) and walks down. It tests p == 0 before decrementing, so the
  // unsigned index never wraps. "hello".rfind('l') starts at 4 ('o') and finds 3.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::rfind(C parChar, size_t parOffset) const noexcept
  {
    const size_t n = size();
    if (n == 0)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset < n - 1 ? parOffset : n - 1;; --p)
    {
      if (text[p] == parChar)
        return p;
      if (p == 0)
        return npos;
    }
  }

  // The last possible start is size - count. "abcab".rfind("ab") starts at 3 and matches there. An
  // empty needle compares zero units, which always succeeds, so it returns the clamped start.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::RFindUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept
  {
    const size_t n = size();
    if (parCount > n)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset < n - parCount ? parOffset : n - parCount;; --p)
    {
      if (Traits::compare(text + p, parNeedle, parCount) == 0)
        return p;
      if (p == 0)
        return npos;
    }
  }

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::rfind(const C* parNeedle, size_t parOffset) const noexcept
  {
    return RFindUnits_(parNeedle, parNeedle == nullptr ? 0 : TKovCharFuncs<C>::Length(parNeedle), parOffset);
  }

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::rfind(const TKovString& parNeedle, size_t parOffset) const noexcept
  {
    return RFindUnits_(parNeedle.c_str(), parNeedle.size(), parOffset);
  }

  // Unlike FindUnits_, an empty needle gives npos here. An offset beyond size - count also gives
  // npos, before any comparison.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::FindNoCaseUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept
  {
    const size_t n = size();
    if (parCount == 0 || parCount > n || parOffset > n - parCount)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset; p <= n - parCount; ++p)
      if (TKovCharFuncs<C>::CompareNoCase(text + p, parNeedle, parCount) == 0)
        return p;
    return npos;
  }

  // An empty needle gives npos, and the start is clamped to size - count as in RFindUnits_.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::RFindNoCaseUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept
  {
    const size_t n = size();
    if (parCount == 0 || parCount > n)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset < n - parCount ? parOffset : n - parCount;; --p)
    {
      if (TKovCharFuncs<C>::CompareNoCase(text + p, parNeedle, parCount) == 0)
        return p;
      if (p == 0)
        return npos;
    }
  }

  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::findnocase(const C* parNeedle, size_t parOffset) const noexcept
  {
    return FindNoCaseUnits_(parNeedle, parNeedle == nullptr ? 0 : TKovCharFuncs<C>::Length(parNeedle), parOffset);
  }
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::findnocase(const TKovString& parNeedle, size_t parOffset) const noexcept
  {
    return FindNoCaseUnits_(parNeedle.c_str(), parNeedle.size(), parOffset);
  }
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::rfindnocase(const C* parNeedle, size_t parOffset) const noexcept
  {
    return RFindNoCaseUnits_(parNeedle, parNeedle == nullptr ? 0 : TKovCharFuncs<C>::Length(parNeedle), parOffset);
  }
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::rfindnocase(const TKovString& parNeedle, size_t parOffset) const noexcept
  {
    return RFindNoCaseUnits_(parNeedle.c_str(), parNeedle.size(), parOffset);
  }

  // Finds the first position from parOffset whose unit occurs among the parCount units of parSet.
  // "hello".find_first_of("lo") gives 2. A null or empty set gives npos.
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find_first_of(const C* parSet, size_t parOffset, size_t parCount) const noexcept
  {
    const size_t n = size();
    if (parSet == nullptr || parCount == 0 || parOffset >= n)
      return npos;
    const C* text = c_str();
    for (size_t p = parOffset; p < n; ++p)
      if (Traits::find(parSet, parCount, text[p]) != nullptr)
        return p;
    return npos;
  }
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find_first_of(const C* parSet, size_t parOffset) const noexcept
  {
    return find_first_of(parSet, parOffset, parSet == nullptr ? 0 : TKovCharFuncs<C>::Length(parSet));
  }
  template <class C, class Traits, class Alloc>
  size_t TKovString<C, Traits, Alloc>::find_first_of(const TKovString& parSet, size_t parOffset) const noexcept
  {
    return find_first_of(parSet.c_str(), parOffset, parSet.size());
  }

  // ---------------------------------------------------------------------------------
  // Handle: tests and comparison

  namespace
  {
    // A static one-unit array, so a null pointer compares exactly like "".
    template <class C>
    inline const C* OrEmpty_(const C* s) noexcept
    {
      static constexpr C empty[1] = {C(0)};
      return s == nullptr ? empty : s;
    }
  }

  // Sharing the same body, or both having none, means equal without comparing. Sizes are checked
  // before the unbounded CompareNoCase, which stops at the first null unit.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EqualNoCase(const TKovString& parOther) const noexcept
  {
    if (FStringContent == parOther.FStringContent)
      return true;
    if (size() != parOther.size())
      return false;
    return TKovCharFuncs<C>::CompareNoCase(c_str(), parOther.c_str()) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EqualNoCase(const C* parOther) const noexcept
  {
    return TKovCharFuncs<C>::CompareNoCase(c_str(), OrEmpty_(parOther)) == 0;
  }

  // When the lengths are equal the test is plain equality; otherwise only the first k units are
  // compared. "hello" starts with "he" because its first 2 units match.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::StartsWith(const TKovString& parPrefix) const noexcept
  {
    const size_t n = size();
    const size_t k = parPrefix.size();
    if (k > n)
      return false;
    if (k == n)
      return *this == parPrefix;
    return TKovCharFuncs<C>::Compare(c_str(), parPrefix.c_str(), k) == 0;
  }
  // Here the string's own length is measured up to its first null unit, not taken from size().
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::StartsWith(const C* parPrefix) const noexcept
  {
    parPrefix = OrEmpty_(parPrefix);
    const size_t k = TKovCharFuncs<C>::Length(parPrefix);
    if (k > TKovCharFuncs<C>::Length(c_str()))
      return false;
    return TKovCharFuncs<C>::Compare(c_str(), parPrefix, k) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::StartsWithNoCase(const TKovString& parPrefix) const noexcept
  {
    const size_t k = parPrefix.size();
    if (k > size())
      return false;
    return TKovCharFuncs<C>::CompareNoCase(c_str(), parPrefix.c_str(), k) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::StartsWithNoCase(const C* parPrefix) const noexcept
  {
    parPrefix = OrEmpty_(parPrefix);
    const size_t k = TKovCharFuncs<C>::Length(parPrefix);
    if (k > size())
      return false;
    return TKovCharFuncs<C>::CompareNoCase(c_str(), parPrefix, k) == 0;
  }
  // Compares the last k units, starting at n-k. For "hello" and "lo", n=5 and k=2, so the
  // comparison begins at index 3.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EndsWith(const TKovString& parSuffix) const noexcept
  {
    const size_t n = size();
    const size_t k = parSuffix.size();
    if (k > n)
      return false;
    if (k == n)
      return *this == parSuffix;
    return TKovCharFuncs<C>::Compare(c_str() + (n - k), parSuffix.c_str(), k) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EndsWith(const C* parSuffix) const noexcept
  {
    parSuffix = OrEmpty_(parSuffix);
    const size_t n = TKovCharFuncs<C>::Length(c_str());
    const size_t k = TKovCharFuncs<C>::Length(parSuffix);
    if (k > n)
      return false;
    return TKovCharFuncs<C>::Compare(c_str() + (n - k), parSuffix, k) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EndsWithNoCase(const TKovString& parSuffix) const noexcept
  {
    const size_t n = size();
    const size_t k = parSuffix.size();
    if (k > n)
      return false;
    return TKovCharFuncs<C>::CompareNoCase(c_str() + (n - k), parSuffix.c_str(), k) == 0;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::EndsWithNoCase(const C* parSuffix) const noexcept
  {
    parSuffix = OrEmpty_(parSuffix);
    const size_t n = TKovCharFuncs<C>::Length(c_str());
    const size_t k = TKovCharFuncs<C>::Length(parSuffix);
    if (k > n)
      return false;
    return TKovCharFuncs<C>::CompareNoCase(c_str() + (n - k), parSuffix, k) == 0;
  }

  // True for an empty string and for a string with no cased letters.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::IsLower() const noexcept
  {
    const C* text = c_str();
    for (size_t i = 0, n = size(); i < n; ++i)
      if (TKovCharFuncs<C>::IsUpper(text[i]))
        return false;
    return true;
  }
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::IsUpper() const noexcept
  {
    const C* text = c_str();
    for (size_t i = 0, n = size(); i < n; ++i)
      if (TKovCharFuncs<C>::IsLower(text[i]))
        return false;
    return true;
  }

  // A handle with no body equals a null or "" pointer. Otherwise the lengths must match before the
  // units are compared.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::operator==(const C* parText) const noexcept
  {
    const bool otherEmpty = parText == nullptr || parText[0] == C(0);
    if (FStringContent == nullptr)
      return otherEmpty;
    if (otherEmpty)
      return false;
    const size_t n = size();
    return TKovCharFuncs<C>::Length(parText) == n && Traits::compare(c_str(), parText, n) == 0;
  }

  // Sharing a body means not less. A handle with no body orders before any other. Otherwise the
  // common prefix decides, and on a tie the shorter string comes first: "ab" < "abc", because the
  // first 2 units match and 2 < 3.
  template <class C, class Traits, class Alloc>
  bool TKovString<C, Traits, Alloc>::operator<(const TKovString& parOther) const noexcept
  {
    if (FStringContent == parOther.FStringContent)
      return false;
    if (FStringContent == nullptr)
      return true;
    const size_t a = size();
    const size_t b = parOther.size();
    const int cmp = Traits::compare(c_str(), parOther.c_str(), a < b ? a : b);
    return cmp != 0 ? cmp < 0 : a < b;
  }

  // ---------------------------------------------------------------------------------
  // Free functions

  bool StringEqualNoCase(const estring& a, const estring& b) noexcept { return a.EqualNoCase(b); }
  // Unlike the narrow forms, the wide overloads call wcscasecmp directly, without comparing bodies
  // or sizes first.
  bool StringEqualNoCase(const estring& a, const char* b) noexcept { return a.EqualNoCase(b); }
  bool StringEqualNoCase(const ewstring& a, const ewstring& b) noexcept { return ::wcscasecmp(a.c_str(), b.c_str()) == 0; }
  bool StringEqualNoCase(const ewstring& a, const wchar_t* b) noexcept { return ::wcscasecmp(a.c_str(), OrEmpty_(b)) == 0; }
  bool StringStartsWith(const estring& parText, const char* parPrefix) noexcept { return parText.StartsWith(parPrefix); }
  bool StringStartsWith(const estring& parText, const estring& parPrefix) noexcept { return parText.StartsWith(parPrefix); }
  bool StringStartsWithNoCase(const estring& parText, const char* parPrefix) noexcept { return parText.StartsWithNoCase(parPrefix); }
  bool StringStartsWithNoCase(const estring& parText, const estring& parPrefix) noexcept { return parText.StartsWithNoCase(parPrefix); }

  // Parses without checking anything: only a leading '-' is handled, and each unit contributes its
  // code minus '0'. "12" gives 1*10+2=12, and "-" alone leaves zero units and gives 0.
  int StrToInt(const char* parText, size_t parSize) noexcept
  {
    if (parText == nullptr || parSize == 0)
      return 0;
    bool negative = false;
    if (parText[0] == '-')
    {
      negative = true;
      ++parText;
      --parSize;
    }
    // Unsigned arithmetic: the wrap-around is the documented result, not an overflow.
    uint32_t value = 0;
    for (size_t i = 0; i < parSize; ++i)
      value = value * 10u + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(parText[i])) - 48);
    // The negation is done in uint32_t, so "-5" becomes 0u-5, which converts back to -5.
    return static_cast<int>(negative ? 0u - value : value);
  }
  int StrToInt(const estring& parText) noexcept { return StrToInt(parText.c_str(), parText.size()); }
  int StrToInt(const estringslice& parText) noexcept { return StrToInt(parText.data(), parText.size()); }

  // Accepts an optional '-' followed by at least one decimal digit and nothing else. outValue is
  // written only on success.
  bool StrToInt_ROK(const char* parText, size_t parSize, int& outValue) noexcept
  {
    if (parText == nullptr || parSize == 0)
      return false;
    const bool negative = parText[0] == '-';
    size_t i = negative ? 1 : 0;
    if (i == parSize)
      return false;
    // Accumulated as a magnitude; INT_MIN's magnitude is one more than INT_MAX.
    const uint32_t limit = negative ? uint32_t(INT_MAX) + 1u : uint32_t(INT_MAX);
    uint32_t value = 0;
    for (; i < parSize; ++i)
    {
      const char c = parText[i];
      if (c < '0' || c > '9')
        return false;
      const uint32_t digit = uint32_t(c - '0');
      // An exact test for value*10+digit <= limit. For "2147483648", value 214748364 against
      // (2147483647-8)/10=214748363 fails. With a leading '-', the limit is 2147483648, so
      // (2147483648-8)/10=214748364 passes and INT_MIN results.
      if (value > (limit - digit) / 10u)
        return false;
      value = value * 10u + digit;
    }
    outValue = negative ? static_cast<int>(0u - value) : static_cast<int>(value);
    return true;
  }
  bool StrToInt_ROK(const estring& parText, int& outValue) noexcept { return StrToInt_ROK(parText.c_str(), parText.size(), outValue); }
  bool StrToInt_ROK(const estringslice& parText, int& outValue) noexcept { return StrToInt_ROK(parText.data(), parText.size(), outValue); }

  // ---------------------------------------------------------------------------------
  // printf-style formatting

  namespace
  {
    // vsnprintf returns the length it needs, even when the buffer is too small.
    int VPrint_(char* parBuffer, size_t parSize, const char* parFormat, va_list parArgs)
    {
      return std::vsnprintf(parBuffer, parSize, parFormat, parArgs);
    }
    // vswprintf instead returns a negative value when the output does not fit.
    int VPrint_(wchar_t* parBuffer, size_t parSize, const wchar_t* parFormat, va_list parArgs)
    {
      return std::vswprintf(parBuffer, parSize, parFormat, parArgs);
    }
  }

  // Reports a result that does not fit, or a failed call, as an insufficient buffer. The end is
  // then set by measuring up to the first null unit.
  template <class C>
  StringPrintfResult stringprintf_helper_base_type<C>::format(C* beg_, C*& end_, size_t size, const C* format, va_list arglist)
  {
    const int written = VPrint_(beg_, size, format, arglist);
    if (written < 0 || size_t(written) >= size)
      return STRINGPRINTF_INSUFFICIENT_BUFFER;
    end_ = beg_ + TKovCharFuncs<C>::Length(beg_);
    return STRINGPRINTF_OK;
  }

  template <class C>
  void stringprintf_helper_type<C, std::char_traits<C>, string_allocator<C>>::format(result_type& s, const C* format, va_list arglist)
  {
    // Starts with 64 units and doubles after each failure. Output of 100 characters fails at 64
    // (100 >= 64) and fits at 128.
    std::basic_string<C, std::char_traits<C>, string_allocator<C>> data(64, C(0));
    for (;;)
    {
      va_list attempt;
      // Each attempt gets its own va_copy, because a va_list consumed by one print call cannot be
      // used again.
      va_copy(attempt, arglist);
      // errno is cleared so that a failure can be told apart as an encoding error.
      errno = 0;
      const int written = VPrint_(data.data(), data.size(), format, attempt);
      const int error = errno;
      va_end(attempt);
      if (written >= 0 && size_t(written) < data.size())
        break;
      // An encoding error is no lack of room: more room would not cure it. The narrow
      // call reports the length it needs, so any negative result there is one; the
      // wide call answers -1 for both, so its growth is also capped.
      if (written < 0 && (sizeof(C) == 1 || error == EILSEQ))
        throw std::invalid_argument("stringprintf: the arguments cannot be encoded");
      // The cap is checked before doubling, so the buffer grows at most to twice
      // STRINGPRINTF_MAX_CHARACTERS.
      if (data.size() >= STRINGPRINTF_MAX_CHARACTERS)
        throw std::length_error("stringprintf: the text exceeds the largest size");
      data.resize(data.size() * 2, C(0));
    }
    // The length runs up to the first null unit, and an empty result gives a handle with no body.
    const size_t length = TKovCharFuncs<C>::Length(data.c_str());
    if (length == 0)
      s = result_type();
    else
      s = result_type(data.c_str(), length);
  }

  template struct stringprintf_helper_base_type<char>;
  template struct stringprintf_helper_base_type<wchar_t>;
  template struct stringprintf_helper_type<char, std::char_traits<char>, string_allocator<char>>;
  template struct stringprintf_helper_type<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;

  // va_end runs on both the normal and the exception path. When the helper throws before
  // assigning, s keeps its old value.
  void stringprintf(estring& s, const char* format, ...)
  {
    va_list arglist;
    va_start(arglist, format);
    try
    {
      stringprintf_helper_type<char, std::char_traits<char>, string_allocator<char>>::format(s, format, arglist);
    }
    catch (...)
    {
      va_end(arglist);
      throw;
    }
    va_end(arglist);
  }

  void stringprintf(ewstring& s, const wchar_t* format, ...)
  {
    va_list arglist;
    va_start(arglist, format);
    try
    {
      stringprintf_helper_type<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>::format(s, format, arglist);
    }
    catch (...)
    {
      va_end(arglist);
      throw;
    }
    va_end(arglist);
  }

  // The template members are defined in this source file, so only these explicit instantiations
  // can be linked against.
  template class TKovStringText<char, string_allocator<char>>;
  template class TKovStringText<wchar_t, string_allocator<wchar_t>>;
  template class TKovStringContent<char, std::char_traits<char>, string_allocator<char>>;
  template class TKovStringContent<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
  template class TKovString<char>;
  template class TKovString<wchar_t>;

  // Fixes the body size that Startup gives the pool as its chunk size.
  static_assert(sizeof(TKovStringContent<char, std::char_traits<char>, string_allocator<char>>) == 24);
  static_assert(sizeof(TKovStringContent<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>) == 24);
  // Keeps the handle exactly one pointer wide, the FStringContent pointer.
  static_assert(sizeof(estring) == sizeof(void*));
}
