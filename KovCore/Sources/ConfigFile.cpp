/*
 * Reads and writes an INI format of bracketed sections and key = value lines, held as wide
 * strings. Parsing converts a UTF-8 stream to wide text, and Lex cuts that text into punctuation
 * and text tokens. TYacc_ then walks the tokens line by line and fills a section-to-keys map,
 * which replaces the parser's content only once the whole text is accepted. Getters convert stored
 * values to text, booleans or floats. The writer collects typed keys per section and emits them as
 * UTF-8 with a byte order mark, and a separate embedded block supplies extra configuration text.
 */
#include "KovCore/Headers/ConfigFile.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/Streams.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  EIniParsingException::~EIniParsingException() {}
  EIniWrongTypeValue::~EIniWrongTypeValue() {}

  namespace
  {
    using TTokens = evector<TConfigFileToken>;

    const wchar_t* const PARSING_ERROR_ = L".INI parsing error";

    bool IsAllSpace_(const ewstring& parText)
    {
      for (size_t i = 0; i < parText.size(); ++i)
        if (!std::iswspace(static_cast<wint_t>(parText.c_str()[i])))
          return false;
      return true;
    }

    // Returns a new string without the blanks at either end, or an empty one when everything is
    // blank; for example, L" a b \r" gives L"a b".
    ewstring StripLeadingAndTrailingWhitespace(const ewstring& parInput)
    {
      const wchar_t* text = parInput.c_str();
      size_t first = 0;
      size_t last = parInput.size();
      while (first < last && std::iswspace(static_cast<wint_t>(text[first])))
        ++first;
      while (last > first && std::iswspace(static_cast<wint_t>(text[last - 1])))
        --last;
      if (first == last)
        return ewstring();
      return ewstring(text + first, last - first);
    }

    // Accepts only non-empty names made of letters, digits and underscores, as judged by the
    // current C locale. So "Video_2" passes, while "Video 2" and an empty name fail.
    bool IsValidName_(const wchar_t* parName)
    {
      if (parName == nullptr || *parName == 0)
        return false;
      for (; *parName != 0; ++parName)
      {
        const wint_t c = static_cast<wint_t>(*parName);
        if (!std::iswalpha(c) && !std::iswdigit(c) && c != L'_')
          return false;
      }
      return true;
    }

    // Punctuation tokens are pushed without begin and end pointers, so their Value stays empty;
    // only text tokens carry the characters between the two pointers.
    void Push_(TTokens& parTokens, TConfigFileTokenType parType, const wchar_t* parBegin = nullptr, const wchar_t* parEnd = nullptr)
    {
      TConfigFileToken token;
      token.Type = parType;
      if (parBegin != parEnd)
        token.Value = ewstring(parBegin, static_cast<size_t>(parEnd - parBegin));
      parTokens.push_back(std::move(token));
    }

    // Cuts the text into tokens; the text ends with U+0000, so the list ends with an EOL.
    void Lex(const std::wstring& parText, TTokens& outTokens)
    {
      const wchar_t* const begin = parText.data();
      const wchar_t* const end = begin + parText.size();
      // Start of the text run in progress, or null between runs. Any punctuation character flushes
      // the run as one text token before pushing its own token.
      const wchar_t* tokenStart = nullptr;
      for (const wchar_t* p = begin; p != end; ++p)
      {
        TConfigFileTokenType type;
        // Blanks do not separate tokens: L"key = 1\n" yields text "key ", assignment, text " 1"
        // and end of line, so later stages strip what they keep.
        switch (*p)
        {
        case L'\0':
        case L'\n':
          type = CONFIG_FILE_EOL;
          break;
        case L'"':
          type = CONFIG_FILE_QUOTES;
          break;
        case L';':
          type = CONFIG_FILE_COMMENT;
          break;
        case L'[':
          type = CONFIG_FILE_OPENSECTION;
          break;
        case L']':
          type = CONFIG_FILE_CLOSESECTION;
          break;
        case L'=':
          type = CONFIG_FILE_ASSIGNMENT;
          break;
        case L'\r':
          // Neither starts nor ends a token; inside one it stays, for stripping to drop.
          continue;
        default:
          if (tokenStart == nullptr)
            tokenStart = p;
          continue;
        }
        if (tokenStart != nullptr)
        {
          Push_(outTokens, CONFIG_FILE_TOKEN, tokenStart, p);
          tokenStart = nullptr;
        }
        Push_(outTokens, type);
      }
      // Guarantees a final EOL, which the inner scan in TYacc_::Run relies on to stop.
      if (outTokens.empty() || outTokens.back().Type != CONFIG_FILE_EOL)
        Push_(outTokens, CONFIG_FILE_EOL);
    }

    bool IsOnlyCarriageReturns_(const ewstring& parText)
    {
      for (size_t i = 0; i < parText.size(); ++i)
        if (parText.c_str()[i] != L'\r')
          return false;
      return !parText.empty();
    }

    // What may follow a closing quote: the end of the line or a comment, with blanks
    // before the comment; a carriage return before the end belongs to the line end.
    bool ClosingQuoteEndsValue_(const TTokens& parTokens, size_t parNext, size_t parEnd)
    {
      if (parNext == parEnd || parTokens[parNext].Type == CONFIG_FILE_COMMENT)
        return true;
      // Any other punctuation right after a closing quote fails. For "v" x, the text run " x" is
      // neither all blank before a comment nor only carriage returns, so it fails too.
      if (parTokens[parNext].Type != CONFIG_FILE_TOKEN)
        return false;
      if (parNext + 1 == parEnd)
        return IsOnlyCarriageReturns_(parTokens[parNext].Value);
      return parTokens[parNext + 1].Type == CONFIG_FILE_COMMENT && IsAllSpace_(parTokens[parNext].Value);
    }

    // Parser over the token list. Lines are numbered from 0 by counting EOL tokens, and the
    // current section persists from one line to the next. Each key lands in FContent under that
    // section.
    class TYacc_
    {
    public:
      TYacc_(const TTokens& parTokens, TConfigFileParser::TContent& outContent) : FTokens(parTokens), FContent(outContent) {}

      void Run()
      {
        size_t line = 0;
        size_t start = 0;
        while (start < FTokens.size())
        {
          size_t end = start;
          while (FTokens[end].Type != CONFIG_FILE_EOL)
            ++end;
          size_t p = start;
          // One leading all-blank text token is skipped so that indented lines parse. A line
          // holding only blanks then becomes empty and is ignored like a blank line.
          if (p < end && FTokens[p].Type == CONFIG_FILE_TOKEN && IsAllSpace_(FTokens[p].Value))
            ++p;
          if (p < end)
            Line_(p, end, line);
          start = end + 1;
          ++line;
        }
      }

    private:
      [[noreturn]] static void Fail_(size_t parLine, const wchar_t* parMessage) { throw EIniParsingException(parLine, ewstring(parMessage)); }

      void Line_(size_t p, size_t end, size_t line)
      {
        // The first meaningful token decides the line kind: comment, section header or key. A line
        // that starts with quotes, = or ] fails.
        switch (FTokens[p].Type)
        {
        case CONFIG_FILE_COMMENT:
          return;
        case CONFIG_FILE_OPENSECTION:
          Section_(p, end, line);
          return;
        case CONFIG_FILE_TOKEN:
          Key_(p, end, line);
          return;
        default:
          Fail_(line, PARSING_ERROR_);
        }
      }

      void Section_(size_t p, size_t end, size_t line)
      {
        // A header needs [, a text token and ] in that order. Blanks around the name are stripped,
        // so [ Video ] names section Video, while [] has too few tokens and fails.
        if (end - p < 3 || FTokens[p + 1].Type != CONFIG_FILE_TOKEN || FTokens[p + 2].Type != CONFIG_FILE_CLOSESECTION)
          Fail_(line, PARSING_ERROR_);
        const ewstring name = StripLeadingAndTrailingWhitespace(FTokens[p + 1].Value);
        if (!IsValidConfigFileSection(name.c_str()))
          Fail_(line, L"Invalid section name");
        FSection = name;
        FHasSection = true;
      }

      void Key_(size_t p, size_t end, size_t line)
      {
        // A key line needs key text, then =, then a text token, and a section must already be
        // open. So k = "v" passes through its leading blank, while k="v" fails, as do keys before
        // any header.
        if (end - p < 3 || FTokens[p + 1].Type != CONFIG_FILE_ASSIGNMENT || FTokens[p + 2].Type != CONFIG_FILE_TOKEN || !FHasSection)
          Fail_(line, PARSING_ERROR_);
        const ewstring key = StripLeadingAndTrailingWhitespace(FTokens[p].Value);
        ewstring value;
        // Tracks whether the scan is inside quotes, where =, [, ] and ; are kept as literal
        // characters instead of being errors or starting a comment.
        bool inQuotes = false;
        for (size_t q = p + 2; q < end; ++q)
        {
          const TConfigFileToken& token = FTokens[q];
          bool valueEnds = false;
          switch (token.Type)
          {
          case CONFIG_FILE_TOKEN:
            value += token.Value;
            break;
          case CONFIG_FILE_QUOTES:
            // The quote characters themselves stay in the value: k = "a;b" stores "a;b" with its
            // quotes.
            value += L'"';
            if (inQuotes && !ClosingQuoteEndsValue_(FTokens, q + 1, end))
              Fail_(line, PARSING_ERROR_);
            inQuotes = !inQuotes;
            break;
          case CONFIG_FILE_ASSIGNMENT:
          case CONFIG_FILE_OPENSECTION:
          case CONFIG_FILE_CLOSESECTION:
            if (!inQuotes)
              Fail_(line, PARSING_ERROR_);
            value += token.Type == CONFIG_FILE_ASSIGNMENT ? L'=' : token.Type == CONFIG_FILE_OPENSECTION ? L'[' : L']';
            break;
          case CONFIG_FILE_COMMENT:
            if (inQuotes)
              value += L';';
            else
              valueEnds = true;
            break;
          default:
            break;
          }
          if (valueEnds)
            break;
        }
        if (inQuotes)
          Fail_(line, L"Mismatched quotes");
        // Surrounding blanks and carriage returns are dropped only after the whole value is
        // gathered.
        value = StripLeadingAndTrailingWhitespace(value);
        if (!IsValidConfigFileKey(key.c_str()))
          Fail_(line, L"Invalid key name");
        TConfigFileParser::TKeys& keys = FContent[FSection];
        // A repeated key in one section is an error rather than an override; the same key in
        // different sections is allowed.
        if (keys.Contains(key))
        {
          ewstring message(L".INI parsing error duplicate key ");
          message += key;
          message += L" in section";
          message += FSection;
          message += L'\n';
          throw EIniParsingException(line, message);
        }
        keys.Insert_KeepOldIFN(key, value);
      }

      const TTokens& FTokens;
      TConfigFileParser::TContent& FContent;
      ewstring FSection;
      bool FHasSection = false;
    };
  }

  bool IsValidConfigFileSection(const wchar_t* parSection) { return IsValidName_(parSection); }
  bool IsValidConfigFileKey(const wchar_t* parKey) { return IsValidName_(parKey); }

  void TConfigFileParser::ParseUTF8Stream(TStream* parStream)
  {
    if (parStream->Size() == 0)
      throw EIniParsingException(ewstring(L"Empty .INI file"));
    if (GuessEncoding(parStream) != Encoding::utf_8)
      throw EIniParsingException(ewstring(PARSING_ERROR_));
    const TStreamPos position = parStream->Position();
    // Reads from the position reached after the encoding check up to the end; a position past the
    // end gives zero bytes.
    const size_t n = parStream->Size() > position ? parStream->Size() - position : 0;

    std::wstring text;
    {
      // The buffer holds the bytes plus a terminating 0 and is released at the end of this block,
      // before tokenizing starts.
      TStackLocal::TAllocation<char> buffer(n + 1, KOV_STACKLOCAL_ALLOCA_IFP(n + 1));
      parStream->Read(buffer.Data, n);
      buffer.Data[n] = 0;
      // The final 0 ends the last line even without a line feed.
      text = to_wstring(buffer.Data, n + 1);
    }
    // Text that is not UTF-8 converts to nothing at all.
    if (text.empty())
      throw EIniParsingException(ewstring(PARSING_ERROR_));

    TTokens tokens;
    Lex(text, tokens);
    // Parsing fills a local map and moves it in only on success, so an exception leaves the
    // previous content in place.
    TContent content;
    TYacc_(tokens, content).Run();
    FContent = std::move(content);
  }

  // Returns false and leaves *parValue untouched when either the section or the key is missing.
  bool TConfigFileParser::GetIFP(const ewstring& parSection, const ewstring& parKey, ewstring* parValue) const
  {
    const TContent::value_type* section = FContent.FindDataIFP(parSection);
    if (section == nullptr)
      return false;
    const TKeys::value_type* key = section->second.FindDataIFP(parKey);
    if (key == nullptr)
      return false;
    *parValue = key->second;
    return true;
  }

  ewstring TConfigFileParser::GetLiteralValue(const ewstring& parSection, const ewstring& parKey, const ewstring& parDefaultValue) const
  {
    ewstring value;
    return GetIFP(parSection, parKey, &value) ? value : parDefaultValue;
  }

  bool TConfigFileParser::GetBooleanValue(const ewstring& parSection, const ewstring& parKey, bool parDefaultValue) const
  {
    ewstring value;
    if (!GetIFP(parSection, parKey, &value))
      return parDefaultValue;
    // Case is ignored, so TRUE and False both work; any other text, such as yes or 1, throws
    // instead of falling back to the default.
    if (::wcscasecmp(value.c_str(), L"true") == 0)
      return true;
    if (::wcscasecmp(value.c_str(), L"false") == 0)
      return false;
    throw EIniWrongTypeValue();
  }

  float TConfigFileParser::GetNumericValue(const ewstring& parSection, const ewstring& parKey, float parDefaultValue) const
  {
    ewstring value;
    if (!GetIFP(parSection, parKey, &value))
      return parDefaultValue;
    float number = 0.0f;
    // Only the leading number must parse: 1.5abc gives 1.5, while abc, or a quoted "1" (quotes
    // stay in values), throws.
    if (std::swscanf(value.c_str(), L"%f", &number) != 1)
      throw EIniWrongTypeValue();
    return number;
  }

  // ---------------------------------------------------------------------------------

  void TConfigFileWriter::OpenSection(const wchar_t* parSectionName) { FCurrentSection = parSectionName != nullptr ? ewstring(parSectionName) : ewstring(); }

  // Later keys go to the section with an empty name until another section is opened.
  void TConfigFileWriter::CloseSection() { FCurrentSection = ewstring(); }

  TConfigFileWriter::TKeys& TConfigFileWriter::CurrentKeys_() { return FSections[FCurrentSection]; }

  void TConfigFileWriter::AddBooleanKey(const wchar_t* parKeyName, bool parValue)
  {
    TConfigFileVariant variant;
    variant.FType = TConfigFileVariant::BOOLEAN;
    variant.FBool = parValue;
    CurrentKeys_().push_back(KovPair<ewstring, TConfigFileVariant>(ewstring(parKeyName), variant));
  }

  void TConfigFileWriter::AddNumericKey(const wchar_t* parKeyName, float parValue)
  {
    TConfigFileVariant variant;
    variant.FType = TConfigFileVariant::FLOAT;
    variant.FFloat = parValue;
    CurrentKeys_().push_back(KovPair<ewstring, TConfigFileVariant>(ewstring(parKeyName), variant));
  }

  void TConfigFileWriter::AddLiteralKey(const wchar_t* parKeyName, const wchar_t* parValue)
  {
    TConfigFileVariant variant;
    variant.FType = TConfigFileVariant::WIDE_STRING;
    if (parValue != nullptr)
      variant.FWideString = ewstring(parValue);
    CurrentKeys_().push_back(KovPair<ewstring, TConfigFileVariant>(ewstring(parKeyName), variant));
  }

  // Writes each section as [name] followed by one tab-indented key = value line per key, all with
  // CRLF endings. Strings are written as stored, without quotes or escaping.
  refptr<TMemoryStream> TConfigFileWriter::SaveToUTF8Stream() const
  {
    ewstring text;
    for (const TSections::value_type& section : FSections)
    {
      text += L'[';
      text += section.first;
      text += L"]\r\n";
      for (const KovPair<ewstring, TConfigFileVariant>& key : section.second)
      {
        text += L'\t';
        text += key.first;
        text += L" = ";
        switch (key.second.FType)
        {
        case TConfigFileVariant::BOOLEAN:
          text += key.second.FBool ? L"true" : L"false";
          break;
        case TConfigFileVariant::WIDE_STRING:
          text += key.second.FWideString;
          break;
        case TConfigFileVariant::FLOAT:
        {
          // The wide stream's default form: six significant digits, as printf's %g.
          wchar_t number[64];
          // For example, 0.1f prints 0.1 and 1234567.0f prints 1.23457e+06; the 64-character
          // buffer bounds the output.
          std::swprintf(number, sizeof(number) / sizeof(number[0]), L"%g", static_cast<double>(key.second.FFloat));
          text += number;
          break;
        }
        }
        text += L"\r\n";
      }
    }
    const estring utf8 = to_string(text);
    refptr<TMemoryStream> stream(new TMemoryStream(3 + utf8.size()));
    uint8_t* bytes = stream->Pointer();
    // Prefixes the UTF-8 byte order mark, so the stream is 3 bytes longer than the encoded text.
    bytes[0] = 0xEF;
    bytes[1] = 0xBB;
    bytes[2] = 0xBF;
    if (!utf8.empty())
      std::memcpy(bytes + 3, utf8.c_str(), utf8.size());
    return stream;
  }

  // ---------------------------------------------------------------------------------

  namespace
  {
    constexpr size_t ADDITIONAL_INI_BLOCK_SIZE_ = 4096;
    constexpr char ADDITIONAL_INI_MARKER_[] = "####VERADDINI####";
    constexpr size_t ADDITIONAL_INI_MARKER_SIZE_ = sizeof(ADDITIONAL_INI_MARKER_) - 1;
    constexpr uint8_t ADDITIONAL_INI_KEY_ = 0xA5;
    // The content the program adds to its configuration; nothing secret belongs here.
    constexpr char ADDITIONAL_INI_TEXT_[] = "; Additional configuration carried by the program\r\n";

    // Copies the marker, then stores each byte of the text XORed with the one-byte key. The rest
    // of the block is padded with zeros, which become bytes equal to the key.
    constexpr std::array<uint8_t, ADDITIONAL_INI_MARKER_SIZE_ + ADDITIONAL_INI_BLOCK_SIZE_> MakeAdditionalIniData_()
    {
      std::array<uint8_t, ADDITIONAL_INI_MARKER_SIZE_ + ADDITIONAL_INI_BLOCK_SIZE_> data{};
      for (size_t i = 0; i < ADDITIONAL_INI_MARKER_SIZE_; ++i)
        data[i] = static_cast<uint8_t>(ADDITIONAL_INI_MARKER_[i]);
      for (size_t i = 0; i < ADDITIONAL_INI_BLOCK_SIZE_; ++i)
      {
        // Past the end of the text the plain byte is 0; text longer than the block would be cut at
        // the block size.
        const uint8_t plain = i < sizeof(ADDITIONAL_INI_TEXT_) - 1 ? static_cast<uint8_t>(ADDITIONAL_INI_TEXT_[i]) : 0;
        data[ADDITIONAL_INI_MARKER_SIZE_ + i] = plain ^ ADDITIONAL_INI_KEY_;
      }
      return data;
    }

    // The marker and the scrambled block, side by side in the program's data, where a
    // build tool can find the block and replace it.
    constexpr std::array<uint8_t, ADDITIONAL_INI_MARKER_SIZE_ + ADDITIONAL_INI_BLOCK_SIZE_> sAdditionalIniData_ = MakeAdditionalIniData_();
  }

  // Undoes the XOR over the whole block and adds a final 0 byte. The returned stream, one byte
  // longer than the block, is therefore terminated even when the block is full of text.
  refptr<TMemoryStream> GetAdditionalIniFileContent()
  {
    refptr<TMemoryStream> stream(new TMemoryStream(ADDITIONAL_INI_BLOCK_SIZE_ + 1));
    uint8_t* bytes = stream->Pointer();
    // Reading through a volatile pointer makes each byte come from the stored array at run time
    // rather than from the compile-time constant. So a block replaced in the program's data is
    // what gets decoded.
    const volatile uint8_t* block = sAdditionalIniData_.data() + ADDITIONAL_INI_MARKER_SIZE_;
    for (size_t i = 0; i < ADDITIONAL_INI_BLOCK_SIZE_; ++i)
      bytes[i] = block[i] ^ ADDITIONAL_INI_KEY_;
    bytes[ADDITIONAL_INI_BLOCK_SIZE_] = 0;
    return stream;
  }
}
