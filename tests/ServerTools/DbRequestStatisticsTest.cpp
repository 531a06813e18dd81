/*
 * Exercises the statistics read, statistics write and leaderboard requests without a live
 * database. The fixture attaches each request to a TOperationOnDatabase that is never launched, so
 * InterpretRequestResult can be fed status codes and bodies directly while failures reach
 * FListener as events and FLog gathers the warnings. The last two tests launch real operations on
 * a TEmptyDatabaseAccesser, which answers them only when ProcessDatabaseOperation is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestStatistics.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/DatabaseTestListener.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::TDatabaseTestListener;
using Events = std::vector<std::string>;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  // A request attached to an operation that is never launched, so that its
  // failures reach a listener as they would in a run.
  class DbRequestStatisticsTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Built with the fixture's manager, accesser and listener, so every attached request reports
      // to FListener.
      FOperation = new TOperationOnDatabase(&FManager, &FAccesser, &FListener);
    }
    void TearDown() override
    {
      delete FOperation;  // never launched: still the creator's
    }
    // Each request fed answers by hand is attached first so its failures are heard as events.
    void Attach(IGenericDbStruct& parRequest) { parRequest.SetOperationOnDatabase(FOperation); }

    TNetworkOperationManager FManager;
    TEmptyDatabaseAccesser FAccesser;
    TDatabaseTestListener FListener;
    TOperationOnDatabase* FOperation = nullptr;
    Kovan::Testing::TLogCapture FLog;
  };
}

TEST_F(DbRequestStatisticsTest, DocumentNamesAndUrls)
{
  const estring server("http://127.0.0.1:5984/stats/");
  // A user statistic is named u, the first number, an underscore and the second number, under the
  // server URI; the hidden kind uses h instead of u.
  EXPECT_EQ(Str(TDbRequestGetStatistics(estring(), 25, 123, TDbStatisticsCategory::UserStat).GetURLRequest(server)), Str(server) + "u25_123");
  EXPECT_EQ(Str(TDbRequestGetStatistics(estring(), 25, 123, TDbStatisticsCategory::UserHiddenStat).GetURLRequest(server)), Str(server) + "h25_123");
  // A team statistic is t followed by its id; the first number plays no part.
  EXPECT_EQ(Str(TDbRequestGetStatistics(estring(), 0, 77, TDbStatisticsCategory::TeamStat).GetURLRequest(server)), Str(server) + "t77");
  // A base URL given to the constructor replaces the server argument, and the largest uint64_t is
  // written out in full.
  EXPECT_EQ(Str(TDbRequestGetStatistics(estring("http://other/db/"), 25, 18446744073709551615ull, TDbStatisticsCategory::UserStat).GetURLRequest(server)),
            "http://other/db/u25_18446744073709551615");
  // A raw key from outside is one path segment, whatever it holds.
  EXPECT_EQ(Str(TDbRequestGetStatistics(estring(), estring("../_all_docs?x=1#")).GetURLRequest(server)), Str(server) + "..%2F_all_docs%3Fx%3D1%23");
  // Length is not a category a key can be made for, so the key comes back empty.
  EXPECT_EQ(Str(TDbStatisticsCategory::FormatKey(TDbStatisticsCategory::Length, estring("1_2"))), "");
  // Spaces, slashes and every byte above 0x7F become percent escapes.
  EXPECT_EQ(Str(TCouchDBDatabaseAccesser::urlencode(estring("a b/\xC3\xA9"))), "a%20b%2F%C3%A9");
}

TEST_F(DbRequestStatisticsTest, ReadKeepsStringsAndNumberTextsAndSkipsTheRest)
{
  TDbRequestGetStatistics read(estring(), 25, 123, TDbStatisticsCategory::UserStat);
  Attach(read);
  // Six members are kept: _id, name, ELO, ratio, big and e. Numbers keep the exact text they were
  // written with, even beyond 64 bits; the array, the object, the boolean and null are skipped.
  read.InterpretRequestResult(
    200, R"({"_id":"u25_123","name":"Zo\u00e9","ELO":1500,"ratio":0.50,"big":12345678901234567890,"e":1E+3,"list":[1],"o":{"a":1},)"
         R"("t":true,"n":null,"name":"second"})");
  EXPECT_FALSE(read.HasError());
  EXPECT_TRUE(FListener.FEvents.empty());
  const TStatisticsValues& values = read.GetStats();
  EXPECT_EQ(values.size(), 6u);
  EXPECT_EQ(Str(values.Get(estring("_id"))), "u25_123");
  EXPECT_EQ(Str(values.Get(estring("name"))), "second");  // the later member wins
  EXPECT_EQ(Str(values.Get(estring("ELO"))), "1500");
  EXPECT_EQ(Str(values.Get(estring("ratio"))), "0.50");
  EXPECT_EQ(Str(values.Get(estring("big"))), "12345678901234567890");
  EXPECT_EQ(Str(values.Get(estring("e"))), "1E+3");
  // Skipped members are absent, not stored empty, so GetIFP gives null.
  EXPECT_EQ(values.GetIFP(estring("list")), nullptr);
}

TEST_F(DbRequestStatisticsTest, ReadFailuresReportOnceAndKeepTheValues)
{
  struct TCase
  {
    int Code;
    const char* Body;
    const char* Event;
    const char* WarningStart;  // null: no warning
  } cases[] = {
    {404, "{}", "fail:2", nullptr},
    {200, "[1,2]", "fail:0", "TDbRequestGetStatistics : type error on root JSON object"},
    {200, "", "fail:0", "TDbRequestGetStatistics : Error parsing JSON result\n"},
    {200, "{\"a\":\n\"x", "fail:0", "TDbRequestGetStatistics : Error parsing JSON result\n"},
  };
  for (const TCase& c : cases)
  {
    FListener.FEvents.clear();
    FLog.Clear();
    TDbRequestGetStatistics read(estring(), 1, 2, TDbStatisticsCategory::UserStat);
    // A value added before the answer must survive every failure below.
    read.AddStat("kept", "1");
    Attach(read);
    read.InterpretRequestResult(c.Code, c.Body);
    EXPECT_TRUE(read.HasError()) << c.Body;
    // Each failure is heard exactly once: a 404 as code 2 without a warning, every other failure
    // as code 0 with one warning.
    EXPECT_EQ(FListener.FEvents, (Events{c.Event})) << c.Body;
    EXPECT_EQ(read.GetStats().size(), 1u);
    const std::vector<std::string> warnings = FLog.Lines(LogSeverity::warn);
    if (c.WarningStart == nullptr)
      EXPECT_TRUE(warnings.empty());
    else
    {
      ASSERT_EQ(warnings.size(), 1u) << c.Body;
      EXPECT_EQ(warnings[0].rfind(c.WarningStart, 0), 0u) << warnings[0];
      // The parser's text is on the second line and cannot start a third.
      EXPECT_LE(std::count(warnings[0].begin(), warnings[0].end(), '\n'), 1) << warnings[0];
    }
  }
}

TEST_F(DbRequestStatisticsTest, WriteBuildsEscapedJsonAndUploadsItOnce)
{
  // The document URL comes from the constructor's base, so the server passed to GetURLRequest is
  // ignored.
  TDbRequestSetStatistics write(estring("http://127.0.0.1:5984/stats/"), 25, 123, TDbStatisticsCategory::UserStat);
  write.AddProperty("ELO", "1500");
  write.AddProperty("motto", "say \"hi\" \\ now\nand \xC3\xA9");
  write.AddProperty("a\"b", "x");
  // The first GetURLRequest closes the document: the property added afterwards never appears and
  // the second call does not close it again.
  EXPECT_EQ(Str(write.GetURLRequest(estring("http://unused/"))), "http://127.0.0.1:5984/stats/u25_123");
  write.AddProperty("late", "ignored");
  EXPECT_EQ(Str(write.GetURLRequest(estring())), "http://127.0.0.1:5984/stats/u25_123");  // closes once

  // _id comes first, then the members in the order added; quotes, backslashes and the newline are
  // escaped in names and values alike, while bytes above 0x7F are copied unchanged.
  const std::string expected = "{\"_id\":\"u25_123\",\"ELO\":\"1500\",\"motto\":\"say \\\"hi\\\" \\\\ now\\nand \xC3\xA9\",\"a\\\"b\":\"x\"}";
  EXPECT_EQ(Str(write.GetDocument()), expected);
  ASSERT_EQ(write.SizeDataToUpload_IFN(), expected.size());
  std::string uploaded;
  // A 7-byte buffer forces the upload through several partial copies; each call resumes where the
  // last one stopped and 0 marks the end.
  char chunk[7];
  while (size_t n = write.CopyDataToSend(chunk, sizeof chunk))
    uploaded.append(chunk, n);
  EXPECT_EQ(uploaded, expected);
  // Once drained, further calls keep returning 0 rather than starting over.
  EXPECT_EQ(write.CopyDataToSend(chunk, sizeof chunk), 0u);

  Attach(write);
  // 200 and 201 succeed; 409, 404 and 500 fail as codes 3, 2 and 0.
  const std::pair<int, const char*> outcomes[] = {{200, nullptr}, {201, nullptr}, {409, "fail:3"}, {404, "fail:2"}, {500, "fail:0"}};
  for (const auto& [code, event] : outcomes)
  {
    FListener.FEvents.clear();
    // Clears the error left by the previous outcome, so HasError reflects this code alone.
    write.ResetError();
    write.InterpretRequestResult(code, "");
    EXPECT_EQ(write.HasError(), event != nullptr) << code;
    EXPECT_EQ(FListener.FEvents, event != nullptr ? Events{event} : Events{}) << code;
  }
}

TEST_F(DbRequestStatisticsTest, LeaderboardUrlAndAnswers)
{
  TDbRequestGetLeaderboard top(estring("http://h/stats/"), estring("top elo"), 10, true, estring("[\"a\"]"));
  // The view name is encoded as one segment, and startkey, when given, is appended last as
  // percent-encoded JSON; without it the URL ends at limit.
  EXPECT_EQ(Str(top.GetURLRequest(estring())), "http://h/stats/_design/LB/_view/top%20elo?descending=true&limit=10&startkey=%5B%22a%22%5D");
  EXPECT_EQ(Str(TDbRequestGetLeaderboard(estring("http://h/stats/"), estring("elo"), 5, false).GetURLRequest(estring())),
            "http://h/stats/_design/LB/_view/elo?descending=false&limit=5");

  struct TCase
  {
    const char* Body;
    const char* Event;  // null: success
    int64_t Total, Offset;
    const char* Warning;
  } cases[] = {
    {R"({"total_rows":42,"offset":3,"rows":[{"key":[1500,"a"],"value":1}]})", nullptr, 42, 3, nullptr},
    {R"({"total_rows":42,"offset":3})", nullptr, 42, 3, nullptr},
    {R"({"total_rows":42,"rows":[]})", "fail:0", 42, 0, "TDbRequestGetLeaderboard : missing offset key"},
    {R"({"offset":1,"rows":[]})", "fail:0", 0, 1, "TDbRequestGetLeaderboard : missing total_rows key"},
    {R"({"total_rows":2,"offset":0,"rows":[{"key":[1]},{"value":2}]})", "fail:0", 2, 0, "TDbRequestGetLeaderboard : missing key key"},
    {"nope", "fail:0", 0, 0, "TDbRequestGetLeaderboard : Error parsing JSON result\n"},
    // Counts written as reals are truncated and held within 64 bits.
    {R"({"total_rows":1e300,"offset":-1e300})", nullptr, INT64_MAX, INT64_MIN, nullptr},
    {R"({"total_rows":12.9,"offset":99999999999999999999})", nullptr, 12, INT64_MAX, nullptr},
  };
  // A missing rows array is accepted; a missing count fails while the other count is still read; a
  // row without "key" fails after both counts are read; reals are truncated and clamped, so 1e300
  // and -1e300 give INT64_MAX and INT64_MIN, 12.9 gives 12, and 99999999999999999999 exceeds
  // INT64_MAX and clamps to it.
  for (const TCase& c : cases)
  {
    FListener.FEvents.clear();
    FLog.Clear();
    TDbRequestGetLeaderboard board(estring("http://h/stats/"), estring("elo"), 5, false);
    Attach(board);
    board.InterpretRequestResult(200, c.Body);
    EXPECT_EQ(FListener.FEvents, c.Event != nullptr ? Events{c.Event} : Events{}) << c.Body;
    EXPECT_EQ(board.GetTotalRowCount(), c.Total) << c.Body;
    EXPECT_EQ(board.GetOffset(), c.Offset) << c.Body;
    if (c.Warning != nullptr)
    {
      ASSERT_FALSE(FLog.Lines(LogSeverity::warn).empty()) << c.Body;
      EXPECT_EQ(FLog.Lines(LogSeverity::warn)[0].rfind(c.Warning, 0), 0u) << FLog.Lines(LogSeverity::warn)[0];
    }
    else
      EXPECT_TRUE(FLog.Lines(LogSeverity::warn).empty()) << c.Body;
  }
}

TEST_F(DbRequestStatisticsTest, EmptyAccesserAnswersAWholeOperationInOnePass)
{
  // On the heap because FDeleteRequestsWhenDone hands them to the listener for deletion once the
  // operation is done.
  auto* user = new TDbRequestGetStatistics(estring(), 25, 123, TDbStatisticsCategory::UserStat);
  auto* team = new TDbRequestGetStatistics(estring(), 0, 77, TDbStatisticsCategory::TeamStat);
  auto* operation = new TOperationOnDatabase(&FManager, &FAccesser, &FListener);
  operation->AddRequest(user);
  operation->AddRequest(team);
  // Runs as the operation ends: the user read holds the accesser's values, the document name under
  // @name and "0" under _id, and the team read has failed.
  FListener.FOnDone = [&](TOperationOnDatabase* parOperation) {
    EXPECT_TRUE(parOperation->IsRequestLaunched());
    EXPECT_EQ(Str(user->GetStats().Get(estring("@name"))), "u25_123");
    EXPECT_EQ(Str(user->GetStats().Get(estring("_id"))), "0");
    EXPECT_FALSE(user->HasError());
    EXPECT_TRUE(team->HasError());
  };
  FListener.FDeleteRequestsWhenDone = true;
  operation->RequestLaunchOperation();
  // Launching alone answers nothing; the accesser replies only when it is processed.
  EXPECT_TRUE(FListener.FEvents.empty());
  FAccesser.ProcessDatabaseOperation();
  // One pass answers both requests, the team failure then done, and the manager no longer holds
  // the operation.
  EXPECT_EQ(FListener.FEvents, (Events{"fail:0", "done"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST_F(DbRequestStatisticsTest, OperationWithoutRequestsEndsInsideItsLaunch)
{
  auto* operation = new TOperationOnDatabase(&FManager, &FAccesser, &FListener);
  // An operation with no requests still gets a valid id, yet it ends and is unregistered inside
  // RequestLaunchOperation itself.
  EXPECT_NE(operation->RequestLaunchOperation(), INVALID_OPERATION_ID);
  EXPECT_EQ(FListener.FEvents, (Events{"done"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}
