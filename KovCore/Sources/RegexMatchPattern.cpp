/*
 * Wraps a PCRE-compiled pattern for plain matching, group capture and literal replacement. The
 * compiled code sits in a thread-safe reference-counted holder, so copies of a pattern share one
 * compiled object. A pattern that fails to compile shows a dialog and is left empty, and an empty
 * pattern matches nothing. Every match goes through Run_, which reports at most the whole match
 * and nine groups.
 */
#include "KovCore/Headers/RegexMatchPattern.h"

#include <cstring>
#include <pcre.h>
#include <string>

#include "KovCore/Headers/MessageDlg.h"

namespace Kovan
{
  namespace RegexMatchPatternDetail_
  {
    // The compiled code, shared by the copies of a pattern under a count of our own.
    class TCompiledPattern : public TRefCountableThreadSafe
    {
    public:
      // Takes ownership of the PCRE code and releases it with pcre_free when the last reference
      // goes.
      explicit TCompiledPattern(pcre* parCode) noexcept : FCode(parCode) {}
      ~TCompiledPattern() { pcre_free(FCode); }
      TCompiledPattern(const TCompiledPattern&) = delete;
      TCompiledPattern& operator=(const TCompiledPattern&) = delete;

      pcre* const FCode;
    };
  }

  namespace
  {
    // Two thirds hold the 10 reported pairs: the whole match and 9 groups.
    constexpr int MATCH_VECTOR_SIZE_ = 30;
    // Ten pairs; the last third of the vector is PCRE's own workspace.
    constexpr int MAX_PAIRS_ = MATCH_VECTOR_SIZE_ / 3;

    // PCRE's count of reported pairs, MAX_PAIRS_ when they did not all fit, or a
    // negative code for no match or an error.
    int Run_(const pcre* parCode, const char* parSubject, int (&outVector)[MATCH_VECTOR_SIZE_])
    {
      // pcre_exec takes an int length, so longer subjects are refused before the call.
      const size_t length = std::strlen(parSubject);
      if (length > size_t(INT32_MAX))
        return PCRE_ERROR_BADLENGTH;
      // pcre_exec returns 0 when a match has more groups than fit. For example, a 12-group pattern
      // that matches gets 0, which becomes 10 here.
      const int rc = pcre_exec(parCode, nullptr, parSubject, int(length), 0, 0, outVector, MATCH_VECTOR_SIZE_);
      return rc == 0 ? MAX_PAIRS_ : rc;
    }
  }

  TRegexMatchPattern::TRegexMatchPattern() noexcept = default;
  TRegexMatchPattern::TRegexMatchPattern(const char* parPattern, int parPcreOptions) { Compile(parPattern, parPcreOptions); }
  TRegexMatchPattern::TRegexMatchPattern(const char* parPattern, TCaseSensitiveness parCaseSensitiveness)
  {
    Compile(parPattern, parCaseSensitiveness);
  }
  // Copies share the compiled holder through its reference count.
  TRegexMatchPattern::TRegexMatchPattern(const TRegexMatchPattern& parOther) noexcept = default;
  TRegexMatchPattern& TRegexMatchPattern::operator=(const TRegexMatchPattern& parOther) noexcept = default;
  TRegexMatchPattern::~TRegexMatchPattern() = default;

  // Dropping the old code first means a failed compile leaves an empty pattern rather than the
  // previous one. "no pattern" is the error text only when parPattern is null.
  void TRegexMatchPattern::Compile(const char* parPattern, int parPcreOptions)
  {
    FCompiled = nullptr;
    const char* error = "no pattern";
    int errorOffset = 0;
    pcre* code = parPattern == nullptr ? nullptr : pcre_compile(parPattern, parPcreOptions, &error, &errorOffset, nullptr);
    if (code == nullptr)
    {
      const char* const pattern = parPattern == nullptr ? "" : parPattern;
      TKovDialogHelper(nullptr, __LINE__, 1, 1, "Regular expression", false)(
        "The regular expression \"%1\" does not compile (%2 at offset %3); it matches nothing.", pattern, error, errorOffset);
      return;
    }
    FCompiled = new RegexMatchPatternDetail_::TCompiledPattern(code);
  }

  // Case insensitivity maps to PCRE_CASELESS; the other choice passes no options.
  void TRegexMatchPattern::Compile(const char* parPattern, TCaseSensitiveness parCaseSensitiveness)
  {
    Compile(parPattern, parCaseSensitiveness == CASE_INSENSITIVE ? PCRE_CASELESS : 0);
  }

  bool TRegexMatchPattern::IsCompiled() const noexcept { return !!FCompiled; }

  // Only a positive count is a match; no match and errors both give false.
  bool TRegexMatchPattern::Match(const char* parString) const
  {
    if (!FCompiled || parString == nullptr)
      return false;
    int vector[MATCH_VECTOR_SIZE_];
    return Run_(FCompiled->FCode, parString, vector) > 0;
  }

  // Appends to outBackRefs without clearing it and leaves it as it was on failure. pcre_exec
  // counts up to the highest group that took part, so trailing unset groups get no entry.
  // "(a)(b)?" on "a" gives rc 2 and a single entry, "a".
  bool TRegexMatchPattern::MatchAndReturnBackRefs(const char* parString, evector<boost::optional<estring>>& outBackRefs) const
  {
    if (!FCompiled || parString == nullptr)
      return false;
    int vector[MATCH_VECTOR_SIZE_];
    const int pairs = Run_(FCompiled->FCode, parString, vector);
    if (pairs <= 0)
      return false;
    for (int group = 1; group < pairs; ++group)
    {
      // A group that took no part stays empty.
      boost::optional<estring>& ref = outBackRefs.push_back_default_construct_return_back();
      // Group n's offsets sit at 2n and 2n+1, and an unset group has start -1.
      const int start = vector[2 * group];
      if (start >= 0)
        ref.emplace(parString + start, size_t(vector[2 * group + 1] - start));
    }
    return true;
  }

  // Replaces every non-overlapping match with the literal replacement, building the result in a
  // separate string. Each search restarts on the remainder as a new subject, so "^" matches at the
  // start of every remainder: "^a" on "aab" replaces both a's. "a*" on "bc" with "-" gives
  // "-b-c-". Offsets are relative to the remainder.
  void TRegexMatchPattern::Substitute(estring& parString, const char* parReplacement) const
  {
    if (!FCompiled)
      return;
    const char* replacement = parReplacement == nullptr ? "" : parReplacement;
    const size_t replacementLength = std::strlen(replacement);
    // The remainder points into parString, which is only reassigned after its last use below.
    const char* remainder = parString.c_str();
    std::basic_string<char, std::char_traits<char>, string_allocator<char>> out;
    bool replaced = false;
    int vector[MATCH_VECTOR_SIZE_];
    while (Run_(FCompiled->FCode, remainder, vector) > 0)
    {
      const int start = vector[0];
      const int end = vector[1];
      out.append(remainder, size_t(start));
      out.append(replacement, replacementLength);
      replaced = true;
      if (end > start)
        remainder += end;
      else
      {
        // An empty match: keep one character and look again after it.
        if (remainder[start] == '\0')
        {
          remainder += start;
          break;
        }
        out.push_back(remainder[start]);
        remainder += start + 1;
      }
    }
    // With no match, parString is left untouched and no copy is made.
    if (!replaced)
      return;
    out.append(remainder);
    parString = estring(out);
  }
}
