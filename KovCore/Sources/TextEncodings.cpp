/*
 * Provides names and byte-order marks for five Unicode encodings, and conversions between UTF-8
 * text and wide text. Each conversion calls ConvertUTF8toUTF16 or ConvertUTF16toUTF8 in strict
 * mode and feeds an output iterator that appends to a std string, a Kovan string or a bounded raw
 * buffer. Any conversion failure yields an empty string or false, never partial text. MemoryDump
 * writes bytes as rows of hex and ASCII, and FormatConversionError appends such a dump to a
 * message that names the failing conversion.
 */
#include "KovCore/Headers/TextEncodings.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace Kovan
{
  namespace
  {
    // ENCODING_NAMES, ENCODING_WIDE_NAMES and BOMS are indexed directly by an Encoding::Type
    // value, so their entries must stay in the enum's order.
    constexpr int ENCODING_COUNT = 5;

    const char* const ENCODING_NAMES[ENCODING_COUNT] = {"utf-8", "utf-le-16", "utf-be-16", "utf-le-32", "utf-be-32"};
    const wchar_t* const ENCODING_WIDE_NAMES[ENCODING_COUNT] = {L"utf-8", L"utf-le-16", L"utf-be-16", L"utf-le-32",
                                                                L"utf-be-32"};

    // Each mark stores its used length and four bytes. CompareBOM looks only at the first size
    // bytes, and the trailing bytes are padding.
    const Encoding::BOM BOMS[ENCODING_COUNT] = {
        {3, {0xEF, 0xBB, 0xBF, 0x00}},
        {2, {0xFF, 0xFE, 0x00, 0x00}},
        {2, {0xFE, 0xFF, 0x00, 0x00}},
        {4, {0xFF, 0xFE, 0x00, 0x00}},
        {4, {0x00, 0x00, 0xFE, 0xFF}},
    };

    inline bool IsKnown_(Encoding::Type parEncoding)
    {
      // Casting to unsigned turns a negative value into a large one, so this single comparison
      // rejects values off either end of the tables.
      return static_cast<unsigned>(parEncoding) < static_cast<unsigned>(ENCODING_COUNT);
    }
  }

  const u8 trailingBytesforUTF8[256] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
  };

  const u32 offsetsFromUTF8[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};

  const char* AsString(Encoding::Type parEncoding)
  {
    return IsKnown_(parEncoding) ? ENCODING_NAMES[parEncoding] : "";
  }

  const wchar_t* AsWideString(Encoding::Type parEncoding)
  {
    return IsKnown_(parEncoding) ? ENCODING_WIDE_NAMES[parEncoding] : L"";
  }

  Encoding::BOM GetBOM(Encoding::Type parEncoding)
  {
    // An unknown encoding gets the UTF-8 mark instead of an index past the array.
    return BOMS[IsKnown_(parEncoding) ? parEncoding : Encoding::utf_8];
  }

  bool CompareBOM(const Encoding::BOM& parBOM, const u8* parData, u32 parLength)
  {
    // Input shorter than the mark cannot match, and this test also keeps memcmp inside parData.
    if (parLength < parBOM.size)
      return false;
    return std::memcmp(parBOM.data, parData, parBOM.size) == 0;
  }

  TOutputIteratorAppendCharToOWStringStream& TOutputIteratorAppendCharToOWStringStream::operator=(wchar_t parUnit)
  {
    FStream.put(parUnit);
    return *this;
  }

  TOutputIteratorAppendWCharToOStringStream& TOutputIteratorAppendWCharToOStringStream::operator=(char parUnit)
  {
    FStream.put(parUnit);
    return *this;
  }

  bool IsValidUTF8(const char* parText, size_t parLength)
  {
    const char* source = parText;
    const char* const end = parText + parLength;
    UTF32 ignored = 0;
    // The loop relies on each successful read moving source forward. A zero-length text is
    // reported as valid.
    while (source != end)
      if (ReadNextUTF8CharAndAdvance(source, end, ignored) != ConversionResult::ConversionOk)
        return false;
    return true;
  }

  std::wstring to_wstring(const char* s, size_t len)
  {
    std::wstring result;
    // Null or empty input returns at once, without calling the converter.
    if (s == nullptr || len == 0)
      return result;
    result.reserve(len);
    const char* source = s;
    // On a strict-mode failure the partly filled result is discarded, so a caller cannot tell
    // invalid input from empty input.
    if (ConvertUTF8toUTF16(source, s + len, TOutputIteratorAppendToString<std::wstring>(result),
                           ConversionFlags::Strict) != ConversionResult::ConversionOk)
      result.clear();
    return result;
  }

  std::wstring to_wstring(const char* s)
  {
    return s == nullptr ? std::wstring() : to_wstring(s, std::strlen(s));
  }

  std::wstring to_wstring(const std::string& s)
  {
    return to_wstring(s.data(), s.size());
  }

  std::string to_string(const wchar_t* s, size_t len)
  {
    std::string result;
    if (s == nullptr || len == 0)
      return result;
    // Each UTF-16 unit gives at least one UTF-8 byte, so this reservation is a lower bound and the
    // string may still grow.
    result.reserve(len);
    const wchar_t* source = s;
    if (ConvertUTF16toUTF8(source, s + len, TOutputIteratorAppendToString<std::string>(result),
                           ConversionFlags::Strict) != ConversionResult::ConversionOk)
      result.clear();
    return result;
  }

  std::string to_string(const wchar_t* s)
  {
    return s == nullptr ? std::string() : to_string(s, std::wcslen(s));
  }

  std::string to_string(const std::wstring& s)
  {
    return to_string(s.data(), s.size());
  }

  ewstring to_wstring(const estring& value)
  {
    ewstring result;
    if (value.empty())
      return result;
    result.reserve(value.size());
    const char* source = value.data();
    // On failure a fresh empty string is returned, rather than the partly written one.
    if (ConvertUTF8toUTF16(source, value.data() + value.size(), TOutputIteratorAppendToKovString<wchar_t>(result),
                           ConversionFlags::Strict) != ConversionResult::ConversionOk)
      return ewstring();
    return result;
  }

  estring to_string(const ewstring& value)
  {
    estring result;
    if (value.empty())
      return result;
    result.reserve(value.size());
    const wchar_t* source = value.data();
    if (ConvertUTF16toUTF8(source, value.data() + value.size(), TOutputIteratorAppendToKovString<char>(result),
                           ConversionFlags::Strict) != ConversionResult::ConversionOk)
      return estring();
    return result;
  }

  bool to_wstring(wchar_t* dst, size_t maxsize, const char* src)
  {
    if (dst == nullptr || src == nullptr)
      return false;
    const size_t len = std::strlen(src);
    // The terminator needs one unit of its own. For example, "abc" needs a maxsize of at least 4,
    // and an empty source needs at least 1.
    if (len + 1 > maxsize)
      return false;
    // The length test leaves room for every unit and the terminator: a UTF-8 text
    // never has more UTF-16 units than bytes.
    size_t written = 0;
    const char* source = src;
    if (ConvertUTF8toUTF16(source, src + len, TOutputIteratorAppendToRawString<wchar_t>(dst, maxsize, &written),
                           ConversionFlags::Strict) != ConversionResult::ConversionOk)
      return false;
    // written holds the number of units stored, so the terminator goes right after the last one.
    dst[written] = 0;
    return true;
  }

  bool to_string(char* dst, size_t maxsize, const wchar_t* src)
  {
    // A maxsize of 0 leaves no room even for the terminator.
    if (dst == nullptr || src == nullptr || maxsize == 0)
      return false;
    size_t wanted = 0;
    const wchar_t* source = src;
    const ConversionResult::Type result =
        ConvertUTF16toUTF8(source, src + std::wcslen(src), TOutputIteratorAppendToRawString<char>(dst, maxsize, &wanted),
                           ConversionFlags::Strict);
    // wanted must stay below maxsize so the terminator fits. For example, with maxsize 4 and 4
    // bytes produced, the result is false.
    if (result != ConversionResult::ConversionOk || wanted >= maxsize)
      return false;
    dst[wanted] = 0;
    return true;
  }

  std::basic_ostream<wchar_t>& MemoryDump(std::basic_ostream<wchar_t>& parStream, const void* parMemory,
                                          size_t parMemorySize, size_t parOffsetForDisplay)
  {
    const u8* const bytes = static_cast<const u8*>(parMemory);
    // start rounds the display offset down to a multiple of 16, and lead counts the blank cells
    // before the first byte. For example, offset 0x23 gives start 0x20 and lead 3, so the first
    // row is labelled 00000020 and its first three cells are blank.
    const size_t start = parOffsetForDisplay & ~size_t(15);
    const size_t lead = parOffsetForDisplay - start;
    const size_t total = parMemorySize + lead;
    // The hex and zero-fill settings stay on the caller's stream after the dump returns.
    parStream << std::hex << std::setfill(L'0');
    for (size_t row = 0; row < total; row += 16)
    {
      parStream << L"> " << std::setw(8) << (start + row);
      for (size_t i = 0; i < 16; ++i)
      {
        const size_t p = row + i;
        // The extra space before columns 0 and 8 splits each row into two groups of eight.
        if (i == 0 || i == 8)
          parStream << L' ';
        if (p < lead || p - lead >= parMemorySize)
          parStream << L"  ";
        else
          parStream << std::setw(2) << static_cast<unsigned>(bytes[p - lead]);
        parStream << L' ';
      }
      for (size_t i = 0; i < 16; ++i)
      {
        const size_t p = row + i;
        if (i == 0 || i == 8)
          parStream << L' ';
        if (p < lead || p - lead >= parMemorySize)
        {
          parStream << L' ';
        }
        else
        {
          const u8 b = bytes[p - lead];
          // Only printable ASCII appears as itself. Bytes from 0x80 up, and control bytes, appear
          // as '.'.
          parStream << (b < 0x80 && std::isprint(b) ? static_cast<wchar_t>(b) : L'.');
        }
      }
      parStream << L" <\n";
    }
    return parStream;
  }

  std::wstring FormatConversionError(const wchar_t* src_encoding, const wchar_t* dst_encoding, const void* memory,
                                     size_t size, size_t offset, ConversionResult::Type error)
  {
    std::wostringstream text;
    // Only SourceIllegal reports a position. Every result other than the two named ones is
    // reported as an internal error.
    switch (error)
    {
    case ConversionResult::SourceExhausted:
      text << L"Source buffer contains incomplete unicode code point ";
      break;
    case ConversionResult::SourceIllegal:
      text << L"Invalid value at offset " << offset << L' ';
      break;
    default:
      text << L"Internal error ";
      break;
    }
    text << L" while converting string from ";
    // A missing name fails the stream, as a null text would: nothing more is added.
    if (src_encoding == nullptr)
      text.setstate(std::ios_base::badbit);
    else
      text << src_encoding;
    text << L" to ";
    if (dst_encoding == nullptr)
      text.setstate(std::ios_base::badbit);
    else
      text << dst_encoding;
    text << L".\n";
    // The dump is labelled from offset 0, so row labels are positions inside memory and do not
    // shift with the error offset.
    MemoryDump(text, memory, size, 0);
    return text.str();
  }
}
