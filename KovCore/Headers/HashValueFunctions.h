// The hash_value overloads of integers, pointers and standard wide strings, and
// the byte-wise hashes beside them (djb2, its case-insensitive form, FNV-1 over
// wide text). Key types of other facilities bring their own hash_value.
#pragma once
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Kovan
{
  // djb2 over [parBegin, parEnd): h = 5381, h = h * 33 + byte, in 32 bits; the
  // whole 32-bit value is returned (5381 for an empty range).
  inline size_t djb2(const unsigned char* parBegin, const unsigned char* parEnd) noexcept
  {
    uint32_t h = 5381;
    for (; parBegin != parEnd; ++parBegin)
      h = h * 33u + *parBegin;
    return h;
  }

  // djb2 of tolower(c) with each character taken as a signed char, so bytes of
  // 0x80 and above enter as negative values. tolower is only defined for EOF and
  // unsigned-char values; it leaves every negative byte unchanged, so those are
  // added as they are instead of being passed to it.
  inline size_t djb2_ci(const char* parBegin, const char* parEnd) noexcept
  {
    uint32_t h = 5381;
    for (; parBegin != parEnd; ++parBegin)
    {
      const int c = static_cast<signed char>(*parBegin);
      const int lowered = c >= 0 ? std::tolower(c) : c;
      h = h * 33u + static_cast<uint32_t>(lowered);
    }
    return h;
  }

  // djb2 over the N bytes at p.
  template <size_t N>
  inline size_t hash_memory_constant_size(const uint8_t* p) noexcept
  {
    return djb2(p, p + N);
  }

  // djb2 over the object's bytes as they lie in memory (32 bits, not masked).
  template <class T>
  inline size_t hash_value_as_memory(const T& parObject) noexcept
  {
    static_assert(std::has_unique_object_representations_v<T> || std::is_trivially_copyable_v<T>, "hashing padding bytes would be unstable");
    return hash_memory_constant_size<sizeof(T)>(reinterpret_cast<const uint8_t*>(&parObject));
  }

  namespace HashMix_
  {
    constexpr uint32_t Start(uint32_t x) noexcept { return (x << 4) + (x ^ 0xDEADBEEFu); }
    constexpr uint32_t Finish(uint32_t h) noexcept { return h ^ (h >> 13); }
  }

  inline size_t hash_value(uint32_t x) noexcept
  {
    uint32_t h = HashMix_::Start(x);
    h = ((h >> 24) + (h ^ (h >> 10))) * 129u;
    return HashMix_::Finish(h);
  }

  // The u32 mix of (high half + low half) XOR 0x48655121.
  inline size_t hash_value(uint64_t x) noexcept
  {
    const uint32_t s = static_cast<uint32_t>(x >> 32) + static_cast<uint32_t>(x);
    return hash_value(s ^ 0x48655121u);
  }

  // Other integer types hash as the u32 form of their low 32 bits (up to 32
  // bits wide) or as the u64 form.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, uint32_t> && !std::is_same_v<T, uint64_t>)
  inline size_t hash_value(T x) noexcept
  {
    if constexpr (sizeof(T) <= 4)
      return hash_value(static_cast<uint32_t>(x));
    else
      return hash_value(static_cast<uint64_t>(x));
  }

  // Pointers: blocks are at least 16-byte aligned, so the low four bits are dropped.
  template <class T>
  inline size_t hash_value(const T* p) noexcept
  {
    const uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 4);
    uint32_t h = HashMix_::Start(x);
    h = (h ^ (h >> 10)) * 129u;
    return HashMix_::Finish(h);
  }

  // An int looked up in a container of u32 keys: the same 32 bits as a u32.
  inline size_t hash_value_as(const int& parValue, const uint32_t*) noexcept
  {
    return hash_value(static_cast<uint32_t>(parValue));
  }

  namespace HashWrap
  {
    // FNV-1 over wide units in 64-bit arithmetic, each unit sign-extended;
    // returns the whole value (0x811C9DC5 for an empty range).
    template <class Iterator>
    inline size_t _hash_wchar(Iterator _Begin, Iterator _End) noexcept
    {
      uint64_t h = 0x811C9DC5u;
      for (; _Begin != _End; ++_Begin)
      {
        h *= 16777619u;
        h ^= static_cast<uint64_t>(static_cast<int64_t>(*_Begin));
      }
      return h;
    }
  }

  inline size_t hash_value(const std::wstring& parString) noexcept
  {
    return HashWrap::_hash_wchar(parString.begin(), parString.end());
  }
}
