// INI-style configuration text: TConfigFileParser reads a whole UTF-8 stream into
// sections of keys and values, compared without regard to case, with typed lookups
// that fall back to a default; TConfigFileWriter prints typed keys under sections as
// UTF-8 with a byte-order mark and CR LF line ends. The grammar, one line at a time:
//   [Section]           names of letters, digits and '_'; text after ']' is ignored
//   Key = value ; note  the value starts with an ordinary character (a blank will
//                       do); between double quotes '=', '[', ']' and ';' are text
//   ; comment
// Every error of the text throws EIniParsingException with the 0-based line.
#pragma once
#include <cstddef>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/PerformanceContainersString.h"

namespace Kovan
{
  class TStream;
  class TMemoryStream;

  class EIniParsingException : public EException
  {
  public:
    static constexpr size_t NO_LINE = static_cast<size_t>(-1);

    explicit EIniParsingException(const ewstring& parMessage) : EException(parMessage), FLine(NO_LINE) {}
    EIniParsingException(size_t parLine, const ewstring& parMessage) : EException(parMessage), FLine(parLine) {}
    ~EIniParsingException() override;

    // The offending line counted from 0, or NO_LINE when the error is not tied to one.
    size_t FLine;
  };

  // A typed lookup met a value of another form; the message is empty.
  class EIniWrongTypeValue : public EException
  {
  public:
    EIniWrongTypeValue() noexcept {}
    ~EIniWrongTypeValue() override;
  };

  enum TConfigFileTokenType
  {
    CONFIG_FILE_TOKEN = 0,        // a run of ordinary text, blanks included
    CONFIG_FILE_QUOTES = 1,       // '"'
    CONFIG_FILE_ASSIGNMENT = 2,   // '='
    CONFIG_FILE_OPENSECTION = 3,  // '['
    CONFIG_FILE_CLOSESECTION = 4, // ']'
    CONFIG_FILE_COMMENT = 5,      // ';'
    CONFIG_FILE_EOL = 6,          // line feed or U+0000
  };

  struct TConfigFileToken
  {
    TConfigFileTokenType Type;
    ewstring Value; // the text of a CONFIG_FILE_TOKEN, empty otherwise
  };

  // A name of letters, decimal digits and '_', at least one character long.
  bool IsValidConfigFileSection(const wchar_t* parSection);
  bool IsValidConfigFileKey(const wchar_t* parKey);

  class TConfigFileParser : public Meta::NonCopyable
  {
  public:
    using TKeys = TStringFastHashMap<ewstring, ewstring, CASE_INSENSITIVE>;
    using TContent = TStringFastHashMap<ewstring, TKeys, CASE_INSENSITIVE>;

    TConfigFileParser() {}
    ~TConfigFileParser() {}

    // Reads the whole stream from its start. On success the result replaces the earlier
    // content; on error EIniParsingException is thrown and the content is unchanged.
    void ParseUTF8Stream(TStream* parStream);

    // Copies the value when the section holds the key; false, leaving *parValue alone, otherwise.
    bool GetIFP(const ewstring& parSection, const ewstring& parKey, ewstring* parValue) const;
    // The value as stored, quotes included.
    ewstring GetLiteralValue(const ewstring& parSection, const ewstring& parKey, const ewstring& parDefaultValue) const;
    // "true" or "false" in any case; any other value throws EIniWrongTypeValue.
    bool GetBooleanValue(const ewstring& parSection, const ewstring& parKey, bool parDefaultValue) const;
    // The number at the start of the value (leading blanks skipped, the rest ignored);
    // a value that does not begin with one throws EIniWrongTypeValue.
    float GetNumericValue(const ewstring& parSection, const ewstring& parKey, float parDefaultValue) const;

    const TContent& Content() const noexcept { return FContent; }

  private:
    TContent FContent;
  };

  // One key's value; only the member FType names is meaningful.
  struct TConfigFileVariant
  {
    enum TType
    {
      BOOLEAN = 0,
      WIDE_STRING = 1,
      FLOAT = 2,
    };

    TType FType = BOOLEAN;
    bool FBool = false;
    ewstring FWideString;
    float FFloat = 0.0f;
  };

  // Collects keys in memory and prints them in the order given. Names and values are
  // written as given, unchecked and unquoted: the parser may refuse what this writes.
  class TConfigFileWriter : public Meta::NonCopyable
  {
  public:
    using TKeys = evector<KovPair<ewstring, TConfigFileVariant>>;
    using TSections = TStringFastHashMap<ewstring, TKeys, CASE_INSENSITIVE>;

    TConfigFileWriter() {}
    ~TConfigFileWriter() {}

    // Keys go under this section from now on; a name that already has keys, in any
    // case, continues that section. Null or empty: no section open.
    void OpenSection(const wchar_t* parSectionName);
    void CloseSection();
    // With no section open the keys go under a section whose name is empty. A key
    // added twice is printed twice.
    void AddBooleanKey(const wchar_t* parKeyName, bool parValue);
    void AddNumericKey(const wchar_t* parKeyName, float parValue);
    void AddLiteralKey(const wchar_t* parKeyName, const wchar_t* parValue);

    // A new stream at position 0: EF BB BF, then per section "[name]" CR LF and per key
    // a tab, the key, " = ", the value and CR LF. A text that is not valid UTF-16 makes
    // the whole stream the mark alone.
    refptr<TMemoryStream> SaveToUTF8Stream() const;

  private:
    TKeys& CurrentKeys_();

    ewstring FCurrentSection;
    TSections FSections;
  };

  // A fixed block of additional INI content carried in the program in scrambled form
  // (a plain exclusive-or, to keep it from being edited by chance, not a protection):
  // a new stream of 4097 bytes whose last byte is 0.
  refptr<TMemoryStream> GetAdditionalIniFileContent();
}
