// Placeholder formatting: Format builds a string from a format text in which %1 to
// %9 stand for numbered arguments and %% for a percent sign, narrow or wide. Each
// argument reaches the formatter wrapped in a TStringStreamable, which writes it as
// text into a narrow or wide stream or into a caller's bounded buffer.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ios>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/OCStrStream.h"
#include "KovCore/Headers/StringStream.h"

namespace Kovan
{
  // ---------------------------------------------------------------------------------
  // One formatting argument. The buffer forms write at most parBufferSize characters
  // and start from default formatting; their int is signed.
  class TStringStreamable
  {
  public:
    virtual ~TStringStreamable() {}
    virtual std::ostream& dump(std::ostream& stream) const = 0;
    virtual std::wostream& dump(std::wostream& stream) const = 0;
    virtual int dump(char* parBuffer, unsigned int parBufferSize) const = 0;
    virtual int dump(wchar_t* parBuffer, unsigned int parBufferSize) const = 0;
  };

  namespace StringFormatDetail_
  {
    // Writes through the narrow or wide stream form into a fixed buffer and returns the
    // count of characters kept. The text is always terminated: a text that fills or
    // overruns the buffer loses its last kept character to the terminator, so callers
    // can never read past the buffer.
    template <class C, class W>
    int DumpThroughFixedStream(const W& parWrapper, C* parBuffer, unsigned int parBufferSize)
    {
      if (parBuffer == nullptr || parBufferSize == 0)
        return 0;
      std::streamsize count = 0;
      {
        TBasicOCStrStream<C> stream(parBuffer, std::streamsize(parBufferSize));
        parWrapper.dump(static_cast<std::basic_ostream<C>&>(stream));
        count = stream.Count();
      }
      if (count >= std::streamsize(parBufferSize))
        count = std::streamsize(parBufferSize) - 1;
      parBuffer[count] = C(0);
      return int(count);
    }

    // The formatter marks its own stream while it is in the default state (set-up
    // hook, flags, locale): there an integer, a double or a text goes straight into
    // the buffer with the very characters the stream's own output would give.
    inline int PlainStreamIndex()
    {
      static const int sIndex = std::ios_base::xalloc();
      return sIndex;
    }
    // A stream in a failed state is never plain: its own output then writes nothing.
    template <class C>
    inline bool IsPlain(std::basic_ios<C>& s) { return s.good() && s.iword(PlainStreamIndex()) != 0; }
    void PutPlainSigned(std::ostream& s, long v);
    void PutPlainSigned(std::wostream& s, long v);
    void PutPlainUnsigned(std::ostream& s, unsigned long v);
    void PutPlainUnsigned(std::wostream& s, unsigned long v);
    void PutPlainDouble(std::ostream& s, double v);
    void PutPlainDouble(std::wostream& s, double v);

    template <class C, class I>
    inline void PutSigned(std::basic_ostream<C>& s, I v)
    {
      if (IsPlain(s))
        PutPlainSigned(s, long(v));
      else
        s << v;
    }
    // Zero-extended and written as unsigned 64-bit.
    template <class C>
    inline void PutUnsigned(std::basic_ostream<C>& s, unsigned long v)
    {
      if (IsPlain(s))
        PutPlainUnsigned(s, v);
      else
        s << v;
    }

    // The stream output of each member of the general template.
    template <class T>
    inline void Put(std::ostream& s, const T& v) { s << v; }
    template <class T>
    inline void Put(std::wostream& s, const T& v) { s << v; }

    inline void Put(std::ostream& s, int v) { PutSigned(s, v); }
    inline void Put(std::wostream& s, int v) { PutSigned(s, v); }
    inline void Put(std::ostream& s, short v) { PutSigned(s, v); }
    inline void Put(std::wostream& s, short v) { PutSigned(s, v); }
    inline void Put(std::ostream& s, long v) { PutSigned(s, v); }
    inline void Put(std::wostream& s, long v) { PutSigned(s, v); }
    inline void Put(std::ostream& s, unsigned int v) { PutUnsigned(s, v); }
    inline void Put(std::wostream& s, unsigned int v) { PutUnsigned(s, v); }
    inline void Put(std::ostream& s, unsigned short v) { PutUnsigned(s, v); }
    inline void Put(std::wostream& s, unsigned short v) { PutUnsigned(s, v); }
    inline void Put(std::ostream& s, unsigned long v) { PutUnsigned(s, v); }
    inline void Put(std::wostream& s, unsigned long v) { PutUnsigned(s, v); }
    // A byte is a character in a narrow stream and a number in a wide one.
    inline void Put(std::ostream& s, signed char v) { s << static_cast<char>(v); }
    inline void Put(std::wostream& s, signed char v) { s << static_cast<int>(v); }
    inline void Put(std::ostream& s, unsigned char v) { s << static_cast<char>(v); }
    inline void Put(std::wostream& s, unsigned char v) { s << static_cast<int>(v); }
    inline void Put(std::ostream& s, char v) { s << v; }
    // Widened by the stream locale's ctype facet (std::bad_cast without one).
    inline void Put(std::wostream& s, char v) { s << v; }
    inline void Put(std::ostream& s, wchar_t v) { s << static_cast<int>(v); }
    inline void Put(std::wostream& s, wchar_t v) { s << v; }
    // A null text sets badbit and writes nothing.
    inline void Put(std::ostream& s, const char* v)
    {
      if (v != nullptr && IsPlain(s))
        s.rdbuf()->sputn(v, std::streamsize(std::strlen(v)));
      else
        s << v;
    }
    inline void Put(std::wostream& s, const char* v)
    {
      if (v == nullptr)
        s.setstate(std::ios_base::badbit);
      else
        WriteUTF8AsUTF16(s, v, std::strlen(v));
    }
    inline void Put(std::ostream& s, const wchar_t* v)
    {
      if (v == nullptr)
        s.setstate(std::ios_base::badbit);
      else
        WriteUTF16AsUTF8(s, v, std::wcslen(v));
    }
    inline void Put(std::wostream& s, const wchar_t* v) { s << v; }
    inline void Put(std::ostream& s, char* v) { Put(s, static_cast<const char*>(v)); }
    inline void Put(std::wostream& s, char* v) { Put(s, static_cast<const char*>(v)); }
    inline void Put(std::ostream& s, wchar_t* v) { Put(s, static_cast<const wchar_t*>(v)); }
    inline void Put(std::wostream& s, wchar_t* v) { Put(s, static_cast<const wchar_t*>(v)); }
    // Strings write their C text, up to the first NUL.
    inline void Put(std::ostream& s, const estring& v)
    {
      if (IsPlain(s))
        s.rdbuf()->sputn(v.c_str(), std::streamsize(std::strlen(v.c_str())));
      else
        s << v.c_str();
    }
    inline void Put(std::wostream& s, const estring& v) { Put(s, v.c_str()); }
    inline void Put(std::ostream& s, const ewstring& v) { Put(s, v.c_str()); }
    inline void Put(std::wostream& s, const ewstring& v) { s << v.c_str(); }
    // A standard string over the string allocator: all its characters narrow, its
    // C text converted wide.
    inline void Put(std::ostream& s, const std::basic_string<char, std::char_traits<char>, string_allocator<char>>& v)
    {
      s.write(v.data(), std::streamsize(v.size()));
    }
    inline void Put(std::wostream& s, const std::basic_string<char, std::char_traits<char>, string_allocator<char>>& v)
    {
      Put(s, v.c_str());
    }
  }

  // ---------------------------------------------------------------------------------
  // The general wrapper: refers to the caller's value, writes it with the stream
  // output of its type, and its buffer forms go through a fixed-buffer stream.
  template <class T, class = void>
  class TStringStreamableImpl : public TStringStreamable
  {
  public:
    explicit TStringStreamableImpl(const T& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override
    {
      if (stream.good())
        StringFormatDetail_::Put(stream, FValue);
      return stream;
    }
    std::wostream& dump(std::wostream& stream) const override
    {
      if (stream.good())
        StringFormatDetail_::Put(stream, FValue);
      return stream;
    }
    int dump(char* parBuffer, unsigned int parBufferSize) const override
    {
      return StringFormatDetail_::DumpThroughFixedStream(*this, parBuffer, parBufferSize);
    }
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override
    {
      return StringFormatDetail_::DumpThroughFixedStream(*this, parBuffer, parBufferSize);
    }

  private:
    const T& FValue;
  };

  // The printf-backed members: buffer forms are one bounded snprintf / swprintf whose
  // result is returned unchanged (for char the length the whole text needs, for
  // wchar_t the characters written or a negative value when it does not fit).
  template <class Derived>
  class TStringStreamablePrintfBacked_ : public TStringStreamable
  {
  public:
    int dump(char* parBuffer, unsigned int parBufferSize) const override
    {
      return static_cast<const Derived*>(this)->PrintNarrow_(parBuffer, parBufferSize);
    }
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override
    {
      return static_cast<const Derived*>(this)->PrintWide_(parBuffer, parBufferSize);
    }
    using TStringStreamable::dump;
  };

  // A double is copied. Stream forms: the stream's own floating-point output, or the
  // exact hexadecimal form when the stream's word at use_exact_representation_index
  // is non-zero. Buffer forms: "%.6f" of the value.
  template <>
  class TStringStreamableImpl<double const, void> : public TStringStreamablePrintfBacked_<TStringStreamableImpl<double const, void>>
  {
  public:
    static int use_exact_representation_index;

    explicit TStringStreamableImpl(const double& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    using TStringStreamablePrintfBacked_::dump;
    int PrintNarrow_(char* parBuffer, unsigned int parBufferSize) const;
    int PrintWide_(wchar_t* parBuffer, unsigned int parBufferSize) const;

  private:
    const double FValue;
  };

  template <>
  class TStringStreamableImpl<double, void> : public TStringStreamableImpl<double const, void>
  {
  public:
    using TStringStreamableImpl<double const, void>::TStringStreamableImpl;
  };

  // Narrow text kept by pointer: written as is narrow, converted whole (nothing on
  // invalid UTF-8) wide; buffer forms "%s".
  class TStringStreamableCText_ : public TStringStreamable
  {
  public:
    explicit TStringStreamableCText_(const char* parText) noexcept : FValue(parText) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  protected:
    const char* FValue;
  };

  template <>
  class TStringStreamableImpl<char const*, void> : public TStringStreamableCText_
  {
  public:
    explicit TStringStreamableImpl(const char* const& value) noexcept : TStringStreamableCText_(value) {}
  };
  template <>
  class TStringStreamableImpl<char*, void> : public TStringStreamableCText_
  {
  public:
    explicit TStringStreamableImpl(char* const& value) noexcept : TStringStreamableCText_(value) {}
  };
  template <size_t N>
  class TStringStreamableImpl<char[N], void> : public TStringStreamableCText_
  {
  public:
    explicit TStringStreamableImpl(const char (&value)[N]) noexcept : TStringStreamableCText_(value) {}
  };
  template <size_t N>
  class TStringStreamableImpl<const char[N], void> : public TStringStreamableCText_
  {
  public:
    explicit TStringStreamableImpl(const char (&value)[N]) noexcept : TStringStreamableCText_(value) {}
  };

  // Wide C text kept by pointer: the mirror of the narrow one.
  class TStringStreamableWCText_ : public TStringStreamable
  {
  public:
    explicit TStringStreamableWCText_(const wchar_t* parText) noexcept : FValue(parText) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  protected:
    const wchar_t* FValue;
  };
  template <size_t N>
  class TStringStreamableImpl<wchar_t[N], void> : public TStringStreamableWCText_
  {
  public:
    explicit TStringStreamableImpl(const wchar_t (&value)[N]) noexcept : TStringStreamableWCText_(value) {}
  };
  template <size_t N>
  class TStringStreamableImpl<const wchar_t[N], void> : public TStringStreamableWCText_
  {
  public:
    explicit TStringStreamableImpl(const wchar_t (&value)[N]) noexcept : TStringStreamableWCText_(value) {}
  };

  // estring: C text narrow, whole conversion wide; buffer forms "%s".
  template <>
  class TStringStreamableImpl<TKovString<char>, void> : public TStringStreamable
  {
  public:
    explicit TStringStreamableImpl(const estring& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  private:
    const estring& FValue;
  };

  // ewstring: whole conversion narrow, C text wide; buffer forms wide text ("%ls").
  template <>
  class TStringStreamableImpl<TKovString<wchar_t>, void> : public TStringStreamable
  {
  public:
    explicit TStringStreamableImpl(const ewstring& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  private:
    const ewstring& FValue;
  };

  // Standard strings: all their characters, converted whole across widths.
  template <>
  class TStringStreamableImpl<std::string, void> : public TStringStreamable
  {
  public:
    explicit TStringStreamableImpl(const std::string& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  private:
    const std::string& FValue;
  };

  template <>
  class TStringStreamableImpl<std::wstring, void> : public TStringStreamable
  {
  public:
    explicit TStringStreamableImpl(const std::wstring& value) noexcept : FValue(value) {}
    std::ostream& dump(std::ostream& stream) const override;
    std::wostream& dump(std::wostream& stream) const override;
    int dump(char* parBuffer, unsigned int parBufferSize) const override;
    int dump(wchar_t* parBuffer, unsigned int parBufferSize) const override;

  private:
    const std::wstring& FValue;
  };

  // Constant standard strings write as the plain ones.
  template <>
  class TStringStreamableImpl<const std::string, void> : public TStringStreamableImpl<std::string, void>
  {
  public:
    using TStringStreamableImpl<std::string, void>::TStringStreamableImpl;
  };
  template <>
  class TStringStreamableImpl<const std::wstring, void> : public TStringStreamableImpl<std::wstring, void>
  {
  public:
    using TStringStreamableImpl<std::wstring, void>::TStringStreamableImpl;
  };

  // ---------------------------------------------------------------------------------
  // Formatting.

  template <class CHAR_TYPE>
  using TFormatSetup = void (*)(std::basic_ios<CHAR_TYPE>&);

  // The default stream set-up: nothing.
  template <class CHAR_TYPE>
  void DefaultFormatSetup(std::basic_ios<CHAR_TYPE>& str)
  {
    (void)str;
  }

  // The non-template entry points. format must be non-null and terminated; args holds
  // count pointers. "%0" throws EException; a missing argument or any other character
  // after '%' raises a dialog and formatting goes on.
  estring FormatImpl(const char* format, const TStringStreamable** args, size_t count,
                     TFormatSetup<char> FormatSetup = &DefaultFormatSetup<char>);
  ewstring FormatImpl(const wchar_t* format, const TStringStreamable** args, size_t count,
                      TFormatSetup<wchar_t> FormatSetup = &DefaultFormatSetup<wchar_t>);

  // Formats into a caller's fixed buffer with the arguments' buffer forms, allocating
  // nothing. Returns the characters written before the terminator, or parBufferSize
  // when the text was cut (the buffer then holds what fitted, terminated in its last
  // place). A buffer of size 0 receives nothing and gives 0. "%0" throws EException;
  // a missing argument or another character after '%' raises a dialog and goes on.
  template <class C>
  size_t FormatInPlaceImplTpl(C* parBuffer, unsigned int parBufferSize, const C* format, const TStringStreamable** args, size_t count);
  size_t FormatInPlaceImpl(char* parBuffer, unsigned int parBufferSize, const char* format, const TStringStreamable** args, size_t count);
  size_t FormatInPlaceImpl(wchar_t* parBuffer, unsigned int parBufferSize, const wchar_t* format, const TStringStreamable** args,
                           size_t count);
  extern template size_t FormatInPlaceImplTpl<char>(char*, unsigned int, const char*, const TStringStreamable**, size_t);
  extern template size_t FormatInPlaceImplTpl<wchar_t>(wchar_t*, unsigned int, const wchar_t*, const TStringStreamable**, size_t);

  template <class CHAR_TYPE, class ARG1>
  inline TKovString<CHAR_TYPE> Format(const CHAR_TYPE* format, const ARG1& a1,
                                      TFormatSetup<CHAR_TYPE> FormatSetup = &DefaultFormatSetup<CHAR_TYPE>)
  {
    const TStringStreamableImpl<ARG1> _1(a1);
    const TStringStreamable* args[] = {&_1};
    return FormatImpl(format, args, 1, FormatSetup);
  }

  template <class CHAR_TYPE, class ARG1, class ARG2>
  TKovString<CHAR_TYPE> Format(const CHAR_TYPE* format, const ARG1& a1, const ARG2& a2,
                               TFormatSetup<CHAR_TYPE> FormatSetup = &DefaultFormatSetup<CHAR_TYPE>)
  {
    const TStringStreamableImpl<ARG1> _1(a1);
    const TStringStreamableImpl<ARG2> _2(a2);
    const TStringStreamable* args[] = {&_1, &_2};
    return FormatImpl(format, args, 2, FormatSetup);
  }

  template <class CHAR_TYPE, class ARG1, class ARG2, class ARG3>
  TKovString<CHAR_TYPE> Format(const CHAR_TYPE* format, const ARG1& a1, const ARG2& a2, const ARG3& a3,
                               TFormatSetup<CHAR_TYPE> FormatSetup = &DefaultFormatSetup<CHAR_TYPE>)
  {
    const TStringStreamableImpl<ARG1> _1(a1);
    const TStringStreamableImpl<ARG2> _2(a2);
    const TStringStreamableImpl<ARG3> _3(a3);
    const TStringStreamable* args[] = {&_1, &_2, &_3};
    return FormatImpl(format, args, 3, FormatSetup);
  }

  template <class CHAR_TYPE, class ARG1, class ARG2, class ARG3, class ARG4>
  TKovString<CHAR_TYPE> Format(const CHAR_TYPE* format, const ARG1& a1, const ARG2& a2, const ARG3& a3, const ARG4& a4,
                               TFormatSetup<CHAR_TYPE> FormatSetup = &DefaultFormatSetup<CHAR_TYPE>)
  {
    const TStringStreamableImpl<ARG1> _1(a1);
    const TStringStreamableImpl<ARG2> _2(a2);
    const TStringStreamableImpl<ARG3> _3(a3);
    const TStringStreamableImpl<ARG4> _4(a4);
    const TStringStreamable* args[] = {&_1, &_2, &_3, &_4};
    return FormatImpl(format, args, 4, FormatSetup);
  }

  // Five to nine arguments, with the default set-up.
  template <class CHAR_TYPE, class... ARGS>
    requires(sizeof...(ARGS) >= 5 && sizeof...(ARGS) <= 9)
  TKovString<CHAR_TYPE> Format(const CHAR_TYPE* format, const ARGS&... parArgs)
  {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      const auto wrappers = std::make_tuple(TStringStreamableImpl<ARGS>(parArgs)...);
      const TStringStreamable* args[] = {&std::get<I>(wrappers)...};
      return FormatImpl(format, args, sizeof...(ARGS), &DefaultFormatSetup<CHAR_TYPE>);
    }(std::index_sequence_for<ARGS...>{});
  }

  // The forms the system uses, compiled once in the library.
  extern template estring Format<char, int, int>(const char*, const int&, const int&, TFormatSetup<char>);
  extern template estring Format<char, int, int, int>(const char*, const int&, const int&, const int&, TFormatSetup<char>);
  extern template estring Format<char, unsigned long, estring>(const char*, const unsigned long&, const estring&, TFormatSetup<char>);
  extern template estring Format<char, unsigned int, unsigned long>(const char*, const unsigned int&, const unsigned long&,
                                                                     TFormatSetup<char>);
  extern template estring Format<char, estring, unsigned long>(const char*, const estring&, const unsigned long&, TFormatSetup<char>);
  extern template estring Format<char, const char*, unsigned long, const char*, char[4096]>(const char*, const char* const&,
                                                                                             const unsigned long&, const char* const&,
                                                                                             const char (&)[4096], TFormatSetup<char>);
  extern template ewstring Format<wchar_t, const char*, unsigned long, const char*, const char*>(const wchar_t*, const char* const&,
                                                                                                 const unsigned long&, const char* const&,
                                                                                                 const char* const&, TFormatSetup<wchar_t>);
  extern template ewstring Format<wchar_t, const char*, int, const char*, const char*>(const wchar_t*, const char* const&, const int&,
                                                                                       const char* const&, const char* const&,
                                                                                       TFormatSetup<wchar_t>);

  // The format "%1" with one string returns that string itself (the same body,
  // nothing allocated); any other format is formatted with its C text.
  inline estring Format(const char* format, const estring& a1)
  {
    if (format[0] == '%' && format[1] == '1' && format[2] == '\0')
      return a1;
    const char* const text = a1.c_str();
    const TStringStreamableImpl<char const*> _1(text);
    const TStringStreamable* args[] = {&_1};
    return FormatImpl(format, args, 1);
  }
}
