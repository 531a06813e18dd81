/*
 * Tests TRegexMatchPattern over PCRE: case rules, the back references of a first match, literal
 * substitution of every match, handling of a PCRE run error, sharing between copies, and reporting
 * of a pattern that does not compile. Substituted compiles a case-sensitive pattern, runs
 * Substitute on an estring and returns the result as a std::string, so each case fits on one line.
 */
#include <gtest/gtest.h>

#include <pcre.h>
#include <string>

#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/RegexMatchPattern.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // The core start-up points PCRE's allocation at the core heap, which needs the heaps.
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  std::string Substituted(const char* parPattern, const char* parText, const char* parReplacement)
  {
    estring text(parText);
    TRegexMatchPattern(parPattern, CASE_SENSITIVE).Substitute(text, parReplacement);
    return text.c_str();
  }

  TEST(RegexMatchPatternTest, MatchFollowsTheCaseRule)
  {
    // Matching finds the pattern anywhere in the text. PCRE_CASELESS passed directly acts like
    // CASE_INSENSITIVE, and a default-built pattern matches nothing.
    EXPECT_TRUE(TRegexMatchPattern("abc", CASE_INSENSITIVE).Match("XABCY"));
    EXPECT_FALSE(TRegexMatchPattern("abc", CASE_SENSITIVE).Match("XABCY"));
    EXPECT_TRUE(TRegexMatchPattern("abc", CASE_SENSITIVE).Match("xabcy"));
    EXPECT_TRUE(TRegexMatchPattern("ABC", PCRE_CASELESS).Match("abc"));
    EXPECT_FALSE(TRegexMatchPattern().Match("anything"));
  }

  TEST(RegexMatchPatternTest, BackReferencesOfTheFirstMatch)
  {
    const TRegexMatchPattern pattern("(a)(x)?(c)", CASE_SENSITIVE);
    evector<boost::optional<estring>> refs;
    refs.push_back(estring("kept"));
    // Results are appended after what the vector already holds, one entry per group starting at
    // group 1.
    ASSERT_TRUE(pattern.MatchAndReturnBackRefs("ac", refs));
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(*refs[0], estring("kept"));
    EXPECT_EQ(*refs[1], estring("a"));
    // Group 2 did not take part, so its entry is an empty optional, while group 3 still follows
    // it.
    EXPECT_FALSE(refs[2].has_value());
    EXPECT_EQ(*refs[3], estring("c"));

    evector<boost::optional<estring>> none;
    EXPECT_FALSE(pattern.MatchAndReturnBackRefs("zzz", none));
    // On no match, nothing is appended.
    EXPECT_EQ(none.size(), 0u);
    // No groups: true, nothing appended; groups after the last one taking part add nothing.
    EXPECT_TRUE(TRegexMatchPattern("a", CASE_SENSITIVE).MatchAndReturnBackRefs("a", none));
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(TRegexMatchPattern("(a)(b)?", CASE_SENSITIVE).MatchAndReturnBackRefs("a", none));
    // PCRE counts only up to the last group that took part, so (b)? adds nothing here.
    ASSERT_EQ(none.size(), 1u);
    // An empty group gives an empty string.
    evector<boost::optional<estring>> empty;
    EXPECT_TRUE(TRegexMatchPattern("x()y", CASE_SENSITIVE).MatchAndReturnBackRefs("xy", empty));
    ASSERT_EQ(empty.size(), 1u);
    ASSERT_TRUE(empty[0].has_value());
    EXPECT_TRUE(empty[0]->empty());
    // Eleven groups taking part: the first nine are reported.
    evector<boost::optional<estring>> many;
    EXPECT_TRUE(TRegexMatchPattern("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", CASE_SENSITIVE).MatchAndReturnBackRefs("abcdefghijk", many));
    ASSERT_EQ(many.size(), 9u);
    // Entry 8 is group 9, the letter i; groups 10 and 11 are dropped.
    EXPECT_EQ(*many[8], estring("i"));
  }

  TEST(RegexMatchPatternTest, SubstituteInsertsTheReplacementLiterally)
  {
    EXPECT_EQ(Substituted("o", "foo boo", "0"), "f00 b00");
    // $1 is not a group reference here: each o becomes the two characters $1.
    EXPECT_EQ(Substituted("(o)", "foo", "$1"), "f$1$1");
    // The anchor matches again where each search resumes, so all three a become b.
    EXPECT_EQ(Substituted("^a", "aaa", "b"), "bbb");
    // An empty match at each position, the end included, inserts - there, giving -a-b-.
    EXPECT_EQ(Substituted("x*", "ab", "-"), "-a-b-");
    // A null replacement counts as empty text: it does not cut what follows.
    EXPECT_EQ(Substituted("o", "foo bar", nullptr), "f bar");
    EXPECT_EQ(Substituted("foo", "foo", ""), "");

    estring untouched("nothing here");
    const estring shared = untouched;
    TRegexMatchPattern("zzz", CASE_SENSITIVE).Substitute(untouched, "!");
    // With no match the string is not rewritten, so its content is still the one it shares with
    // its copy.
    EXPECT_EQ(untouched._GetStringContent(), shared._GetStringContent());
  }

  TEST(RegexMatchPatternTest, APcreRunErrorIsNotAMatch)
  {
    // Invalid UTF-8 under a UTF-8 pattern: PCRE answers with an error, not "no match".
    const TRegexMatchPattern pattern("x", PCRE_UTF8);
    ASSERT_TRUE(pattern.IsCompiled());
    const char* const broken = "x\xFF";
    const char* error = nullptr;
    int errorOffset = 0;
    int vector[30];
    pcre* code = pcre_compile("x", PCRE_UTF8, &error, &errorOffset, nullptr);
    ASSERT_NE(code, nullptr);
    // A direct PCRE call shows that this subject gives a negative error code, which the checks
    // below require the wrapper to treat as no match.
    EXPECT_EQ(pcre_exec(code, nullptr, broken, 2, 0, 0, vector, 30), PCRE_ERROR_BADUTF8);
    pcre_free(code);

    EXPECT_FALSE(pattern.Match(broken));
    evector<boost::optional<estring>> refs;
    EXPECT_FALSE(TRegexMatchPattern("(x)", PCRE_UTF8).MatchAndReturnBackRefs(broken, refs));
    EXPECT_EQ(refs.size(), 0u);
    estring text(broken);
    pattern.Substitute(text, "y");
    EXPECT_EQ(text, estring(broken));
    // The same pattern still matches valid text after the error.
    EXPECT_TRUE(pattern.Match("ax"));
  }

  TEST(RegexMatchPatternTest, CopiesShareThePatternAndTheLastOneFreesIt)
  {
    TRegexMatchPattern* first = new TRegexMatchPattern("b+", CASE_SENSITIVE);
    TRegexMatchPattern copy(*first);
    TRegexMatchPattern assigned;
    assigned = copy;
    // Self-assignment leaves assigned usable, as its match below shows.
    assigned = assigned;
    // Deleting the first holder leaves copy and assigned with a pattern that still works.
    delete first;
    EXPECT_TRUE(copy.Match("abbc"));
    copy.Compile("z", CASE_SENSITIVE); // the others keep theirs
    EXPECT_FALSE(copy.Match("abbc"));
    EXPECT_TRUE(assigned.Match("abbc"));
    // ASan's leak check sees a pattern that no holder freed.
  }

  TEST(RegexMatchPatternTest, APatternThatDoesNotCompileIsReportedAndMatchesNothing)
  {
    const uint32_t before = KovDialogIgnoreCount();
    TRegexMatchPattern broken("(unclosed", CASE_SENSITIVE);
    // A failed compile is reported through the dialog path exactly once, so the ignore count rises
    // by one.
    EXPECT_EQ(KovDialogIgnoreCount(), before + 1);
    EXPECT_FALSE(broken.IsCompiled());
    EXPECT_FALSE(broken.Match("(unclosed"));
    evector<boost::optional<estring>> refs;
    EXPECT_FALSE(broken.MatchAndReturnBackRefs("x", refs));
    estring text("(unclosed");
    broken.Substitute(text, "x");
    EXPECT_EQ(text, estring("(unclosed"));

    TDialogTextStream probe;
    // The report is kept, and DumpOldErrors writes it out with the words does not compile.
    DumpOldErrors(probe);
    EXPECT_NE(std::string(probe.str().c_str()).find("does not compile"), std::string::npos);
  }
}
