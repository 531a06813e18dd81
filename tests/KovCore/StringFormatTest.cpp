/*
 * Checks Format's placeholder rules and error paths, the per-type TStringStreamableImpl wrappers
 * that print each argument, and FormatInPlaceImpl, which writes into a caller's fixed buffer. Each
 * test runs between the fixture's KovDialog_Startup and KovDialog_Cleanup, so dialogs raised by a
 * bad format are counted, logged and remembered within that test only. History reads back what was
 * logged so tests can search it. The wrapper tests call dump directly on streams and buffers.
 * InPlace builds the argument array the way Format's callers pass it: wrapper pointers followed by
 * a nullptr.
 */
#include "KovCore/Headers/StringFormat.h"

#include <gtest/gtest.h>
#include <climits>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/TextEncodings.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  namespace
  {
    class StringFormatTest : public ::testing::Test
    {
    protected:
      // Every TEST_F gets its own startup and cleanup, so a site remembered as ignored in one test
      // does not silence the next.
      StringFormatTest() { KovDialog_Startup(); }
      ~StringFormatTest() override { KovDialog_Cleanup(); }

      // The newest texts of the dialog history, after logging a probe.
      static std::string History()
      {
        TDialogTextStream probe;
        // DumpOldErrors writes the stored dialog texts into the probe; the tests only search this
        // text and never compare all of it.
        DumpOldErrors(probe);
        return probe.str().c_str();
      }

      Testing::TKovStringScope FStrings;
    };

    TEST_F(StringFormatTest, PlaceholderTable)
    {
      const struct
      {
        const char* format;
        const char* expected;
      } cases[] = {
        {"%1 of %2", "3 of 10"}, {"100%%", "100%"},    {"%10", "30"},         {"%1%1", "33"}, {"%1%2", "310"},
        {"%%1", "%1"},           {"abc%", "abc"},      {"%2-%1-%2", "10-3-10"}, {"no args", "no args"},
      };
      // Each row is formatted with the arguments 3 and 10. "%10" reads as %1 then a literal '0'
      // (30), "%%" gives one '%', a '%' at the end is dropped, and unused arguments are allowed.
      for (const auto& c : cases)
        EXPECT_STREQ(Format(c.format, 3, 10).c_str(), c.expected) << c.format;

      const ewstring wide = Format(L"%1 of %2", 3, 10);
      EXPECT_STREQ(wide.c_str(), L"3 of 10");
      EXPECT_STREQ(Format(L"100%%", 1).c_str(), L"100%");
    }

    TEST_F(StringFormatTest, TheSystemsOwnForms)
    {
      const char* const file = "f.cpp";
      const char* const test = "x > 0";
      const unsigned long line = 12;
      char details[4096] = "details";
      // These are the argument shapes used for assertion messages: file name, unsigned long line,
      // condition text and a large char array.
      EXPECT_STREQ(Format("%1(%2): %3 %4", file, line, test, details).c_str(), "f.cpp(12): x > 0 details");
      EXPECT_STREQ(Format(L"%1(%2): %3 %4", file, line, test, file).c_str(), L"f.cpp(12): x > 0 f.cpp");
      EXPECT_STREQ(Format(L"%1(%2): %3 %4", file, -1, test, test).c_str(), L"f.cpp(-1): x > 0 x > 0");
      EXPECT_STREQ(Format("%1 %2", line, estring("s")).c_str(), "12 s");
      EXPECT_STREQ(Format("%1 %2", 7u, line).c_str(), "7 12");
      EXPECT_STREQ(Format("%1%2%3", 1, 2, 3).c_str(), "123");
    }

    TEST_F(StringFormatTest, EmptyResultHasNoBody)
    {
      // An empty format, and a format whose only placeholder receives an empty text, both give an
      // estring with a null body rather than an allocated empty one.
      EXPECT_EQ(Format("", 1)._GetStringContent(), nullptr);
      EXPECT_EQ(Format("%1", "")._GetStringContent(), nullptr);
      EXPECT_EQ(Format(L"", 1)._GetStringContent(), nullptr);
    }

    TEST_F(StringFormatTest, FiveToNineArguments)
    {
      // All nine placeholders are used in reverse order, so each argument must be found by its
      // index and not by its position in the format.
      EXPECT_STREQ(Format("%9%8%7%6%5%4%3%2%1", 1, 2, 3, 4, 5, 6, 7, 8, 9).c_str(), "987654321");
      // Arguments of mixed types that no placeholder names are still accepted; only %5 and %1
      // reach the output.
      EXPECT_STREQ(Format(L"%5 %1", "a", 2, 3.5, 4u, estring("e")).c_str(), L"e a");
    }

    TEST_F(StringFormatTest, PercentZeroThrowsWhateverTheArguments)
    {
      for (const char* format : {"%0", "a%0", "%1%0"})
      {
        try
        {
          // "%0" throws wherever it stands, even after text has already been produced.
          Format(format, 1, 2);
          ADD_FAILURE() << format;
        }
        catch (const EException& e)
        {
          // The exception text is compared byte for byte, so changing the message breaks this
          // test.
          EXPECT_STREQ(e.what(), "Les formats de cha\xC3\xAEnes vont de 1 \xC3\xA0 9.");
        }
      }
      EXPECT_THROW(Format(L"%0", 1), EException);
    }

    TEST_F(StringFormatTest, MissingArgumentRaisesDialogAndGoesOn)
    {
      const uint32_t before = KovDialogIgnoreCount();
      // %2 with one argument writes nothing for the placeholder and carries on, giving "ab", and
      // raises one dialog whose logged text includes the rest of the format, "b".
      EXPECT_STREQ(Format("a%2b", 1).c_str(), "ab");
      EXPECT_EQ(KovDialogIgnoreCount(), before + 1);
      EXPECT_NE(History().find("Format\nchaine : b\n"), std::string::npos);
      EXPECT_TRUE(KovDialogIsAssertIgnored(nullptr, 56));
      // Remembered: the wide formatter shares the site and stays silent.
      EXPECT_STREQ(Format(L"a%3b%1", 1).c_str(), L"ab1");
      // The count stays the same, so the second missing argument raised no new dialog.
      EXPECT_EQ(KovDialogIgnoreCount(), before + 1);
    }

    TEST_F(StringFormatTest, UnparsablePlaceholderKeepsTheTextAndNamesIt)
    {
      // An unparsable placeholder is copied through as written, and the log names it with the
      // format's remaining text.
      EXPECT_STREQ(Format("a%xb", 1).c_str(), "a%xb");
      EXPECT_NE(History().find("%x ne peut pas \xC3\xAAtre pars\xC3\xA9 par la fonction Format de la chaine \"b\""), std::string::npos);
      // Restarting the dialog system gives the wide case a fresh dialog state, so its own message
      // can be logged and searched.
      KovDialog_Cleanup();
      KovDialog_Startup();
      // The wide formatter names the character by its code.
      EXPECT_STREQ(Format(L"a%x\u00E9", 1).c_str(), L"a%x\u00E9");
      // 'x' has the code 120, so the wide path logs "%120" where the narrow path logged "%x".
      EXPECT_NE(History().find("%120 ne peut pas \xC3\xAAtre pars\xC3\xA9 par la fonction Format de la chaine \"\xC3\xA9\""), std::string::npos);
    }

    TEST_F(StringFormatTest, OneStringShortcutSharesTheBody)
    {
      const estring s("shared text body");
      // Only a format that is exactly "%1" with one estring returns that same body; any
      // surrounding text, even one space, builds a new string.
      const estring same = Format("%1", s);
      EXPECT_EQ(same._GetStringContent(), s._GetStringContent());
      const estring other = Format(" %1", s);
      EXPECT_NE(other._GetStringContent(), s._GetStringContent());
      EXPECT_STREQ(other.c_str(), " shared text body");
      EXPECT_STREQ(Format("<%1>", estring()).c_str(), "<>");
    }

    TEST_F(StringFormatTest, NullTextStopsTheOutput)
    {
      const char* const none = nullptr;
      // A null char* argument ends the output at its placeholder: "b" and the 5 after it are never
      // written.
      EXPECT_STREQ(Format("a%1b%2", none, 5).c_str(), "a");
    }

    TEST_F(StringFormatTest, WideFormatConvertsNarrowArguments)
    {
      const char* const accented = "\xC3\xA9t\xC3\xA9";
      // Narrow arguments to a wide format are read as UTF-8; the four-byte sequence becomes a
      // two-unit surrogate pair.
      EXPECT_STREQ(Format(L"%1/%2", accented, "\xF0\x9F\x98\x80").c_str(), L"\u00E9t\u00E9/\xD83D\xDE00");
      EXPECT_STREQ(Format("%1", L"\u00E9").c_str(), "\xC3\xA9");
    }

    TEST_F(StringFormatTest, SetupHookHoldsForEveryArgument)
    {
      const auto hex = [](std::basic_ios<char>& s) { s.setf(std::ios_base::hex, std::ios_base::basefield); };
      // Unary plus turns the capture-less lambda into a function pointer. Format takes it as a
      // setup hook rather than a placeholder argument and applies it to every argument, so both
      // numbers print in hex.
      EXPECT_STREQ(Format("%1 %2", 255, 16u, +hex).c_str(), "ff 10");
    }

    TEST_F(StringFormatTest, NumbersMatchTheStreamOutput)
    {
      const auto viaStream = [](const auto& v) {
        std::ostringstream s;
        s << v;
        return s.str();
      };
      // Signed zero, infinity and NaN are included so that Format's double path, narrow and wide,
      // matches the standard stream's default output in every special case.
      for (const double d : {0.0, -0.0, 0.1, 1e-5, 123456.0, 1234567.0, 16777217.0, -2.5e300, 1.0 / 0.0, 0.0 / 0.0})
      {
        EXPECT_EQ(Format("%1", d).c_str(), viaStream(d)) << d;
        EXPECT_EQ(to_string(Format(L"%1", d)), viaStream(d)) << d;
      }
      for (const long v : {0L, -1L, LONG_MIN, LONG_MAX})
        EXPECT_EQ(Format("%1", v).c_str(), viaStream(v));
      // Written as -2147483647 - 1 because the literal 2147483648 would not be an int before
      // negation.
      EXPECT_STREQ(Format("%1 %2", -2147483647 - 1, ULONG_MAX).c_str(), "-2147483648 18446744073709551615");
      EXPECT_STREQ(Format(L"%1", short(-3)).c_str(), L"-3");
    }

    TEST_F(StringFormatTest, LaterCallsStartClean)
    {
      const char* const none = nullptr;
      // Each of the next calls leaves behind a state that could leak into the next one: a stop on
      // null text, an exception, and a hex hook. The plain "b255" then shows that none of them
      // carried over.
      EXPECT_STREQ(Format("a%1", none).c_str(), "a");
      EXPECT_THROW(Format("x%0", 1), EException);
      const auto hex = [](std::basic_ios<char>& s) { s.setf(std::ios_base::hex, std::ios_base::basefield); };
      EXPECT_STREQ(Format("%1", 255, +hex).c_str(), "ff");
      EXPECT_STREQ(Format("b%1", 255).c_str(), "b255");
      // A long text leaves the thread's own room and comes back.
      const std::string longText(5000, 'L');
      EXPECT_EQ(std::string(Format("%1%2", longText.c_str(), 1).c_str()), longText + "1");
      EXPECT_STREQ(Format("%1", 2).c_str(), "2");
    }

    // --- the wrappers ----------------------------------------------------------------

    template <class T>
    std::string Narrow(const T& value)
    {
      std::ostringstream s;
      // Narrow and Wide print one wrapped value into a fresh standard stream, so the stream's own
      // state plays no part in the result.
      TStringStreamableImpl<T>(value).dump(s);
      return s.str();
    }
    template <class T>
    std::wstring Wide(const T& value)
    {
      std::wostringstream s;
      TStringStreamableImpl<T>(value).dump(s);
      return s.str();
    }

    TEST_F(StringFormatTest, WrapperStreamTable)
    {
      // Character types print as characters only when they match the stream's width; otherwise
      // they print as numbers: 65 gives "A" narrow but "65" wide, and L'A' the reverse.
      EXPECT_EQ(Narrow<const unsigned char>(65), "A");
      EXPECT_EQ(Wide<const unsigned char>(65), L"65");
      EXPECT_EQ(Wide<unsigned char>(200), L"200");
      EXPECT_EQ(Narrow<const wchar_t>(L'A'), "65");
      EXPECT_EQ(Wide<const wchar_t>(L'A'), L"A");
      EXPECT_EQ(Wide<signed char>(-1), L"-1");
      EXPECT_EQ(Narrow<const char>('z'), "z");
      EXPECT_EQ(Wide<const char>('z'), L"z");
      EXPECT_EQ(Narrow<unsigned int>(4294967295u), "4294967295");
      EXPECT_EQ(Wide<const unsigned short>(65535), L"65535");
      EXPECT_EQ(Narrow<long>(-5000000000L), "-5000000000");
      EXPECT_EQ(Narrow<short>(-7), "-7");

      // Strings: all characters for standard strings, the C text for ours.
      const std::string withNul("a\0b", 3);
      // A std::string keeps its embedded NUL (3 characters), while an estring prints as C text and
      // stops at "a".
      EXPECT_EQ(Narrow<std::string>(withNul), withNul);
      EXPECT_EQ(Narrow<const estring>(estring(withNul)), "a");
      EXPECT_EQ(Narrow<estring>(estring(withNul)), "a");
      const std::basic_string<char, std::char_traits<char>, string_allocator<char>> heapText("a\0b", 3);
      EXPECT_EQ(Narrow<const decltype(heapText)>(heapText), withNul);
      // Converting to wide stops at the NUL, unlike the narrow dump of the same string.
      EXPECT_EQ(Wide<const decltype(heapText)>(heapText), L"a");

      // Invalid UTF-8: a whole conversion gives nothing, a straight one its valid prefix.
      EXPECT_EQ(Wide<estring>(estring("\xFF")), L"");
      EXPECT_EQ(Wide<const estring>(estring("x\xFFy")), L"x");
      EXPECT_EQ(Wide<std::string>(std::string("x\xFFy")), L"");
      const wchar_t loneHigh[] = {L'A', wchar_t(0xD800), L'B', 0};
      const wchar_t* const lonePtr = loneHigh;
      // The same split holds for wide text: the pointer form keeps "A" before the lone surrogate,
      // and the ewstring gives nothing.
      EXPECT_EQ(Narrow<const wchar_t* const>(lonePtr), "A");
      EXPECT_EQ(Narrow<ewstring>(ewstring(loneHigh)), "");
      EXPECT_EQ(Narrow<std::wstring>(std::wstring(L"\u00E9")), "\xC3\xA9");
    }

    TEST_F(StringFormatTest, NullTextsSetBadbit)
    {
      const char* const none = nullptr;
      std::ostringstream narrow;
      // Each null pointer sets badbit and writes no characters.
      TStringStreamableImpl<const char*>(none).dump(narrow);
      EXPECT_TRUE(narrow.bad());
      EXPECT_EQ(narrow.str(), "");
      std::ostringstream narrowConst;
      TStringStreamableImpl<char const* const>(none).dump(narrowConst);
      EXPECT_TRUE(narrowConst.bad());
      const wchar_t* const noWide = nullptr;
      std::wostringstream wide;
      TStringStreamableImpl<wchar_t const* const>(noWide).dump(wide);
      EXPECT_TRUE(wide.bad());
    }

    // A full buffer gives its last character to the terminator, as the fixed-buffer stream does.
    TEST_F(StringFormatTest, StreamBackedBufferKeepsWhatFits)
    {
      const int value = -42;
      const TStringStreamableImpl<int> wrapper(value);
      const struct
      {
        unsigned size;
        int count;
        const char* text; // the characters kept
        bool terminated;
      } cases[] = {{8, 3, "-42", true}, {4, 3, "-42", true}, {3, 2, "-4", true}, {2, 1, "-", true}, {0, 0, "", false}};
      // Each row gives the buffer size, the count returned, the characters kept and whether a
      // terminator follows. For example, size 3 keeps "-4" plus a terminator and returns 2, and
      // size 0 touches nothing.
      for (const auto& c : cases)
      {
        char buffer[9];
        // The '#' fill shows which bytes were left untouched, including the terminator slot.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(wrapper.dump(buffer, c.size), c.count) << c.size;
        EXPECT_EQ(std::string(buffer, size_t(c.count)), c.text) << c.size;
        EXPECT_EQ(buffer[c.count], c.terminated ? '\0' : '#') << c.size;
      }
      wchar_t wide[4];
      EXPECT_EQ(wrapper.dump(wide, 4), 3);
      EXPECT_STREQ(wide, L"-42");
    }

    TEST_F(StringFormatTest, PrintfBackedBufferIsBounded)
    {
      const estring text("abcdef");
      const TStringStreamableImpl<estring> wrapper(text);
      char narrow[4];
      // Like snprintf, the narrow form returns the full length, 6, while keeping only "abc" plus
      // the terminator.
      EXPECT_EQ(wrapper.dump(narrow, sizeof(narrow)), 6);
      EXPECT_STREQ(narrow, "abc");
      wchar_t wide[4];
      // The wide form returns a negative value instead of a cut text.
      EXPECT_LT(wrapper.dump(wide, 4), 0);
      wchar_t roomy[16];
      EXPECT_EQ(TStringStreamableImpl<const char[4]>("xyz").dump(roomy, 16), 3);
      EXPECT_STREQ(roomy, L"xyz");
      const ewstring wtext(L"wide");
      // A wide string converted into a 4-char buffer returns 4 and keeps "wid".
      EXPECT_EQ(TStringStreamableImpl<ewstring>(wtext).dump(narrow, sizeof(narrow)), 4);
      EXPECT_STREQ(narrow, "wid");
    }

    TEST_F(StringFormatTest, DoubleForms)
    {
      const double big = 16777217.0;
      // The stream form uses 6 significant digits. The buffer form uses 6 fixed decimals: 8
      // digits, a point and 6 zeros make 15 characters.
      EXPECT_EQ(Narrow<const double>(big), "1.67772e+07");
      EXPECT_EQ(Wide<double>(big), L"1.67772e+07");
      char buffer[32];
      // The buffer forms keep the double's precision.
      EXPECT_EQ(TStringStreamableImpl<const double>(big).dump(buffer, sizeof(buffer)), 15);
      EXPECT_STREQ(buffer, "16777217.000000");
      wchar_t wide[32];
      EXPECT_EQ(TStringStreamableImpl<const double>(big).dump(wide, 32), 15);
      EXPECT_STREQ(wide, L"16777217.000000");

      std::ostringstream exact;
      // A nonzero iword at this index switches the stream to the hex-float form, so 1.0 prints as
      // "0x1.000000p+0".
      exact.iword(TStringStreamableImpl<const double>::use_exact_representation_index) = 1;
      TStringStreamableImpl<const double>(1.0).dump(exact);
      EXPECT_EQ(exact.str(), "0x1.000000p+0");
      std::wostringstream exactWide;
      exactWide.iword(TStringStreamableImpl<const double>::use_exact_representation_index) = 1;
      TStringStreamableImpl<const double>(1.0).dump(exactWide);
      EXPECT_EQ(exactWide.str(), L"0x1.000000p+0");
    }

    // FormatInPlaceImpl with the given arguments wrapped; the buffer's text and the result.
    template <class C, class... T>
    std::pair<std::basic_string<C>, size_t> InPlace(unsigned int parSize, const C* parFormat, const T&... parArgs)
    {
      // The buffer is prefilled with '#' so writes can be seen even when no terminator is placed.
      C buffer[64];
      for (C& c : buffer)
        c = C('#');
      const std::tuple<TStringStreamableImpl<T>...> wrappers(parArgs...);
      size_t result = 0;
      std::apply(
        [&](const auto&... parWrapper) {
          // The trailing nullptr ends the list and keeps the array non-empty when no arguments are
          // given.
          const TStringStreamable* args[] = {&parWrapper..., nullptr};
          result = FormatInPlaceImpl(buffer, parSize, parFormat, args, sizeof...(T));
        },
        wrappers);
      // With size 0 the buffer has no terminator to read, so the helper reports only whether the
      // first character was written, as "!".
      if (parSize == 0)
        return {buffer[0] == C('#') ? std::basic_string<C>() : std::basic_string<C>(1, C('!')), result};
      return {std::basic_string<C>(buffer), result};
    }

    TEST_F(StringFormatTest, InPlaceReportsACutByTheBufferSize)
    {
      const struct
      {
        unsigned int size;
        const char* format;
        const char* text;
        size_t result;
      } cases[] = {
        {16, "x=%1", "x=42", 4},
        {4, "abc", "abc", 3},
        {4, "abcdef", "abc", 4},
        {4, "abc%", "abc", 4},
        {0, "abc", "", 0},
        {1, "abc", "", 1},
        {8, "100%%", "100%", 4},
        {6, "%1%1", "4242", 4},
        {5, "%1%1", "4242", 4},
        {4, "%1%1", "424", 4},
        {5, "x%1", "x42", 3},
        {4, "x%1", "x42", 3},
        {3, "x%1", "x4", 3},
        {2, "%1", "4", 2}, // "42" exactly fills the room: the terminator takes its last place
        {4, "%2", "ab", 2},
        {3, "%2", "ab", 2},
        {2, "%2", "a", 2},
        {4, "%3", "1.5", 4}, // printf-backed: reports the whole text's length
        {9, "%3", "1.500000", 8},
        {8, "%3", "1.50000", 8},
      };
      // In these rows, a text that fits with its terminator returns its length; otherwise it is
      // cut to size - 1 characters and the size itself is returned. For example, "abcdef" in 4
      // gives "abc" and 4, and "x%1" in 4 gives "x42" and 3.
      for (const auto& c : cases)
      {
        const auto [text, result] = InPlace<char>(c.size, c.format, 42, estring("ab"), 1.5);
        EXPECT_EQ(text, c.text) << c.size << " " << c.format;
        EXPECT_EQ(result, c.result) << c.size << " " << c.format;
      }
      // Wide: a printf-backed form refuses a text that does not fit.
      EXPECT_EQ(InPlace<wchar_t>(16, L"x=%1", 42), std::make_pair(std::wstring(L"x=42"), size_t(4)));
      EXPECT_EQ(InPlace<wchar_t>(4, L"%1", 1.5).second, 4u);
      const char* const abc = "abc";
      const char* const abcd = "abcd";
      EXPECT_EQ(InPlace<wchar_t>(4, L"%1", abc), std::make_pair(std::wstring(L"abc"), size_t(3)));
      // "abc" in 4 fits and returns 3; "abcd" does not and returns the size, 4.
      EXPECT_EQ(InPlace<wchar_t>(4, L"%1", abcd).second, 4u);
      // A text whose exact fit cannot be probed on the stack is measured through its stream form.
      const std::string longText(600, 'y');
      char big[602];
      const TStringStreamableImpl<std::string> fits(longText);
      const TStringStreamable* args[] = {&fits};
      // 600 characters fit in 601 and return 600; in 600 they are cut to 599 and still return 600,
      // the size.
      EXPECT_EQ(FormatInPlaceImpl(big, 601, "%1", args, 1), 600u);
      EXPECT_EQ(FormatInPlaceImpl(big, 600, "%1", args, 1), 600u);
      EXPECT_EQ(std::string(big), longText.substr(0, 599));
      // The double keeps its precision.
      EXPECT_EQ(InPlace<char>(32, "%1", 16777217.0).first, "16777217.000000");
    }

    TEST_F(StringFormatTest, InPlaceDialogsAndThePercentZero)
    {
      const uint32_t before = KovDialogIgnoreCount();
      // An unparsable placeholder is kept when it fits; with size 2 only "%" remains and 1 is
      // returned.
      EXPECT_EQ(InPlace<char>(3, "%x"), std::make_pair(std::string("%x"), size_t(2)));
      EXPECT_EQ(InPlace<char>(2, "%y"), std::make_pair(std::string("%"), size_t(1)));
      EXPECT_EQ(InPlace<char>(16, "a%2b", 1), std::make_pair(std::string("ab"), size_t(2)));
      EXPECT_GT(KovDialogIgnoreCount(), before);
      const std::string history = History();
      EXPECT_NE(history.find("Pas assez de param"), std::string::npos);
      EXPECT_NE(history.find("par la fonction Format de la chaine"), std::string::npos);

      char buffer[16];
      const TStringStreamableImpl<int> one(1);
      const TStringStreamable* args[] = {&one};
      EXPECT_THROW(FormatInPlaceImpl(buffer, sizeof(buffer), "ab%0", args, 1), EException);
      // The exception leaves the text already written before "%0" in the buffer.
      EXPECT_EQ(std::string(buffer, 2), "ab");
    }
  }
}
