/*
 * Unit tests for the Kovan narrow and wide string handles, their slices, the hash and equality
 * functors, number parsing and the printf helpers. Each fixture test opens a TKovStringScope and
 * reads two counters from it, live char bodies and string-heap blocks. Most tests use those
 * counters to check that sharing, copy-on-write and release leave exactly the expected number of
 * bodies and buffers behind. The hash cache, the body pool and the buffer heap are treated as
 * observable state. Several tests feed one text in every accepted form (C string, pointer range,
 * slice, std::string) and expect one answer.
 */
#include "KovCore/Headers/KovString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/HashFunctions.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using Kovan::Testing::TKovStringScope;

namespace
{
  // Every test in this fixture runs inside its own scope, so the body and block counts start from
  // that scope's state and can be compared before and after an operation.
  class KovStringTest : public ::testing::Test
  {
  protected:
    TKovStringScope FScope;
    static size_t Bodies() { return TKovStringScope::UsedBodies<char>(); }
    static size_t Buffers() { return TKovStringScope::StringHeapBlocks(); }
  };

  // Any text of this length keeps its characters in a separate string-heap block, which is what
  // the buffer-sharing tests count.
  const char* const LONG_TEXT = "hello world, long text"; // too long to sit inside a body
}

// --- hashes -------------------------------------------------------------------------

TEST_F(KovStringTest, NarrowHashValues)
{
  struct Case
  {
    const char* text;
    size_t sensitive;
    size_t insensitive;
  };
  // Worked values: the case-sensitive hash of "a" is 5381 * 33 + 97 = 177670 and of "A" is 5381 *
  // 33 + 65 = 177638; the insensitive hash lowers first, so both give 177670. An empty text hashes
  // to 0 either way.
  const Case cases[] = {
    {"", 0, 0},
    {"a", 177670, 177670},
    {"A", 177638, 177670},
    {"abc", 0x0B885C8B, 0x0B885C8B},
    {"ABC", 0x0B87D02B, 0x0B885C8B},
    // A byte of 0x80 or more enters the insensitive hash as a negative value.
    {"\xE9", (5381u * 33 + 0xE9) & 0x7FFFFFFF, 0x2B58E},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.text);
    // strlen stops at the first NUL, so the pointer-range forms below cover exactly the same bytes
    // as the C-string forms.
    const size_t n = std::strlen(c.text);
    EXPECT_EQ(HashStringCaseSensitive(c.text), c.sensitive);
    EXPECT_EQ(HashStringCaseInsensitive(c.text), c.insensitive);

    // Every form of one text hashes alike.
    const estring s(c.text);
    const estringslice slice(s);
    const KovPair<const char*, const char*> range(c.text, c.text + n);
    const size_t cs = HashStringCaseSensitive(c.text);
    EXPECT_EQ(s.Hash(), cs);
    EXPECT_EQ(hash_value(s), cs);
    // The null estring pointer is passed only for its type: the C string must hash exactly as an
    // estring holding it would.
    EXPECT_EQ(hash_value_as(c.text, static_cast<const estring*>(nullptr)), cs);
    EXPECT_EQ(HashStringCaseSensitive(c.text, c.text + n), cs);
    EXPECT_EQ(slice.Hash(), cs);
    EXPECT_EQ(HashStringCaseSensitive(std::string(c.text)), cs);
    EXPECT_EQ(s.HashCaseInsensitive(), c.insensitive);
    EXPECT_EQ(slice.HashCaseInsensitive(), c.insensitive);

    // Each functor overload, whether it takes a handle, a pointer to one, a C string, a pointer
    // range or a slice, has to agree with the free hash functions, or a lookup by one form would
    // miss a key stored under another.
    const TStringHash<estring, CASE_SENSITIVE> hs;
    const TStringHash<estring, CASE_INSENSITIVE> hi;
    EXPECT_EQ(hs(s), cs);
    EXPECT_EQ(hs(&s), cs);
    EXPECT_EQ(hs(c.text), cs);
    EXPECT_EQ(hs(range), cs);
    EXPECT_EQ(hs(slice), cs);
    EXPECT_EQ(hi(s), c.insensitive);
    EXPECT_EQ(hi(c.text), c.insensitive);
    EXPECT_EQ(hi(range), c.insensitive);
    EXPECT_EQ(hi(slice), c.insensitive);

    // The default hash for estring must also equal the case-sensitive value.
    const HashWrap::default_hash<estring> dh;
    EXPECT_EQ(dh(s), cs);
    EXPECT_EQ(dh(c.text), cs);
  }
}

TEST_F(KovStringTest, WideHashValues)
{
  // Case-insensitive wide hashes are FNV-1 over the lowered units.
  EXPECT_EQ(HashStringCaseInsensitive(L"abc"), 0x439C2F4Bu);
  EXPECT_EQ(HashStringCaseInsensitive(L"ABC"), 0x439C2F4Bu);
  EXPECT_EQ(ewstring(L"ABC").HashCaseInsensitive(), 0x439C2F4Bu);
  EXPECT_EQ(HashStringCaseInsensitive(std::wstring(L"AbC")), 0x439C2F4Bu);
  const TStringHash<ewstring, CASE_INSENSITIVE> hi;
  EXPECT_EQ(hi(ewstring(L"aBc")), 0x439C2F4Bu);
  EXPECT_EQ(hi(L"ABC"), 0x439C2F4Bu);

  // Case-sensitive: a string body hashes the bytes of its units, a standard wide string
  // its units by FNV-1; the two must not be mixed.
  EXPECT_EQ(ewstring(L"a").Hash(), 0x7C924046u);
  EXPECT_EQ(HashStringCaseSensitive(L"a"), 0x7C924046u);
  EXPECT_EQ(HashStringCaseSensitive(std::wstring(L"a")), 0x050C5D7Eu);
  // A wide handle with no body hashes to 0, the same as an empty narrow one.
  EXPECT_EQ(ewstring().Hash(), 0u);
  EXPECT_EQ(HashStringCaseInsensitive(L""), 0u);
}

// A computed hash is cached with its top bit set, so a cached 0 means "not computed yet". For
// example, 0x0B885C8B is stored as 0x8B885C8B. Real hash values never use that bit.
TEST_F(KovStringTest, HashCacheMarksComputedValuesAndIsClearedByChanges)
{
  estring none;
  EXPECT_EQ(none.Hash(), 0u);
  EXPECT_EQ(Bodies(), 0u); // asking a null handle creates nothing

  // A body with empty text hashes to 0, remembered as 0x80000000.
  estring emptyBody('\0');
  // Before Hash is called, the cache reads 0 even though the true hash is also 0. Only after the
  // call does the flag bit tell the two cases apart.
  EXPECT_EQ(emptyBody._GetStringContent()->HashIFP(), 0u);
  EXPECT_EQ(emptyBody.Hash(), 0u);
  EXPECT_EQ(emptyBody._GetStringContent()->HashIFP(), 0x80000000u);

  estring s("abc");
  EXPECT_EQ(s.Hash(), 0x0B885C8Bu);
  EXPECT_EQ(s.HashCaseInsensitive(), 0x0B885C8Bu);
  EXPECT_EQ(s._GetStringContent()->HashIFP(), 0x8B885C8Bu);
  // Appending must clear both caches; a stale cached value would make the hash of "abcd" disagree
  // below.
  s += 'd';
  EXPECT_EQ(s._GetStringContent()->HashIFP(), 0u);
  EXPECT_EQ(s._GetStringContent()->HashInsensitiveIFP(), 0u);
  EXPECT_TRUE(s == estring("abcd"));
  EXPECT_EQ(s.Hash(), estring("abcd").Hash());
}

// --- construction, copy-on-write and counts -------------------------------------------

TEST_F(KovStringTest, SourcesThatGiveNoBody)
{
  const std::string emptyStd;
  const estring source("abc");
  const char nulFirst[] = {'\0', 'x'};
  // Each source must produce a handle with no body. These include a range whose first character is
  // NUL, a zero count, and a start of 5 past the end of the three-character `source`.
  const std::vector<estring> empties = {
    estring(),
    estring(static_cast<const char*>(nullptr)),
    estring(""),
    estring("abc", size_t(0)),
    estring(emptyStd),
    estring(KovPair<const char*, const char*>(nulFirst, nulFirst + 2)),
    estring(source, 1, 0),
    estring(source, 5, 2),
    estring("abc", 0, estring::npos),
    estring(nulFirst, 0, 1),
  };
  for (size_t i = 0; i < empties.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_TRUE(empties[i].empty());
    EXPECT_EQ(empties[i].size(), 0u);
    EXPECT_STREQ(empties[i].c_str(), "");
  }
  // All ten entries are empty and only `source` holds a body, so any one of them allocating would
  // raise this count above 1.
  EXPECT_EQ(Bodies(), 1u); // only `source`

  // A count keeps NULs; the (C string, start, count) form starts at start.
  const estring withNul("a\0b", 3);
  EXPECT_EQ(withNul.size(), 3u);
  EXPECT_EQ(estring("hello", 1, 3), "ell");
  const std::vector<char> v = {'x', '\0', 'y'};
  // An iterator pair likewise keeps the NUL, giving size 3.
  EXPECT_EQ(estring(v.begin(), v.end()).size(), 3u);
}

TEST_F(KovStringTest, NulCharacterGivesABodyWithEmptyText)
{
  // A NUL character builds a body whose text is empty. That is distinct from having no body:
  // empty() is false and it is unequal to the null handle.
  const estring nul('\0');
  EXPECT_FALSE(nul.empty());
  EXPECT_EQ(nul.size(), 0u);
  EXPECT_FALSE(nul == estring());
  EXPECT_FALSE(nul == "");
  EXPECT_TRUE(estring() == "");
  EXPECT_TRUE(estring() == static_cast<const char*>(nullptr));
  // Ordering: no body is less than any body; a body with empty text is not less than none.
  EXPECT_TRUE(estring() < nul);
  EXPECT_FALSE(nul < estring());
  EXPECT_TRUE(estring() < estring("a"));

  estring appended;
  // Appending a NUL stores it as a real character, so the size becomes 1.
  appended += '\0';
  EXPECT_EQ(appended.size(), 1u);
}

TEST_F(KovStringTest, CopiesShareABodyUntilOneChanges)
{
  {
    estring a("abc");
    estring b(a);
    EXPECT_EQ(a._RefCount(), 2u);
    EXPECT_EQ(a._GetStringContent(), b._GetStringContent());
    EXPECT_EQ(Bodies(), 1u);

    b += 'd';
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "abcd");
    EXPECT_EQ(a._RefCount(), 1u);
    EXPECT_EQ(b._RefCount(), 1u);
    EXPECT_EQ(Bodies(), 2u);

    // Assignment takes the new reference before dropping the old; self-assignment is harmless.
    b = a;
    EXPECT_EQ(Bodies(), 1u);
    EXPECT_EQ(a._RefCount(), 2u);
    b = b;
    EXPECT_EQ(b, "abc");
    EXPECT_EQ(a._RefCount(), 2u);

    // Moving passes the reference along and leaves `b` with no body, so the count stays at 2: `a`
    // and `moved`.
    estring moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a._RefCount(), 2u);
    moved.clear();
    EXPECT_EQ(a._RefCount(), 1u);
  }
  // Once every handle has left the block, all bodies have gone back and the count is 0.
  EXPECT_EQ(Bodies(), 0u);
}

TEST_F(KovStringTest, ConcatenationWithAnEmptyOperandSharesTheOther)
{
  const estring s("xyz");
  // When one operand is empty or null, the result takes another reference to the other handle's
  // body instead of new text. So r1, r2 and r3 raise the count of `s` from 1 to 4.
  const estring r1 = estring() + s;
  const estring r2 = s + "";
  const estring r3 = static_cast<const char*>(nullptr) + s;
  EXPECT_EQ(s._RefCount(), 4u);
  EXPECT_EQ(s + estring("12"), "xyz12");
  EXPECT_EQ("ab" + s, "abxyz");
  EXPECT_EQ(s + '!', "xyz!");
  EXPECT_EQ(s + std::string("--"), "xyz--");
  EXPECT_EQ(s, "xyz");
  EXPECT_EQ(estring() + 'q', "q");
}

TEST_F(KovStringTest, AppendingToItselfAndAcrossTheInlineLimit)
{
  estring s("0123456789"); // fills the room inside the body
  // The string is appended to itself, so the source must be read before it grows; the 20-character
  // result no longer fits inside the body.
  s += s;
  EXPECT_EQ(s, "01234567890123456789");
  s += s;
  EXPECT_EQ(s.size(), 40u);
  EXPECT_EQ(s.substr(20, 20), "01234567890123456789");

  estring other(s);
  other += other; // shared with `s`: gets its own copy, `s` keeps its text
  EXPECT_EQ(other.size(), 80u);
  EXPECT_EQ(s.size(), 40u);

  estring fromSlice("abcdef");
  // The slice covers indices 2 to 4 of the same string ("cd"), and its characters must be read
  // before the append moves the text.
  fromSlice += estringslice(fromSlice, 2, 4);
  EXPECT_EQ(fromSlice, "abcdefcd");
}

TEST_F(KovStringTest, CopiedBodiesShareTheirCharacterBufferUntilChanged)
{
  estring a(LONG_TEXT);
  const size_t base = Buffers();
  // Copying and then calling UniqueString gives a second body but no new block. Buffers therefore
  // stays at base, and both c_str pointers are equal.
  estring b(a);
  b.UniqueString(); // a second body, sharing the characters
  EXPECT_EQ(Bodies(), 2u);
  EXPECT_EQ(Buffers(), base);
  EXPECT_EQ(a.c_str(), b.c_str());

  b += '!'; // the change gives b a private buffer
  EXPECT_EQ(Buffers(), base + 1);
  EXPECT_EQ(a, LONG_TEXT);
  EXPECT_EQ(b, std::string(LONG_TEXT) + "!");

  // After chars, copies of that text copy the characters.
  char* p = a.chars(0);
  *p = 'H';
  // The write through chars must show in the hash, so the cached value cannot survive chars.
  EXPECT_EQ(a.Hash(), estring("Hello world, long text").Hash());
  // After chars has been called, a second body copies the characters: one more block on top of b's
  // private one gives base + 2.
  estring c(a);
  c.UniqueString();
  EXPECT_EQ(Buffers(), base + 2);
  EXPECT_NE(a.c_str(), c.c_str());
  // Later writes into `a` must not reach the copy held by `c`.
  a.chars(1)[0] = 'E';
  EXPECT_EQ(c, "Hello world, long text");
  EXPECT_EQ(a, "HEllo world, long text");
}

TEST_F(KovStringTest, ReleasedBlockIsTheNextOneTaken)
{
  estring keep("keep");
  const void* block;
  {
    // The body freed at the end of this block is the one the next construction must receive from
    // the pool.
    estring s("first");
    block = s._GetStringContent();
  }
  const estring next("second");
  EXPECT_EQ(static_cast<const void*>(next._GetStringContent()), block);
}

// This test runs without the fixture because it drives the order itself: allocators are created
// before startup, cleanup comes before the handles are released, and the allocators are destroyed
// last.
TEST(KovStringLifecycle, DestructionAfterCleanupDoesNothing)
{
  CreateSpecificHeapAllocators();
  TKovStrings_Startup();
  auto* survivor = new estring(LONG_TEXT);
  auto* second = new estring(*survivor);
  TKovStrings_Cleanup(); // releases the text of the bodies still held
  // After cleanup the body pool is gone and the string heap is empty, yet two handles still point
  // at bodies.
  EXPECT_EQ(estring::sStringContentPool, nullptr);
  EXPECT_EQ(KovGlobal::sStringHeap->BlockCount(), 0u);
  // Neither assignment nor destruction touches the freed bodies.
  *second = *survivor;
  delete survivor;
  *second = estring();
  delete second;
  DestroySpecificHeapAllocators();
}

// --- comparison ------------------------------------------------------------------------

TEST_F(KovStringTest, EqualityAndOrder)
{
  estring a("same");
  estring b("same");
  a.Hash();
  b.Hash();
  EXPECT_TRUE(a == b); // equal caches do not decide: the text is compared
  estring c("diff");
  c.Hash();
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a == std::string("same"));
  EXPECT_TRUE(std::string("same") == a);
  EXPECT_TRUE("same" == a);
  EXPECT_TRUE(estring("x") == 'x');
  EXPECT_FALSE(estring("xy") == 'x');
  // Counted constructions keep the NUL, so the bytes after it decide inequality.
  EXPECT_TRUE(estring("a\0b", 3) != estring("a\0c", 3));

  struct Case
  {
    const char* lhs;
    const char* rhs;
    bool less;
  };
  // A byte of 0x80 or more sorts after 'a', so bytes order as unsigned. A proper prefix sorts
  // before the longer text, and equal texts are not less.
  const Case cases[] = {{"abc", "abd", true}, {"abd", "abc", false}, {"ab", "abc", true}, {"abc", "ab", false},
                        {"\xE9", "a", false}, {"a", "\xE9", true}, {"same", "same", false}};
  for (const Case& k : cases)
  {
    SCOPED_TRACE(std::string(k.lhs) + " < " + k.rhs);
    EXPECT_EQ(estring(k.lhs) < estring(k.rhs), k.less);
    EXPECT_EQ(estring(k.lhs) >= estring(k.rhs), !k.less);
  }
  EXPECT_TRUE(a <= a);
  EXPECT_TRUE(a >= a);
}

TEST_F(KovStringTest, StringEqualityFunctors)
{
  const char text[] = "Hello";
  const estring s("Hello");
  const estring holder("xxHelloxx");
  // Positions 2 to 7 of "xxHelloxx" cover exactly "Hello".
  const estringslice slice(holder, 2, 7);
  const KovPair<const char*, const char*> range(text, text + 5);
  const TStringEqual<estring, CASE_SENSITIVE> cs;
  const TStringEqual<estring, CASE_INSENSITIVE> ci;

  EXPECT_TRUE(cs(s, estring("Hello")));
  EXPECT_TRUE(cs(s, "Hello"));
  EXPECT_TRUE(cs(s, range));
  EXPECT_TRUE(cs(s, slice));
  EXPECT_TRUE(cs(slice, s));
  EXPECT_TRUE(cs(slice, "Hello"));
  EXPECT_TRUE(cs(slice, range));
  EXPECT_FALSE(cs(s, "hello"));
  EXPECT_FALSE(cs(s, "Hell"));

  const char lower[] = "hELLO";
  const KovPair<const char*, const char*> lowerRange(lower, lower + 5);
  EXPECT_TRUE(ci(s, estring("hello")));
  EXPECT_TRUE(ci(s, "HELLO"));
  EXPECT_TRUE(ci(s, lowerRange));
  EXPECT_TRUE(ci(estring("HELLO"), slice));
  EXPECT_TRUE(ci(slice, lowerRange));
  EXPECT_FALSE(ci(s, "Hellox"));
  // A handle with no body equals only a null pointer, not a non-empty text.
  EXPECT_FALSE(ci(estring(), "x"));
  EXPECT_TRUE(ci(estring(), static_cast<const char*>(nullptr)));

  const TStringEqual<ewstring, CASE_INSENSITIVE> wci;
  EXPECT_TRUE(wci(ewstring(L"AbC"), ewstring(L"aBc")));
  EXPECT_FALSE(wci(ewstring(L"AbC"), ewstring(L"aBcd")));

  // The bounded comparisons stop at a NUL, as the C library does.
  EXPECT_TRUE(_StringUtilCaseSensitive::Equal("ab\0x", "ab\0y", 4));
  // Identical ranges are not less; a shorter range that is a prefix is less (next line).
  EXPECT_FALSE(_StringUtilCaseSensitive::Less(text, text + 5, text, text + 5));
  EXPECT_TRUE(_StringUtilCaseSensitive::Less(text, text + 4, text, text + 5));
  // The case-insensitive form compares lowered bytes, so "ABC" against "abd" is "abc" < "abd".
  EXPECT_TRUE(_StringUtilCaseInsensitive::Less("ABC", "ABC" + 3, "abd", "abd" + 3));
}

// --- search, substrings, case --------------------------------------------------------------

TEST_F(KovStringTest, Search)
{
  const estring s("abcabc");
  const size_t npos = estring::npos;
  struct Case
  {
    size_t got;
    size_t expected;
  };
  // find with an empty pattern answers its start position when that is at most the size, 6 here,
  // and npos past it. findnocase and rfindnocase answer npos for an empty pattern. find_first_of
  // with an empty set or a count of 0 also gives npos.
  const Case cases[] = {
    {s.find('b'), 1},
    {s.find('b', 2), 4},
    {s.find('b', 6), npos},
    {s.find("ca"), 2},
    {s.find("", 3), 3},
    {s.find("", 6), 6},
    {s.find("", 7), npos},
    {s.find(estring("bc"), 2), 4},
    {s.find(std::string("abcabcd")), npos},
    {s.rfind('a'), 3},
    {s.rfind('a', 2), 0},
    {s.rfind('z'), npos},
    {estring().rfind('a'), npos},
    {s.rfind("bc"), 4},
    {s.rfind("bc", 3), 1},
    {s.rfind("abcabcabc"), npos},
    {s.findnocase("CA"), 2},
    {s.findnocase("BC", 2), 4},
    {s.findnocase(""), npos},
    {s.findnocase("C", 6), npos},
    {s.rfindnocase("AB"), 3},
    {s.rfindnocase("AB", 2), 0},
    {s.rfindnocase(""), npos},
    {s.find_first_of("xc"), 2},
    {s.find_first_of("xc", 3), 5},
    {s.find_first_of(""), npos},
    {s.find_first_of("bc", 0, 0), npos},
    {s.find_first_of(estring("q")), npos},
    {s.find_first_of('c', 3), 5},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }

  const estring five("abcde");
  // The same rule on a five-character text: start 3 is found and start 6 lies past size 5.
  EXPECT_EQ(five.find("", 3), 3u);
  EXPECT_EQ(five.find("", 6), npos);
}

TEST_F(KovStringTest, PrefixSuffixAndCaseTests)
{
  const estring s("Hello.txt");
  EXPECT_TRUE(s.StartsWith("Hello"));
  EXPECT_TRUE(s.StartsWith(estring("Hello.txt")));
  EXPECT_FALSE(s.StartsWith("Hello.txt!"));
  EXPECT_FALSE(s.StartsWith("hello"));
  EXPECT_TRUE(s.StartsWithNoCase("hELLO"));
  EXPECT_TRUE(s.EndsWith(".txt"));
  EXPECT_TRUE(s.EndsWith(estring(".txt")));
  EXPECT_FALSE(s.EndsWith(".TXT"));
  EXPECT_TRUE(s.EndsWithNoCase(".TXT"));
  EXPECT_TRUE(s.EndsWithNoCase(estring(".TxT")));
  EXPECT_FALSE(s.EndsWithNoCase("x.Hello.txt"));
  EXPECT_TRUE(s.EqualNoCase("HELLO.TXT"));
  EXPECT_FALSE(s.EqualNoCase(estring("HELLO.TX")));
  EXPECT_TRUE(StringEqualNoCase(s, estring("hello.TXT")));
  EXPECT_TRUE(StringStartsWith(s, "Hel"));
  EXPECT_TRUE(StringStartsWithNoCase(s, estring("hEL")));
  EXPECT_TRUE(StringEqualNoCase(ewstring(L"AbC"), L"abc"));
  EXPECT_TRUE(ewstring(L"Name.INI").EndsWithNoCase(L".ini"));

  // A text with no letters, the empty one included, counts as both lower and upper case.
  EXPECT_TRUE(estring().IsLower());
  EXPECT_TRUE(estring().IsUpper());
  EXPECT_TRUE(estring("123").IsLower());
  EXPECT_TRUE(estring("123").IsUpper());
  EXPECT_FALSE(s.IsLower());
  EXPECT_TRUE(estring("ABC1").IsUpper());
  EXPECT_TRUE(estring::IsCharAlphaAndUpper('Q'));
  // The byte 0xE9 is not counted as a lower-case letter.
  EXPECT_FALSE(estring::IsCharAlphaAndLower('\xE9'));
}

TEST_F(KovStringTest, SubstringsShareOrCutBackWithinTheText)
{
  const estring s("abcdef");
  // A substring or trim that covers the whole text returns the same body rather than a copy.
  EXPECT_EQ(s.substr(0, s.size())._GetStringContent(), s._GetStringContent());
  EXPECT_EQ(s.Left(estring::npos)._GetStringContent(), s._GetStringContent());
  EXPECT_EQ(s.TrimLeft(0)._GetStringContent(), s._GetStringContent());
  EXPECT_EQ(s.TrimRight(0)._GetStringContent(), s._GetStringContent());
  // Trimming the full length leaves nothing.
  EXPECT_TRUE(s.TrimRight(s.size()).empty());
  EXPECT_TRUE(s.substr(s.size()).empty());

  struct Case
  {
    estring got;
    const char* expected;
  };
  const Case cases[] = {
    {s.substr(2, 3), "cde"}, {s.substr(2), "cdef"}, {s.Left(2), "ab"},       {s.Right(2), "ef"},
    {s.MidEnd(4), "ef"},     {s.TrimLeft(4), "ef"}, {s.TrimRight(4), "ab"},
    // Out-of-range positions and counts are cut back to the text, never read past it.
    {s.substr(4, 100), "ef"}, {s.substr(100, 2), ""}, {s.Left(100), "abcdef"}, {s.Right(100), "abcdef"},
    {s.MidEnd(100), ""},      {s.TrimLeft(100), ""},  {s.TrimRight(100), ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST_F(KovStringTest, CaseConversion)
{
  estring lower("already lower");
  lower.Hash();
  estring other(lower);
  lower.SelfToLower(); // nothing to change: no copy, caches kept
  EXPECT_EQ(lower._GetStringContent(), other._GetStringContent());
  // The cached hash is still set, which proves no copy or cache reset happened.
  EXPECT_NE(lower._GetStringContent()->HashIFP(), 0u);

  estring mixed("MiXed \xC3\xA9 Text");
  const estring upper = mixed.ToUpper();
  EXPECT_EQ(upper, "MIXED \xC3\xA9 TEXT"); // the bytes of a UTF-8 letter stay
  EXPECT_EQ(mixed.ToLower(), "mixed \xC3\xA9 text");
  EXPECT_EQ(mixed, "MiXed \xC3\xA9 Text");
  const estring same = upper.ToUpper();
  // Upper-casing text that is already upper case returns the same body.
  EXPECT_EQ(same._GetStringContent(), upper._GetStringContent());

  ewstring w(L"AbC");
  w.SelfToLower();
  EXPECT_EQ(w, L"abc");
}

TEST_F(KovStringTest, Replace)
{
  estring s("a.b.c");
  estring shared(s);
  s.replace('.', '/');
  EXPECT_EQ(s, "a/b/c");
  EXPECT_EQ(shared, "a.b.c");

  estring self("xyz");
  estring holder(self);
  self.replace('x', 'x'); // still gives the string its own body
  EXPECT_NE(self._GetStringContent(), holder._GetStringContent());

  estring t("one two one");
  t.Hash();
  // A hash is cached before the replace, so the result is checked against a freshly built string
  // as well as a C string.
  t.replace(estring("one"), estring("one-one"));
  EXPECT_EQ(t, "one-one two one-one"); // inserted text is not searched again
  EXPECT_EQ(t, estring("one-one two one-one"));
  // An empty replacement deletes each match.
  t.replace(estring("-one"), estring());
  EXPECT_EQ(t, "one two one");
  // An empty pattern matches nothing and leaves the text unchanged.
  t.replace(estring(), estring("x"));
  EXPECT_EQ(t, "one two one");
  // The pattern is the string itself, so the whole text is matched once and replaced.
  t.replace(t, estring("all"));
  EXPECT_EQ(t, "all");
}

TEST_F(KovStringTest, ResizeReserveAndNoBodyStates)
{
  estring s("ab");
  estring copy(s);
  // Growing pads with NUL and gives `s` its own body, so `copy` keeps "ab".
  s.resize(5);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.c_str()[4], '\0');
  EXPECT_EQ(copy, "ab");
  s.resize(0);
  EXPECT_TRUE(s.empty());

  estring r;
  // reserve on a null handle creates a body with empty text, so empty() turns false while size
  // stays 0.
  r.reserve(100);
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.size(), 0u);
  EXPECT_GE(r.capacity(), 100u);

  // Sizes that cannot be had are refused before anything changes.
  estring t("keep");
  // Both requests throw length_error, and the text "keep" is left as it was.
  EXPECT_THROW(t.reserve(SIZE_MAX), std::length_error);
  EXPECT_THROW(t.resize(SIZE_MAX / 2), std::length_error);
  EXPECT_EQ(t, "keep");
  estring none;
  // A failed reserve on a null handle leaves it without a body.
  EXPECT_THROW(none.reserve(SIZE_MAX), std::length_error);
  EXPECT_TRUE(none.empty());
}

TEST_F(KovStringTest, StrToInt)
{
  struct Case
  {
    const char* text;
    int value;
    bool checked;
    int checkedValue;
  };
  // The expected values follow from adding each character minus '0' to ten times the running
  // total, after an optional leading '-'. For "+7" that is ('+' - '0') * 10 + 7 = -5 * 10 + 7 =
  // -43, and for " 7" it is -16 * 10 + 7 = -153. The checked form refuses any non-digit or
  // overflow and leaves `out` at 777.
  const Case cases[] = {
    {"123", 123, true, 123},
    {"-45", -45, true, -45},
    {"-", 0, false, 0},
    {"", 0, false, 0},
    {"12a", 169, false, 0}, // every character counts: 'a' adds 97 - 48
    {"+7", -43, false, 0},
    {" 7", -153, false, 0},
    {"2147483647", 2147483647, true, 2147483647},
    {"-2147483648", -2147483647 - 1, true, -2147483647 - 1},
    {"2147483648", -2147483647 - 1, false, 0}, // wraps; the checked form refuses
    {"99999999999", 1215752191, false, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.text);
    const estring s(c.text);
    EXPECT_EQ(StrToInt(s), c.value);
    EXPECT_EQ(StrToInt(c.text, std::strlen(c.text)), c.value);
    EXPECT_EQ(StrToInt(estringslice(s)), c.value);
    int out = 777;
    EXPECT_EQ(StrToInt_ROK(s, out), c.checked);
    EXPECT_EQ(out, c.checked ? c.checkedValue : 777);
  }
  // A null pointer with a non-zero count parses as 0.
  EXPECT_EQ(StrToInt(nullptr, 3), 0);
  const estring command("kick 42 now");
  int id = 0;
  // The slice covers positions 5 to 7 of the command, the characters "42".
  EXPECT_TRUE(StrToInt_ROK(estringslice(command, 5, 7), id));
  EXPECT_EQ(id, 42);
}

// --- slices --------------------------------------------------------------------------------

TEST_F(KovStringTest, Slices)
{
  // A default slice is empty, hashes to 0 and converts to a handle with no body.
  const estringslice none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Hash(), 0u);
  EXPECT_TRUE(estring(none).empty());

  estring s("0123456789ab");
  const estringslice whole(s);
  // A slice over the whole string converts back to the same body, raising the count to 2.
  const estring fromWhole(whole);
  EXPECT_EQ(fromWhole._GetStringContent(), s._GetStringContent());
  EXPECT_EQ(s._RefCount(), 2u);

  const estringslice piece(s, 4, 8);
  // Nested slice bounds are relative to the parent: 4 + 1 = 5 and 4 + 3 = 7.
  const estringslice sub(piece, 1, 3);
  EXPECT_EQ(sub.BeginIndex(), 5u);
  EXPECT_EQ(sub.EndIndex(), 7u);
  EXPECT_EQ(estring(sub), "56");
  // Search stays inside the slice: '9' at index 9 is past its end of 8, while '6' is at offset 2
  // from the slice's start.
  EXPECT_EQ(piece.find('9'), estringslice::npos); // lies after the slice's end
  EXPECT_EQ(piece.find('6'), 2u);
  EXPECT_EQ(piece.GetPointerRange().first, s.c_str() + 4);

  // Equal characters in different strings are equal slices; out-of-range ends are cut back.
  const estring other("xx4567");
  EXPECT_TRUE(piece == estringslice(other, 2, 6));
  EXPECT_TRUE(estringslice(other, 2, 100) == piece);
  EXPECT_TRUE(estringslice(other, 50, 100).empty());
  EXPECT_TRUE(estringslice(piece, 3, 100) == estringslice(s, 7, 8));
  EXPECT_TRUE(estringslice(estring("ABC")) != estringslice(estring("abc")));
  // Slices compare by characters: "01" < "12".
  EXPECT_TRUE(estringslice(s, 0, 2) < estringslice(s, 1, 2));
  const estring upper("ABC");
  const estring lower("abc");
  EXPECT_TRUE(estringslice(upper).EqualNoCase(estringslice(lower)));

  // A slice reads whatever text its string has now.
  estring changing("abcdef");
  const estringslice view(changing, 1, 3);
  changing = "uvwxyz";
  EXPECT_EQ(estring(view), "vw");

  estring appended;
  appended += piece;
  EXPECT_EQ(appended, "4567");
}

TEST_F(KovStringTest, WideStrings)
{
  const char16_t units[] = {u'A', u'\u00E9', u'\u4E2D', u'z'};
  // Four units at 16 bytes means 4 bytes per wide unit on this platform.
  const ewstring w(units, units + 4);
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(w.SizeInBytes(), 16u);
  EXPECT_EQ(w[2], L'\u4E2D');
  EXPECT_TRUE(ewstring(units, units).empty());

  // Only ASCII letters change case; units above 255 pass unchanged.
  EXPECT_EQ(w.ToUpper(), L"A\u00E9\u4E2DZ");
  EXPECT_EQ(w.ToLower(), L"a\u00E9\u4E2Dz");
  // The ToUpper and ToLower results were temporaries, so only `w` still holds a wide body.
  EXPECT_EQ(TKovStringScope::UsedBodies<wchar_t>(), 1u);

  // Wide strings order by unit value.
  EXPECT_TRUE(ewstring(L"\u00E9") < ewstring(L"\u4E2D"));
  EXPECT_TRUE(ewstring(L"ab") < ewstring(L"abc"));

  ewstring built;
  // Single appends carry the text past the room inside the body.
  for (int i = 0; i < 20; ++i)
    built += L'x';
  built += L"yz";
  EXPECT_EQ(built.size(), 22u);
  EXPECT_EQ(built.find(L"yz"), 20u);
  // The last "xx" starts at 18, since units 18 and 19 are 'x' and 20 is 'y'.
  EXPECT_EQ(built.rfindnocase(L"XX"), 18u);
  EXPECT_TRUE(built.EndsWithNoCase(L"YZ"));
  EXPECT_EQ(built.substr(19), L"xyz");
}

// Random operations on strings that share bodies and buffers, mirrored on std::string:
// every text and hash must match its mirror, and every body and buffer must come back.
TEST_F(KovStringTest, DifferentialAgainstStdString)
{
  constexpr size_t N = 8;
  std::vector<estring> kov(N);
  std::vector<std::string> ref(N);
  const size_t baseBuffers = Buffers();
  uint32_t seed = 12345;
  auto next = [&](uint32_t parLimit)
  {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % parLimit;
  };
  // std::string::substr throws when the position is past the size, so the mirror clamps to an
  // empty text to match estring, which cuts back instead.
  auto clampedSubstr = [](const std::string& s, size_t parPos, size_t parCount)
  {
    return parPos >= s.size() ? std::string() : s.substr(parPos, parCount);
  };
  const char* const pieces[] = {"", "a", "Bc", "xyz", "HELLO", "0123456789", "a much longer piece of text"};

  for (int step = 0; step < 4000; ++step)
  {
    const size_t i = next(N);
    const size_t j = next(N);
    switch (next(10))
    {
      case 0:
      {
        const char* piece = pieces[next(std::size(pieces))];
        kov[i] += piece;
        ref[i] += piece;
        break;
      }
      case 1:
        // The mirror copies ref[j] first, so when i equals j the text as it was is appended once.
        kov[i] += kov[j];
        ref[i] += std::string(ref[j]);
        break;
      case 2:
        kov[i] = kov[j];
        ref[i] = ref[j];
        break;
      case 3:
      {
        const size_t pos = next(40);
        // One time in three the count is npos, which takes the rest of the text.
        const size_t count = next(3) == 0 ? estring::npos : next(40);
        kov[i] = kov[i].substr(pos, count);
        ref[i] = clampedSubstr(ref[i], pos, count);
        break;
      }
      case 4:
        kov[i].replace('a', 'b');
        std::replace(ref[i].begin(), ref[i].end(), 'a', 'b');
        break;
      case 5:
        if (next(2) == 0)
        {
          kov[i].SelfToUpper();
          for (char& c : ref[i])
            c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        else
        {
          kov[i] = kov[i].ToLower();
          for (char& c : ref[i])
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        break;
      case 6:
        // UniqueString has no std::string counterpart; it may change sharing but never the text.
        kov[i].UniqueString();
        break;
      case 7:
      {
        const size_t n = next(30);
        kov[i].resize(n);
        ref[i].resize(n);
        break;
      }
      case 8:
        if (!ref[i].empty())
        {
          // `at` is below the size, so chars writes inside the text. Other strings that shared the
          // body must not see the 'Q'.
          const size_t at = next(uint32_t(ref[i].size()));
          kov[i].chars(at)[0] = 'Q';
          ref[i][at] = 'Q';
        }
        break;
      case 9:
      {
        // `from` skips the empty piece: with an empty pattern and an empty replacement, the mirror
        // loop below would never advance.
        const std::string from = pieces[1 + next(std::size(pieces) - 1)];
        const std::string to = pieces[next(std::size(pieces))];
        kov[i].replace(estring(from), estring(to));
        // p moves past the inserted text, so the mirror, like estring, never searches replacement
        // text again.
        for (size_t p = 0; (p = ref[i].find(from, p)) != std::string::npos; p += to.size())
          ref[i].replace(p, from.size(), to);
        break;
      }
    }
    for (size_t k = 0; k < N; ++k)
    {
      ASSERT_EQ(kov[k].size(), ref[k].size()) << "step " << step << " string " << k;
      ASSERT_EQ(std::string(kov[k].c_str(), kov[k].size()), ref[k]) << "step " << step << " string " << k;
      // Every step must keep a terminating NUL right after the text.
      ASSERT_EQ(kov[k].c_str()[kov[k].size()], '\0');
      ASSERT_EQ(kov[k].Hash(), HashStringCaseSensitive(ref[k].data(), ref[k].data() + ref[k].size()));
    }
  }
  // Dropping all handles must return every body and every character block that the steps created.
  kov.clear();
  EXPECT_EQ(Bodies(), 0u);
  EXPECT_EQ(Buffers(), baseBuffers);
}

namespace
{
  // A variadic wrapper that builds the va_list the format helper takes. On success, outEnd
  // receives the end of the written text.
  StringPrintfResult BoundedStep(char* parBuffer, char*& outEnd, size_t parSize, const char* parFormat, ...)
  {
    va_list arglist;
    va_start(arglist, parFormat);
    const StringPrintfResult result = stringprintf_helper_base_type<char>::format(parBuffer, outEnd, parSize, parFormat, arglist);
    va_end(arglist);
    return result;
  }
}

TEST_F(KovStringTest, StringPrintfGrowsUntilTheTextFits)
{
  estring s("old");
  stringprintf(s, "%d-%s", 7, "ab");
  EXPECT_EQ(s, estring("7-ab"));
  // The lengths lie on both sides of 64 and far beyond it, so the formatting is retried with
  // larger buffers until the whole text fits.
  for (const size_t length : {size_t(63), size_t(64), size_t(100), size_t(5000)})
  {
    const std::string text(length, 'q');
    stringprintf(s, "%s", text.c_str());
    EXPECT_EQ(std::string(s.c_str(), s.size()), text) << length;
  }
  // Empty output releases the body entirely instead of keeping an empty one.
  stringprintf(s, "%s", "");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s._GetStringContent(), nullptr);

  ewstring w;
  // The wide path must also grow, here to 303 units.
  stringprintf(w, L"%d/%ls", 12, std::wstring(300, L'w').c_str());
  EXPECT_EQ(std::wstring(w.c_str()), L"12/" + std::wstring(300, L'w'));
}

TEST_F(KovStringTest, StringPrintfStopsOnAnEncodingErrorInsteadOfGrowingForEver)
{
  estring s("kept");
  const wchar_t notEncodable[] = {wchar_t(0xD800), 0}; // a lone surrogate has no multibyte form
  // The failure throws invalid_argument instead of retrying with ever larger buffers, and the
  // earlier text stays.
  EXPECT_THROW(stringprintf(s, "%ls", notEncodable), std::invalid_argument);
  EXPECT_EQ(s, estring("kept"));
  ewstring w(L"kept");
  // The wide call answers -1 for no room and for a failed conversion alike; errno tells them apart.
  EXPECT_THROW(stringprintf(w, L"%s", "\xFF\xFE"), std::invalid_argument);
  EXPECT_EQ(std::wstring(w.c_str()), L"kept");
}

TEST_F(KovStringTest, StringPrintfBoundedStep)
{
  char buffer[4];
  char* end = nullptr;
  // "123" needs three characters plus the NUL, which fits exactly in 4.
  EXPECT_EQ(BoundedStep(buffer, end, 4, "%d", 123), STRINGPRINTF_OK);
  EXPECT_EQ(end, buffer + 3);
  char* untouched = buffer;
  // "12345" does not fit in 4, and outEnd is left where it was.
  EXPECT_EQ(BoundedStep(buffer, untouched, 4, "%d", 12345), STRINGPRINTF_INSUFFICIENT_BUFFER);
  EXPECT_EQ(untouched, buffer);
}
