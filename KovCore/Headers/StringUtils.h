// Everyday string helpers: case-insensitive equality, prefix and suffix tests over C
// strings, substrings of standard strings, trimming, splitting at a token or at a set
// of delimiters (how command lines are cut into words), joining, and small texts for
// numbers and byte counts. Case rules are the C library's default locale: only ASCII
// letters change case.
#pragma once
#include <cstddef>
#include <string>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  bool StringEqualNoCase(const char* parStringA, const char* parStringB);
  bool StringEqualNoCase(const wchar_t* parStringA, const wchar_t* parStringB);
  bool CharEqualNoCase(char parCharA, char parCharB);

  // An empty prefix or suffix always matches; comparisons stop at a NUL, as the C functions do.
  bool StringStartsWith(const char* parString, const char* parPrefixToFind, size_t parStringLength, size_t parPrefixLength);
  bool StringStartsWith(const char* parString, const char* parPrefixToFind);
  bool StringStartsWith(const wchar_t* parString, const wchar_t* parPrefixToFind, size_t parStringLength, size_t parPrefixLength);
  bool StringStartsWith(const wchar_t* parString, const wchar_t* parPrefixToFind);
  bool StringStartsWithNoCase(const char* parString, const char* parPrefixToFind, size_t parStringLength, size_t parPrefixLength);
  bool StringStartsWithNoCase(const char* parString, const char* parPrefixToFind);
  bool StringStartsWithNoCase(const wchar_t* parString, const wchar_t* parPrefixToFind, size_t parStringLength, size_t parPrefixLength);
  bool StringStartsWithNoCase(const wchar_t* parString, const wchar_t* parPrefixToFind);
  // Ranges are [begin, end).
  bool StringEndsWith(const char* parString, const char* parStringEnd, const char* parSuffixToFind, const char* parSuffixToFindEnd);
  bool StringEndsWith(const char* parString, const char* parSuffixToFind);
  bool StringEndsWith(const wchar_t* parString, const wchar_t* parStringEnd, const wchar_t* parSuffixToFind, const wchar_t* parSuffixToFindEnd);
  bool StringEndsWith(const wchar_t* parString, const wchar_t* parSuffixToFind);
  bool StringEndsWithNoCase(const char* parString, const char* parStringEnd, const char* parSuffixToFind, const char* parSuffixToFindEnd);
  bool StringEndsWithNoCase(const char* parString, const char* parSuffixToFind);
  bool StringEndsWithNoCase(const wchar_t* parString, const wchar_t* parStringEnd, const wchar_t* parSuffixToFind, const wchar_t* parSuffixToFindEnd);
  bool StringEndsWithNoCase(const wchar_t* parString, const wchar_t* parSuffixToFind);

  // Every unit in the byte range lowered; other units unchanged.
  std::wstring to_lower(const std::wstring& parString);

  // Substrings; std::out_of_range where the standard substr throws (see each).
  std::string SMidEnd(const std::string& parString, size_t parStartOffset);   // throws past the end
  std::string SLeft(const std::string& parString, size_t parLength);          // the whole string past the end
  std::string SRight(const std::string& parString, size_t parLength);         // throws past the end
  std::string STrimLeft(const std::string& parString, size_t parCharsToTrim); // throws past the end
  std::string STrimRight(const std::string& parString, size_t parCharsToTrim); // the whole string past the end

  // Without leading and trailing spaces and tabs; shares the argument's body when none were there.
  estring TrimWhiteSpaceLeftAndRight(const estring& parString);
  // "%.2f" of the value: 3.14159 gives "3.14".
  estring Fixe_Sur_2_Decimales(float parValue);
  // "B", "KB" or "MB": the value is divided by 1024 while it is above 2048 and a larger unit is left.
  const char* GetSuffixForByteSizeAndUpdateValue(size_t& parNbBytes);

  // Cuts at the first occurrence of the token: the text before it and the text after
  // it (either output may be null). Not found: the whole string and an empty one. An
  // empty token is found at 0.
  void SplitString(const std::string& parString, const std::string& parToken, std::string* parPart1, std::string* parPart2);
  void SplitString(const estring& parString, const estring& parToken, estring* parPart1, estring* parPart2);
  void SplitString(const estring& parString, const char* parToken, estring* parPart1, estring* parPart2);
  // The maximal runs of characters that are none of parDelimiters, in order: leading,
  // trailing and repeated delimiters give nothing. A null delimiter set throws
  // std::logic_error.
  evector<std::string> SplitString(const std::string& parString, const char* parDelimiters);
  evector<estring> SplitString(const estring& parString, const char* parDelimiters);

  // The values with parLink between each two.
  std::string JoinString(const char* parLink, TTypedMemoryView<const estring> parValues);

  // Without its last character when that is a backslash (one only).
  std::string RemoveLastAntiSlashIFN(const std::string& parString);
  estring RemoveLastAntiSlashIFN(const estring& parString);
}
