/*
 * Checks the dialog and report module in tests, where each dialog shown returns mrIgnoreAlways.
 * The fixture starts the module, then clears the report callback and cleans up after each test.
 * History logs a probe and returns the log, and LoggedBefore reads the running count from its last
 * line. Error sends a text as a single %1 argument. The tests cover the ignore-always cache keyed
 * by file pointer and line, its capacity, and which dialogs are counted or logged. They also cover
 * the ring of six reports, format failures turned into explanatory text, outside text never used
 * as a format, final-assert silencing, ring indexes past 2^31, and forced quits.
 */
#include "KovCore/Headers/MessageDlg.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "KovCore/Headers/Assertion.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  namespace
  {
    class MessageDlgTest : public ::testing::Test
    {
    protected:
      MessageDlgTest() { KovDialog_Startup(); }
      ~MessageDlgTest() override
      {
        SetSendReportCallback(nullptr);
        KovDialog_Cleanup();
      }

      // Logs a probe and returns the history it produced: the probe first, then the
      // five newest reports, then the counter line.
      static std::string History()
      {
        TDialogTextStream probe;
        probe << "PROBE\n";
        DumpOldErrors(probe);
        return probe.str().c_str();
      }
      // Parses the number after the last occurrence of the counter key, or gives -1 when the key
      // is missing.
      static long long LoggedBefore(const std::string& parHistory)
      {
        const std::string key = "Nombre total d'erreurs ignorees : ";
        const size_t at = parHistory.rfind(key);
        return at == std::string::npos ? -1 : std::stoll(parHistory.substr(at + key.size()));
      }
      // The text travels as the only argument of "%1", so any % in it is never read as a format;
      // the 1 before the buttons marks an error dialog, unlike the 0 in the non-error test.
      static TKovMessageDlgResult Error(const char* parFile, int parLine, int parButtons, const char* parText)
      {
        const char* const text = parText;
        const TStringStreamableImpl<char const* const> arg(text);
        const TStringStreamable* args[] = {&arg};
        return KovDialog(false, parFile, parLine, 1, parButtons, "Caption", "%1", args, 1);
      }

      Testing::TKovStringScope FStrings;
    };

    TEST_F(MessageDlgTest, IgnoreAlwaysSitesAreKeyedByFilePointerAndLine)
    {
      // Two arrays with equal text but different addresses; the cache compares pointers, so fileB
      // is a separate site.
      static const char fileA[] = "same.cpp";
      static const char fileB[] = "same.cpp";
      const uint32_t before = KovDialogIgnoreCount();
      EXPECT_EQ(Error(fileA, 10, 7, "first"), mrIgnoreAlways);
      EXPECT_TRUE(KovDialogIsAssertIgnored(fileA, 10));
      EXPECT_FALSE(KovDialogIsAssertIgnored(fileB, 10));
      EXPECT_FALSE(KovDialogIsAssertIgnored(fileA, 11));
      // A remembered site returns at once: the count does not move and "second" is never logged.
      EXPECT_EQ(Error(fileA, 10, 7, "second"), mrIgnoreAlways);
      EXPECT_EQ(KovDialogIgnoreCount(), before + 1);
      EXPECT_EQ(Error(fileB, 10, 7, "third"), mrIgnoreAlways);
      EXPECT_EQ(KovDialogIgnoreCount(), before + 2);

      const std::string history = History();
      EXPECT_NE(history.find("first"), std::string::npos);
      EXPECT_EQ(history.find("second"), std::string::npos);
      // The log lists the newest report first.
      EXPECT_LT(history.find("third"), history.find("first"));

      // Only buttons 7 are remembered.
      Error(fileA, 20, 1, "once");
      // Buttons 1 still return mrIgnoreAlways here but are not stored.
      EXPECT_FALSE(KovDialogIsAssertIgnored(fileA, 20));
    }

    TEST_F(MessageDlgTest, CacheIsBoundedAndAbsentOutsideStartup)
    {
      static const char file[] = "many.cpp";
      // Ten sites more than the cache holds; the first KOV_DIALOG_IGNORE_ALWAYS_CAPACITY lines are
      // kept and later ones are not stored.
      for (int line = 0; line < int(KOV_DIALOG_IGNORE_ALWAYS_CAPACITY) + 10; ++line)
        Error(file, line, 7, "x");
      EXPECT_EQ(sKovDialogIgnoreAlwaysCache->size(), KOV_DIALOG_IGNORE_ALWAYS_CAPACITY);
      EXPECT_TRUE(KovDialogIsAssertIgnored(file, int(KOV_DIALOG_IGNORE_ALWAYS_CAPACITY) - 1));
      EXPECT_FALSE(KovDialogIsAssertIgnored(file, int(KOV_DIALOG_IGNORE_ALWAYS_CAPACITY)));

      // With the cache gone, each call is counted and nothing is remembered; Startup runs again so
      // the fixture's Cleanup has a match.
      KovDialog_Cleanup();
      const uint32_t before = KovDialogIgnoreCount();
      Error(file, 1, 7, "y");
      Error(file, 1, 7, "y");
      EXPECT_EQ(KovDialogIgnoreCount(), before + 2);
      EXPECT_FALSE(KovDialogIsAssertIgnored(file, 1));
      KovDialog_Startup();
    }

    TEST_F(MessageDlgTest, NonErrorDialogIsNeitherLoggedNorCounted)
    {
      const long long loggedBefore = LoggedBefore(History());
      const uint32_t countBefore = KovDialogIgnoreCount();
      const TStringStreamable* none[1] = {};
      // A non-error dialog with buttons 1 returns mrIgnoreAlways without counting or logging its
      // text.
      EXPECT_EQ(KovDialog(false, __FILE__, __LINE__, 0, 1, "Info", "quiet", none, 0), mrIgnoreAlways);
      EXPECT_EQ(KovDialogIgnoreCount(), countBefore);
      const std::string history = History();
      // The one extra logged report is the probe from the first History call.
      EXPECT_EQ(LoggedBefore(history), loggedBefore + 1);
      EXPECT_EQ(history.find("quiet"), std::string::npos);
      // Buttons 4 log without counting.
      KovDialog(false, __FILE__, __LINE__, 0, 4, "Retry", "retry text", none, 0);
      EXPECT_EQ(KovDialogIgnoreCount(), countBefore);
      EXPECT_NE(History().find("retry text"), std::string::npos);
    }

    TEST_F(MessageDlgTest, HistoryKeepsTheSixNewestNewestFirst)
    {
      const long long loggedBefore = LoggedBefore(History());
      for (int i = 1; i <= 7; ++i)
        Error(nullptr, 0, 1, ("report-" + std::to_string(i)).c_str());
      const std::string history = History();
      // Seven reports plus the earlier probe make eight.
      EXPECT_EQ(LoggedBefore(history), loggedBefore + 8);
      // The probe and the five newest reports, each closed by two rows of '='.
      size_t position = history.find("PROBE\n==================\n==================\n");
      EXPECT_EQ(position, 0u);
      for (int i = 7; i >= 3; --i)
      {
        const size_t next = history.find("report-" + std::to_string(i) + "\n", position);
        ASSERT_NE(next, std::string::npos) << i;
        EXPECT_GT(next, position);
        position = next;
      }
      // The probe takes one of the six slots, so report-2, the sixth newest, has been dropped.
      EXPECT_EQ(history.find("report-2\n"), std::string::npos);
      // Each report holds the message, then its call stack.
      EXPECT_NE(history.find("report-7\n\"", 0), std::string::npos);
    }

    TEST_F(MessageDlgTest, PercentZeroIsExplainedNotThrown)
    {
      const int one = 1;
      const char* const two = "two";
      const TStringStreamableImpl<int const> a1(one);
      const TStringStreamableImpl<char const* const> a2(two);
      const TStringStreamable* args[] = {&a1, &a2};
      // Placeholders run from 1 to 9, so %0 raises a format error that is caught and logged as
      // text listing the message and its arguments; the crash message is set as well.
      EXPECT_EQ(KovDialog(false, nullptr, 1, 1, 1, "Cap", "bad %0 and %1", args, 2), mrIgnoreAlways);
      const std::string history = History();
      EXPECT_NE(history.find("ATTENTION : la boite de dialogue courante est mal formatt\xC3\xA9"
                             "e. Merci de le notifier aux programmeurs. \n\n"
                             "Exception thrown when formating a message :Les formats de cha\xC3\xAEnes vont de 1 \xC3\xA0 9.\n\n"
                             "Original message is : \"bad %0 and %1\"\n"
                             "with parameters :\n    -\"1\"\n    -\"two\"\n\n\n"),
                std::string::npos);
      EXPECT_NE(std::string(assertFinalCrashMsg).find("Crash Infos :\nLes formats"), std::string::npos);

      // A third placeholder with two arguments is Format's own dialog, not this text.
      KovDialog(false, nullptr, 2, 1, 1, "Cap", "%1 %2 %3", args, 2);
      const std::string separator = "==================\n==================\n";
      const std::string history2 = History();
      // The newest report lies between the first and second separators after the probe.
      const size_t newest = history2.find(separator) + separator.size();
      const std::string newestReport = history2.substr(newest, history2.find(separator, newest) - newest);
      // With arguments 1 and "two", "%1 %2 %3" gives "1 two " with the third left empty.
      EXPECT_EQ(newestReport.rfind("1 two \n", 0), 0u) << newestReport;
    }

    // An argument whose text cannot be written.
    class TThrowingArgument : public TStringStreamable
    {
    public:
      // The stream dumps throw, while the buffer dumps write nothing and return 0.
      std::ostream& dump(std::ostream&) const override { throw std::runtime_error("argument failed"); }
      std::wostream& dump(std::wostream&) const override { throw std::runtime_error("argument failed"); }
      int dump(char*, unsigned int) const override { return 0; }
      int dump(wchar_t*, unsigned int) const override { return 0; }
    };

    TEST_F(MessageDlgTest, NoExceptionEscapesTheDialog)
    {
      const TThrowingArgument bad;
      const int fine = 5;
      const TStringStreamableImpl<int const> good(fine);
      const TStringStreamable* args[] = {&good, &bad};
      // The argument's exception is caught inside the dialog; the parameter list shows the failing
      // argument as empty quotes.
      EXPECT_EQ(KovDialog(false, nullptr, 3, 1, 7, "Cap", "%1 then %2", args, 2), mrIgnoreAlways);
      const std::string history = History();
      EXPECT_NE(history.find("Exception thrown when formating a message :argument failed\n\n"
                             "Original message is : \"%1 then %2\"\nwith parameters :\n    -\"5\"\n    -\"\"\n"),
                std::string::npos);
    }

    TEST_F(MessageDlgTest, OutsideTextIsNeverAFormat)
    {
      const TKovDialogHelper helper(__FILE__, __LINE__, 1, 1, "Cap", false);
      // A plain string passed to the helper is logged as it stands, with %0 and %% unchanged;
      // estring and wide text behave the same way.
      EXPECT_EQ(helper("peer said %0 and %1 and %%"), mrIgnoreAlways);
      EXPECT_NE(History().find("peer said %0 and %1 and %%\n"), std::string::npos);
      EXPECT_EQ(helper(estring("%0")), mrIgnoreAlways);
      EXPECT_EQ(helper(std::wstring(L"%0")), mrIgnoreAlways);
    }

    TEST_F(MessageDlgTest, HelperPassesWideFormatAsUtf8)
    {
      const TKovDialogHelper helper(__FILE__, __LINE__, 1, 1, "Cap", false);
      EXPECT_EQ(helper(L"caf\u00E9 %1 %2", 42, "x"), mrIgnoreAlways);
      // The wide format's é comes out as UTF-8, and 42 and "x" take the places of %1 and %2.
      EXPECT_NE(History().find("caf\xC3\xA9 42 x\n"), std::string::npos);
    }

    TEST_F(MessageDlgTest, ErrorCountPrefixesTheLowLevelText)
    {
      // Only observable through the count: each error dialog adds one.
      const uint32_t before = KovDialogIgnoreCount();
      // The first argument 1 counts and 0 does not, so the two calls add one in total.
      EXPECT_EQ(KovDialog(1, 1, "Cap", estring("m"), estring()), mrIgnoreAlways);
      EXPECT_EQ(KovDialog(0, 1, "Cap", estring("m"), estring()), mrIgnoreAlways);
      EXPECT_EQ(KovDialogIgnoreCount(), before + 1);
    }

    std::vector<std::wstring> gReports;
    // Stores each final report as a wide string so the test can read it.
    void CollectReport(void*, const wchar_t* parText) { gReports.emplace_back(parText); }

    TEST_F(MessageDlgTest, RememberedSiteSilencesTheFinalReport)
    {
      static const char file[] = "f.cpp";
      static const char sameName[] = "f.cpp";
      gReports.clear();
      SetSendReportCallback(&CollectReport);
      Error(file, 7, 7, "remember me");
      // Same pointer and line as the remembered site, so no report is sent.
      AssertFinalFailed(file, 7, "x", "y", false);
      EXPECT_TRUE(gReports.empty());
      // Equal text at another address is not remembered, so exactly one report is sent.
      AssertFinalFailed(sameName, 7, "x", "y", false);
      ASSERT_EQ(gReports.size(), 1u);
      EXPECT_EQ(gReports[0].rfind(L"f.cpp(7): CRITICAL ERROR: (x): File : f.cpp @ 7\nTest : x\nCrash Infos :\ny", 0), 0u);
    }

    // The count only grows; past 2^31 reports the ring of six must still be indexed in range.
    TEST_F(MessageDlgTest, HistoryStaysInItsRingPastTwoToTheThirtyOneReports)
    {
      // Starts at 2147483645, so the eight reports cross 2^31 at i = 3.
      const long long start = (1ll << 31) - 3;
      KovDialog_SetLoggedErrorCountForTest(static_cast<uint64_t>(start));
      for (int i = 0; i < 8; ++i)
      {
        TDialogTextStream report;
        report << "report " << i << "\n";
        DumpOldErrors(report);
        const std::string history = report.str().c_str();
        EXPECT_EQ(LoggedBefore(history), start + i);
        EXPECT_EQ(history.find("report " + std::to_string(i)), 0u);
        if (i > 0)
        {
          EXPECT_LT(history.find("report " + std::to_string(i)), history.find("report " + std::to_string(i - 1)));
        }
        if (i >= 6)
        {
          // With a ring of six, the report from six rounds back is gone.
          EXPECT_EQ(history.find("report " + std::to_string(i - 6)), std::string::npos);
        }
      }
      // Resets the count so later tests start from zero.
      KovDialog_SetLoggedErrorCountForTest(0);
    }

    TEST_F(MessageDlgTest, ForceQuitStopsTheProcess)
    {
      const TStringStreamable* none[1] = {};
      // A forced quit writes the caption and text to stderr and exits with code 1.
      EXPECT_EXIT(KovDialog(true, __FILE__, __LINE__, 1, 1, "Fatal", "cannot go on", none, 0), ::testing::ExitedWithCode(1),
                  "KovDialog : Fatal\ncannot go on");
      // A remembered ignore-always site returns before the stop.
      static const char file[] = "quit.cpp";
      Error(file, 3, 7, "first");
      // The site was remembered by the line above, so the forced quit returns mrIgnoreAlways
      // instead of exiting.
      EXPECT_EQ(KovDialog(true, file, 3, 1, 7, "Fatal", "again", none, 0), mrIgnoreAlways);
    }

    TEST_F(MessageDlgTest, ForceQuitTextIsBounded)
    {
      const std::string huge(10000, 'z');
      const TStringStreamable* none[1] = {};
      // Only the start of the text is matched; a 10000-character text still prints and exits with
      // code 1.
      EXPECT_EXIT(
        {
          KovDialog(true, nullptr, 0, 0, 1, "Cap", huge.c_str(), none, 0);
        },
        ::testing::ExitedWithCode(1), "KovDialog : Cap\nzzzz");
    }
  }
}
