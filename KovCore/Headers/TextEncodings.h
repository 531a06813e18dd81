// The one crossing between narrow UTF-8 text and wide UTF-16 text (one code unit
// per 32-bit wchar_t, surrogate pairs above U+FFFF): the two converters with their
// output iterators, whole-text to_string / to_wstring, byte-order marks, and the
// text of a conversion error. Callers convert in strict mode; invalid input gives
// an empty result or false, never an exception.
#pragma once
#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <string>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Portability.h"

namespace Kovan
{

  using UTF32 = u32; // one Unicode code point

  namespace Encoding
  {
    enum Type
    {
      utf_8 = 0,
      utf_le_16 = 1,
      utf_be_16 = 2,
      utf_le_32 = 3,
      utf_be_32 = 4,
    };

    struct BOM
    {
      u32 size;   // significant bytes of data
      u8 data[4];
    };
  }

  namespace ConversionResult
  {
    enum Type
    {
      ConversionOk = 0,
      SourceIllegal = 1,
      SourceExhausted = 2,
      // Never produced by the converters, whose targets grow or truncate silently.
      TargetExhausted = 3,
    };
  }

  namespace ConversionFlags
  {
    enum Type
    {
      Strict = 0,
      Tolerant = 1,
    };
  }

  // Bytes following a UTF-8 lead byte (0 to 5), and the marker bits to subtract
  // from the shifted sum of a sequence with that many trailing bytes.
  extern const u8 trailingBytesforUTF8[256];
  extern const u32 offsetsFromUTF8[6];

  // Names of the encodings; a value out of range gives an empty text.
  const char* AsString(Encoding::Type parEncoding);
  const wchar_t* AsWideString(Encoding::Type parEncoding);
  // The byte-order mark of an encoding; a value out of range gives the UTF-8 mark.
  Encoding::BOM GetBOM(Encoding::Type parEncoding);
  // Whether parData (parLength bytes) begins with the mark.
  bool CompareBOM(const Encoding::BOM& parBOM, const u8* parData, u32 parLength);

  // Reads one well-formed UTF-8 character (the Unicode Standard's table of
  // well-formed sequences: no overlong forms, surrogates or values above U+10FFFF).
  // On success stores it and moves source past it; on an error source stays put.
  template <class TSourceIt>
  ConversionResult::Type ReadNextUTF8CharAndAdvance(TSourceIt& source, TSourceIt sourceEnd, UTF32& value)
  {
    if (source == sourceEnd)
      return ConversionResult::SourceExhausted;
    const u8 lead = static_cast<u8>(*source);
    if (lead < 0x80)
    {
      value = lead;
      ++source;
      return ConversionResult::ConversionOk;
    }
    const unsigned trailing = trailingBytesforUTF8[lead];
    if (static_cast<size_t>(sourceEnd - source) < trailing + 1)
      return ConversionResult::SourceExhausted;
    if (trailing > 3 || lead < 0xC2 || lead > 0xF4)
      return ConversionResult::SourceIllegal;

    TSourceIt p = source;
    const u8 first = static_cast<u8>(*++p);
    u8 low = 0x80, high = 0xBF;
    switch (lead)
    {
    case 0xE0: low = 0xA0; break;
    case 0xED: high = 0x9F; break;
    case 0xF0: low = 0x90; break;
    case 0xF4: high = 0x8F; break;
    default: break;
    }
    if (first < low || first > high)
      return ConversionResult::SourceIllegal;
    UTF32 sum = (static_cast<UTF32>(lead) << 6) + first;
    for (unsigned i = 2; i <= trailing; ++i)
    {
      const u8 next = static_cast<u8>(*++p);
      if (next < 0x80 || next > 0xBF)
        return ConversionResult::SourceIllegal;
      sum = (sum << 6) + next;
    }
    value = sum - offsetsFromUTF8[trailing];
    source = ++p;
    return ConversionResult::ConversionOk;
  }

  // Whether the bytes are well-formed UTF-8 throughout, by the reader above.
  bool IsValidUTF8(const char* parText, size_t parLength);

  // UTF-8 to UTF-16 units (written as wchar_t). A malformed or truncated sequence
  // always ends the conversion with source at its start; Tolerant only replaces
  // surrogate code points and those above U+10FFFF with U+FFFD. What was written
  // before an error stays written.
  template <class TSourceIt, class TTargetIt>
  ConversionResult::Type ConvertUTF8toUTF16(TSourceIt& source, TSourceIt sourceEnd, TTargetIt target,
                                            ConversionFlags::Type flags)
  {
    while (source != sourceEnd)
    {
      const TSourceIt start = source;
      UTF32 ch = 0;
      const ConversionResult::Type result = ReadNextUTF8CharAndAdvance(source, sourceEnd, ch);
      if (result != ConversionResult::ConversionOk)
        return result;
      if (ch <= 0xFFFF && (ch < 0xD800 || ch > 0xDFFF))
      {
        *target++ = static_cast<wchar_t>(ch);
      }
      else if (ch >= 0x10000 && ch <= 0x10FFFF)
      {
        ch -= 0x10000;
        *target++ = static_cast<wchar_t>((ch >> 10) + 0xD800);
        *target++ = static_cast<wchar_t>((ch & 0x3FF) + 0xDC00);
      }
      else if (flags == ConversionFlags::Strict)
      {
        source = start;
        return ConversionResult::SourceIllegal;
      }
      else
      {
        *target++ = static_cast<wchar_t>(0xFFFD);
      }
    }
    return ConversionResult::ConversionOk;
  }

  // UTF-16 units (one per element) to UTF-8 bytes (written as char). A high surrogate
  // as the last element is SourceExhausted in both modes; in Tolerant mode an unpaired
  // surrogate is passed through as a three-byte sequence. An element above 0xFFFF (a
  // 32-bit wchar_t can hold one) is no code unit: SourceIllegal in Strict mode, U+FFFD
  // in Tolerant mode.
  template <class TSourceIt, class TTargetIt>
  ConversionResult::Type ConvertUTF16toUTF8(TSourceIt& source, TSourceIt sourceEnd, TTargetIt target,
                                            ConversionFlags::Type flags)
  {
    while (source != sourceEnd)
    {
      const TSourceIt start = source;
      UTF32 ch = static_cast<UTF32>(*source);
      ++source;
      if (ch > 0xFFFF)
      {
        if (flags == ConversionFlags::Strict)
        {
          source = start;
          return ConversionResult::SourceIllegal;
        }
        ch = 0xFFFD;
      }
      else if (ch >= 0xD800 && ch <= 0xDBFF)
      {
        if (source == sourceEnd)
        {
          source = start;
          return ConversionResult::SourceExhausted;
        }
        const UTF32 next = static_cast<UTF32>(*source);
        if (next >= 0xDC00 && next <= 0xDFFF)
        {
          ch = ((ch - 0xD800) << 10) + (next - 0xDC00) + 0x10000;
          ++source;
        }
        else if (flags == ConversionFlags::Strict)
        {
          source = start;
          return ConversionResult::SourceIllegal;
        }
      }
      else if (ch >= 0xDC00 && ch <= 0xDFFF && flags == ConversionFlags::Strict)
      {
        source = start;
        return ConversionResult::SourceIllegal;
      }

      if (ch < 0x80)
      {
        *target++ = static_cast<char>(ch);
      }
      else if (ch < 0x800)
      {
        *target++ = static_cast<char>(0xC0 | (ch >> 6));
        *target++ = static_cast<char>(0x80 | (ch & 0x3F));
      }
      else if (ch <= 0xFFFF)
      {
        *target++ = static_cast<char>(0xE0 | (ch >> 12));
        *target++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        *target++ = static_cast<char>(0x80 | (ch & 0x3F));
      }
      else
      {
        *target++ = static_cast<char>(0xF0 | (ch >> 18));
        *target++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        *target++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        *target++ = static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return ConversionResult::ConversionOk;
  }

  // Output iterators: each assignment appends one produced unit.
  template <class TDerived>
  struct TOutputIteratorBase_
  {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    TDerived& operator*() { return static_cast<TDerived&>(*this); }
    TDerived& operator++() { return static_cast<TDerived&>(*this); }
    TDerived& operator++(int) { return static_cast<TDerived&>(*this); }
  };

  // Appends to a standard-library string.
  template <class TString>
  struct TOutputIteratorAppendToString : TOutputIteratorBase_<TOutputIteratorAppendToString<TString>>
  {
    TString& FString;

    explicit TOutputIteratorAppendToString(TString& parString) : FString(parString) {}
    TOutputIteratorAppendToString& operator=(typename TString::value_type parUnit)
    {
      FString.push_back(parUnit);
      return *this;
    }
  };

  // Writes into a caller's buffer of FMaxSize characters while counting the full
  // length in *FOutWantedSize. Once the buffer is full its last slot is overwritten
  // again and again; the caller tells a cut text by the count.
  template <class C>
  struct TOutputIteratorAppendToRawString : TOutputIteratorBase_<TOutputIteratorAppendToRawString<C>>
  {
    C* FCStr;
    size_t FMaxSize;
    size_t* FOutWantedSize;
    size_t FWrite = 0;

    TOutputIteratorAppendToRawString(C* parCStr, size_t parMaxSize, size_t* parOutWantedSize)
        : FCStr(parCStr), FMaxSize(parMaxSize), FOutWantedSize(parOutWantedSize)
    {
    }
    TOutputIteratorAppendToRawString& operator=(C parUnit)
    {
      if (FMaxSize != 0)
        FCStr[FWrite] = parUnit;
      ++*FOutWantedSize;
      if (FWrite + 1 < FMaxSize)
        ++FWrite;
      return *this;
    }
  };

  // Appends to an estring or ewstring (each append resets the string's cached hashes).
  template <class C>
  struct TOutputIteratorAppendToKovString : TOutputIteratorBase_<TOutputIteratorAppendToKovString<C>>
  {
    TKovString<C>& FString;

    explicit TOutputIteratorAppendToKovString(TKovString<C>& parString) : FString(parString) {}
    TOutputIteratorAppendToKovString& operator=(C parUnit)
    {
      FString += parUnit;
      return *this;
    }
  };

  // Writes each UTF-16 unit as one wchar_t into a wide stream.
  struct TOutputIteratorAppendCharToOWStringStream : TOutputIteratorBase_<TOutputIteratorAppendCharToOWStringStream>
  {
    std::basic_ostream<wchar_t>& FStream;

    explicit TOutputIteratorAppendCharToOWStringStream(std::basic_ostream<wchar_t>& parStream) : FStream(parStream) {}
    TOutputIteratorAppendCharToOWStringStream& operator=(wchar_t parUnit);
  };

  // Writes each UTF-8 byte as one char into a narrow stream.
  struct TOutputIteratorAppendWCharToOStringStream : TOutputIteratorBase_<TOutputIteratorAppendWCharToOStringStream>
  {
    std::basic_ostream<char>& FStream;

    explicit TOutputIteratorAppendWCharToOStringStream(std::basic_ostream<char>& parStream) : FStream(parStream) {}
    TOutputIteratorAppendWCharToOStringStream& operator=(char parUnit);
  };

  // Whole-text conversions, strict; any conversion error gives an empty result.
  // A null pointer counts as an empty text.
  std::wstring to_wstring(const char* s);
  std::wstring to_wstring(const char* s, size_t len);
  std::wstring to_wstring(const std::string& s);
  std::string to_string(const wchar_t* s);
  std::string to_string(const wchar_t* s, size_t len);
  std::string to_string(const std::wstring& s);
  // The null (empty) string for an empty source or on any conversion error.
  ewstring to_wstring(const estring& value);
  estring to_string(const ewstring& value);

  // Into a caller's buffer of maxsize units, NUL-terminated on success. False when
  // the text may not fit (its byte length + 1 exceeds maxsize: a UTF-8 text never
  // has more UTF-16 units than bytes) or on a conversion error, which leaves the
  // units converted so far unterminated.
  bool to_wstring(wchar_t* dst, size_t maxsize, const char* src);
  // False on a conversion error or when the text does not fit with its terminator;
  // the buffer then holds a cut, unterminated text.
  bool to_string(char* dst, size_t maxsize, const wchar_t* src);

  // Hexadecimal and character dump, 16 bytes a line, offsets shown from
  // parOffsetForDisplay. Leaves the stream in hexadecimal mode with fill '0'.
  std::basic_ostream<wchar_t>& MemoryDump(std::basic_ostream<wchar_t>& parStream, const void* parMemory,
                                          size_t parMemorySize, size_t parOffsetForDisplay);

  // The text of a failed conversion followed by a dump of the source bytes.
  std::wstring FormatConversionError(const wchar_t* src_encoding, const wchar_t* dst_encoding, const void* memory,
                                     size_t size, size_t offset, ConversionResult::Type error);
}
