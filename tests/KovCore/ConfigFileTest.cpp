/*
 * Tests TConfigFileParser and TConfigFileWriter on in-memory UTF-8 INI text. The parser reads a
 * stream into sections and keys whose names match regardless of case. It answers typed lookups,
 * returning defaults for missing entries. On bad input it throws EIniParsingException with a
 * zero-based line, or with NO_LINE when the fault is not tied to a line. The writer builds text
 * through OpenSection, the Add*Key calls and CloseSection. SaveToUTF8Stream returns a stream that
 * starts with a UTF-8 byte order mark and uses CR LF line ends. Several tests feed writer output
 * back into the parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KovCore/Headers/ConfigFile.h"
#include "KovCore/Headers/Streams.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;
using namespace std::string_literals;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreStartupEnvironment();

  // Writing leaves the position at the end, so seeking back to 0 lets the parser read from the
  // start.
  PMemoryStream Stream_(const std::string& parBytes)
  {
    PMemoryStream stream(new TMemoryStream());
    stream->Write(parBytes.data(), parBytes.size());
    stream->Seek(0);
    return stream;
  }

  // The message and line of the parse's exception; "" for none.
  std::string ParseError_(const std::string& parText, size_t* outLine = nullptr)
  {
    // *outLine is written only when an exception is caught, so a caller can preset it to detect a
    // line that was never set.
    TConfigFileParser parser;
    PMemoryStream stream = Stream_(parText);
    try
    {
      parser.ParseUTF8Stream(stream.get());
    }
    catch (const EIniParsingException& e)
    {
      if (outLine != nullptr)
        *outLine = e.FLine;
      return e.what();
    }
    return "";
  }

  // Copies the stream's whole content byte for byte into a string, so outputs can be compared
  // exactly.
  std::string Bytes_(const refptr<TMemoryStream>& parStream) { return std::string(reinterpret_cast<const char*>(parStream->Pointer()), parStream->Size()); }

  const std::string BOM = "\xEF\xBB\xBF";
}

TEST(ConfigFileParserTest, SampleFileWithTypedLookups)
{
  // Covers blank and comment lines, padded header names, text after a closing bracket, trailing
  // comments, a quoted value containing ';' and '=', a value with only a blank after '=', and a
  // final line with no line feed.
  const std::string text = BOM +
                           "; display settings\r\n"
                           "[ Video ]\r\n"
                           "Width = 1920\r\n"
                           "  Fullscreen = TRUE ; for now\r\n"
                           "\r\n"
                           "    ; indented comment\r\n"
                           "Title = \"a;b=c\" ; quoted\r\n"
                           "Gamma= 2.5 m\r\n"
                           "Empty= \r\n"
                           "[Sound] trailing text is ignored\r\n"
                           "max_fps2 = 12abc\r\n"
                           "Quoted = \"true\"\r\n"
                           "[video]\r\n"
                           "Height = 1080"; // no final line feed
  TConfigFileParser parser;
  PMemoryStream stream = Stream_(text);
  parser.ParseUTF8Stream(stream.get());

  // Section and key names match regardless of case, so "VIDEO" and "width" find [ Video ] and
  // Width.
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"VIDEO"), ewstring(L"width"), 0.f), 1920.f);
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"Video"), ewstring(L"Height"), 0.f), 1080.f) << "[video] continues [Video]";
  EXPECT_TRUE(parser.GetBooleanValue(ewstring(L"Video"), ewstring(L"Fullscreen"), false));
  // The quotes stay part of the literal value, and the ';' and '=' inside them act as neither a
  // comment nor a separator.
  EXPECT_TRUE(parser.GetLiteralValue(ewstring(L"Video"), ewstring(L"Title"), ewstring()) == ewstring(L"\"a;b=c\""));
  // A number is read from the value's leading numeric text, so "2.5 m" gives 2.5 and "12abc" gives
  // 12.
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"Video"), ewstring(L"Gamma"), 0.f), 2.5f);
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"Sound"), ewstring(L"max_fps2"), 0.f), 12.f);
  ewstring value(L"unchanged");
  // "Empty= " has a blank after '=', so it stores an empty value, which GetIFP reports as found.
  EXPECT_TRUE(parser.GetIFP(ewstring(L"Video"), ewstring(L"Empty"), &value));
  EXPECT_TRUE(value.empty());

  // Defaults for what is missing; wrong forms throw.
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"Nope"), ewstring(L"Width"), 7.f), 7.f);
  EXPECT_FALSE(parser.GetBooleanValue(ewstring(L"Video"), ewstring(L"Nope"), false));
  EXPECT_TRUE(parser.GetLiteralValue(ewstring(L"Video"), ewstring(L"Nope"), ewstring(L"dflt")) == ewstring(L"dflt"));
  value = ewstring(L"unchanged");
  // The key exists only in another section, so GetIFP returns false and leaves its output
  // untouched.
  EXPECT_FALSE(parser.GetIFP(ewstring(L"Sound"), ewstring(L"Width"), &value));
  EXPECT_TRUE(value == ewstring(L"unchanged"));
  EXPECT_THROW(parser.GetBooleanValue(ewstring(L"Sound"), ewstring(L"Quoted"), false), EIniWrongTypeValue) << "quotes are part of the value";
  // An empty value is neither boolean nor numeric, so both typed lookups throw instead of
  // returning the default.
  EXPECT_THROW(parser.GetBooleanValue(ewstring(L"Video"), ewstring(L"Empty"), false), EIniWrongTypeValue);
  EXPECT_THROW(parser.GetNumericValue(ewstring(L"Video"), ewstring(L"Title"), 0.f), EIniWrongTypeValue);
  EXPECT_THROW(parser.GetNumericValue(ewstring(L"Video"), ewstring(L"Empty"), 0.f), EIniWrongTypeValue);
}

TEST(ConfigFileParserTest, ErrorsCarryTheirMessageAndLine)
{
  // NO_LINE marks errors not tied to one line: an empty file, a UTF-16 byte order mark, and
  // invalid UTF-8.
  const size_t NONE = EIniParsingException::NO_LINE;
  struct TCase
  {
    std::string Text;
    const char* Message;
    size_t Line;
  };
  const TCase cases[] = {
    {"", "Empty .INI file", NONE},
    {"\xFF\xFE[a]\n", ".INI parsing error", NONE},
    {"key = 1\n", ".INI parsing error", 0},
    {"[A]\n[]\n", ".INI parsing error", 1},
    {"[A]\n\n[Video\n", ".INI parsing error", 2},
    {"[Vi;deo]\n", ".INI parsing error", 0},
    {"[My Video]\n", "Invalid section name", 0},
    {"[a-b]\n", "Invalid section name", 0},
    {"[A]\nkey=\n", ".INI parsing error", 1},
    {"[A]\nkey=;x\n", ".INI parsing error", 1},
    {"[A]\nkey=\"x\"\n", ".INI parsing error", 1},
    {"[A]\nkey= \"x\"y\n", ".INI parsing error", 1},
    {"[A]\nkey= \"x\"  \n", ".INI parsing error", 1},
    {"[A]\nkey= \"x\n", "Mismatched quotes", 1},
    {"[A]\nkey=a=b\n", ".INI parsing error", 1},
    {"[A]\nkey=[x]\n", ".INI parsing error", 1},
    {"[A]\nmy key = 1\n", "Invalid key name", 1},
    {"[A]\n\"x\" = 1\n", ".INI parsing error", 1},
    {"[A]\n= 1\n", ".INI parsing error", 1},
    {"[A]\n] 1\n", ".INI parsing error", 1},
    {"[A]\nWidth = 1\nWIDTH = 2\n", ".INI parsing error duplicate key WIDTH in sectionA\n", 2},
    {"[A]\nx = 1\n[B]\ny = 2\n[a]\nX = 3\n", ".INI parsing error duplicate key X in sectiona\n", 5},
    {"[A]\nx = 1\0y\n"s, ".INI parsing error", 2},
    {"[A]\nx = \xC3\x28\n", ".INI parsing error", NONE},
  };
  for (const TCase& c : cases)
  {
    // The preset is a value no case expects, so a case whose line is never written fails.
    size_t line = 12345;
    EXPECT_EQ(ParseError_(c.Text, &line), c.Message) << c.Text;
    EXPECT_EQ(line, c.Line) << c.Text;
  }
}

TEST(ConfigFileParserTest, QuotesLineEndsAndEmptyFiles)
{
  const std::string accepted[] = {
    BOM,                                          // the mark alone: empty content
    "[A]\nkey= \"a;b=c\"\n",                      // quoted special characters
    "[A]\nkey= \"a;b=c\"   ; note\n",             // blanks then a comment after the quote
    "[A]\nkey= \"a;b=c\"; note\n",                // a comment right after the quote
    "[A]\r\nkey= \"a\"\r\nother = 2\r\n",         // CR LF after a closing quote
    "   \n  ; note\n[A]\n   \t\n",                // blank and comment lines
    "[A]\nx = 1\0[B]\0y = 2"s,                     // U+0000 ends a line like a line feed
  };
  // Each of these texts must parse without an exception, so ParseError_ returns "".
  for (const std::string& text : accepted)
    EXPECT_EQ(ParseError_(text), "") << text;

  TConfigFileParser parser;
  PMemoryStream crlf = Stream_(std::string("[A]\r\nkey = value \r\nq= \"x\"\r\n[Empty]\r\n"));
  parser.ParseUTF8Stream(crlf.get());
  EXPECT_TRUE(parser.GetLiteralValue(ewstring(L"A"), ewstring(L"key"), ewstring()) == ewstring(L"value"));
  EXPECT_TRUE(parser.GetLiteralValue(ewstring(L"A"), ewstring(L"q"), ewstring()) == ewstring(L"\"x\""));
  ewstring value;
  // [Empty] has a header but no keys, so no section is kept for it, and Content() holds only A.
  EXPECT_FALSE(parser.GetIFP(ewstring(L"Empty"), ewstring(L"key"), &value)) << "a header without keys leaves no section";
  EXPECT_EQ(parser.Content().size(), 1u);

  // A failed parse keeps the earlier content; a successful one replaces it.
  PMemoryStream bad = Stream_("[B]\nkey=\n");
  EXPECT_THROW(parser.ParseUTF8Stream(bad.get()), EIniParsingException);
  EXPECT_TRUE(parser.GetIFP(ewstring(L"A"), ewstring(L"key"), &value));
  PMemoryStream other = Stream_("[B]\nk = 1\n");
  parser.ParseUTF8Stream(other.get());
  EXPECT_FALSE(parser.GetIFP(ewstring(L"A"), ewstring(L"key"), &value));
}

TEST(ConfigFileParserTest, NameRules)
{
  EXPECT_TRUE(IsValidConfigFileKey(L"max_fps2"));
  EXPECT_TRUE(IsValidConfigFileSection(L"_"));
  // Keys and sections follow the same rules: null, empty, and names containing a blank, '-' or '.'
  // fail, while the letters, digits and '_' used above pass.
  for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L"", L"a b", L"a-b", L"a.b"})
  {
    EXPECT_FALSE(IsValidConfigFileKey(bad));
    EXPECT_FALSE(IsValidConfigFileSection(bad));
  }
}

TEST(ConfigFileWriterTest, WritesMarkCrLfAndTabsByteForByte)
{
  TConfigFileWriter writer;
  // A writer with no content still saves the byte order mark.
  EXPECT_EQ(Bytes_(writer.SaveToUTF8Stream()), BOM);

  writer.OpenSection(L"Video");
  writer.AddBooleanKey(L"Fullscreen", true);
  writer.AddNumericKey(L"Small", 0.1f);
  writer.AddNumericKey(L"Round", 100000.f);
  // Numbers print with six significant digits in %g style: 0.1 and 100000 stay as written, 1e7
  // becomes 1e+07, and 1234567 rounds to 1.23457e+06.
  writer.AddNumericKey(L"Big", 1e7f);
  writer.AddNumericKey(L"Many", 1234567.f);
  // Opening "VIDEO" after "Video" writes no second header; the expected text shows its keys under
  // [Video].
  writer.OpenSection(L"VIDEO");
  // A null literal writes the key with nothing after " = ".
  writer.AddLiteralKey(L"Null", nullptr);
  // Wide text is encoded as UTF-8, so é becomes the two bytes C3 A9.
  writer.AddLiteralKey(L"Name", L"Caf\u00e9");
  writer.AddBooleanKey(L"Fullscreen", false);
  writer.CloseSection();
  // A key added after CloseSection goes under an empty "[]" header, which the parser itself
  // rejects.
  writer.AddNumericKey(L"Loose", 0.5f);

  const std::string expected = BOM +
                               "[Video]\r\n"
                               "\tFullscreen = true\r\n"
                               "\tSmall = 0.1\r\n"
                               "\tRound = 100000\r\n"
                               "\tBig = 1e+07\r\n"
                               "\tMany = 1.23457e+06\r\n"
                               "\tNull = \r\n"
                               "\tName = Caf\xC3\xA9\r\n"
                               "\tFullscreen = false\r\n"
                               "[]\r\n"
                               "\tLoose = 0.5\r\n";
  const refptr<TMemoryStream> saved = writer.SaveToUTF8Stream();
  EXPECT_EQ(Bytes_(saved), expected);
  // The saved stream is positioned at 0, ready for reading.
  EXPECT_EQ(saved->Position(), 0u);
  EXPECT_EQ(Bytes_(writer.SaveToUTF8Stream()), expected) << "saving leaves the writer unchanged";

  // The parser refuses the repeated key the writer printed twice.
  EXPECT_EQ(ParseError_(expected), ".INI parsing error duplicate key Fullscreen in sectionVideo\n");
}

TEST(ConfigFileWriterTest, WriterOutputParsesBack)
{
  TConfigFileWriter writer;
  writer.OpenSection(L"Game");
  writer.AddBooleanKey(L"Sound", false);
  writer.AddNumericKey(L"Speed", 1.5f);
  writer.AddLiteralKey(L"Player", L"Anna");
  TConfigFileParser parser;
  const refptr<TMemoryStream> saved = writer.SaveToUTF8Stream();
  // Because the saved stream starts at position 0, it parses directly without a seek.
  parser.ParseUTF8Stream(saved.get());
  EXPECT_FALSE(parser.GetBooleanValue(ewstring(L"game"), ewstring(L"sound"), true));
  EXPECT_EQ(parser.GetNumericValue(ewstring(L"Game"), ewstring(L"Speed"), 0.f), 1.5f);
  EXPECT_TRUE(parser.GetLiteralValue(ewstring(L"Game"), ewstring(L"Player"), ewstring()) == ewstring(L"Anna"));
}

TEST(ConfigFileWriterTest, UnpairedSurrogateLeavesTheMarkAlone)
{
  TConfigFileWriter writer;
  writer.OpenSection(L"A");
  // 0xD800 is a high surrogate with no low surrogate after it, so it cannot be encoded as UTF-8.
  const wchar_t broken[] = {L'x', static_cast<wchar_t>(0xD800), 0};
  writer.AddLiteralKey(L"key", broken);
  // The failed encoding drops all the content, so only the byte order mark is saved.
  EXPECT_EQ(Bytes_(writer.SaveToUTF8Stream()), BOM);
}

TEST(ConfigFileWriterTest, AdditionalContentIs4097BytesEndingInZero)
{
  const refptr<TMemoryStream> first = GetAdditionalIniFileContent();
  const refptr<TMemoryStream> second = GetAdditionalIniFileContent();
  // The last of the 4097 bytes is a zero terminator.
  ASSERT_EQ(first->Size(), 4097u);
  EXPECT_EQ(first->Pointer()[4096], 0);
  // Each call returns a new stream object, and both hold the same bytes.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(std::memcmp(first->Pointer(), second->Pointer(), 4097), 0);
  // Readable text: it starts with an INI comment.
  EXPECT_EQ(first->Pointer()[0], ';');
}
