// Base64 (RFC 4648) between a byte range and a string, in the standard alphabet
// and in the URL-and-file-name-safe one. Both pad with '='. Each decoder accepts
// only its own alphabet, skips white space anywhere, and refuses incomplete or
// misplaced padding at every length.
#pragma once
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  template <bool URL>
  struct Base64Alphabet;

  template <>
  struct Base64Alphabet<false>
  {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char Special1 = '+'; // value 62
    static constexpr char Special2 = '/'; // value 63
    static constexpr char Padding = '=';
  };

  template <>
  struct Base64Alphabet<true>
  {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static constexpr char Special1 = '-';
    static constexpr char Special2 = '_';
    static constexpr char Padding = '=';
  };

  // 4 x ceil(n / 3) characters for n bytes; an empty range gives the empty string.
  template <bool URL>
  estring Base64_Encode(const char* beg, const char* end);
  // False for any character outside the alphabet (white space aside), a '=' before
  // the third place of a group, anything but '=' and white space after the first
  // '=', or input ending inside a group. On false the contents of decoded are not
  // meaningful.
  template <bool URL>
  bool Base64_Decode(const char* beg, const char* end, estring& decoded);

  extern template estring Base64_Encode<false>(const char*, const char*);
  extern template estring Base64_Encode<true>(const char*, const char*);
  extern template bool Base64_Decode<false>(const char*, const char*, estring&);
  extern template bool Base64_Decode<true>(const char*, const char*, estring&);

  inline estring Base64_Encode(const char* beg, const char* end) { return Base64_Encode<false>(beg, end); }
  inline estring Base64_Encode_URL(const char* beg, const char* end) { return Base64_Encode<true>(beg, end); }
  inline bool Base64_Decode(const char* beg, const char* end, estring& decoded) { return Base64_Decode<false>(beg, end, decoded); }
  inline bool Base64_Decode_URL(const char* beg, const char* end, estring& decoded) { return Base64_Decode<true>(beg, end, decoded); }
}
