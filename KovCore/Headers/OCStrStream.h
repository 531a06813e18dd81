// An output stream over a caller's fixed buffer. It never grows and never frees the
// buffer: a character that does not fit is refused and the stream goes bad, dropping
// all later output. Closing (or destroying) it leaves the text zero-terminated.
#pragma once
#include <ios>
#include <ostream>
#include <streambuf>

namespace Kovan
{
  template <class C>
  class TBasicOCStrStreamBuffer : public std::basic_streambuf<C>
  {
  public:
    using int_type = typename std::basic_streambuf<C>::int_type;
    using traits_type = typename std::basic_streambuf<C>::traits_type;

    // A null storage or a capacity below 1 gives a buffer that takes nothing.
    TBasicOCStrStreamBuffer(C* parStorage, std::streamsize parCapacity);
    ~TBasicOCStrStreamBuffer() override;

    // Characters written so far.
    std::streamsize Count() const { return this->pptr() - this->pbase(); }

    // Ends the text with a 0 unless the last character written already is one. In a
    // full buffer the 0 takes the place of the last character, so the text is cut by
    // one rather than left unterminated.
    void PutEOS();

  protected:
    int_type overflow(int_type parCharacter) override;

  private:
    C* _storage;
    std::streamsize _capacity;
  };

  template <class C>
  class TBasicOCStrStream : public std::basic_ostream<C>
  {
  public:
    TBasicOCStrStream(C* parStorage, std::streamsize parCapacity);
    ~TBasicOCStrStream() override;

    std::streamsize Count() const { return _buffer.Count(); }
    void PutEOS() { _buffer.PutEOS(); }

  private:
    TBasicOCStrStreamBuffer<C> _buffer;
  };

  using TOCStrStream = TBasicOCStrStream<char>;
  using TWOCStrStream = TBasicOCStrStream<wchar_t>;

  extern template class TBasicOCStrStreamBuffer<char>;
  extern template class TBasicOCStrStreamBuffer<wchar_t>;
  extern template class TBasicOCStrStream<char>;
  extern template class TBasicOCStrStream<wchar_t>;
}
