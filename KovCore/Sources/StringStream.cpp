/*
 * Explicitly instantiates the output string stream template for char and wchar_t with two
 * allocators, and writes text into a stream of the other character width. The null-terminated
 * entry points WriteAsUTF8 and WriteAsUTF16 measure their input and forward to the length-based
 * writers. Those writers pass the whole range to a strict converter whose output iterator appends
 * to the target stream.
 */
#include "KovCore/Headers/StringStream.h"

#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  // These explicit instantiation definitions compile every member of the four stream types in this
  // file.
  template class basic_ostringstream<char, std::char_traits<char>, string_allocator<char>>;
  template class basic_ostringstream<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
  template class basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>>;
  template class basic_ostringstream<wchar_t, std::char_traits<wchar_t>, thread_local_allocator<wchar_t>>;

  void WriteUTF16AsUTF8(std::basic_ostream<char>& parStream, const wchar_t* parText, size_t parLength)
  {
    // A rejected unit ends the text silently; what came before it stays written.
    const wchar_t* source = parText;
    ConvertUTF16toUTF8(source, parText + parLength, TOutputIteratorAppendWCharToOStringStream(parStream), ConversionFlags::Strict);
  }

  void WriteUTF8AsUTF16(std::basic_ostream<wchar_t>& parStream, const char* parText, size_t parLength)
  {
    const char* source = parText;
    // Same strict conversion in the other direction; parLength counts bytes here, not code points.
    ConvertUTF8toUTF16(source, parText + parLength, TOutputIteratorAppendCharToOWStringStream(parStream), ConversionFlags::Strict);
  }
}

namespace Kovan
{
  std::basic_ostream<char>& WriteAsUTF8(std::basic_ostream<char>& parStream, const wchar_t* parText)
  {
    // A null pointer sets badbit instead of writing, and the stream is still returned so chained
    // insertions see the failure.
    if (parText == nullptr)
      parStream.setstate(std::ios_base::badbit);
    else
      WriteUTF16AsUTF8(parStream, parText, std::wcslen(parText));
    return parStream;
  }

  std::basic_ostream<wchar_t>& WriteAsUTF16(std::basic_ostream<wchar_t>& parStream, const char* parText)
  {
    if (parText == nullptr)
      parStream.setstate(std::ios_base::badbit);
    else
      WriteUTF8AsUTF16(parStream, parText, std::strlen(parText));
    return parStream;
  }
}
