/*
 * Checks AssertFinalFailed. It formats a crash message into the fixed buffer assertFinalCrashMsg.
 * Unless the file pointer and line are on the ignore list, it passes a wide report to the send
 * callback, without recursing when that callback asserts again. It aborts when asked to, even for
 * an ignored site. TAssertKey equality and hashing go by the addresses of the file and message
 * texts plus the line. The fixture clears the global callback and ignore list after each test.
 */
#include "KovCore/Headers/Assertion.h"

#include <gtest/gtest.h>

#include "KovCore/Headers/AssertionSites.h"
#include "KovCore/Headers/MessageDlg.h"

#include <cstring>
#include <string>
#include <vector>

namespace Kovan
{
  namespace
  {
    // Global so that the plain function callbacks can record into it; SetUp clears it.
    std::vector<std::wstring> sReports;
    void RecordReport(void*, const wchar_t* parText) { sReports.emplace_back(parText); }

    // A report raised from inside the callback must not recurse.
    void ReportAgain(void*, const wchar_t* parText)
    {
      sReports.emplace_back(parText);
      // This nested call comes while the outer report is in progress; the test below shows it
      // refills the buffer but reaches no callback.
      AssertFinalFailed("inner.cpp", 2, "again", "nested", false);
    }

    class AssertFinalFailedTest : public ::testing::Test
    {
    protected:
      void SetUp() override { sReports.clear(); }
      void TearDown() override
      {
        SetSendReportCallback(nullptr);
        sKovDialogIgnoreAlwaysCache = nullptr;
      }
    };
  }

  TEST_F(AssertFinalFailedTest, WithoutCallbackOnlyFillsTheBuffer)
  {
    AssertFinalFailed("f.cpp", 7, "x", "y", false);
    EXPECT_STREQ(assertFinalCrashMsg, "File : f.cpp @ 7\nTest : x\nCrash Infos :\ny");
    EXPECT_TRUE(sReports.empty());
  }

  TEST_F(AssertFinalFailedTest, LongReportIsCutAndTerminated)
  {
    const std::string test(5000, 't');
    AssertFinalFailed("f.cpp", 7, test.c_str(), "y", false);
    // 5000 't' characters fill the buffer, so the Crash Infos part never appears; the text is cut
    // to the size minus one and terminated.
    const std::string expected = ("File : f.cpp @ 7\nTest : " + test).substr(0, ASSERT_FINAL_CRASH_MSG_SIZE - 1);
    EXPECT_EQ(std::strlen(assertFinalCrashMsg), ASSERT_FINAL_CRASH_MSG_SIZE - 1);
    EXPECT_EQ(std::string(assertFinalCrashMsg), expected);
  }

  TEST_F(AssertFinalFailedTest, CallbackReceivesTheWideReport)
  {
    SetSendReportCallback(&RecordReport);
    AssertFinalFailed("f.cpp", 7, "x", "y \xC3\xA9", false);
    ASSERT_EQ(sReports.size(), 1u);
    // The wide report puts "file(line): CRITICAL ERROR: (test): " before the buffer text, and the
    // two-byte UTF-8 sequence becomes the one character U+00E9.
    EXPECT_EQ(sReports[0], L"f.cpp(7): CRITICAL ERROR: (x): File : f.cpp @ 7\nTest : x\nCrash Infos :\ny \u00E9");
  }

  TEST_F(AssertFinalFailedTest, MalformedTextStillReachesTheCallback)
  {
    SetSendReportCallback(&RecordReport);
    AssertFinalFailed("f.cpp", 1, "x", "a\xFF" "b", false);
    ASSERT_EQ(sReports.size(), 1u);
    // An invalid byte becomes U+FFFD instead of blocking the report.
    EXPECT_NE(sReports[0].find(L"a\uFFFDb"), std::wstring::npos);
  }

  TEST_F(AssertFinalFailedTest, IgnoredSitesMatchByFilePointerAndLine)
  {
    static const char fileA[] = "same.cpp";
    static const char fileB[] = "same.cpp"; // same text, other address
    TKovDialogImplStorageType cache;
    // The cache holds (file pointer, line) pairs, and matching compares pointers, so fileB, with
    // equal text, is not ignored.
    cache.push_back(KovPair<const char*, int>(fileA, 10));
    sKovDialogIgnoreAlwaysCache = &cache;
    SetSendReportCallback(&RecordReport);

    AssertFinalFailed(fileA, 10, "t", "i", false);
    EXPECT_TRUE(sReports.empty()) << "ignored site";
    EXPECT_STREQ(assertFinalCrashMsg, "File : same.cpp @ 10\nTest : t\nCrash Infos :\ni") << "the buffer is filled anyway";
    AssertFinalFailed(fileB, 10, "t", "i", false);
    AssertFinalFailed(fileA, 11, "t", "i", false);
    EXPECT_EQ(sReports.size(), 2u);
  }

  TEST_F(AssertFinalFailedTest, ReportFromInsideTheCallbackDoesNotRecurse)
  {
    SetSendReportCallback(&ReportAgain);
    AssertFinalFailed("outer.cpp", 1, "first", "outer", false);
    ASSERT_EQ(sReports.size(), 1u);
    // The nested call's text stays in the buffer, yet only the outer report was recorded.
    EXPECT_STREQ(assertFinalCrashMsg, "File : inner.cpp @ 2\nTest : again\nCrash Infos :\nnested");
  }

  TEST_F(AssertFinalFailedTest, CrashRequestAbortsEvenForAnIgnoredSite)
  {
    static const char file[] = "crash.cpp";
    TKovDialogImplStorageType cache;
    cache.push_back(KovPair<const char*, int>(file, 3));
    sKovDialogIgnoreAlwaysCache = &cache;
    // Passing true aborts the process even though the file and line are on the ignore list.
    EXPECT_DEATH(AssertFinalFailed(file, 3, "t", "boom", true), "");
  }

  TEST(AssertKeyTest, HashIsDjb2OverTheKeyBytes)
  {
    struct TCase
    {
      ptrdiff_t Line;
      size_t Hash;
    };
    // Null texts: only the line's bytes vary, least significant first and unsigned.
    const TCase cases[] = {{0, 0x5B48B405u}, {1, 0x478A88E6u}, {-1, 0xC388587Du}};
    for (const TCase& c : cases)
      EXPECT_EQ(hash_value(TAssertKey{nullptr, nullptr, c.Line}), c.Hash) << c.Line;
    // default_hash gives the same value as hash_value.
    EXPECT_EQ(HashWrap::default_hash<TAssertKey>()(TAssertKey{nullptr, nullptr, 1}), 0x478A88E6u);
  }

  TEST(AssertKeyTest, SitesAreToldApartByTextAddress)
  {
    static const char fileA[] = "site.cpp";
    static const char fileB[] = "site.cpp";
    static const char message[] = "x > 0";
    const TAssertKey a{fileA, message, 12};
    const TAssertKey sameAddresses{fileA, message, 12};
    const TAssertKey sameTextOtherCopy{fileB, message, 12};
    const TAssertKey otherLine{fileA, message, 13};
    EXPECT_EQ(a, sameAddresses);
    // The same text at another address is a different key.
    EXPECT_FALSE(a == sameTextOtherCopy);
    EXPECT_FALSE(a == otherLine);

    TAssertsToIgnoreSet ignored;
    EXPECT_TRUE(ignored.Insert_KeepOldIFN(a).second);
    // second is false when an equal key is already present.
    EXPECT_FALSE(ignored.Insert_KeepOldIFN(sameAddresses).second);
    EXPECT_TRUE(ignored.Insert_KeepOldIFN(sameTextOtherCopy).second);
    EXPECT_TRUE(ignored.Contains(sameAddresses));
    EXPECT_FALSE(ignored.Contains(otherLine));
    // Erasing a returns true; sameTextOtherCopy stays, so the size is 1.
    EXPECT_TRUE(ignored.Erase_ReturnWasInContainer(a));
    EXPECT_EQ(ignored.size(), 1u);

    TAssertsCountMap counts;
    ++counts[a];
    ++counts[sameAddresses];
    ++counts[otherLine];
    // a and sameAddresses share one counter, which reaches 2; otherLine has its own.
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.Get(a), 2);
    // GetIFP returns the given fallback for a key that is not in the map.
    EXPECT_EQ(counts.GetIFP(sameTextOtherCopy, -1), -1);
  }
}
