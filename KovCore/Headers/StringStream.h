// Output string streams whose characters come from the library's allocators, the
// operators that write the library's strings and slices into standard streams of
// either width, and the named writers for C and standard strings of the other width.
// Narrow text is UTF-8 and wide text UTF-16, so writing one into a stream of the other
// width converts on the way, stopping at the first unit the conversion rejects.
#pragma once
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan
{
  // Opened for output only. Built from a text, it starts at that text's beginning and
  // writes over it.
  template <class C, class Traits = std::char_traits<C>, class Alloc = string_allocator<C>>
  class basic_ostringstream : public std::basic_ostringstream<C, Traits, Alloc>
  {
  public:
    using base_type = std::basic_ostringstream<C, Traits, Alloc>;
    using string_type = std::basic_string<C, Traits, Alloc>;

    basic_ostringstream() : base_type(std::ios_base::out) {}
    // A null text is an empty one.
    explicit basic_ostringstream(C* parText)
      : base_type(parText != nullptr ? string_type(parText) : string_type(), std::ios_base::out)
    {
    }
    explicit basic_ostringstream(const string_type& parText) : base_type(parText, std::ios_base::out) {}
    ~basic_ostringstream() override {}
  };

  // Streams for texts assembled and consumed on one thread: their characters come
  // from the calling thread's scratch memory, so they must die on that thread.
  struct TThreadLocalStreamHelper
  {
    using ostringstream = basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>>;
  };

  // The converting writers behind the operators: the units up to parLength (or the
  // first NUL), strict, each produced unit put into the stream at once.
  void WriteUTF16AsUTF8(std::basic_ostream<char>& parStream, const wchar_t* parText, size_t parLength);
  void WriteUTF8AsUTF16(std::basic_ostream<wchar_t>& parStream, const char* parText, size_t parLength);

  namespace StringStreamDetail_
  {
    // The slice's characters that its string still has.
    template <class C, class Tr, class A>
    size_t SliceLength(const TKovStringSlice<C, Tr, A>& parSlice)
    {
      const size_t textSize = parSlice.ReferenceString().size();
      if (parSlice.BeginIndex() >= textSize)
        return 0;
      const size_t end = parSlice.EndIndex() < textSize ? parSlice.EndIndex() : textSize;
      return end - parSlice.BeginIndex();
    }
  }

  extern template class basic_ostringstream<char, std::char_traits<char>, string_allocator<char>>;
  extern template class basic_ostringstream<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;
  extern template class basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>>;
  extern template class basic_ostringstream<wchar_t, std::char_traits<wchar_t>, thread_local_allocator<wchar_t>>;
}

namespace Kovan
{
  // The stream operators of the library's strings and slices live beside the types,
  // where argument-dependent lookup finds them for any standard stream.

  // Same width: the text up to its first NUL, as the C-string inserter writes it.
  template <class Tr, class A>
  std::basic_ostream<char>& operator<<(std::basic_ostream<char>& parStream, const TKovString<char, Tr, A>& parText)
  {
    const char* text = parText.c_str();
    if (text == nullptr)
      parStream.setstate(std::ios_base::badbit);
    else
      parStream << text;
    return parStream;
  }
  template <class Tr, class A>
  std::basic_ostream<wchar_t>& operator<<(std::basic_ostream<wchar_t>& parStream, const TKovString<wchar_t, Tr, A>& parText)
  {
    const wchar_t* text = parText.c_str();
    if (text == nullptr)
      parStream.setstate(std::ios_base::badbit);
    else
      parStream << text;
    return parStream;
  }

  // Same width: exactly the slice's characters, NULs included.
  template <class Tr, class A>
  std::basic_ostream<char>& operator<<(std::basic_ostream<char>& parStream, const TKovStringSlice<char, Tr, A>& parSlice)
  {
    const size_t length = StringStreamDetail_::SliceLength(parSlice);
    if (length != 0)
      parStream.write(parSlice.data(), std::streamsize(length));
    return parStream;
  }
  template <class Tr, class A>
  std::basic_ostream<wchar_t>& operator<<(std::basic_ostream<wchar_t>& parStream, const TKovStringSlice<wchar_t, Tr, A>& parSlice)
  {
    const size_t length = StringStreamDetail_::SliceLength(parSlice);
    if (length != 0)
      parStream.write(parSlice.data(), std::streamsize(length));
    return parStream;
  }

  // Text of the other width, by name: wide text into a narrow stream as UTF-8, narrow
  // text into a wide stream as UTF-16, up to the first NUL. A null text fails the
  // stream, as the standard C-string inserter does. (The standard deletes the
  // wide-into-narrow operator, and its narrow-into-wide one widens byte by byte.)
  std::basic_ostream<char>& WriteAsUTF8(std::basic_ostream<char>& parStream, const wchar_t* parText);
  std::basic_ostream<wchar_t>& WriteAsUTF16(std::basic_ostream<wchar_t>& parStream, const char* parText);
  template <class Tr, class A>
  std::basic_ostream<char>& WriteAsUTF8(std::basic_ostream<char>& parStream, const std::basic_string<wchar_t, Tr, A>& parText)
  {
    return WriteAsUTF8(parStream, parText.c_str());
  }
  template <class Tr, class A>
  std::basic_ostream<wchar_t>& WriteAsUTF16(std::basic_ostream<wchar_t>& parStream, const std::basic_string<char, Tr, A>& parText)
  {
    return WriteAsUTF16(parStream, parText.c_str());
  }

  // The library's strings of the other width convert the same way through the operator.
  template <class Tr, class A>
  std::basic_ostream<char>& operator<<(std::basic_ostream<char>& parStream, const TKovString<wchar_t, Tr, A>& parText)
  {
    return WriteAsUTF8(parStream, parText.c_str());
  }
  template <class Tr, class A>
  std::basic_ostream<wchar_t>& operator<<(std::basic_ostream<wchar_t>& parStream, const TKovString<char, Tr, A>& parText)
  {
    return WriteAsUTF16(parStream, parText.c_str());
  }
}
