// TKovString (estring, ewstring): the system's string. A handle is one pointer to a
// shared, reference-counted, copy-on-write body that caches its two hashes; a null
// handle is the empty string. Bodies come from a lock-free pool per character type,
// characters from the string heap. Copies and hashes are cheap; changes copy first.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <type_traits>

#include "KovCore/Headers/HashValueFunctions.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  class TRawMemoryPoolThreadSafe;

  // The case rule of string-keyed containers and tokens.
  enum TCaseSensitiveness
  {
    CASE_SENSITIVE = 0,
    CASE_INSENSITIVE = 1,
  };

  template <class C, class Traits, class Alloc>
  class TKovString;
  template <class C, class Traits, class Alloc>
  class TKovStringSlice;

  // ---------------------------------------------------------------------------------
  // String hashes. Every result has at most 31 bits and the empty text gives 0.

  size_t HashStringCaseSensitive(const char* parFirst, const char* parLast) noexcept;
  size_t HashStringCaseSensitive(const char* parString) noexcept;
  size_t HashStringCaseInsensitive(const char* parFirst, const char* parLast) noexcept;
  size_t HashStringCaseInsensitive(const char* parString) noexcept;
  // Wide case-sensitive: djb2 over the bytes of the units, lowest byte first.
  size_t HashStringCaseSensitive(const wchar_t* parFirst, const wchar_t* parLast) noexcept;
  size_t HashStringCaseSensitive(const wchar_t* parString) noexcept;
  // Wide case-insensitive: FNV-1 over the units, each lowered when it is a byte value.
  size_t HashStringCaseInsensitive(const wchar_t* parFirst, const wchar_t* parLast) noexcept;
  size_t HashStringCaseInsensitive(const wchar_t* parString) noexcept;
  // A standard wide string hashes case-sensitively by FNV-1 over its units, unlike the
  // other wide forms: a container must not mix keys hashed by both.
  size_t HashStringCaseSensitive(const std::wstring& parString) noexcept;
  size_t HashStringCaseInsensitive(const std::wstring& parString) noexcept;

  template <class Tr, class A>
  inline size_t HashStringCaseSensitive(const std::basic_string<char, Tr, A>& parString) noexcept
  {
    return HashStringCaseSensitive(parString.data(), parString.data() + parString.size());
  }
  template <class Tr, class A>
  inline size_t HashStringCaseInsensitive(const std::basic_string<char, Tr, A>& parString) noexcept
  {
    return HashStringCaseInsensitive(parString.data(), parString.data() + parString.size());
  }

  // ---------------------------------------------------------------------------------
  // The C library's character and C-string functions, picked by character type.
  // Case changes follow the "C" locale: only ASCII letters change.
  template <class C>
  struct TKovCharFuncs;

  template <>
  struct TKovCharFuncs<char>
  {
    static size_t Length(const char* s) noexcept { return std::strlen(s); }
    static int Compare(const char* a, const char* b, size_t n) noexcept { return std::strncmp(a, b, n); }
    static int CompareNoCase(const char* a, const char* b, size_t n) noexcept;
    static int CompareNoCase(const char* a, const char* b) noexcept;
    // isupper / islower of the character taken as an unsigned byte.
    static bool IsUpper(char c) noexcept;
    static bool IsLower(char c) noexcept;
    // tolower / toupper of the sign-extended character; bytes of 0x80 and above stay.
    static char ToLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
    static char ToUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
  };

  template <>
  struct TKovCharFuncs<wchar_t>
  {
    static size_t Length(const wchar_t* s) noexcept { return std::wcslen(s); }
    static int Compare(const wchar_t* a, const wchar_t* b, size_t n) noexcept { return std::wcsncmp(a, b, n); }
    static int CompareNoCase(const wchar_t* a, const wchar_t* b, size_t n) noexcept;
    static int CompareNoCase(const wchar_t* a, const wchar_t* b) noexcept;
    static bool IsUpper(wchar_t c) noexcept;
    static bool IsLower(wchar_t c) noexcept;
    // Units above 255 pass unchanged.
    static wchar_t ToLower(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? wchar_t(c + (L'a' - L'A')) : c; }
    static wchar_t ToUpper(wchar_t c) noexcept { return (c >= L'a' && c <= L'z') ? wchar_t(c - (L'a' - L'A')) : c; }
  };

  // ---------------------------------------------------------------------------------
  // The text of a body: up to a few units held in place, longer texts in a
  // reference-counted buffer from the string heap that bodies copied from one another
  // share until one of them changes it. Twelve bytes, so that a body is 24.
  template <class C, class Alloc>
  class TKovStringText
  {
  public:
    using value_type = C;
    static constexpr size_t INLINE_CAPACITY = 12 / sizeof(C) - 2;

    TKovStringText() noexcept { SetInline_(0); }
    TKovStringText(const C* parText, size_t parCount) { Assign_(parText, parCount); }
    // Shares the other's buffer unless that buffer was marked not shareable.
    TKovStringText(const TKovStringText& parOther);
    ~TKovStringText() { Release_(); }
    TKovStringText& operator=(const TKovStringText&) = delete;

    const C* data() const noexcept { return IsInline_() ? FIn.FUnits : Rep_()->Chars(); }
    const C* c_str() const noexcept { return data(); }
    size_t size() const noexcept { return IsInline_() ? size_t(FIn.FTag) - 1 : Rep_()->FSize; }
    size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    size_t capacity() const noexcept { return IsInline_() ? INLINE_CAPACITY : Rep_()->FCapacity; }
    // True while another body's text uses the same buffer.
    bool IsShared() const noexcept { return !IsInline_() && Rep_()->FRefs.load(std::memory_order_acquire) != 1; }
    bool IsShareable() const noexcept { return IsInline_() || Rep_()->FUnshareable == 0; }

    // A private buffer of the current text, writable from here on.
    C* MutableData() { Reserve(size()); return MutableData_(); }
    // Appends when the units fit the room this text alone holds; false otherwise.
    bool TryAppendInPlace(const C* parText, size_t parCount) noexcept
    {
      const size_t oldSize = size();
      if (parCount > capacity() - oldSize || IsShared())
        return false;
      // The source may be this very text: the copy goes past its end, so no overlap.
      std::memmove(MutableData_() + oldSize, parText, parCount * sizeof(C));
      SetSize_(oldSize + parCount);
      return true;
    }
    // Private buffer of at least parCount units, text kept.
    void Reserve(size_t parCount);
    void Append(const C* parText, size_t parCount);
    void Append(C parChar) { Append(&parChar, 1); }
    // New units are NUL.
    void Resize(size_t parCount);
    void Clear() noexcept { Release_(); SetInline_(0); }
    // Makes the buffer private and keeps later copies of this text from sharing it.
    void MarkUnshareable();
    void Swap(TKovStringText& parOther) noexcept;

  private:
    struct TRep_
    {
      std::atomic<uint32_t> FRefs;
      uint32_t FUnshareable;
      size_t FSize;
      size_t FCapacity;
      C* Chars() noexcept { return reinterpret_cast<C*>(this + 1); }
    };
    using ByteAlloc_ = typename std::allocator_traits<Alloc>::template rebind_alloc<char>;

    bool IsInline_() const noexcept { return FIn.FTag != 0; }
    TRep_* Rep_() const noexcept
    {
      TRep_* rep;
      std::memcpy(&rep, FHeap.FPointer, sizeof(rep));
      return rep;
    }
    void SetRep_(TRep_* parRep) noexcept
    {
      FIn.FTag = 0;
      std::memcpy(FHeap.FPointer, &parRep, sizeof(parRep));
    }
    void SetInline_(size_t parSize) noexcept
    {
      FIn.FTag = C(parSize + 1);
      FIn.FUnits[parSize] = C(0);
    }
    C* MutableData_() noexcept { return IsInline_() ? FIn.FUnits : Rep_()->Chars(); }
    void SetSize_(size_t parSize) noexcept
    {
      if (IsInline_())
        SetInline_(parSize);
      else
      {
        TRep_* rep = Rep_();
        rep->FSize = parSize;
        rep->Chars()[parSize] = C(0);
      }
    }
    void Assign_(const C* parText, size_t parCount);
    void Release_() noexcept
    {
      if (!IsInline_())
      {
        TRep_* rep = Rep_();
        // A count of 1 is ours alone: no other body can take a reference meanwhile.
        if (rep->FRefs.load(std::memory_order_acquire) == 1 || rep->FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
          FreeRep_(rep);
      }
    }
    static TRep_* NewRep_(size_t parCapacity);
    static void FreeRep_(TRep_* parRep) noexcept;

    // Inline: the first unit is the size + 1 and the text follows. In a buffer: the
    // first unit is 0 and bytes 4 to 11 hold the buffer's address.
    union
    {
      struct
      {
        C FTag;
        C FUnits[12 / sizeof(C) - 1];
      } FIn;
      struct
      {
        unsigned char FUnused[4];
        unsigned char FPointer[8];
      } FHeap;
    };
  };

  // ---------------------------------------------------------------------------------
  // The shared body: one 24-byte chunk of the content pool.
  template <class C, class Traits, class Alloc>
  class TKovStringContent
  {
  public:
    using string_type = TKovStringText<C, Alloc>;
    static constexpr uint32_t HASH_CACHE_MASK = 0x80000000u;
    static constexpr uint32_t HASH_CACHE = 0x7FFFFFFFu;

    TKovStringContent() noexcept { InitWords_(); }
    explicit TKovStringContent(const string_type& parText) : FString(parText) { InitWords_(); }
    TKovStringContent(const C* parText, size_t parCount) : FString(parText, parCount) { InitWords_(); }
    TKovStringContent(const C* parFirst, const C* parLast) : FString(parFirst, size_t(parLast - parFirst)) { InitWords_(); }
    explicit TKovStringContent(const C* parText) : FString(parText, TKovCharFuncs<C>::Length(parText)) { InitWords_(); }
    template <class Tr2, class A2>
    explicit TKovStringContent(const std::basic_string<C, Tr2, A2>& parText) : FString(parText.data(), parText.size())
    {
      InitWords_();
    }
    TKovStringContent(const TKovStringContent&) = delete;
    TKovStringContent& operator=(const TKovStringContent&) = delete;

    // Releases the text; the count is not looked at.
    void Discard() noexcept { FString.Clear(); }

    uint32_t AddRef() noexcept { return Ref_().fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t DecRef() noexcept { return Ref_().fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32_t Dec2Ref() noexcept { return Ref_().fetch_sub(2, std::memory_order_acq_rel) - 2; }
    uint32_t _RefCount() const noexcept { return Ref_().load(std::memory_order_acquire); }
    // The first reference of a body that no other thread can see yet: a plain store
    // where an increment from 0 would cost a locked instruction.
    void SetFirstRef() noexcept { Ref_().store(1, std::memory_order_relaxed); }

    // The text for writing: both caches are cleared first.
    string_type& str() noexcept
    {
      ClearHashes();
      return FString;
    }
    const string_type& conststr() const noexcept { return FString; }

    uint32_t Hash() const noexcept
    {
      const uint32_t cached = HashIFP();
      return cached != 0 ? (cached & HASH_CACHE) : ComputeHash_();
    }
    uint32_t HashInsensitive() const noexcept
    {
      const uint32_t cached = HashInsensitiveIFP();
      return cached != 0 ? (cached & HASH_CACHE) : ComputeHashInsensitive_();
    }
    // The raw cache words: 0 while not computed, else the hash with bit 31 set.
    uint32_t HashIFP() const noexcept { return Word_(FHash).load(std::memory_order_relaxed); }
    uint32_t HashInsensitiveIFP() const noexcept { return Word_(FHashCaseInsensitive).load(std::memory_order_relaxed); }
    void ClearHashes() noexcept
    {
      Word_(FHash).store(0, std::memory_order_relaxed);
      Word_(FHashCaseInsensitive).store(0, std::memory_order_relaxed);
    }

    // Replaces every occurrence of the old text, left to right, resuming after each
    // inserted copy. The caches are left to the caller.
    void replace(const TKovStringContent& parOld, const TKovStringContent& parNew);
    void replace(const C* parOld, size_t parOldCount, const C* parNew, size_t parNewCount);
    void replace(C parOldChar, C parNewChar);

    // Appends in place when this body's text alone holds room for it, clearing the
    // caches; false, and nothing changed, otherwise. The caller holds the only handle.
    bool TryAppendInPlace(const C* parText, size_t parCount) noexcept
    {
      if (parCount > FString.capacity() - FString.size() || FString.IsShared())
        return false;
      ClearHashes();
      return FString.TryAppendInPlace(parText, parCount);
    }

  private:
    // The words live in pool chunks whose first 8 bytes double as the free-list link,
    // which another thread may read while popping; so they are touched only atomically.
    static std::atomic_ref<uint32_t> Word_(const uint32_t& parWord) noexcept
    {
      return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(parWord));
    }
    std::atomic_ref<uint32_t> Ref_() const noexcept { return Word_(FRefCount); }
    void InitWords_() noexcept
    {
      Ref_().store(0, std::memory_order_relaxed);
      ClearHashes();
    }
    uint32_t ComputeHash_() const noexcept
    {
      const C* p = FString.data();
      const uint32_t h = uint32_t(HashStringCaseSensitive(p, p + FString.size()));
      Word_(FHash).store(h | HASH_CACHE_MASK, std::memory_order_relaxed);
      return h;
    }
    uint32_t ComputeHashInsensitive_() const noexcept
    {
      const C* p = FString.data();
      const uint32_t h = uint32_t(HashStringCaseInsensitive(p, p + FString.size()));
      Word_(FHashCaseInsensitive).store(h | HASH_CACHE_MASK, std::memory_order_relaxed);
      return h;
    }

    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t FRefCount;
    uint32_t FHash;
    uint32_t FHashCaseInsensitive;
    string_type FString;
  };

  // ---------------------------------------------------------------------------------
  template <class C, class Traits = std::char_traits<C>, class Alloc = string_allocator<C>>
  class TKovString
  {
  public:
    using value_type = C;
    using traits_type = Traits;
    using allocator_type = Alloc;
    using size_type = size_t;
    using string_content_type = TKovStringContent<C, Traits, Alloc>;
    using string_type = typename string_content_type::string_type;
    using string_content_pool_type = TRawMemoryPoolThreadSafe;
    using slice_type = TKovStringSlice<C, Traits, Alloc>;
    using range_type = KovPair<const C*, const C*>;
    // Containers move strings as plain bytes: a handle is one pointer.
    using TRelocateAsBytes = std::true_type;

    // Null outside TKovStrings_Startup .. TKovStrings_Cleanup.
    static string_content_pool_type* sStringContentPool;
    static const string_type* EmptyString;
    static constexpr size_t npos = size_t(-1);

    // --- construction ------------------------------------------------------------
    constexpr TKovString() noexcept : FStringContent(nullptr) {}
    TKovString(const TKovString& parOther) noexcept : FStringContent(parOther.FStringContent) { AddRefOnStringContentIFP(); }
    TKovString(TKovString&& parOther) noexcept : FStringContent(parOther.FStringContent) { parOther.FStringContent = nullptr; }
    // Null when the pointer is null or the text is empty.
    TKovString(const C* parText);
    // Exactly parCount units, NULs included; null for a null pointer or a count of 0.
    TKovString(const C* parText, size_t parCount);
    // parCount units from parStart; null when the count read as signed is 0 or less or
    // the unit at parStart is NUL.
    TKovString(const C* parText, size_t parStart, size_t parCount);
    // The part of a string; shares the body when it is the whole text. A range that
    // passes the end is cut at the end.
    TKovString(const TKovString& parSource, size_t parStart, size_t parCount);
    // Always a body, also for the NUL character (whose text is empty).
    explicit TKovString(C parChar);
    // Null when first is not below last or the first unit is NUL.
    TKovString(const range_type& parRange);
    template <class Tr2, class A2>
    TKovString(const std::basic_string<C, Tr2, A2>& parText) : FStringContent(nullptr)
    {
      InitFromRange_(parText.data(), parText.size());
    }
    // A range of units of contiguous storage, NULs included; null when empty.
    template <class It>
      requires(std::contiguous_iterator<It> && std::is_same_v<std::remove_cv_t<std::iter_value_t<It>>, C>)
    TKovString(It parFirst, It parLast) : FStringContent(nullptr)
    {
      InitFromRange_(std::to_address(parFirst), size_t(parLast - parFirst));
    }
    // Wide strings only: each 16-bit unit widened to one wchar_t.
    template <class U>
      requires(std::is_same_v<C, wchar_t> && (std::is_same_v<U, char16_t> || std::is_same_v<U, uint16_t>))
    TKovString(const U* parFirst, const U* parLast) : FStringContent(nullptr)
    {
      InitFromUtf16_(parFirst, parLast);
    }

    ~TKovString()
    {
      if (sStringContentPool != nullptr)
        ReleaseStringContentIFPFreeIFN();
    }

    // --- assignment --------------------------------------------------------------
    // Takes the new reference before dropping the old one, so self-assignment is safe.
    // Once the pool is gone no count is touched: the bodies' memory went with it.
    TKovString& operator=(const TKovString& parOther) noexcept
    {
      string_content_type* incoming = parOther.FStringContent;
      if (sStringContentPool != nullptr)
      {
        if (incoming != nullptr)
          incoming->AddRef();
        ReleaseStringContentIFPFreeIFN();
      }
      FStringContent = incoming;
      return *this;
    }
    TKovString& operator=(TKovString&& parOther) noexcept
    {
      if (this != &parOther)
      {
        if (sStringContentPool != nullptr)
          ReleaseStringContentIFPFreeIFN();
        FStringContent = parOther.FStringContent;
        parOther.FStringContent = nullptr;
      }
      return *this;
    }
    TKovString& operator=(const C* parText);
    template <class Tr2, class A2>
    TKovString& operator=(const std::basic_string<C, Tr2, A2>& parText)
    {
      TKovString fresh(parText);
      Swap(fresh);
      return *this;
    }
    void clear() noexcept { ReleaseStringContentIFPFreeIFN(); }
    void Swap(TKovString& parOther) noexcept
    {
      string_content_type* mine = FStringContent;
      FStringContent = parOther.FStringContent;
      parOther.FStringContent = mine;
    }
    // Moves the handle into raw storage without touching the count; this object must
    // then be abandoned without running its destructor.
    void Relocate(void* parDestination) const noexcept { std::memcpy(parDestination, static_cast<const void*>(this), sizeof(*this)); }

    // --- accessors ---------------------------------------------------------------
    bool empty() const noexcept { return FStringContent == nullptr; }
    size_t size() const noexcept { return FStringContent == nullptr ? 0 : FStringContent->conststr().size(); }
    size_t length() const noexcept { return size(); }
    size_t SizeInBytes() const noexcept { return size() * sizeof(C); }
    size_t capacity() const noexcept { return FStringContent == nullptr ? 0 : FStringContent->conststr().capacity(); }
    uint32_t _RefCount() const noexcept { return FStringContent == nullptr ? 0 : FStringContent->_RefCount(); }
    const C* c_str() const noexcept { return FStringContent == nullptr ? EmptyUnits_() : FStringContent->conststr().data(); }
    const C* data() const noexcept { return c_str(); }
    const string_type& str() const noexcept { return FStringContent == nullptr ? *EmptyString : FStringContent->conststr(); }
    std::basic_string<C> stdstr() const { return std::basic_string<C>(c_str(), size()); }
    // Unchecked: the string must have a body and the index must be below size().
    C operator[](size_t parIndex) const noexcept { return FStringContent->conststr().data()[parIndex]; }
    size_t Hash() const noexcept { return FStringContent == nullptr ? 0 : FStringContent->Hash(); }
    size_t HashCaseInsensitive() const noexcept { return FStringContent == nullptr ? 0 : FStringContent->HashInsensitive(); }
    bool CheckInvariant() const noexcept { return true; }
    bool CheckAfterContentModification() const noexcept { return true; }
    string_content_type* _GetStringContent() const noexcept { return FStringContent; }
    // Only a hint: loads the other body when it differs from this one.
    void MergeIFP(const TKovString& parOther) const noexcept
    {
      if (parOther.FStringContent != FStringContent && parOther.FStringContent != nullptr)
        __builtin_prefetch(parOther.FStringContent);
    }

    // --- changes -----------------------------------------------------------------
    void UniqueString()
    {
      if (FStringContent != nullptr && FStringContent->_RefCount() != 1)
        UniqueStringHelper_CloneContent();
    }
    // Writable pointer to the unit at parIndex (unchecked, below size()); from now on
    // copies of this text copy its characters instead of sharing them.
    C* chars(size_t parIndex = 0);
    TKovString& operator+=(const TKovString& parOther);
    TKovString& operator+=(const C* parText)
    {
      if (parText != nullptr && parText[0] != C(0))
        AppendUnits_(parText, TKovCharFuncs<C>::Length(parText));
      return *this;
    }
    TKovString& operator+=(const range_type& parRange);
    TKovString& operator+=(const slice_type& parSlice);
    TKovString& operator+=(C parChar)
    {
      AppendUnits_(&parChar, 1);
      return *this;
    }
    template <class Tr2, class A2>
    TKovString& operator+=(const std::basic_string<C, Tr2, A2>& parText)
    {
      if (!parText.empty())
        AppendUnits_(parText.data(), parText.size());
      return *this;
    }
    // New units are NUL; 0 releases the body.
    void resize(size_t parCount);
    void reserve(size_t parCount);
    void replace(C parOldChar, C parNewChar);
    // An empty old text changes nothing; a new text without body deletes the matches.
    void replace(const TKovString& parOldText, const TKovString& parNewText);
    TKovString& SelfToLower();
    TKovString& SelfToUpper();
    TKovString ToLower() const;
    TKovString ToUpper() const;

    // --- search (positions and counts in units; npos = none / to the end) ----------
    size_t find(C parChar, size_t parOffset = 0) const noexcept;
    size_t find_first_of(C parChar, size_t parOffset = 0) const noexcept { return find(parChar, parOffset); }
    size_t find(const C* parNeedle, size_t parOffset = 0) const noexcept;
    size_t find(const TKovString& parNeedle, size_t parOffset = 0) const noexcept;
    template <class Tr2, class A2>
    size_t find(const std::basic_string<C, Tr2, A2>& parNeedle, size_t parOffset = 0) const noexcept
    {
      return FindUnits_(parNeedle.data(), parNeedle.size(), parOffset);
    }
    size_t rfind(C parChar, size_t parOffset = npos) const noexcept;
    size_t rfind(const C* parNeedle, size_t parOffset = npos) const noexcept;
    size_t rfind(const TKovString& parNeedle, size_t parOffset = npos) const noexcept;
    template <class Tr2, class A2>
    size_t rfind(const std::basic_string<C, Tr2, A2>& parNeedle, size_t parOffset = npos) const noexcept
    {
      return RFindUnits_(parNeedle.data(), parNeedle.size(), parOffset);
    }
    // npos for an empty needle, unlike find.
    size_t findnocase(const C* parNeedle, size_t parOffset = 0) const noexcept;
    size_t findnocase(const TKovString& parNeedle, size_t parOffset = 0) const noexcept;
    template <class Tr2, class A2>
    size_t findnocase(const std::basic_string<C, Tr2, A2>& parNeedle, size_t parOffset = 0) const noexcept
    {
      return FindNoCaseUnits_(parNeedle.data(), parNeedle.size(), parOffset);
    }
    // The last match at or before parOffset, ignoring case; npos for an empty needle.
    size_t rfindnocase(const C* parNeedle, size_t parOffset = npos) const noexcept;
    size_t rfindnocase(const TKovString& parNeedle, size_t parOffset = npos) const noexcept;
    template <class Tr2, class A2>
    size_t rfindnocase(const std::basic_string<C, Tr2, A2>& parNeedle, size_t parOffset = npos) const noexcept
    {
      return RFindNoCaseUnits_(parNeedle.data(), parNeedle.size(), parOffset);
    }
    size_t find_first_of(const C* parSet, size_t parOffset = 0) const noexcept;
    size_t find_first_of(const C* parSet, size_t parOffset, size_t parCount) const noexcept;
    size_t find_first_of(const TKovString& parSet, size_t parOffset = 0) const noexcept;

    // --- tests -------------------------------------------------------------------
    bool EqualNoCase(const TKovString& parOther) const noexcept;
    bool EqualNoCase(const C* parOther) const noexcept;
    bool StartsWith(const TKovString& parPrefix) const noexcept;
    bool StartsWith(const C* parPrefix) const noexcept;
    bool StartsWithNoCase(const TKovString& parPrefix) const noexcept;
    bool StartsWithNoCase(const C* parPrefix) const noexcept;
    bool EndsWith(const TKovString& parSuffix) const noexcept;
    bool EndsWith(const C* parSuffix) const noexcept;
    bool EndsWithNoCase(const TKovString& parSuffix) const noexcept;
    bool EndsWithNoCase(const C* parSuffix) const noexcept;
    bool IsLower() const noexcept;
    bool IsUpper() const noexcept;
    static bool IsCharAlphaAndUpper(char c) noexcept { return TKovCharFuncs<char>::IsUpper(c); }
    static bool IsCharAlphaAndLower(char c) noexcept { return TKovCharFuncs<char>::IsLower(c); }
    static bool IsCharAlphaAndUpper(wchar_t c) noexcept { return TKovCharFuncs<wchar_t>::IsUpper(c); }
    static bool IsCharAlphaAndLower(wchar_t c) noexcept { return TKovCharFuncs<wchar_t>::IsLower(c); }

    // --- substrings: positions beyond the text are cut back to it ------------------
    TKovString substr(size_t parOffset = 0, size_t parCount = npos) const { return TKovString(*this, parOffset, parCount); }
    TKovString Left(size_t n) const { return TKovString(*this, 0, n); }
    TKovString Right(size_t n) const
    {
      const size_t len = size();
      return n >= len ? *this : TKovString(*this, len - n, n);
    }
    TKovString MidEnd(size_t parStart) const { return TKovString(*this, parStart, npos); }
    TKovString TrimLeft(size_t n) const { return TKovString(*this, n, npos); }
    TKovString TrimRight(size_t n) const
    {
      const size_t len = size();
      return n >= len ? TKovString() : TKovString(*this, 0, len - n);
    }

    // --- C-string helpers ----------------------------------------------------------
    static size_t Length(const C* s) noexcept { return TKovCharFuncs<C>::Length(s); }
    static int Compare(const C* a, const C* b, size_t n) noexcept { return TKovCharFuncs<C>::Compare(a, b, n); }
    static int CompareNoCase(const C* a, const C* b, size_t n) noexcept { return TKovCharFuncs<C>::CompareNoCase(a, b, n); }

    // --- comparison ----------------------------------------------------------------
    bool operator==(const TKovString& parOther) const noexcept
    {
      const string_content_type* a = FStringContent;
      const string_content_type* b = parOther.FStringContent;
      if (a == b)
        return true;
      if (a == nullptr || b == nullptr)
        return false;
      const uint32_t ha = a->HashIFP();
      const uint32_t hb = b->HashIFP();
      if (ha != 0 && hb != 0 && ha != hb)
        return false;
      const size_t n = a->conststr().size();
      return n == b->conststr().size() && Traits::compare(a->conststr().data(), b->conststr().data(), n) == 0;
    }
    bool operator!=(const TKovString& parOther) const noexcept { return !(*this == parOther); }
    bool operator==(const C* parText) const noexcept;
    bool operator!=(const C* parText) const noexcept { return !(*this == parText); }
    template <class Tr2, class A2>
    bool operator==(const std::basic_string<C, Tr2, A2>& parText) const noexcept
    {
      return size() == parText.size() && Traits::compare(c_str(), parText.data(), parText.size()) == 0;
    }
    template <class Tr2, class A2>
    bool operator!=(const std::basic_string<C, Tr2, A2>& parText) const noexcept
    {
      return !(*this == parText);
    }
    bool operator==(C parChar) const noexcept { return size() == 1 && c_str()[0] == parChar; }
    bool operator!=(C parChar) const noexcept { return !(*this == parChar); }
    bool operator<(const TKovString& parOther) const noexcept;
    bool operator>(const TKovString& parOther) const noexcept { return parOther < *this; }
    bool operator<=(const TKovString& parOther) const noexcept { return !(parOther < *this); }
    bool operator>=(const TKovString& parOther) const noexcept { return !(*this < parOther); }

    // --- body management ---------------------------------------------------------
    string_content_type* GetOrCreateStringContent();
    void AddRefOnStringContentIFP() const noexcept
    {
      if (FStringContent != nullptr)
        FStringContent->AddRef();
    }
    // Drops this handle's reference, freeing the body with the last one; null afterwards.
    void ReleaseStringContentIFPFreeIFN() noexcept
    {
      string_content_type* content = FStringContent;
      if (content == nullptr)
        return;
      FStringContent = nullptr;
      // A count of 1 is this handle's alone: nobody else can add a reference meanwhile.
      if (content->_RefCount() == 1 || content->DecRef() == 0)
        _DeleteStringContent_ForDeInlining(content);
    }
    // Releases the body's text and returns its chunk to the pool; the count is not read.
    static void _DeleteStringContent_ForDeInlining(string_content_type* parContent) noexcept;
    uint32_t DecRefStringContent_DeinternIfZeroReached_ReturnNewRefCount() noexcept { return FStringContent->DecRef(); }
    // Points this handle at another body holding an equal text (equal ignoring case for
    // the second form).
    void ReplaceIdenticalStringContent(string_content_type* parContent) noexcept;
    void ReplaceIdenticalStringContentNoCase(string_content_type* parContent) noexcept { ReplaceIdenticalStringContent(parContent); }
    // Always copies the body, then drops the reference to the old one.
    void UniqueStringHelper_CloneContent();

    static void Startup();
    static void Cleanup();
    // Used chunks left at clean-up: releases the text of each one.
    static void StringDiscarder(const void* parBlock, void* parData);

  private:
    static const C* EmptyUnits_() noexcept
    {
      static constexpr C empty[1] = {C(0)};
      return empty;
    }
    void InitFromRange_(const C* parText, size_t parCount);
    template <class U>
    void InitFromUtf16_(const U* parFirst, const U* parLast)
    {
      if (parFirst >= parLast)
        return;
      string_content_type* content = NewEmptyContent_();
      FStringContent = content;
      string_type& text = content->str();
      text.Reserve(size_t(parLast - parFirst));
      for (; parFirst != parLast; ++parFirst)
        text.Append(C(*parFirst));
    }
    // A new body with empty text, counted once for this handle (which must be null).
    string_content_type* NewEmptyContent_();
    // Makes the text writable and private, with the caches cleared; creates a body when none.
    string_type& WritableText_();
    void AppendUnits_(const C* parText, size_t parCount)
    {
      string_content_type* content = FStringContent;
      if (content == nullptr || content->_RefCount() != 1 || !content->TryAppendInPlace(parText, parCount))
        AppendUnitsSlow_(parText, parCount);
    }
    void AppendUnitsSlow_(const C* parText, size_t parCount);
    size_t FindUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept;
    size_t RFindUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept;
    size_t FindNoCaseUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept;
    size_t RFindNoCaseUnits_(const C* parNeedle, size_t parCount, size_t parOffset) const noexcept;

    string_content_type* FStringContent;
  };

  using estring = TKovString<char>;
  using ewstring = TKovString<wchar_t>;

  extern template class TKovStringText<char, string_allocator<char>>;
  extern template class TKovStringText<wchar_t, string_allocator<wchar_t>>;
  extern template class TKovStringContent<char, std::char_traits<char>, string_allocator<char>>;
  extern template class TKovStringContent<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
  extern template class TKovString<char>;
  extern template class TKovString<wchar_t>;

  // Start-up and clean-up of the content pools of both character types.
  void TKovStrings_Startup();
  void TKovStrings_Cleanup();

  // ---------------------------------------------------------------------------------
  // Free operators. The string sits on either side.

  template <class C, class Tr, class A>
  inline bool operator==(const C* a, const TKovString<C, Tr, A>& b) noexcept
  {
    return b == a;
  }
  template <class C, class Tr, class A>
  inline bool operator!=(const C* a, const TKovString<C, Tr, A>& b) noexcept
  {
    return !(b == a);
  }
  template <class C, class Tr, class A, class Tr2, class A2>
  inline bool operator==(const std::basic_string<C, Tr2, A2>& a, const TKovString<C, Tr, A>& b) noexcept
  {
    return b == a;
  }
  template <class C, class Tr, class A, class Tr2, class A2>
  inline bool operator!=(const std::basic_string<C, Tr2, A2>& a, const TKovString<C, Tr, A>& b) noexcept
  {
    return !(b == a);
  }

  // Concatenation: an empty operand hands the other's body over without a copy.
  template <class C, class Tr, class A>
  inline TKovString<C, Tr, A> operator+(const TKovString<C, Tr, A>& a, const TKovString<C, Tr, A>& b)
  {
    if (a.empty())
      return b;
    if (b.empty())
      return a;
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }
  template <class C, class Tr, class A>
  inline TKovString<C, Tr, A> operator+(const TKovString<C, Tr, A>& a, const C* b)
  {
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }
  template <class C, class Tr, class A>
  inline TKovString<C, Tr, A> operator+(const C* a, const TKovString<C, Tr, A>& b)
  {
    if (a == nullptr || a[0] == C(0))
      return b;
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }
  template <class C, class Tr, class A>
  inline TKovString<C, Tr, A> operator+(const TKovString<C, Tr, A>& a, C b)
  {
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }
  template <class C, class Tr, class A, class Tr2, class A2>
  inline TKovString<C, Tr, A> operator+(const TKovString<C, Tr, A>& a, const std::basic_string<C, Tr2, A2>& b)
  {
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }
  template <class C, class Tr, class A, class Tr2, class A2>
  inline TKovString<C, Tr, A> operator+(const std::basic_string<C, Tr2, A2>& a, const TKovString<C, Tr, A>& b)
  {
    if (a.empty())
      return b;
    TKovString<C, Tr, A> result(a);
    result += b;
    return result;
  }

  template <class C, class Tr, class A>
  inline void Swap(TKovString<C, Tr, A>& a, TKovString<C, Tr, A>& b) noexcept
  {
    a.Swap(b);
  }
  // Moves a handle into raw storage; the source must be abandoned without destruction.
  template <class C, class Tr, class A>
  inline void Relocate(TKovString<C, Tr, A>* parDestination, const TKovString<C, Tr, A>* parSource) noexcept
  {
    parSource->Relocate(parDestination);
  }

  // ---------------------------------------------------------------------------------
  // Hashes of strings and slices, written once for both: a string's come from its
  // body's caches (0 without body), a slice's are computed over its characters.
  namespace KovStringDetail_
  {
    template <class T>
    struct TKovText_
    {
      static constexpr bool value = false;
    };
    template <class C, class Tr, class A>
    struct TKovText_<TKovString<C, Tr, A>>
    {
      static constexpr bool value = true;
      using string_type = TKovString<C, Tr, A>;
    };
    template <class C, class Tr, class A>
    struct TKovText_<TKovStringSlice<C, Tr, A>>
    {
      static constexpr bool value = true;
      using string_type = TKovString<C, Tr, A>;
    };
  }
  template <class T>
    requires KovStringDetail_::TKovText_<T>::value
  inline size_t HashStringCaseSensitive(const T& parText) noexcept
  {
    return parText.Hash();
  }
  template <class T>
    requires KovStringDetail_::TKovText_<T>::value
  inline size_t HashStringCaseInsensitive(const T& parText) noexcept
  {
    return parText.HashCaseInsensitive();
  }
  template <class T>
    requires KovStringDetail_::TKovText_<T>::value
  inline size_t hash_value(const T& parText) noexcept
  {
    return parText.Hash();
  }
  // Look-ups of a string-keyed container by another form of the same text.
  template <class T>
    requires KovStringDetail_::TKovText_<T>::value
  inline size_t hash_value_as(const T& parText, const typename KovStringDetail_::TKovText_<T>::string_type*) noexcept
  {
    return parText.Hash();
  }
  template <class C, class Tr, class A>
  inline size_t hash_value_as(const C* parString, const TKovString<C, Tr, A>*) noexcept
  {
    return parString == nullptr ? 0 : HashStringCaseSensitive(parString);
  }
  template <class C, class Tr, class A>
  inline size_t hash_value_as(const KovPair<const C*, const C*>& parRange, const TKovString<C, Tr, A>*) noexcept
  {
    return HashStringCaseSensitive(parRange.first, parRange.second);
  }

  // ---------------------------------------------------------------------------------
  // Other free string functions.
  bool StringEqualNoCase(const estring& a, const estring& b) noexcept;
  bool StringEqualNoCase(const estring& a, const char* b) noexcept;
  bool StringEqualNoCase(const ewstring& a, const ewstring& b) noexcept;
  bool StringEqualNoCase(const ewstring& a, const wchar_t* b) noexcept;
  bool StringStartsWith(const estring& parText, const char* parPrefix) noexcept;
  bool StringStartsWith(const estring& parText, const estring& parPrefix) noexcept;
  bool StringStartsWithNoCase(const estring& parText, const char* parPrefix) noexcept;
  bool StringStartsWithNoCase(const estring& parText, const estring& parPrefix) noexcept;

  // Decimal text to int: an optional leading '-', then every unit adds its code minus
  // '0' in wrapping 32-bit arithmetic, digit or not. Empty text gives 0.
  int StrToInt(const char* parText, size_t parSize) noexcept;
  int StrToInt(const estring& parText) noexcept;
  // The checked form for text from outside: an optional '-' and at least one digit,
  // nothing else, within the range of int. Leaves outValue alone on failure.
  bool StrToInt_ROK(const char* parText, size_t parSize, int& outValue) noexcept;
  bool StrToInt_ROK(const estring& parText, int& outValue) noexcept;

  // ---------------------------------------------------------------------------------
  // printf-style formatting into strings.

  enum StringPrintfResult
  {
    STRINGPRINTF_OK = 0,
    STRINGPRINTF_INSUFFICIENT_BUFFER = 1,
  };

  // The bounded step: one vsnprintf / vswprintf into the size characters at beg_.
  // On STRINGPRINTF_OK end_ is set after the text (up to its first NUL).
  template <class C>
  struct stringprintf_helper_base_type
  {
    static StringPrintfResult format(C* beg_, C*& end_, size_t size, const C* format, va_list arglist);
  };

  template <class C, class Traits, class Alloc>
  struct stringprintf_helper_type;

  template <class C>
  struct stringprintf_helper_type<C, std::char_traits<C>, string_allocator<C>> : stringprintf_helper_base_type<C>
  {
    using result_type = TKovString<C, std::char_traits<C>, string_allocator<C>>;
    // A working buffer of 64 characters, doubled until the text fits; the text then
    // replaces s. Throws std::length_error past STRINGPRINTF_MAX_CHARACTERS and
    // std::invalid_argument on an encoding error; s is unchanged then.
    static void format(result_type& s, const C* format, va_list arglist);
  };

  // The largest text stringprintf builds, in characters.
  inline constexpr size_t STRINGPRINTF_MAX_CHARACTERS = size_t(1) << 26;

  // The formatted text replaces the contents of s.
  void stringprintf(estring& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
  void stringprintf(ewstring& s, const wchar_t* format, ...);

  extern template struct stringprintf_helper_base_type<char>;
  extern template struct stringprintf_helper_base_type<wchar_t>;
  extern template struct stringprintf_helper_type<char, std::char_traits<char>, string_allocator<char>>;
  extern template struct stringprintf_helper_type<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
}
