/*
 * Prefix and suffix tests with and without case, substring and trim helpers, number and byte-size
 * formatting, and splitting and joining strings. The public overloads are thin wrappers:
 * null-terminated forms measure with Length_ and forward to the length or end-pointer templates
 * StartsWith_ and EndsWith_, which pick the comparison from the NoCase parameter and by overload
 * on the character type. Splitting uses two shared cores, both working on pointer plus length so
 * std::string and estring share them. SplitAtToken_ cuts once at the first occurrence of a token,
 * and ForEachField_ yields every run between delimiter characters.
 */
#include "KovCore/Headers/StringUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <strings.h>

namespace Kovan
{
  namespace
  {
    // Only the branch matching the character size is instantiated for each C.
    template <class C>
    size_t Length_(const C* parText)
    {
      if constexpr (sizeof(C) == 1)
        return std::strlen(parText);
      else
        return std::wcslen(parText);
    }
    int Compare_(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
    int Compare_(const wchar_t* a, const wchar_t* b, size_t n) { return std::wcsncmp(a, b, n); }
    // The case-insensitive forms use the POSIX functions from strings.h, so case folding follows
    // the current C locale.
    int CompareNoCase_(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }
    int CompareNoCase_(const wchar_t* a, const wchar_t* b, size_t n) { return ::wcsncasecmp(a, b, n); }

    template <bool NoCase, class C>
    bool StartsWith_(const C* parString, const C* parPrefix, size_t parStringLength, size_t parPrefixLength)
    {
      // The length check keeps the compare inside the stated lengths, which need not be
      // null-terminated; an empty prefix matches every string, since comparing zero units returns
      // 0.
      if (parStringLength < parPrefixLength)
        return false;
      return (NoCase ? CompareNoCase_(parString, parPrefix, parPrefixLength) : Compare_(parString, parPrefix, parPrefixLength)) == 0;
    }

    template <bool NoCase, class C>
    bool EndsWith_(const C* parString, const C* parStringEnd, const C* parSuffix, const C* parSuffixEnd)
    {
      const size_t stringLength = size_t(parStringEnd - parString);
      const size_t suffixLength = size_t(parSuffixEnd - parSuffix);
      if (stringLength < suffixLength)
        return false;
      // tail is where the suffix would start: for "file.txt" (8 units) and ".txt" (4), tail is
      // index 4 and the compare covers the last 4 units.
      const C* tail = parStringEnd - suffixLength;
      return (NoCase ? CompareNoCase_(tail, parSuffix, suffixLength) : Compare_(tail, parSuffix, suffixLength)) == 0;
    }

    // Only space and tab count as blanks, so newlines and other whitespace survive
    // TrimWhiteSpaceLeftAndRight.
    bool IsBlank_(char c) { return c == ' ' || c == '\t'; }

    // The first position of the token's whole text in [parText, parText + parLength), or npos.
    size_t FindToken_(const char* parText, size_t parLength, const char* parToken, size_t parTokenLength)
    {
      if (parTokenLength > parLength)
        return std::string::npos;
      // The token must be non-empty because parToken[0] is read; SplitAtToken_ handles length 0
      // before calling. For token "ab" in "xab", i = 1 matches and 1 is returned.
      for (size_t i = 0; i + parTokenLength <= parLength; ++i)
        if (parText[i] == parToken[0] && std::memcmp(parText + i + 1, parToken + 1, parTokenLength - 1) == 0)
          return i;
      return std::string::npos;
    }

    template <class S>
    void SplitAtToken_(const char* parText, size_t parLength, const char* parToken, size_t parTokenLength, S* parPart1, S* parPart2)
    {
      // An empty token counts as found at 0, so part1 becomes empty and part2 gets the whole text.
      const size_t at = parTokenLength == 0 ? 0 : FindToken_(parText, parLength, parToken, parTokenLength);
      if (at == std::string::npos)
      {
        // When the token is absent, all the text goes to part1 and part2 is cleared; either output
        // may be null to skip it.
        if (parPart1 != nullptr)
          *parPart1 = S(parText, parLength);
        if (parPart2 != nullptr)
          *parPart2 = S();
        return;
      }
      if (parPart1 != nullptr)
        *parPart1 = S(parText, at);
      if (parPart2 != nullptr)
        *parPart2 = S(parText + at + parTokenLength, parLength - at - parTokenLength);
    }

    // Calls parEmit(first, length) for each maximal run of non-delimiters.
    template <class F>
    void ForEachField_(const char* parText, size_t parLength, const char* parDelimiters, F&& parEmit)
    {
      // Refuses a null set the way the standard string does.
      const std::string delimiters(parDelimiters);
      // The table is indexed by the unsigned byte value, so bytes at or above 0x80 never produce a
      // negative index.
      bool isDelimiter[256] = {};
      for (unsigned char c : delimiters)
        isDelimiter[c] = true;
      size_t i = 0;
      while (i < parLength)
      {
        // Leading, repeated and trailing delimiters are all skipped, so empty fields are never
        // emitted: ",a,,b," split on "," yields only "a" and "b".
        while (i < parLength && isDelimiter[static_cast<unsigned char>(parText[i])])
          ++i;
        const size_t start = i;
        while (i < parLength && !isDelimiter[static_cast<unsigned char>(parText[i])])
          ++i;
        if (i > start)
          parEmit(parText + start, i - start);
      }
    }
  }

  bool StringEqualNoCase(const char* parStringA, const char* parStringB) { return ::strcasecmp(parStringA, parStringB) == 0; }
  bool StringEqualNoCase(const wchar_t* parStringA, const wchar_t* parStringB) { return ::wcscasecmp(parStringA, parStringB) == 0; }
  bool CharEqualNoCase(char parCharA, char parCharB)
  {
    // The unsigned char cast keeps negative char values out of tolower, whose argument must fit in
    // unsigned char or be EOF.
    return std::tolower(static_cast<unsigned char>(parCharA)) == std::tolower(static_cast<unsigned char>(parCharB));
  }

  bool StringStartsWith(const char* s, const char* p, size_t sl, size_t pl) { return StartsWith_<false>(s, p, sl, pl); }
  // The null-terminated forms measure both strings first, then take the length-based path.
  bool StringStartsWith(const char* s, const char* p) { return StartsWith_<false>(s, p, Length_(s), Length_(p)); }
  bool StringStartsWith(const wchar_t* s, const wchar_t* p, size_t sl, size_t pl) { return StartsWith_<false>(s, p, sl, pl); }
  bool StringStartsWith(const wchar_t* s, const wchar_t* p) { return StartsWith_<false>(s, p, Length_(s), Length_(p)); }
  bool StringStartsWithNoCase(const char* s, const char* p, size_t sl, size_t pl) { return StartsWith_<true>(s, p, sl, pl); }
  bool StringStartsWithNoCase(const char* s, const char* p) { return StartsWith_<true>(s, p, Length_(s), Length_(p)); }
  bool StringStartsWithNoCase(const wchar_t* s, const wchar_t* p, size_t sl, size_t pl) { return StartsWith_<true>(s, p, sl, pl); }
  bool StringStartsWithNoCase(const wchar_t* s, const wchar_t* p) { return StartsWith_<true>(s, p, Length_(s), Length_(p)); }

  bool StringEndsWith(const char* s, const char* se, const char* x, const char* xe) { return EndsWith_<false>(s, se, x, xe); }
  // The end-pointer forms take half-open ranges [s, se) and [x, xe).
  bool StringEndsWith(const char* s, const char* x) { return EndsWith_<false>(s, s + Length_(s), x, x + Length_(x)); }
  bool StringEndsWith(const wchar_t* s, const wchar_t* se, const wchar_t* x, const wchar_t* xe) { return EndsWith_<false>(s, se, x, xe); }
  bool StringEndsWith(const wchar_t* s, const wchar_t* x) { return EndsWith_<false>(s, s + Length_(s), x, x + Length_(x)); }
  bool StringEndsWithNoCase(const char* s, const char* se, const char* x, const char* xe) { return EndsWith_<true>(s, se, x, xe); }
  bool StringEndsWithNoCase(const char* s, const char* x) { return EndsWith_<true>(s, s + Length_(s), x, x + Length_(x)); }
  bool StringEndsWithNoCase(const wchar_t* s, const wchar_t* se, const wchar_t* x, const wchar_t* xe) { return EndsWith_<true>(s, se, x, xe); }
  bool StringEndsWithNoCase(const wchar_t* s, const wchar_t* x) { return EndsWith_<true>(s, s + Length_(s), x, x + Length_(x)); }

  std::wstring to_lower(const std::wstring& parString)
  {
    std::wstring lowered(parString);
    for (wchar_t& unit : lowered)
      if (unit >= 0 && unit <= 0xFF)
        unit = static_cast<wchar_t>(std::tolower(static_cast<int>(unit)));
    return lowered;
  }

  // substr throws std::out_of_range when the offset passes the end. This affects SMidEnd and
  // STrimLeft, and SRight too when parLength exceeds the size, because the subtraction wraps.
  std::string SMidEnd(const std::string& parString, size_t parStartOffset) { return parString.substr(parStartOffset); }
  std::string SLeft(const std::string& parString, size_t parLength) { return parString.substr(0, parLength); }
  std::string SRight(const std::string& parString, size_t parLength) { return parString.substr(parString.size() - parLength); }
  std::string STrimLeft(const std::string& parString, size_t parCharsToTrim) { return parString.substr(parCharsToTrim); }
  std::string STrimRight(const std::string& parString, size_t parCharsToTrim)
  {
    // Trimming more than there is keeps the whole string (the count wraps).
    return parString.substr(0, parString.size() - parCharsToTrim);
  }

  estring TrimWhiteSpaceLeftAndRight(const estring& parString)
  {
    const char* text = parString.c_str();
    size_t first = 0;
    size_t last = parString.size();
    // An all-blank string is caught after the left scan and returns empty without running the
    // right scan.
    while (first < last && IsBlank_(text[first]))
      ++first;
    if (first == last)
      return estring();
    while (last > first && IsBlank_(text[last - 1]))
      --last;
    // When nothing was trimmed, the input is returned as is rather than rebuilt from the pointer.
    if (first == 0 && last == parString.size())
      return parString;
    return estring(text + first, last - first);
  }

  estring Fixe_Sur_2_Decimales(float parValue)
  {
    char buffer[512];
    // "%.2f" rounds to two decimals, so 3.14159f gives "3.14"; the float is promoted to double as
    // variadic calls require.
    std::snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(parValue));
    return estring(buffer);
  }

  const char* GetSuffixForByteSizeAndUpdateValue(size_t& parNbBytes)
  {
    static const char* const units[] = {"B", "KB", "MB"};
    size_t unit = 0;
    // Shifts by 10 while the value exceeds 2048 and a larger unit remains. For example, 5000
    // becomes 4 "KB", and 3000000 becomes 2929, then 2 "MB". MB is the last unit, so bigger values
    // stay counted in MB.
    while (parNbBytes > 2048 && unit + 1 < sizeof(units) / sizeof(units[0]))
    {
      parNbBytes >>= 10;
      ++unit;
    }
    return units[unit];
  }

  void SplitString(const std::string& parString, const std::string& parToken, std::string* parPart1, std::string* parPart2)
  {
    SplitAtToken_(parString.data(), parString.size(), parToken.data(), parToken.size(), parPart1, parPart2);
  }
  void SplitString(const estring& parString, const estring& parToken, estring* parPart1, estring* parPart2)
  {
    SplitAtToken_(parString.c_str(), parString.size(), parToken.c_str(), parToken.size(), parPart1, parPart2);
  }
  void SplitString(const estring& parString, const char* parToken, estring* parPart1, estring* parPart2)
  {
    // parToken must be null-terminated because strlen measures it.
    SplitAtToken_(parString.c_str(), parString.size(), parToken, std::strlen(parToken), parPart1, parPart2);
  }

  evector<std::string> SplitString(const std::string& parString, const char* parDelimiters)
  {
    evector<std::string> fields;
    ForEachField_(parString.data(), parString.size(), parDelimiters,
                  [&](const char* parFirst, size_t parLength) { fields.push_back(std::string(parFirst, parLength)); });
    return fields;
  }
  evector<estring> SplitString(const estring& parString, const char* parDelimiters)
  {
    evector<estring> fields;
    ForEachField_(parString.c_str(), parString.size(), parDelimiters,
                  [&](const char* parFirst, size_t parLength) { fields.push_back(estring(parFirst, parLength)); });
    return fields;
  }

  std::string JoinString(const char* parLink, TTypedMemoryView<const estring> parValues)
  {
    std::string joined;
    // The link goes before every value but the first, so n values get n - 1 links; an empty view
    // gives an empty string.
    for (size_t i = 0; i < parValues.FCount; ++i)
    {
      if (i != 0)
        joined += parLink;
      // Appending with the explicit size copies any embedded null characters as well.
      joined.append(parValues.FData[i].c_str(), parValues.FData[i].size());
    }
    return joined;
  }

  std::string RemoveLastAntiSlashIFN(const std::string& parString)
  {
    // At most one trailing backslash is removed per call.
    if (!parString.empty() && parString.back() == '\\')
      return parString.substr(0, parString.size() - 1);
    return parString;
  }
  estring RemoveLastAntiSlashIFN(const estring& parString)
  {
    const size_t size = parString.size();
    if (size != 0 && parString[size - 1] == '\\')
      return estring(parString.c_str(), size - 1);
    return parString;
  }
}
