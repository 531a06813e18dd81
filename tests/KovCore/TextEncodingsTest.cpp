/*
 * Checks the UTF-8 and UTF-16 converters, their whole-string and fixed-buffer wrappers, byte-order
 * marks, encoding names, the hex memory dump and the conversion error text. The edge-case tests
 * are tables: each row gives input, flags, expected result, how far the source pointer must end up
 * and the expected output. ConvertUTF8toUTF16 and ConvertUTF16toUTF8 take the source pointer by
 * reference and advance it, which is how each stop position is measured. Two tests compare against
 * glibc's iconv, once over every Unicode scalar value and once over 200000 random short byte
 * strings. The last two tests use a fixture so that every estring and ewstring they build lives
 * inside a TKovStringScope.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KovCore/Headers/Streams.h"
#include "KovCore/Headers/TextEncodings.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  // One row of the UTF-8 to UTF-16 table; on an error stopsAt is the offset of the first byte of
  // the failing sequence, e.g. 2 for the surrogate row after "ab".
  struct Utf8Case
  {
    const char* name;
    std::string bytes;
    ConversionFlags::Type flags;
    ConversionResult::Type result;
    size_t stopsAt; // where source is left
    std::wstring units;
  };

  // Mirror of Utf8Case for the other direction; units are wchar_t, so a row can hold values above
  // 0xFFFF.
  struct Utf16Case
  {
    const char* name;
    std::wstring units;
    ConversionFlags::Type flags;
    ConversionResult::Type result;
    size_t stopsAt;
    std::string bytes;
  };

  const auto Strict = ConversionFlags::Strict;
  const auto Tolerant = ConversionFlags::Tolerant;
  const auto Ok = ConversionResult::ConversionOk;
  const auto Illegal = ConversionResult::SourceIllegal;
  const auto Exhausted = ConversionResult::SourceExhausted;

  // Builds a wide string from explicit unit values, one wchar_t each, so rows can contain zero
  // units and lone surrogates.
  std::wstring W(std::initializer_list<unsigned> units)
  {
    std::wstring s;
    for (unsigned u : units)
      s.push_back(static_cast<wchar_t>(u));
    return s;
  }

  // glibc's iconv as the independent converter.
  std::string Iconv(const char* to, const char* from, const std::string& in)
  {
    iconv_t cd = iconv_open(to, from);
    // Failures are reported with EXPECT rather than ASSERT, so the helper still returns whatever
    // output was produced.
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Four bytes per input byte plus 16 is more than enough for both uses: each 4-byte UTF-32 unit
    // becomes at most 4 bytes of UTF-8 or of UTF-16.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    EXPECT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // dstLeft is the part iconv left unused, so subtracting it trims out to the bytes actually
    // written.
    out.resize(out.size() - dstLeft);
    return out;
  }
}

TEST(TextEncodingsTest, Utf8ToUtf16EdgeTable)
{
  const Utf8Case cases[] = {
      {"empty", "", Strict, Ok, 0, L""},
      {"mixed widths", "A\xC3\xA9\xE2\x82\xAC", Strict, Ok, 6, W({0x41, 0xE9, 0x20AC})},
      {"nul byte", std::string("a\0b", 3), Strict, Ok, 3, W({'a', 0, 'b'})},
      {"U+1F600", "\xF0\x9F\x98\x80", Strict, Ok, 4, W({0xD83D, 0xDE00})},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", Strict, Ok, 4, W({0xDBFF, 0xDFFF})},
      {"U+FFFF", "\xEF\xBF\xBF", Strict, Ok, 3, W({0xFFFF})},
      {"surrogate in UTF-8", "ab\xED\xA0\x80", Strict, Illegal, 2, L"ab"},
      {"surrogate in UTF-8, tolerant", "\xED\xA0\x80", Tolerant, Illegal, 0, L""},
      {"overlong 2 bytes", "\xC0\x80", Strict, Illegal, 0, L""},
      {"overlong 3 bytes", "\xE0\x80\x80", Strict, Illegal, 0, L""},
      {"overlong 4 bytes", "\xF0\x80\x80\x80", Strict, Illegal, 0, L""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Strict, Illegal, 0, L""},
      {"bad trailing byte", "\xED\x41\x80", Strict, Illegal, 0, L""},
      {"bad last byte", "x\xE2\x82\x41", Tolerant, Illegal, 1, L"x"},
      {"lead F5", "\xF5\x80\x80\x80", Strict, Illegal, 0, L""},
      {"lone trailing byte", "\x80", Strict, Illegal, 0, L""},
      {"five-byte form", "\xF8\x88\x80\x80\x80", Strict, Illegal, 0, L""},
      {"lone lead at end", "a\xC3", Strict, Exhausted, 1, L"a"},
      {"cut three-byte form", "\xE2\x82", Tolerant, Exhausted, 0, L""},
  };
  // The end pointer comes from the string's size, not a terminator, so the zero byte in the
  // nul-byte row is converted like any other.
  for (const Utf8Case& c : cases)
  {
    std::wstring out;
    const char* source = c.bytes.data();
    const ConversionResult::Type r = ConvertUTF8toUTF16(source, c.bytes.data() + c.bytes.size(),
                                                        TOutputIteratorAppendToString<std::wstring>(out), c.flags);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(static_cast<size_t>(source - c.bytes.data()), c.stopsAt) << c.name;
    // On an error the output keeps the units made before the failing sequence, e.g. "ab" for the
    // row that stops at 2.
    EXPECT_EQ(out, c.units) << c.name;
  }
}

TEST(TextEncodingsTest, Utf16ToUtf8EdgeTable)
{
  const Utf16Case cases[] = {
      {"empty", L"", Strict, Ok, 0, ""},
      {"width boundaries", W({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}), Strict, Ok, 5,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"pair U+1F600", W({0xD83D, 0xDE00}), Strict, Ok, 2, "\xF0\x9F\x98\x80"},
      {"pair U+10FFFF", W({0xDBFF, 0xDFFF}), Strict, Ok, 2, "\xF4\x8F\xBF\xBF"},
      // A wchar_t holds 32 bits; a unit above 0xFFFF is no UTF-16 code unit.
      {"unit above 0xFFFF", W({0x41, 0x10041}), Strict, Illegal, 1, "A"},
      {"unit 0x10000", W({0x10000}), Strict, Illegal, 0, ""},
      {"unit above 0xFFFF, tolerant", W({0x10000, 0x41, 0x7FFFFFFF}), Tolerant, Ok, 3, "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD"},
      {"unpaired high", W({0x41, 0xD800, 0x41}), Strict, Illegal, 1, "A"},
      {"unpaired high, tolerant", W({0xD800, 0x41}), Tolerant, Ok, 2, "\xED\xA0\x80\x41"},
      {"lone low", W({0xDC00}), Strict, Illegal, 0, ""},
      {"lone low, tolerant", W({0xDC00}), Tolerant, Ok, 1, "\xED\xB0\x80"},
      {"high at end", W({0x41, 0xD800}), Strict, Exhausted, 1, "A"},
      {"high at end, tolerant", W({0xD800}), Tolerant, Exhausted, 0, ""},
      // The low half is tested on its whole 32-bit value.
      {"low with upper bits", W({0xD83D, 0x1DE00}), Strict, Illegal, 0, ""},
  };
  for (const Utf16Case& c : cases)
  {
    std::string out;
    const wchar_t* source = c.units.data();
    const ConversionResult::Type r = ConvertUTF16toUTF8(source, c.units.data() + c.units.size(),
                                                        TOutputIteratorAppendToString<std::string>(out), c.flags);
    EXPECT_EQ(r, c.result) << c.name;
    // For "low with upper bits" the source stays at 0: the high unit is not consumed when its
    // partner is refused.
    EXPECT_EQ(static_cast<size_t>(source - c.units.data()), c.stopsAt) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

// Every scalar value, in both directions, against iconv.
TEST(TextEncodingsTest, AllScalarValuesMatchIconv)
{
  // utf32 holds every scalar value from 1 to 0x10FFFF except the 2048 surrogates, 1112063 values,
  // at four bytes each.
  std::string utf32;
  for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp)
  {
    if (cp >= 0xD800 && cp <= 0xDFFF)
      continue;
    // Shifts of 0, 8, 16 and 24 keep the low byte first, matching the UTF-32LE name given to
    // iconv.
    for (int i = 0; i < 4; ++i)
      utf32.push_back(static_cast<char>(cp >> (8 * i)));
  }
  const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32);
  const std::string utf16 = Iconv("UTF-16LE", "UTF-32LE", utf32);
  std::wstring expectedWide;
  // Little-endian byte pairs are rebuilt into one wchar_t per UTF-16 unit, so each value above
  // 0xFFFF gives two entries.
  for (size_t i = 0; i + 1 < utf16.size(); i += 2)
    expectedWide.push_back(static_cast<wchar_t>(static_cast<uint8_t>(utf16[i]) | (static_cast<uint8_t>(utf16[i + 1]) << 8)));

  const std::wstring wide = to_wstring(utf8);
  // The size is asserted first; the contents are then compared with EXPECT_TRUE, which on failure
  // prints only the expression, not both multi-megabyte strings.
  ASSERT_EQ(wide.size(), expectedWide.size());
  EXPECT_TRUE(wide == expectedWide);
  // Converting back must reproduce iconv's UTF-8 byte for byte, so both directions are checked on
  // the same data.
  const std::string back = to_string(wide);
  EXPECT_TRUE(back == utf8);
}

// Short random texts over the bytes that matter to the well-formedness rules:
// accepted (converted, and found valid) exactly when iconv accepts them, with the
// same units, and stopped at the same place otherwise.
TEST(TextEncodingsTest, RandomBytesMatchIconvOnValidity)
{
  const uint8_t alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                              0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // A fixed seed gives the same 200000 inputs on every run.
  std::mt19937 rng(2024);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int accepted = 0;
  for (int round = 0; round < 200000; ++round)
  {
    // Each text is 1 to 6 bytes, each byte drawn from the alphabet.
    std::string bytes(1 + rng() % 6, '\0');
    for (char& b : bytes)
      b = static_cast<char>(alphabet[rng() % sizeof alphabet]);

    std::wstring wide;
    const char* source = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    const bool ok = ConvertUTF8toUTF16(source, end,
                                       TOutputIteratorAppendToString<std::wstring>(wide), Strict) == Ok;

    // All-null arguments reset iconv's conversion state, so one round's failure does not carry
    // into the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Six input bytes give at most twelve UTF-16 bytes, so 64 bytes suffice.
    char out[64];
    char* src = bytes.data();
    size_t srcLeft = bytes.size();
    char* dst = out;
    size_t dstLeft = sizeof out;
    // On failure iconv leaves src at the start of the sequence it could not convert, which is
    // compared below with where source stopped.
    const bool iconvOk = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    std::wstring expected;
    // Only bytes iconv wrote before stopping are read, as little-endian pairs.
    for (const char* p = out; p + 1 < dst; p += 2)
      expected.push_back(static_cast<wchar_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)));

    ASSERT_EQ(ok, iconvOk) << testing::PrintToString(bytes);
    // IsValidUTF8 is checked against iconv too, separately from the converter's own result.
    ASSERT_EQ(IsValidUTF8(bytes.data(), bytes.size()), iconvOk) << testing::PrintToString(bytes);
    ASSERT_EQ(source - bytes.data(), src - bytes.data()) << testing::PrintToString(bytes);
    ASSERT_EQ(wide, expected) << testing::PrintToString(bytes);
    // The bool adds 0 or 1, counting accepted texts.
    accepted += ok;
  }
  iconv_close(cd);
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 2000);
  // The bounds are 1% and 95% of the 200000 rounds.
  EXPECT_LT(accepted, 190000);
}

TEST(TextEncodingsTest, WholeTextConversionsGiveEmptyOnError)
{
  EXPECT_EQ(to_wstring("h\xC3\xA9"), W({'h', 0xE9}));
  // The length-taking overload converts the embedded zero byte as well.
  EXPECT_EQ(to_wstring(std::string("a\0b", 3)), W({'a', 0, 'b'}));
  // With an explicit length of 2 only "ab" is converted.
  EXPECT_EQ(to_wstring("abc", 2), L"ab");
  // Any error, even after valid bytes, gives an empty result rather than the valid prefix.
  EXPECT_EQ(to_wstring("ok\xC0\x80"), L"");
  EXPECT_EQ(to_wstring("ok\xE2\x82"), L"");
  // A null pointer gives an empty string, not an error.
  EXPECT_EQ(to_wstring(static_cast<const char*>(nullptr)), L"");

  EXPECT_EQ(to_string(W({'h', 0xE9, 0xD83D, 0xDE00})), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(to_string(W({'o', 'k', 0xD800})), "");
  EXPECT_EQ(to_string(W({'o', 'k', 0xDC00, 'x'}).c_str()), "");
  EXPECT_EQ(to_string(static_cast<const wchar_t*>(nullptr)), "");
  // Not cut at a unit whose low 16 bits are zero: refused whole.
  EXPECT_EQ(to_string(W({'a', 0x10000, 'b'})), "");
  EXPECT_EQ(to_string(W({'a', 0x10000, 'b'}).c_str()), "");
}

TEST(TextEncodingsTest, RawBufferConversions)
{
  char narrow[8];
  std::memset(narrow, '#', sizeof narrow);
  // With 4 bytes of room "word" does not fit with its terminator; with 5 it does.
  EXPECT_FALSE(to_string(narrow, 4, L"word"));
  EXPECT_TRUE(to_string(narrow, 5, L"word"));
  EXPECT_STREQ(narrow, "word");

  // Too small: the first maxsize - 1 bytes, the text's final byte in the last slot,
  // no terminator, and nothing written past the buffer.
  std::memset(narrow, '#', sizeof narrow);
  EXPECT_FALSE(to_string(narrow, 4, L"abcdef"));
  // Buffer size 4, text "abcdef": slots 0 to 2 get "abc", slot 3 gets the final 'f', and slot 4
  // keeps its '#'.
  EXPECT_EQ(std::string(narrow, 5), "abcf#");
  std::memset(narrow, '#', sizeof narrow);
  EXPECT_FALSE(to_string(narrow, 0, L"a"));
  // A size of 0 writes nothing at all.
  EXPECT_EQ(narrow[0], '#');
  EXPECT_FALSE(to_string(narrow, 8, W({'a', 0xDC00}).c_str()));
  EXPECT_FALSE(to_string(narrow, 8, W({'a', 0x10000, 'b'}).c_str()));

  // A two-byte character needs room for its bytes plus one, though it is one unit.
  wchar_t wide[4];
  // One slot holds the terminator of an empty result; zero slots fail.
  EXPECT_TRUE(to_wstring(wide, 1, ""));
  EXPECT_EQ(wide[0], 0);
  EXPECT_FALSE(to_wstring(wide, 0, ""));
  // The two-byte source needs 2 + 1 = 3 slots although the result is one unit plus a terminator.
  EXPECT_FALSE(to_wstring(wide, 2, "\xC3\xA9"));
  EXPECT_TRUE(to_wstring(wide, 3, "\xC3\xA9"));
  EXPECT_EQ(std::wstring(wide), W({0xE9}));
  EXPECT_FALSE(to_wstring(wide, 4, "\xF0\x9F\x98\x80")); // 4 bytes + 1 > 4
  wchar_t pair[5];
  EXPECT_TRUE(to_wstring(pair, 5, "\xF0\x9F\x98\x80"));
  EXPECT_EQ(std::wstring(pair), W({0xD83D, 0xDE00}));
  // Units before the error stay, unterminated.
  wmemset(pair, L'#', 5);
  EXPECT_FALSE(to_wstring(pair, 5, "ab\xFF"));
  // 'a' and 'b' stay and the third slot keeps its '#': no terminator is written after the error.
  EXPECT_EQ(std::wstring(pair, 3), W({'a', 'b', '#'}));
}

TEST(TextEncodingsTest, StreamIteratorsStopAtTheFirstError)
{
  std::wostringstream wide;
  const std::string bytes = "ab\xC3\xA9\xC0\x80z";
  const char* source = bytes.data();
  // The stream iterator writes each unit as it is produced, so the stream keeps everything before
  // the illegal sequence and nothing after it, not even the 'z'.
  EXPECT_EQ(ConvertUTF8toUTF16(source, bytes.data() + bytes.size(), TOutputIteratorAppendCharToOWStringStream(wide),
                               Strict),
            Illegal);
  EXPECT_EQ(wide.str(), W({'a', 'b', 0xE9}));

  std::ostringstream narrow;
  const std::wstring units = W({'a', 0xE9, 0xDC00, 'z'});
  const wchar_t* wsource = units.data();
  EXPECT_EQ(ConvertUTF16toUTF8(wsource, units.data() + units.size(), TOutputIteratorAppendWCharToOStringStream(narrow),
                               Strict),
            Illegal);
  // Output likewise ends before the lone low unit, so 'z' is never written.
  EXPECT_EQ(narrow.str(), "a\xC3\xA9");
}

TEST(TextEncodingsTest, ByteOrderMarksAndNames)
{
  struct Row
  {
    Encoding::Type type;
    const char* name;
    std::vector<uint8_t> mark;
  };
  const Row rows[] = {
      {Encoding::utf_8, "utf-8", {0xEF, 0xBB, 0xBF}},
      {Encoding::utf_le_16, "utf-le-16", {0xFF, 0xFE}},
      {Encoding::utf_be_16, "utf-be-16", {0xFE, 0xFF}},
      {Encoding::utf_le_32, "utf-le-32", {0xFF, 0xFE, 0x00, 0x00}},
      {Encoding::utf_be_32, "utf-be-32", {0x00, 0x00, 0xFE, 0xFF}},
  };
  for (const Row& r : rows)
  {
    const Encoding::BOM bom = GetBOM(r.type);
    ASSERT_EQ(bom.size, r.mark.size()) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(bom.data, bom.data + bom.size), r.mark) << r.name;
    EXPECT_STREQ(AsString(r.type), r.name);
    EXPECT_EQ(to_string(AsWideString(r.type)), r.name);
    // A length one byte shorter than the mark makes CompareBOM fail even though those bytes match.
    EXPECT_TRUE(CompareBOM(bom, r.mark.data(), static_cast<u32>(r.mark.size()))) << r.name;
    EXPECT_FALSE(CompareBOM(bom, r.mark.data(), static_cast<u32>(r.mark.size() - 1))) << r.name;
  }
  // For this cast value the test expects a 3-byte mark and empty narrow and wide names.
  const auto outOfRange = static_cast<Encoding::Type>(5);
  EXPECT_EQ(GetBOM(outOfRange).size, 3u);
  EXPECT_STREQ(AsString(outOfRange), "");
  EXPECT_STREQ(AsWideString(outOfRange), L"");
  const uint8_t utf16le[] = {0xFF, 0xFE, 0x41, 0x00};
  // The data begins with the 16-bit LE mark but bytes 2 and 3 are not zero, so the 32-bit LE mark
  // fails while the 16-bit one matches its two-byte prefix.
  EXPECT_FALSE(CompareBOM(GetBOM(Encoding::utf_le_32), utf16le, 4));
  EXPECT_TRUE(CompareBOM(GetBOM(Encoding::utf_le_16), utf16le, 4));
}

TEST(TextEncodingsTest, MemoryDumpLayout)
{
  std::wostringstream out;
  MemoryDump(out, "Hello", 5, 0);
  // Layout from this case: "> ", an 8-digit hex offset, five "xx " cells, 34 spaces for the 11
  // empty cells (33) plus the gap after the eighth cell (1), then two 8-character text halves each
  // after a space, and " <\n".
  EXPECT_EQ(out.str(), L"> 00000000 48 65 6c 6c 6f " + std::wstring(34, L' ') + L" Hello   " + L" " +
                           std::wstring(8, L' ') + L" <\n");
  // MemoryDump leaves the stream in hex with '0' fill, so numbers written to it afterwards appear
  // that way.
  EXPECT_TRUE(out.flags() & std::ios_base::hex);
  EXPECT_EQ(out.fill(), L'0');

  // A display offset inside a row leaves its leading cells blank; bytes at or above
  // 0x80 and unprintable ones show as dots.
  std::wostringstream shifted;
  const unsigned char bytes[15] = {'a', 0x01, 0xC3, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'};
  // Offset 0x1D lies in the row starting at 0x10, so its first 13 cells are blank: 25 spaces for
  // eight cells and the gap, 15 for five more.
  MemoryDump(shifted, bytes, sizeof bytes, 0x1D);
  const std::wstring text = shifted.str();
  // The 15 spaces before "a.." are the text column's leading space, 8 blank places, the middle
  // space and 5 more blanks.
  const std::wstring row1 = L"> 00000010 " + std::wstring(25 + 15, L' ') + L"61 01 c3 " + std::wstring(15, L' ') +
                            L"a.. <\n";
  // Row 0x20 holds the last 12 bytes, leaving four empty cells (12 spaces) and four blank text
  // places before " <".
  const std::wstring row2 = L"> 00000020 62 63 64 65 66 67 68 69  6a 6b 6c 6d " + std::wstring(12, L' ') +
                            L" bcdefghi jklm     <\n";
  EXPECT_EQ(shifted.str(), row1 + row2);

  std::wostringstream none;
  MemoryDump(none, bytes, 0, 0);
  // Zero bytes give no output, not even an empty row.
  EXPECT_EQ(none.str(), L"");
}

TEST(TextEncodingsTest, ConversionErrorText)
{
  const char src[] = "ab";
  const std::wstring dump = [&] {
    std::wostringstream s;
    MemoryDump(s, src, 2, 0);
    return s.str();
  }();
  const wchar_t* u8 = AsWideString(Encoding::utf_8);
  const wchar_t* u16 = AsWideString(Encoding::utf_le_16);
  // The offset, 7 here, appears only in the text; it is not checked against the 2-byte source.
  EXPECT_EQ(FormatConversionError(u8, u16, src, 2, 7, ConversionResult::SourceIllegal),
            L"Invalid value at offset 7  while converting string from utf-8 to utf-le-16.\n" + dump);
  EXPECT_EQ(FormatConversionError(u8, u16, src, 2, 7, ConversionResult::SourceExhausted),
            L"Source buffer contains incomplete unicode code point  while converting string from utf-8 to utf-le-16.\n" +
                dump);
  // TargetExhausted gets the internal-error wording.
  EXPECT_EQ(FormatConversionError(u8, u16, src, 2, 7, ConversionResult::TargetExhausted),
            L"Internal error  while converting string from utf-8 to utf-le-16.\n" + dump);
  // A missing name ends the text there.
  EXPECT_EQ(FormatConversionError(u8, nullptr, src, 2, 0, ConversionResult::SourceExhausted),
            L"Source buffer contains incomplete unicode code point  while converting string from utf-8 to ");
}

// Each test runs with a TKovStringScope member, built before the test body and destroyed after it,
// around every estring and ewstring the test makes.
class TextEncodingsStringTest : public ::testing::Test
{
protected:
  Kovan::Testing::TKovStringScope FScope;
};

TEST_F(TextEncodingsStringTest, SystemStringConversions)
{
  const ewstring wide = to_wstring(estring("h\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(wide.stdstr(), W({'h', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(to_string(wide), estring("h\xC3\xA9\xF0\x9F\x98\x80"));
  // The length-taking estring keeps the zero byte, which converts to a zero unit.
  EXPECT_EQ(to_wstring(estring("a\0b", 3)).stdstr(), W({'a', 0, 'b'}));

  // Empty sources and any error give the null string, not an empty body.
  EXPECT_TRUE(to_wstring(estring()).empty());
  EXPECT_TRUE(to_string(ewstring()).empty());
  EXPECT_TRUE(to_wstring(estring("ok\xED\xA0\x80")).empty());
  EXPECT_TRUE(to_wstring(estring("ok\xC3")).empty());
  const std::wstring unpaired = W({'o', 'k', 0xD800});
  EXPECT_TRUE(to_string(ewstring(unpaired)).empty());
}

TEST_F(TextEncodingsStringTest, AppendIteratorKeepsWhatCameBeforeAnError)
{
  // out starts as "x" and the iterator appends after it rather than replacing it.
  estring out("x");
  const std::wstring units = W({'a', 0xE9, 0xDC00, 'z'});
  const wchar_t* source = units.data();
  EXPECT_EQ(ConvertUTF16toUTF8(source, units.data() + units.size(), TOutputIteratorAppendToKovString<char>(out), Strict),
            Illegal);
  EXPECT_EQ(out, estring("xa\xC3\xA9"));
  // Matching the hash of a freshly built string checks that appending through the iterator leaves
  // Hash consistent with the new content.
  EXPECT_EQ(out.Hash(), estring("xa\xC3\xA9").Hash());
}
