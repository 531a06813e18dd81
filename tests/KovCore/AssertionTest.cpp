#include "KovCore/Headers/Assertion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Kovan
{
  namespace
  {
    std::vector<std::wstring> sReports;
    void RecordReport(void*, const wchar_t* parText) { sReports.emplace_back(parText); }

    // A report raised from inside the callback must not recurse.
    void ReportAgain(void*, const wchar_t* parText)
    {
      sReports.emplace_back(parText);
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
    const std::string expected = ("File : f.cpp @ 7\nTest : " + test).substr(0, ASSERT_FINAL_CRASH_MSG_SIZE - 1);
    EXPECT_EQ(std::strlen(assertFinalCrashMsg), ASSERT_FINAL_CRASH_MSG_SIZE - 1);
    EXPECT_EQ(std::string(assertFinalCrashMsg), expected);
  }

  TEST_F(AssertFinalFailedTest, CallbackReceivesTheWideReport)
  {
    SetSendReportCallback(&RecordReport);
    AssertFinalFailed("f.cpp", 7, "x", "y \xC3\xA9", false);
    ASSERT_EQ(sReports.size(), 1u);
    EXPECT_EQ(sReports[0], L"f.cpp(7): CRITICAL ERROR: (x): File : f.cpp @ 7\nTest : x\nCrash Infos :\ny \u00E9");
  }

  TEST_F(AssertFinalFailedTest, MalformedTextStillReachesTheCallback)
  {
    SetSendReportCallback(&RecordReport);
    AssertFinalFailed("f.cpp", 1, "x", "a\xFF" "b", false);
    ASSERT_EQ(sReports.size(), 1u);
    EXPECT_NE(sReports[0].find(L"a\uFFFDb"), std::wstring::npos);
  }

  TEST_F(AssertFinalFailedTest, IgnoredSitesMatchByFilePointerAndLine)
  {
    static const char fileA[] = "same.cpp";
    static const char fileB[] = "same.cpp"; // same text, other address
    TKovDialogImplStorageType cache;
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
    EXPECT_STREQ(assertFinalCrashMsg, "File : inner.cpp @ 2\nTest : again\nCrash Infos :\nnested");
  }

  TEST_F(AssertFinalFailedTest, CrashRequestAbortsEvenForAnIgnoredSite)
  {
    static const char file[] = "crash.cpp";
    TKovDialogImplStorageType cache;
    cache.push_back(KovPair<const char*, int>(file, 3));
    sKovDialogIgnoreAlwaysCache = &cache;
    EXPECT_DEATH(AssertFinalFailed(file, 3, "t", "boom", true), "");
  }
}
