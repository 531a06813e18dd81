// The debug-output streams: lines written to them go to the platform's debugger
// output channel. This platform has none, so finished lines are dropped; the
// streams exist so that reports are written the same way everywhere.
#pragma once
#include <ostream>
#include <streambuf>

namespace Kovan
{
  template <class C>
  class OutputDebugString_streambuf : public std::basic_streambuf<C>
  {
  public:
    using int_type = typename std::basic_streambuf<C>::int_type;
    using traits_type = typename std::basic_streambuf<C>::traits_type;

    OutputDebugString_streambuf() noexcept : next(buffer), last(buffer + LINE_CAPACITY - 1) {}
    ~OutputDebugString_streambuf() override
    {
      *next = C(0);
      Emit_();
    }

  protected:
    // One character at a time; a line of more than 1023 characters goes out in pieces.
    int_type overflow(int_type c) override
    {
      const bool isEof = traits_type::eq_int_type(c, traits_type::eof());
      if (!isEof)
        *next++ = traits_type::to_char_type(c);
      if (next == last || isEof || traits_type::to_char_type(c) == C('\n'))
      {
        *next = C(0);
        Emit_();
        next = buffer;
      }
      return isEof ? traits_type::not_eof(c) : c;
    }

  private:
    static constexpr int LINE_CAPACITY = 1024;
    // The debugger output channel: absent here.
    void Emit_() noexcept {}

    C buffer[LINE_CAPACITY];
    C* next;
    C* last;
  };

  template <class C>
  class OutputDebugString_ostream : public std::basic_ostream<C>
  {
  public:
    OutputDebugString_ostream() : std::basic_ostream<C>(nullptr) { this->init(&FBuffer); }

  private:
    OutputDebugString_streambuf<C> FBuffer;
  };
}
