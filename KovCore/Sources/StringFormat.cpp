/*
 * Turns values into text for the Format family. Each argument type's dump writes to a narrow or
 * wide stream or prints into a fixed buffer, converting between char and wchar_t text when the
 * widths differ. FormatImpl walks a format string in which %1 to %9 pick arguments and %% is a
 * literal percent, writing into a stream whose buffer starts on the stack. Calls with the default
 * set-up reuse a per-thread stream. FormatInPlaceImpl follows the same grammar straight into a
 * caller's fixed buffer, truncating and terminating it when it has any room. Bad placeholders
 * raise dialogs, and %0 throws.
 */
#include "KovCore/Headers/StringFormat.h"

#include <charconv>
#include <cwchar>
#include <ios>
#include <streambuf>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  // xalloc hands out an index unique in the program. A stream whose iword at that index is nonzero
  // prints doubles in hexadecimal floating-point form.
  int TStringStreamableImpl<double const, void>::use_exact_representation_index = std::ios_base::xalloc();

  // --- the plain stream's fast forms -------------------------------------------------

  namespace
  {
    // Enough for to_chars output of a long, an unsigned long or a 6-digit general double.
    constexpr size_t NUMBER_TEXT_ = 40;

    // Writes straight to the buffer, skipping the stream's formatting and sentry.
    void PutDigits_(std::ostream& s, const char* parFirst, const char* parLast) { s.rdbuf()->sputn(parFirst, parLast - parFirst); }
    void PutDigits_(std::wostream& s, const char* parFirst, const char* parLast)
    {
      wchar_t wide[NUMBER_TEXT_];
      size_t n = 0;
      // to_chars emits only ASCII, so widening each byte by value gives the right wide characters.
      for (const char* p = parFirst; p != parLast; ++p)
        wide[n++] = wchar_t(static_cast<unsigned char>(*p));
      s.rdbuf()->sputn(wide, std::streamsize(n));
    }

    template <class S, class V>
    void PutNumber_(S& s, V v)
    {
      char text[NUMBER_TEXT_];
      const std::to_chars_result r = std::to_chars(text, text + sizeof(text), v);
      PutDigits_(s, text, r.ptr);
    }

    // The default floating-point output of a stream: general notation, 6 digits.
    template <class S>
    void PutGeneral_(S& s, double v)
    {
      char text[NUMBER_TEXT_];
      // Matches operator<< with default flags and precision 6: 0.1 prints as 0.1 and 1234567.0 as
      // 1.23457e+06.
      const std::to_chars_result r = std::to_chars(text, text + sizeof(text), v, std::chars_format::general, 6);
      PutDigits_(s, text, r.ptr);
    }
  }

  // These ignore the stream's flags, width and locale, which is why dump uses them only when
  // IsPlain says so.
  void StringFormatDetail_::PutPlainSigned(std::ostream& s, long v) { PutNumber_(s, v); }
  void StringFormatDetail_::PutPlainSigned(std::wostream& s, long v) { PutNumber_(s, v); }
  void StringFormatDetail_::PutPlainUnsigned(std::ostream& s, unsigned long v) { PutNumber_(s, v); }
  void StringFormatDetail_::PutPlainUnsigned(std::wostream& s, unsigned long v) { PutNumber_(s, v); }
  void StringFormatDetail_::PutPlainDouble(std::ostream& s, double v) { PutGeneral_(s, v); }
  void StringFormatDetail_::PutPlainDouble(std::wostream& s, double v) { PutGeneral_(s, v); }

  // --- double ------------------------------------------------------------------------

  namespace
  {
    constexpr size_t EXACT_DOUBLE_BUFFER_ = 64;

    bool WantsExactDouble_(std::ios_base& parStream)
    {
      // A nonzero iword switches the stream to the exact form; new streams hold 0 there.
      return parStream.iword(TStringStreamableImpl<double const, void>::use_exact_representation_index) != 0;
    }
  }

  std::ostream& TStringStreamableImpl<double const, void>::dump(std::ostream& stream) const
  {
    // The exact flag wins over the plain fast path, and anything else uses the stream's own
    // formatting.
    if (WantsExactDouble_(stream))
    {
      char text[EXACT_DOUBLE_BUFFER_];
      // %.6a prints the value in hexadecimal with 6 hex digits after the point.
      std::snprintf(text, sizeof(text), "%.6a", FValue);
      stream << text;
    }
    else if (StringFormatDetail_::IsPlain(stream))
      StringFormatDetail_::PutPlainDouble(stream, FValue);
    else
      stream << FValue;
    return stream;
  }

  std::wostream& TStringStreamableImpl<double const, void>::dump(std::wostream& stream) const
  {
    if (WantsExactDouble_(stream))
    {
      wchar_t text[EXACT_DOUBLE_BUFFER_];
      // A negative result means swprintf failed or the text did not fit, and then nothing is
      // written.
      if (std::swprintf(text, EXACT_DOUBLE_BUFFER_, L"%.6a", FValue) > 0)
        stream << text;
    }
    else if (StringFormatDetail_::IsPlain(stream))
      StringFormatDetail_::PutPlainDouble(stream, FValue);
    else
      stream << FValue;
    return stream;
  }

  int TStringStreamableImpl<double const, void>::PrintNarrow_(char* parBuffer, unsigned int parBufferSize) const
  {
    // Buffer forms print fixed notation with 6 decimals and return the printf count, which can
    // exceed the buffer when the text was cut.
    return std::snprintf(parBuffer, parBufferSize, "%.6f", FValue);
  }

  int TStringStreamableImpl<double const, void>::PrintWide_(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%.6f", FValue);
  }

  // --- C texts -----------------------------------------------------------------------

  namespace
  {
    template <class C>
    void WriteAll_(std::basic_ostream<C>& parStream, const C* parText, size_t parCount)
    {
      // Zero-length writes are skipped.
      if (parCount != 0)
        parStream.write(parText, std::streamsize(parCount));
    }
  }

  std::ostream& TStringStreamableCText_::dump(std::ostream& stream) const
  {
    StringFormatDetail_::Put(stream, FValue);
    return stream;
  }

  std::wostream& TStringStreamableCText_::dump(std::wostream& stream) const
  {
    // Conversion runs only on a good stream, so a failed stream costs nothing.
    if (stream.good())
    {
      const std::wstring wide = to_wstring(FValue);
      WriteAll_(stream, wide.data(), wide.size());
    }
    return stream;
  }

  int TStringStreamableCText_::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    return std::snprintf(parBuffer, parBufferSize, "%s", FValue);
  }

  int TStringStreamableCText_::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    // In swprintf, %s takes narrow text and converts it while %ls takes wide text; the pairs in
    // this file follow that rule.
    return std::swprintf(parBuffer, parBufferSize, L"%s", FValue);
  }

  std::ostream& TStringStreamableWCText_::dump(std::ostream& stream) const
  {
    if (stream.good())
    {
      const std::string narrow = to_string(FValue);
      WriteAll_(stream, narrow.data(), narrow.size());
    }
    return stream;
  }

  std::wostream& TStringStreamableWCText_::dump(std::wostream& stream) const { return stream << FValue; }

  int TStringStreamableWCText_::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    // %ls in snprintf converts wide text to multibyte through the current locale.
    return std::snprintf(parBuffer, parBufferSize, "%ls", FValue);
  }

  int TStringStreamableWCText_::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%ls", FValue);
  }

  // --- strings -----------------------------------------------------------------------

  std::ostream& TStringStreamableImpl<TKovString<char>, void>::dump(std::ostream& stream) const
  {
    StringFormatDetail_::Put(stream, FValue);
    return stream;
  }

  std::wostream& TStringStreamableImpl<TKovString<char>, void>::dump(std::wostream& stream) const
  {
    // The converted text is streamed as a C string, so it ends at its first null character.
    if (stream.good())
      stream << to_wstring(FValue).c_str();
    return stream;
  }

  int TStringStreamableImpl<TKovString<char>, void>::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    return std::snprintf(parBuffer, parBufferSize, "%s", FValue.c_str());
  }

  int TStringStreamableImpl<TKovString<char>, void>::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%s", FValue.c_str());
  }

  std::ostream& TStringStreamableImpl<TKovString<wchar_t>, void>::dump(std::ostream& stream) const
  {
    if (stream.good())
      stream << to_string(FValue).c_str();
    return stream;
  }

  std::wostream& TStringStreamableImpl<TKovString<wchar_t>, void>::dump(std::wostream& stream) const
  {
    return stream << FValue.c_str();
  }

  int TStringStreamableImpl<TKovString<wchar_t>, void>::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    return std::snprintf(parBuffer, parBufferSize, "%ls", FValue.c_str());
  }

  int TStringStreamableImpl<TKovString<wchar_t>, void>::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%ls", FValue.c_str());
  }

  std::ostream& TStringStreamableImpl<std::string, void>::dump(std::ostream& stream) const
  {
    // Written by length, so embedded nulls survive, unlike the C-string paths.
    WriteAll_(stream, FValue.data(), FValue.size());
    return stream;
  }

  std::wostream& TStringStreamableImpl<std::string, void>::dump(std::wostream& stream) const
  {
    if (stream.good())
    {
      const std::wstring wide = to_wstring(FValue);
      WriteAll_(stream, wide.data(), wide.size());
    }
    return stream;
  }

  int TStringStreamableImpl<std::string, void>::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    return std::snprintf(parBuffer, parBufferSize, "%s", FValue.c_str());
  }

  int TStringStreamableImpl<std::string, void>::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%s", FValue.c_str());
  }

  std::ostream& TStringStreamableImpl<std::wstring, void>::dump(std::ostream& stream) const
  {
    if (stream.good())
    {
      const std::string narrow = to_string(FValue);
      WriteAll_(stream, narrow.data(), narrow.size());
    }
    return stream;
  }

  std::wostream& TStringStreamableImpl<std::wstring, void>::dump(std::wostream& stream) const
  {
    WriteAll_(stream, FValue.data(), FValue.size());
    return stream;
  }

  int TStringStreamableImpl<std::wstring, void>::dump(char* parBuffer, unsigned int parBufferSize) const
  {
    return std::snprintf(parBuffer, parBufferSize, "%ls", FValue.c_str());
  }

  int TStringStreamableImpl<std::wstring, void>::dump(wchar_t* parBuffer, unsigned int parBufferSize) const
  {
    return std::swprintf(parBuffer, parBufferSize, L"%ls", FValue.c_str());
  }

  // --- the formatter -----------------------------------------------------------------

  namespace
  {
    // The formatter's output: text in a block on the caller's stack, moved to the
    // string heap once it outgrows it. Private to one call.
    template <class C>
    class TFormatBuffer_ : public std::basic_streambuf<C>
    {
    public:
      using int_type = typename std::basic_streambuf<C>::int_type;
      using traits_type = typename std::basic_streambuf<C>::traits_type;

      // Writing starts in the 256-character local array, so short texts need no allocation.
      TFormatBuffer_() { this->setp(FLocal, FLocal + LOCAL_CAPACITY); }
      ~TFormatBuffer_() override { FreeHeap_(); }
      TFormatBuffer_(const TFormatBuffer_&) = delete;
      TFormatBuffer_& operator=(const TFormatBuffer_&) = delete;

      // The text is not terminated; Size gives its length.
      const C* Text() const { return this->pbase(); }
      // Drops the text and gives back any heap block.
      void Release() noexcept
      {
        FreeHeap_();
        // Back on the local array with an empty put area.
        this->setp(FLocal, FLocal + LOCAL_CAPACITY);
      }
      size_t Size() const { return size_t(this->pptr() - this->pbase()); }

    protected:
      int_type overflow(int_type parCharacter) override
      {
        // EOF is not a character; it is acknowledged without writing.
        if (traits_type::eq_int_type(parCharacter, traits_type::eof()))
          return traits_type::not_eof(parCharacter);
        // Grow_ always leaves at least one free place, so the write below stays in bounds.
        Grow_(1);
        *this->pptr() = traits_type::to_char_type(parCharacter);
        this->pbump(1);
        return parCharacter;
      }

      std::streamsize xsputn(const C* parText, std::streamsize parCount) override
      {
        if (parCount <= 0)
          return 0;
        // Grows only when the text does not fit the remaining room.
        if (parCount > this->epptr() - this->pptr())
          Grow_(size_t(parCount));
        traits_type::copy(this->pptr(), parText, size_t(parCount));
        // pbump takes an int: advance in steps that fit.
        for (std::streamsize left = parCount; left > 0;)
        {
          const int step = left > 0x40000000 ? 0x40000000 : int(left);
          this->pbump(step);
          left -= step;
        }
        return parCount;
      }

    private:
      static constexpr size_t LOCAL_CAPACITY = 256;

      void Grow_(size_t parMore)
      {
        const size_t size = Size();
        const size_t capacity = size_t(this->epptr() - this->pbase());
        // Throws bad_alloc when size plus parMore would pass half the characters size_t can count.
        if (parMore > size_t(-1) / sizeof(C) / 2 - size)
          throw std::bad_alloc();
        // Doubles, or takes exactly what is needed if that is more. With 256 local and 250 used,
        // 10 more gives 512 and 300 more gives 550.
        size_t newCapacity = capacity * 2;
        if (newCapacity < size + parMore)
          newCapacity = size + parMore;
        C* block = FAllocator.allocate(newCapacity);
        traits_type::copy(block, this->pbase(), size);
        // The old heap block is freed after copying; the local array is never freed.
        FreeHeap_();
        FHeap = block;
        FHeapCapacity = newCapacity;
        this->setp(block, block + newCapacity);
        // setp puts the pointer back at the start, so the old length is reapplied in int-sized
        // steps.
        for (size_t left = size; left > 0;)
        {
          const int step = left > 0x40000000 ? 0x40000000 : int(left);
          this->pbump(step);
          left -= size_t(step);
        }
      }
      void FreeHeap_() noexcept
      {
        if (FHeap != nullptr)
          FAllocator.deallocate(FHeap, FHeapCapacity);
        FHeap = nullptr;
      }

      // FHeap is null while the text lives in FLocal; FHeapCapacity is the count deallocate needs
      // back.
      C FLocal[LOCAL_CAPACITY];
      C* FHeap = nullptr;
      size_t FHeapCapacity = 0;
      string_allocator<C> FAllocator;
    };

    // The rest of the format after position parFrom, as the argument of a dialog.
    template <class C>
    struct TFormatDialogs_
    {
      // Format's own call sites; the in-place formatter names its own lines.
      static constexpr int FORMAT_MISSING_ARGUMENT_LINE = 56;
      static constexpr int FORMAT_UNPARSABLE_LINE = 65;

      // Shows the remainder of the format after the missing placeholder; the caller then goes on
      // and writes nothing for it.
      static void MissingArgument(const C* parRest, int parLine = FORMAT_MISSING_ARGUMENT_LINE)
      {
        TKovDialogHelper(nullptr, parLine, 1, 7, "Quit game ?", false)(L"Pas assez de param\u00E8tre lors de l'appel \u00E0 Format\nchaine : %1",
                                                                       parRest);
      }
      static void Unparsable(C parCharacter, const C* parRest, int parLine = FORMAT_UNPARSABLE_LINE)
      {
        // The character and the rest reach the dialog as its first and second arguments.
        const C character = parCharacter;
        const C* const rest = parRest;
        const TStringStreamableImpl<C const> _1(character);
        const TStringStreamableImpl<C const* const> _2(rest);
        const TStringStreamable* args[] = {&_1, &_2};
        KovDialog(false, nullptr, parLine, 1, 7, "Quit game ?",
                  "%%%1 ne peut pas \xC3\xAAtre pars\xC3\xA9 par la fonction Format de la chaine \"%2\"", args, 2);
      }
    };

    // The formatter's stream. Each thread keeps one for calls with the default set-up
    // and reuses it while no other call on the thread holds it (a dialog raised
    // inside Format formats again): building a standard stream costs more than
    // formatting a typical line. A call with its own set-up hook, or a nested call,
    // builds a fresh one. The stream's text never outlives the call.
    template <class C>
    struct TFormatStream_
    {
      TFormatBuffer_<C> FBuffer;
      std::basic_ostream<C> FStream;
      bool FInUse = false;

      // The plain mark lets dump methods take the to_chars fast paths. A stream built for a custom
      // set-up hook is left unmarked because the hook may change its formatting.
      explicit TFormatStream_(bool parPlain) : FStream(&FBuffer)
      {
        if (parPlain)
          FStream.iword(StringFormatDetail_::PlainStreamIndex()) = 1;
      }
      // Back to the state of a new stream, with no text.
      void Reset()
      {
        // Restores the flags, width, precision, fill and exact-double mark that an argument may
        // have changed, so the next call on this thread starts fresh. The plain mark from
        // construction stays.
        FBuffer.Release();
        FStream.clear();
        FStream.flags(std::ios_base::skipws | std::ios_base::dec);
        FStream.width(0);
        FStream.precision(6);
        FStream.fill(FStream.widen(' '));
        long& exact = FStream.iword(TStringStreamableImpl<double const, void>::use_exact_representation_index);
        exact = 0;
      }
    };

    template <class C>
    TFormatStream_<C>* TakeThreadStream_()
    {
      // Built once per thread on first use, marked plain.
      thread_local TFormatStream_<C> sStream(true);
      // Busy means a Format on this thread is still running, for example one raised through a
      // dialog while formatting. Returning null sends the caller to a fresh stream.
      if (sStream.FInUse)
        return nullptr;
      sStream.FInUse = true;
      return &sStream;
    }

    template <class C>
    struct TThreadStreamLease_
    {
      TFormatStream_<C>* FStream;
      ~TThreadStreamLease_()
      {
        // Runs after FormatInto_ has copied the text into the returned string, so Reset's release
        // loses nothing.
        if (FStream != nullptr)
        {
          FStream->Reset();
          FStream->FInUse = false;
        }
      }
    };

    template <class C>
    TKovString<C> FormatInto_(TFormatStream_<C>& parOut, const C* format, const TStringStreamable** args, size_t count)
    {
      std::basic_ostream<C>& sstr = parOut.FStream;
      const C* position = format;
      for (;;)
      {
        const C* run = position;
        // Each literal run goes to the buffer in one sputn.
        while (*position != C(0) && *position != C('%'))
          ++position;
        // A failed stream stops output, but the walk continues so every bad placeholder still
        // raises its dialog.
        if (position != run && sstr.good())
          parOut.FBuffer.sputn(run, position - run);
        if (*position == C(0))
          break;
        // A '%': what follows says what it means; one pending at the end is dropped.
        const C c = *++position;
        if (c == C(0))
          break;
        ++position;
        // 'a%%b' writes a%b. '%2' with one argument shows the missing-argument dialog and writes
        // nothing. '%x' shows a dialog and writes %x back.
        if (c == C('%'))
        {
          if (sstr.good())
            parOut.FBuffer.sputc(c);
        }
        else if (c >= C('1') && c <= C('9'))
        {
          // Only one digit is read, so %12 is argument 1 followed by the character 2.
          const size_t index = size_t(c - C('1'));
          if (index < count)
            args[index]->dump(sstr);
          else
            TFormatDialogs_<C>::MissingArgument(position);
        }
        else if (c == C('0'))
          throw EException(ewstring(L"Les formats de cha\u00EEnes vont de 1 \u00E0 9."));
        else
        {
          TFormatDialogs_<C>::Unparsable(c, position);
          if (sstr.good())
          {
            parOut.FBuffer.sputc(C('%'));
            parOut.FBuffer.sputc(c);
          }
        }
      }
      // An empty result skips building a string from the buffer.
      if (parOut.FBuffer.Size() == 0)
        return TKovString<C>();
      return TKovString<C>(parOut.FBuffer.Text(), parOut.FBuffer.Size());
    }

    template <class C>
    TKovString<C> FormatImplTpl_(const C* format, const TStringStreamable** args, size_t count, TFormatSetup<C> parSetup)
    {
      // A null hook counts as the default.
      const bool defaultSetup = parSetup == nullptr || parSetup == &DefaultFormatSetup<C>;
      if (defaultSetup)
      {
        const TThreadStreamLease_<C> lease{TakeThreadStream_<C>()};
        // A null lease means a nested call on this thread, which falls through to a fresh stream
        // below.
        if (lease.FStream != nullptr)
          return FormatInto_(*lease.FStream, format, args, count);
      }
      TFormatStream_<C> local(defaultSetup);
      // The caller's hook sets up the fresh stream before any text is written.
      if (!defaultSetup)
        parSetup(local.FStream);
      return FormatInto_(local, format, args, count);
    }
  }

  // ---------------------------------------------------------------------------------
  // In-place formatting.

  namespace
  {
    // Counts the characters written and keeps none.
    template <class C>
    class TCountingStreamBuf_ : public std::basic_streambuf<C>
    {
    public:
      std::streamsize FCount = 0;

    protected:
      std::streamsize xsputn(const C*, std::streamsize parCount) override
      {
        FCount += parCount;
        return parCount;
      }
      typename std::basic_streambuf<C>::int_type overflow(typename std::basic_streambuf<C>::int_type parCharacter) override
      {
        if (!std::char_traits<C>::eq_int_type(parCharacter, std::char_traits<C>::eof()))
          ++FCount;
        // EOF is not counted.
        return std::char_traits<C>::not_eof(parCharacter);
      }
    };

    // An argument's buffer form keeps its terminator, so a text that filled its room up
    // to the last place may be whole or cut. Asks the form again with one more place,
    // in scratch memory on the stack; a room too large for that is measured through
    // the stream form, which writes the same characters.
    template <class C>
    bool ArgumentLongerThanRoom_(const TStringStreamable& parArgument, unsigned int parRoom)
    {
      constexpr unsigned int PROBE_CAPACITY = 512;
      if (parRoom < PROBE_CAPACITY)
      {
        C probe[PROBE_CAPACITY];
        // With parRoom + 1 places, a text of parRoom - 1 characters returns exactly that and fits.
        // A result of parRoom or more did not fit in parRoom places.
        const int d = parArgument.dump(probe, parRoom + 1);
        return d < 0 || unsigned(d) >= parRoom;
      }
      TCountingStreamBuf_<C> counter;
      std::basic_ostream<C> stream(&counter);
      parArgument.dump(stream);
      // The stream form writes the whole text, so a count of parRoom or more needs more room than
      // parRoom - 1 characters plus the terminator.
      return counter.FCount >= std::streamsize(parRoom);
    }

    constexpr int INPLACE_MISSING_ARGUMENT_LINE_ = 132;
    constexpr int INPLACE_UNPARSABLE_LINE_ = 151;
  }

  template <class C>
  size_t FormatInPlaceImplTpl(C* parBuffer, unsigned int parBufferSize, const C* format, const TStringStreamable** args, size_t count)
  {
    // A zero-size buffer cannot hold even a terminator, so nothing is written and 0 is returned.
    if (parBufferSize == 0)
      return 0;
    size_t bufferIt = 0;
    bool percentOn = false;
    bool endWriting = false;
    for (const C* p = format; *p != C(0); ++p)
    {
      // Two places are needed for anything more: a character and the terminator.
      if (bufferIt + 1 >= parBufferSize)
      {
        endWriting = true;
        break;
      }
      const C c = *p;
      // A '%' only arms percentOn; the next character decides its meaning. A '%' at the end of the
      // format writes nothing.
      if (!percentOn)
      {
        if (c == C('%'))
          percentOn = true;
        else
          parBuffer[bufferIt++] = c;
        continue;
      }
      percentOn = false;
      if (c == C('%'))
        parBuffer[bufferIt++] = c;
      else if (c >= C('1') && c <= C('9'))
      {
        const size_t index = size_t(c - C('1'));
        if (index >= count)
        {
          TFormatDialogs_<C>::MissingArgument(p + 1, INPLACE_MISSING_ARGUMENT_LINE_);
          continue;
        }
        // room counts every free place, the terminator's included.
        const unsigned int room = unsigned(parBufferSize - bufferIt);
        const int d = args[index]->dump(parBuffer + bufferIt, room);
        // With size 5 and 'ab%1' applied to 'xy', room is 3. snprintf writes xy and returns 2,
        // which equals room - 1, so the probe decides: 2 < 3, the text is whole, and bufferIt
        // becomes 4. A negative result or a confirmed cut stops writing.
        if (d < 0 || (unsigned(d) == room - 1 && ArgumentLongerThanRoom_<C>(*args[index], room)))
        {
          endWriting = true;
          break;
        }
        // A printf-backed form reports the length its whole text needs, which may pass
        // the room: the next step then sees the cut.
        bufferIt += size_t(d);
      }
      else if (c == C('0'))
        throw EException(ewstring(L"Les formats de cha\u00EEnes vont de 1 \u00E0 9."));
      else
      {
        TFormatDialogs_<C>::Unparsable(c, p + 1, INPLACE_UNPARSABLE_LINE_);
        // The '%' fits because the loop head left two places. The character follows only if a
        // third place remains, so the terminator's place is never taken.
        parBuffer[bufferIt] = C('%');
        if (bufferIt + 2 < parBufferSize)
        {
          parBuffer[bufferIt + 1] = c;
          bufferIt += 2;
        }
        else
          bufferIt += 1;
      }
    }
    // With size 5 and 'ab%1' applied to 'xyz', snprintf writes xy and returns 3, bufferIt reaches
    // 5, and the cut shows here: the last place is terminated and 5 is returned. A return equal to
    // parBufferSize therefore signals truncation; any other return is the length written.
    if (!endWriting && bufferIt < parBufferSize)
    {
      parBuffer[bufferIt] = C(0);
      return bufferIt;
    }
    parBuffer[parBufferSize - 1] = C(0);
    return parBufferSize;
  }

  // Explicit instantiations for the two character types that the wrappers below call.
  template size_t FormatInPlaceImplTpl<char>(char*, unsigned int, const char*, const TStringStreamable**, size_t);
  template size_t FormatInPlaceImplTpl<wchar_t>(wchar_t*, unsigned int, const wchar_t*, const TStringStreamable**, size_t);

  size_t FormatInPlaceImpl(char* parBuffer, unsigned int parBufferSize, const char* format, const TStringStreamable** args, size_t count)
  {
    return FormatInPlaceImplTpl<char>(parBuffer, parBufferSize, format, args, count);
  }

  size_t FormatInPlaceImpl(wchar_t* parBuffer, unsigned int parBufferSize, const wchar_t* format, const TStringStreamable** args,
                           size_t count)
  {
    return FormatInPlaceImplTpl<wchar_t>(parBuffer, parBufferSize, format, args, count);
  }

  estring FormatImpl(const char* format, const TStringStreamable** args, size_t count, TFormatSetup<char> FormatSetup)
  {
    return FormatImplTpl_<char>(format, args, count, FormatSetup);
  }

  ewstring FormatImpl(const wchar_t* format, const TStringStreamable** args, size_t count, TFormatSetup<wchar_t> FormatSetup)
  {
    return FormatImplTpl_<wchar_t>(format, args, count, FormatSetup);
  }

  // Explicit instantiations of Format, so the code for these argument lists is emitted in this
  // file.
  template estring Format<char, int, int>(const char*, const int&, const int&, TFormatSetup<char>);
  template estring Format<char, int, int, int>(const char*, const int&, const int&, const int&, TFormatSetup<char>);
  template estring Format<char, unsigned long, estring>(const char*, const unsigned long&, const estring&, TFormatSetup<char>);
  template estring Format<char, unsigned int, unsigned long>(const char*, const unsigned int&, const unsigned long&, TFormatSetup<char>);
  template estring Format<char, estring, unsigned long>(const char*, const estring&, const unsigned long&, TFormatSetup<char>);
  template estring Format<char, const char*, unsigned long, const char*, char[4096]>(const char*, const char* const&, const unsigned long&,
                                                                                      const char* const&, const char (&)[4096],
                                                                                      TFormatSetup<char>);
  template ewstring Format<wchar_t, const char*, unsigned long, const char*, const char*>(const wchar_t*, const char* const&,
                                                                                          const unsigned long&, const char* const&,
                                                                                          const char* const&, TFormatSetup<wchar_t>);
  template ewstring Format<wchar_t, const char*, int, const char*, const char*>(const wchar_t*, const char* const&, const int&,
                                                                                const char* const&, const char* const&,
                                                                                TFormatSetup<wchar_t>);
}
