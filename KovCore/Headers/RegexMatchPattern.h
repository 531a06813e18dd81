// TRegexMatchPattern: one compiled PCRE pattern behind a small value class. Compile
// from a pattern text with PCRE options or a case rule, test a text, collect the
// capture groups of the first match, replace every match by a fixed text. Copies
// share the compiled pattern. A pattern that does not compile is reported through
// the dialog layer and matches nothing.
#pragma once
#include <boost/optional.hpp>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace RegexMatchPatternDetail_
  {
    class TCompiledPattern;
  }

  class TRegexMatchPattern
  {
  public:
    TRegexMatchPattern() noexcept;
    TRegexMatchPattern(const char* parPattern, int parPcreOptions);
    TRegexMatchPattern(const char* parPattern, TCaseSensitiveness parCaseSensitiveness);
    TRegexMatchPattern(const TRegexMatchPattern& parOther) noexcept;
    TRegexMatchPattern& operator=(const TRegexMatchPattern& parOther) noexcept;
    ~TRegexMatchPattern();

    // Drops the pattern held before (copies keep theirs), then compiles.
    void Compile(const char* parPattern, int parPcreOptions);
    void Compile(const char* parPattern, TCaseSensitiveness parCaseSensitiveness);
    bool IsCompiled() const noexcept;

    // Whether the pattern matches somewhere in the text; false without a pattern or on a matching error.
    bool Match(const char* parString) const;
    // On a match, appends the groups 1 to 9 that PCRE reports for the first match (an
    // empty optional for a group that took no part) and returns true; on no match
    // returns false and appends nothing.
    bool MatchAndReturnBackRefs(const char* parString, evector<boost::optional<estring>>& outBackRefs) const;
    // Replaces every match, left to right, by the replacement text taken literally
    // ("$1" stays "$1"). Each remainder is matched as a new subject, so '^' matches
    // again after every replacement; an empty match inserts the replacement and moves
    // one character on. No match leaves the string (and its shared body) untouched.
    void Substitute(estring& parString, const char* parReplacement) const;

  private:
    refptr<RegexMatchPatternDetail_::TCompiledPattern> FCompiled;
  };
}
