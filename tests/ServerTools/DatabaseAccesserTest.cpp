/*
 * Tests the CouchDB accesser and its database operations over real HTTP, against an in-memory
 * pouchdb-server and a python peer that gives answers a real database would not. The fixture
 * starts both processes once per suite. Each test builds an accesser, launches operations through
 * Run and pumps ProcessDatabaseOperation until its listener records "done". Listeners record what
 * they are told as strings such as "fail:0" and "done". A shared fake clock lets tests move time
 * forward by hand, for time-outs and for the once-a-second error log, without waiting.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestGameDocuments.h"
#include "ServerTools/Headers/DbRequestStatistics.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/DatabaseTestListener.h"
#include "TestSupport/FakeHostLookups.h"
#include "TestSupport/LimitedLog.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/OperationsEndGuard.h"
#include "TestSupport/PouchDbServer.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::TChildProcess;
using Kovan::Testing::TDatabaseTestListener;
using Kovan::Testing::TOperationsEndGuard;
using Kovan::Testing::TPouchDbServer;
using Events = std::vector<std::string>;

namespace
{
  // Registered as gtest environments during static initialisation; the pointers are kept only so
  // that the calls run.
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  [[maybe_unused]] auto* gCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  // Fake time in milliseconds, shared by every test that installs FakeClock; it is never reset, so
  // tests add to it rather than set it. FakeClock scales it by 1e6, so the starting 1000.0 gives a
  // counter of 1000000000.
  double gNowMs = 1000.0;
  THighPerformanceCounter FakeClock() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }

  // Copies with the explicit size, so bytes after an embedded zero are kept and gtest prints
  // readable std::string values.
  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  // One blocking transfer through the toolkit, to seed the database: returns the status.
  long Send(const std::string& parUrl, const std::string& parBody)
  {
    // The body to upload and how many of its bytes libcurl has already taken.
    struct TState
    {
      std::string Body;
      size_t Sent = 0;
    } state{parBody};
    // Upload callback: hands over at most s*n of the bytes left and returns 0 once all are sent,
    // which ends the upload; a 30-byte body read into 16-byte buffers gives 16, then 14, then 0.
    auto read = [](char* b, size_t s, size_t n, void* u) -> size_t {
      auto* st = static_cast<TState*>(u);
      const size_t k = std::min(s * n, st->Body.size() - st->Sent);
      memcpy(b, st->Body.data() + st->Sent, k);
      st->Sent += k;
      return k;
    };
    // The answer body is dropped, but the full size is returned, since libcurl treats a shorter
    // count as a write error.
    auto write = [](char*, size_t s, size_t n, void*) -> size_t { return s * n; };
    // Uses the same toolkit transfer calls as the code under test, so seeding exercises the same
    // path.
    CURLM* multi = HttpTransfer::CreateMulti();
    CURL* easy = HttpTransfer::CreateEasy();
    HttpTransfer::PrepareTransfer(easy, parUrl.c_str(), write, nullptr, read, &state, parBody.size());
    HttpTransfer::Attach(multi, easy);
    CURL* done = nullptr;
    int result = 0;
    // The 30-second limit keeps a stuck server from hanging the suite; when it passes, the loop
    // stops and the status read so far is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HttpTransfer::NextFinished(multi, done, result) && std::chrono::steady_clock::now() < deadline)
    {
      HttpTransfer::Perform(multi);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read before the easy handle is detached and destroyed.
    const long status = HttpTransfer::ResponseCode(easy);
    HttpTransfer::Detach(multi, easy);
    HttpTransfer::DestroyEasy(easy);
    HttpTransfer::DestroyMulti(multi);
    return status;
  }

  // pouchdb-server in memory (a CouchDB-compatible database) and the python
  // endpoint for answers a real database never gives, both on free loopback ports.
  class DatabaseAccesserTest : public ::testing::Test
  {
  protected:
    // The peer is started before the pouch server, so the two processes come up at the same time.
    static void SetUpTestSuite()
    {
      sPeer = new TChildProcess({"python3", KOV_SOURCE_DIR "/tests/ServerTools/http_peer.py"});
      // The peer starts meanwhile. No database yet: the toolkit under test creates it.
      sPouch = new TPouchDbServer(std::vector<std::string>());
      std::string port;
      // Waits up to 90 seconds for the port the peer prints; atoi gives 0 for an empty or bad
      // line, and SetUp asserts on that.
      sPeer->ReadLine(port, std::chrono::seconds(90));
      sPeerPort = std::atoi(port.c_str());
      // A PUT of "{}" to the database URL creates the database and must answer 201; if the server
      // is not ready, Send is never called.
      sPouchReady = sPouch->Ready() && Send(Pouch(""), "{}") == 201;  // creates the database
    }
    static void TearDownTestSuite()
    {
      delete sPouch;
      delete sPeer;
    }
    // A start-up failure in SetUpTestSuite therefore fails every test rather than skipping it.
    void SetUp() override
    {
      // A peer that did not come up fails the test (it is not skipped).
      ASSERT_GT(sPeerPort, 0) << "the python endpoint did not start";
      ASSERT_TRUE(sPouchReady) << "pouchdb-server did not start (run tools/install-deps.sh)";
      // Restores the default transfer settings, since a test may narrow them, as the MaxBodyBytes
      // case does.
      SetHttpTransferSettings(THttpTransferSettings());
    }
    // The accesser goes first, so its operations end while the manager still exists; then any
    // operation left is killed, and the default settings are put back.
    void TearDown() override
    {
      FAccesser.reset();
      FManager.KillAllOperations(true);
      SetHttpTransferSettings(THttpTransferSettings());
    }

    // URL of a document in the "stats" database; an empty name gives the database itself.
    static std::string Pouch(const std::string& parDoc) { return sPouch->Url("stats/" + parDoc); }
    // Builds a URL on the python peer, on the loopback port it printed at start.
    static std::string Peer(const std::string& parPath) { return "http://127.0.0.1:" + std::to_string(sPeerPort) + parPath; }

    // Replacing FAccesser deletes any previous accesser; parConnections is the size of its
    // connection pool, which the "available 20" checks match.
    void MakeAccesser(const std::string& parServerURI, int parConnections = 20)
    {
      FAccesser = std::make_unique<TCouchDBDatabaseAccesser>(estring(parServerURI.c_str()), parConnections);
      FAccesser->ReloadConfigFile();
      FRawAccesser = FAccesser.get();
    }

    // Launches one operation over the requests for the listener.
    TOperationOnDatabase* Run(TDatabaseTestListener& parListener, std::vector<IGenericDbStruct*> parRequests, double parTimeOut = 60000.0)
    {
      // Launched operations are not deleted here; the test that deletes one itself does so only
      // because it was never launched.
      auto* operation = new TOperationOnDatabase(&FManager, FRawAccesser, &parListener, parTimeOut);
      for (IGenericDbStruct* request : parRequests)
        operation->AddRequest(request);
      operation->RequestLaunchOperation();
      return operation;
    }

    // Polls the accesser every 2 ms for at most 30 real seconds and does not fail on its own when
    // the deadline passes; the caller's expectations catch that.
    void PumpUntil(const std::function<bool()>& parDone)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!parDone() && std::chrono::steady_clock::now() < deadline)
      {
        FAccesser->ProcessDatabaseOperation();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // True only when the last recorded event is "done", so an operation that failed without
    // finishing does not count.
    static bool Done(const TDatabaseTestListener& parListener) { return !parListener.FEvents.empty() && parListener.FEvents.back() == "done"; }

    static TPouchDbServer* sPouch;
    static TChildProcess* sPeer;
    static int sPeerPort;
    static bool sPouchReady;
    // Declared before FAccesser, so it is destroyed after it: members are destroyed in reverse
    // order.
    TNetworkOperationManager FManager;
    std::unique_ptr<TCouchDBDatabaseAccesser> FAccesser;
    // As the server holds it: still readable while the accesser is being deleted.
    TCouchDBDatabaseAccesser* FRawAccesser = nullptr;
    // Collects log lines for the checks on warnings; tests clear it between cases.
    Kovan::Testing::TLogCapture FLog;
  };
  TPouchDbServer* DatabaseAccesserTest::sPouch = nullptr;
  TChildProcess* DatabaseAccesserTest::sPeer = nullptr;
  // Zero means the peer never reported a port, which SetUp treats as a failure.
  int DatabaseAccesserTest::sPeerPort = 0;
  bool DatabaseAccesserTest::sPouchReady = false;
}

// The unknown user comes first, so the test shows that the 404 fails only that read and the
// operation still reads the next one.
TEST_F(DatabaseAccesserTest, ReadsUserStatisticsThenA404WithoutStoppingTheOperation)
{
  // The document id "u25_123" is the one the request for 25 and 123 reads, as the "_id" check
  // below confirms.
  ASSERT_EQ(Send(Pouch("u25_123"), R"({"ELO":1500,"ratio":2.5,"name":"Zo\u00e9","tags":[1,2],"flag":true})"), 201);
  MakeAccesser(Pouch(""));
  TDatabaseTestListener listener;
  TDbRequestGetStatistics missing(estring(), 25, 999, TDbStatisticsCategory::UserStat);
  TDbRequestGetStatistics user(estring(), 25, 123, TDbStatisticsCategory::UserStat);
  const TOperationsEndGuard ended(FManager);
  Run(listener, {&missing, &user});
  PumpUntil([&] { return Done(listener); });

  // One failure for the missing document, then "done" for the whole operation.
  EXPECT_EQ(listener.FEvents, (Events{"fail:2", "done"}));
  EXPECT_TRUE(missing.HasError());
  EXPECT_TRUE(missing.IsUnregistered());
  EXPECT_FALSE(user.HasError());
  const TStatisticsValues& values = user.GetStats();
  EXPECT_EQ(Str(values.Get(estring("ELO"))), "1500");
  EXPECT_EQ(Str(values.Get(estring("ratio"))), "2.5");
  EXPECT_EQ(Str(values.Get(estring("name"))), "Zo\xC3\xA9");
  EXPECT_EQ(Str(values.Get(estring("_id"))), "u25_123");
  EXPECT_NE(values.GetIFP(estring("_rev")), nullptr);
  EXPECT_EQ(values.GetIFP(estring("tags")), nullptr);
  EXPECT_EQ(values.GetIFP(estring("flag")), nullptr);
  // A missing document logs no warning, and afterwards every connection is back in the pool and
  // the manager holds nothing.
  EXPECT_TRUE(FLog.Lines(LogSeverity::warn).empty());
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
  EXPECT_EQ(FAccesser->GetAvailableCount(), 20u);
}

TEST_F(DatabaseAccesserTest, WriteIsReadBackAndASecondWriteConflicts)
{
  MakeAccesser(Pouch(""));
  // Each call makes a fresh heap request with a quote, a backslash and a newline, to check JSON
  // escaping both ways; listeners that delete their requests own them.
  auto write = [&] {
    auto* set = new TDbRequestSetStatistics(estring(Pouch("").c_str()), 25, 456, TDbStatisticsCategory::UserStat);
    set->AddProperty("ELO", "1500");
    set->AddProperty("motto", "say \"hi\" \\ now\nok");
    return set;
  };
  TDatabaseTestListener first;
  first.FDeleteRequestsWhenDone = true;
  Run(first, {write()});
  PumpUntil([&] { return Done(first); });
  EXPECT_EQ(first.FEvents, (Events{"done"}));

  TDatabaseTestListener second;
  second.FDeleteRequestsWhenDone = true;
  TDbRequestGetStatistics readBack(estring(), 25, 456, TDbStatisticsCategory::UserStat);
  auto* again = write();
  // Built directly, with the default time-out, instead of through Run.
  auto* operation = new TOperationOnDatabase(&FManager, FAccesser.get(), &second);
  operation->AddRequest(again);
  operation->RequestLaunchOperation();
  PumpUntil([&] { return Done(second); });
  // The second write of the same document, sent without its revision, is expected to fail with
  // "fail:3" while the operation still ends with "done".
  EXPECT_EQ(second.FEvents, (Events{"fail:3", "done"}));

  TDatabaseTestListener third;
  // readBack was declared earlier but runs only now, after both writes.
  const TOperationsEndGuard ended(FManager);
  Run(third, {&readBack});
  PumpUntil([&] { return Done(third); });
  EXPECT_EQ(third.FEvents, (Events{"done"}));
  // The text escaped by the first write comes back exactly as written.
  EXPECT_EQ(Str(readBack.GetStats().Get(estring("ELO"))), "1500");
  EXPECT_EQ(Str(readBack.GetStats().Get(estring("motto"))), "say \"hi\" \\ now\nok");
  EXPECT_EQ(Str(readBack.GetStats().Get(estring("_id"))), "u25_456");
}

TEST_F(DatabaseAccesserTest, UnexpectedAnswersFailWithTheirWarnings)
{
  THttpTransferSettings settings;
  // A 1000-byte limit makes the peer's "/shape/big/" answer overflow, which libcurl reports as a
  // failed write.
  settings.MaxBodyBytes = 1000;
  SetHttpTransferSettings(settings);
  // A free port with no listener, so connecting to it is refused.
  const int closedPort = Kovan::Testing::FindFreeLowPort();
  struct TCase
  {
    std::string Base;
    const char* Event;
    const char* Warning;
  } cases[] = {
    {Peer("/shape/ok/"), nullptr, nullptr},
    {Peer("/shape/array/"), "fail:0", "TDbRequestGetStatistics : type error on root JSON object"},
    {Peer("/shape/bad/"), "fail:0", "TDbRequestGetStatistics : Error parsing JSON result\n"},
    {Peer("/shape/status500/"), "fail:0", "Curl HTTP 500 error"},
    {Peer("/shape/status204/"), "fail:0", "Curl HTTP 204 error"},
    {Peer("/shape/big/"), "fail:0", "Curl error result returned : Failed writing received data to disk/application"},
    {"http://127.0.0.1:" + std::to_string(closedPort) + "/stats/", "fail:0", "Curl error result returned : Couldn't connect to server"},
  };
  // Each case gets a fresh log and accesser; Event and Warning are null when the read should
  // succeed.
  for (const TCase& c : cases)
  {
    FLog.Clear();
    MakeAccesser(c.Base);
    TDatabaseTestListener listener;
    TDbRequestGetStatistics read(estring(), 1, 2, TDbStatisticsCategory::UserStat);
    const TOperationsEndGuard ended(FManager);
    Run(listener, {&read});
    PumpUntil([&] { return Done(listener); });
    // Every unexpected answer fails the single read with "fail:0" and still ends the operation
    // with "done".
    EXPECT_EQ(listener.FEvents, c.Event != nullptr ? (Events{c.Event, "done"}) : Events{"done"}) << c.Base;
    EXPECT_EQ(read.HasError(), c.Event != nullptr) << c.Base;
    if (c.Warning == nullptr)
    {
      EXPECT_TRUE(FLog.Lines(LogSeverity::warn).empty()) << c.Base;
      EXPECT_EQ(Str(read.GetStats().Get(estring("a"))), "1");
    }
    else
    {
      ASSERT_EQ(FLog.Lines(LogSeverity::warn).size(), 1u) << c.Base;
      // rfind(..., 0) == 0 checks that the warning begins with the expected text, since the logged
      // line may go on after it.
      EXPECT_EQ(FLog.Lines(LogSeverity::warn)[0].rfind(c.Warning, 0), 0u) << FLog.Lines(LogSeverity::warn)[0];
    }
  }
}

// A database that is down fails every login's two reads: each kind of error is
// written once a second, and the count left out comes in the pass after its
// second or when the accesser goes.
TEST_F(DatabaseAccesserTest, ErrorsOfManyReadsAreWrittenOnceASecondWithTheCountLeftOut)
{
  struct TCase
  {
    std::string Base;
    std::string Event;
    std::string Kind;
  } cases[] = {
    {Peer("/shape/status500/"), "Curl HTTP 500 error", "Curl HTTP error"},
    {"http://127.0.0.1:" + std::to_string(Kovan::Testing::FindFreeLowPort()) + "/stats/", "Curl error result returned : Couldn't connect to server",
     "Curl error result returned"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Base);
    FLog.Clear();
    MakeAccesser(c.Base);
    // Only the log's rate limit uses this clock; operation time-outs still run on the manager's
    // own clock.
    FAccesser->SetLogClock(&FakeClock);
    std::vector<std::unique_ptr<TDatabaseTestListener>> listeners;
    // Earlier logins' listeners stay to the round's end: a read that a failed
    // pump left running is told when the accesser goes, and needs its listener.
    auto logins = [&](size_t parCount) {
      // Only the listeners added by this batch are waited for and checked.
      const size_t first = listeners.size();
      for (size_t i = 0; i < parCount; ++i)
      {
        listeners.push_back(std::make_unique<TDatabaseTestListener>());
        listeners.back()->FDeleteRequestsWhenDone = true;
        Run(*listeners.back(), {new TDbRequestGetStatistics(estring(), 0, i, TDbStatisticsCategory::UserStat),
                                new TDbRequestGetStatistics(estring(), 25, i, TDbStatisticsCategory::UserStat)});
      }
      PumpUntil([&] {
        for (size_t i = first; i < listeners.size(); ++i)
          if (!Done(*listeners[i]))
            return false;
        return true;
      });
      for (size_t i = first; i < listeners.size(); ++i)
        ASSERT_EQ(listeners[i]->FEvents, (Events{"fail:0", "fail:0", "done"}));
    };
    auto expectLines = [&](std::vector<std::string> parLines) {
      EXPECT_EQ(FLog.Lines(LogSeverity::warn), parLines);
      // Also checks that nothing of any severity was logged besides these warnings.
      EXPECT_EQ(FLog.Lines().size(), parLines.size());
    };

    // Thirty logins of two reads each give 60 failures: the first is written and the other 59 are
    // held back.
    logins(30);
    expectLines({c.Event});
    // At 999 ms the second has not yet passed, so no count is written; at exactly 1000 ms it is.
    gNowMs += 999.0;
    FAccesser->ProcessDatabaseOperation();
    expectLines({c.Event});
    gNowMs += 1.0;
    FAccesser->ProcessDatabaseOperation();
    expectLines({c.Event, c.Kind + ": 59 more left out"});
    // The count took the second: the next failures wait for the accesser's end.
    logins(5);
    FAccesser.reset();
    expectLines({c.Event, c.Kind + ": 59 more left out", c.Kind + ": 10 more left out"});
    std::string log;
    for (const std::string& line : FLog.Lines())
      log += line + "\n";
    // 1 written plus 59 plus 10 left out accounts for all 70 failures.
    EXPECT_EQ(Kovan::Testing::LoggedEvents(log, c.Event, c.Kind), 70u);
  }
}

TEST_F(DatabaseAccesserTest, TwentyFirstRequestWaitsForAConnection)
{
  // An empty stats URL reads from the accesser's "/hang/" base, where no answer comes; a given URL
  // is read from instead.
  MakeAccesser(Peer("/hang/"));
  std::vector<std::unique_ptr<TDatabaseTestListener>> listeners;
  std::vector<std::unique_ptr<TDbRequestGetStatistics>> requests;
  std::vector<TOperationOnDatabase*> hanging;
  auto start = [&](const std::string& parStatsURL) {
    listeners.push_back(std::make_unique<TDatabaseTestListener>());
    // requests.size() is evaluated before push_back, so the user ids run 0, 1, 2 and so on.
    requests.push_back(std::make_unique<TDbRequestGetStatistics>(estring(parStatsURL.c_str()), 1, requests.size(), TDbStatisticsCategory::UserStat));
    return Run(*listeners.back(), {requests.back().get()});
  };
  for (int i = 0; i < 19; ++i)
    hanging.push_back(start(""));
  // The twentieth read fills the pool of 20; the next one must wait.
  start(Peer("/slow/"));
  EXPECT_EQ(FAccesser->GetBusyCount(), 20u);
  start(Peer("/shape/ok/"));
  EXPECT_EQ(FAccesser->GetWaitingCount(), 1u);

  // The 21st starts once the slow answer frees its connection.
  TDatabaseTestListener& slow = *listeners[19];
  TDatabaseTestListener& waiting = *listeners[20];
  // Pumping until the waiting read is done proves that the slow read's freed connection went to
  // it.
  PumpUntil([&] { return Done(waiting); });
  EXPECT_EQ(slow.FEvents, (Events{"done"}));
  EXPECT_EQ(waiting.FEvents, (Events{"done"}));
  EXPECT_EQ(Str(requests[20]->GetStats().Get(estring("a"))), "1");

  // A connection freed by withdrawing an operation reaches a waiting request in
  // the next pass, though no transfer finished.
  hanging.push_back(start(""));
  start(Peer("/shape/ok/"));
  EXPECT_EQ(FAccesser->GetWaitingCount(), 1u);
  // Killing frees a connection at once but hands it to no one; the waiting read gets it only in
  // the next pass.
  hanging[0]->Kill();
  EXPECT_TRUE(listeners[0]->FEvents.empty());  // a killed operation tells nothing
  EXPECT_EQ(FAccesser->GetAvailableCount(), 1u);
  FAccesser->ProcessDatabaseOperation();
  EXPECT_EQ(FAccesser->GetWaitingCount(), 0u);
  EXPECT_EQ(FAccesser->GetBusyCount(), 20u);
  PumpUntil([&] { return Done(*listeners.back()); });
  EXPECT_EQ(listeners.back()->FEvents, (Events{"done"}));

  // The hanging ones end with the accesser, before their requests and listeners go.
  FAccesser.reset();
  // Only listeners 1 to 18 are checked: listener 0 was killed, 19 and 20 have already finished,
  // and the last one is not checked.
  for (size_t i = 1; i < 19; ++i)
    EXPECT_EQ(listeners[i]->FEvents, (Events{"fail:0", "done"})) << i;
}

namespace
{
  // A read answered by the python endpoint that notes its name at each answer.
  // With polls, a long poll whose first answers bring no news.
  class TNamedRead : public IGenericDbStruct
  {
  public:
    // Polls is how many answers a long poll needs before it stops asking again; zero makes a plain
    // read.
    TNamedRead(const std::string& parName, const std::string& parUrl, std::vector<std::string>& parServed, int parPolls = 0)
      : FName(parName), FUrl(parUrl), FServed(parServed), FPolls(parPolls)
    {
    }
    // Always its own URL, whatever base the accesser passes in.
    estring GetURLRequest(const estring&) override { return estring(FUrl.c_str()); }
    // Records the name once per answer, so a feed polled twice appears twice in FServed.
    void InterpretRequestResult(int, const char*) override
    {
      FServed.push_back(FName);
      ++FAnswers;
    }
    bool IsLongPoll() const override { return FPolls > 0; }
    bool WantsAnotherPoll() const override { return FAnswers < FPolls; }

  private:
    std::string FName;
    std::string FUrl;
    std::vector<std::string>& FServed;
    int FPolls;
    int FAnswers = 0;
  };
}

// One connection, so the order in which reads are answered is the order in
// which the accesser hands them the connection. The operations are launched in
// the table's order while the first one's first read holds the connection.
TEST_F(DatabaseAccesserTest, OlderOperationsNextReadsGoBeforeNewerOperationsFirstReads)
{
  // The manager's clock is faked, so the time-out case can expire an operation without waiting.
  FManager.SetClock(&FakeClock);
  enum class EWithdraw
  {
    None,
    Terminate,  // by its owner, as a login that ends
    Kill,
    TimeOut,
  };
  struct TCase
  {
    const char* What;
    std::vector<std::vector<std::string>> Operations;  // the names of each one's reads, "F" a feed polled twice
    EWithdraw How;
    size_t Withdrawn;    // index of the operation withdrawn
    size_t AfterServed;  // once so many reads were answered
    size_t WaitingAfterWithdrawal;
    Events Served;
  } cases[] = {
    {"a second read before later operations' first reads", {{"A1", "A2"}, {"B1", "B2"}, {"C1", "C2"}}, EWithdraw::None, 0, 0, 0,
     {"A1", "A2", "B1", "B2", "C1", "C2"}},
    {"in order within one operation", {{"A1", "A2", "A3"}, {"B1"}}, EWithdraw::None, 0, 0, 0, {"A1", "A2", "A3", "B1"}},
    {"withdrawn by its owner while waiting", {{"A1", "A2"}, {"B1", "B2"}, {"C1", "C2"}}, EWithdraw::Terminate, 1, 1, 1,
     {"A1", "A2", "C1", "C2"}},
    {"timed out while waiting", {{"A1", "A2"}, {"B1", "B2"}, {"C1", "C2"}}, EWithdraw::TimeOut, 1, 1, 1, {"A1", "A2", "C1", "C2"}},
    {"killed with its read in transfer", {{"A1", "A2"}, {"B1", "B2"}}, EWithdraw::Kill, 0, 0, 1, {"B1", "B2"}},
    // A poll that goes again waits as a newcomer: a feed that stays quiet does
    // not keep later operations behind it.
    {"a feed polled again behind a later operation", {{"F"}, {"B1", "B2"}}, EWithdraw::None, 0, 0, 0, {"F", "B1", "B2", "F"}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.What);
    // A single connection, so each launch after the first leaves its first read waiting.
    MakeAccesser(Peer("/stats/"), 1);
    Events served;
    std::vector<std::unique_ptr<IGenericDbStruct>> requests;
    std::vector<std::unique_ptr<TDatabaseTestListener>> listeners;
    std::vector<TOperationOnDatabase*> operations;
    const TOperationsEndGuard ended(FManager);
    for (size_t i = 0; i < c.Operations.size(); ++i)
    {
      std::vector<IGenericDbStruct*> reads;
      for (const std::string& name : c.Operations[i])
      {
        // "F" becomes a long poll that needs two answers; every other name is a plain read.
        requests.push_back(std::make_unique<TNamedRead>(name, Peer("/shape/ok/" + name), served, name == "F" ? 2 : 0));
        reads.push_back(requests.back().get());
      }
      listeners.push_back(std::make_unique<TDatabaseTestListener>());
      const bool timesOut = c.How == EWithdraw::TimeOut && i == c.Withdrawn;
      // Only the withdrawn operation in the time-out case gets 1000 ms; the others get an hour, so
      // they never time out here.
      operations.push_back(Run(*listeners.back(), reads, timesOut ? 1000.0 : 3600000.0));
    }
    ASSERT_EQ(FAccesser->GetBusyCount(), 1u);
    // One read holds the only connection, and each other operation has its first read waiting.
    ASSERT_EQ(FAccesser->GetWaitingCount(), c.Operations.size() - 1);

    if (c.How != EWithdraw::None)
    {
      // Withdraws once exactly AfterServed reads have been answered, so the queue state at that
      // moment is fixed.
      PumpUntil([&] { return served.size() >= c.AfterServed; });
      ASSERT_EQ(served.size(), c.AfterServed);
      switch (c.How)
      {
        case EWithdraw::Terminate: operations[c.Withdrawn]->RequestTerminate(); break;
        case EWithdraw::Kill: operations[c.Withdrawn]->Kill(); break;
        default:
          // 1001 ms passes the 1000 ms time-out by 1 ms; ProcessOperations applies it.
          gNowMs += 1001.0;
          FManager.ProcessOperations();
          break;
      }
      // In the Kill case the killed transfer's connection is freed but not yet handed on, so B's
      // first read still waits.
      EXPECT_EQ(FAccesser->GetWaitingCount(), c.WaitingAfterWithdrawal);
    }
    // The withdrawn operation is skipped, since it never reports "done".
    auto allDone = [&] {
      for (size_t i = 0; i < listeners.size(); ++i)
        if ((c.How == EWithdraw::None || i != c.Withdrawn) && !Done(*listeners[i]))
          return false;
      return true;
    };
    PumpUntil(allDone);
    EXPECT_EQ(served, c.Served);
    for (size_t i = 0; i < listeners.size(); ++i)
    {
      const bool withdrawn = c.How != EWithdraw::None && i == c.Withdrawn;
      // A timed-out operation hears only "fail:1", and a terminated or killed one hears nothing.
      EXPECT_EQ(listeners[i]->FEvents, withdrawn ? (c.How == EWithdraw::TimeOut ? Events{"fail:1"} : Events{}) : Events{"done"}) << i;
    }
    EXPECT_EQ(FAccesser->GetWaitingCount(), 0u);
    EXPECT_EQ(FAccesser->GetAvailableCount(), 1u);
    EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
  }
}

TEST_F(DatabaseAccesserTest, ServerThatNeverAnswersEndsAtTheTimeOut)
{
  FManager.SetClock(&FakeClock);
  MakeAccesser(Peer("/hang/"));
  TDatabaseTestListener listener;
  TDbRequestGetStatistics read(estring(), 1, 2, TDbStatisticsCategory::UserStat);
  // A 30000 ms time-out on the fake clock.
  Run(listener, {&read}, 30000.0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // 200 real milliseconds of pumping lets the transfer really start against "/hang/" before time
  // is moved.
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_TRUE(listener.FEvents.empty());
  // 30001 ms passes the 30000 ms time-out by 1 ms.
  gNowMs += 30001.0;
  FManager.ProcessOperations();
  EXPECT_EQ(listener.FEvents, (Events{"fail:1"}));  // and never "done"
  EXPECT_TRUE(read.IsUnregistered());
  // The timed-out read gives its connection back at once, and a later pass adds no "done".
  EXPECT_EQ(FAccesser->GetAvailableCount(), 20u);
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
  FAccesser->ProcessDatabaseOperation();
  EXPECT_EQ(listener.FEvents, (Events{"fail:1"}));
}

// The database named by a host: looked up off the loop and its address handed to
// libcurl; a read whose host cannot be looked up fails as a failed read does,
// and one whose lookup never ends holds no connection and ends at its time-out.
TEST_F(DatabaseAccesserTest, ReadsOfANamedDatabaseNeverWaitForItsLookup)
{
  // Host lookups go through this fake while it exists; the names below decide how each lookup
  // ends.
  Kovan::Testing::TFakeHostLookups fake;
  ASSERT_EQ(Send(Pouch("u25_321"), R"({"ELO":1600})"), 201);
  std::string named = Pouch("");
  named.replace(named.find("127.0.0.1"), 9, "db.found.test");
  MakeAccesser(named);
  TDatabaseTestListener listener;
  TDbRequestGetStatistics read(estring(), 25, 321, TDbStatisticsCategory::UserStat);
  Run(listener, {&read});
  PumpUntil([&] { return Done(listener); });
  EXPECT_EQ(listener.FEvents, (Events{"done"}));
  EXPECT_EQ(Str(read.GetStats().Get(estring("ELO"))), "1600");

  // 13 and 12 below are the lengths of the names being replaced.
  named.replace(named.find("db.found.test"), 13, "db.gone.test");
  MakeAccesser(named);
  TDatabaseTestListener gone;
  TDbRequestGetStatistics unresolved(estring(), 25, 321, TDbStatisticsCategory::UserStat);
  const TOperationsEndGuard ended(FManager);
  FLog.Clear();
  Run(gone, {&unresolved});
  PumpUntil([&] { return Done(gone); });
  // A failed lookup fails the read like any other failed read, with a single warning.
  EXPECT_EQ(gone.FEvents, (Events{"fail:0", "done"}));
  ASSERT_EQ(FLog.Lines(LogSeverity::warn).size(), 1u);
  EXPECT_EQ(FLog.Lines(LogSeverity::warn)[0].rfind("Curl error result returned : Couldn't resolve host name", 0), 0u);

  // The fake clock is installed only now, so the first two parts ran on the real clock.
  FManager.SetClock(&FakeClock);
  named.replace(named.find("db.gone.test"), 12, "db.silent.test");
  MakeAccesser(named);
  TDatabaseTestListener silent;
  TDbRequestGetStatistics waiting(estring(), 25, 321, TDbStatisticsCategory::UserStat);
  Run(silent, {&waiting}, 30000.0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_TRUE(silent.FEvents.empty());
  // The read waits for its lookup without holding any of the 20 connections.
  EXPECT_EQ(FAccesser->GetWaitingCount(), 1u);
  EXPECT_EQ(FAccesser->GetAvailableCount(), 20u);
  gNowMs += 30001.0;
  FManager.ProcessOperations();
  EXPECT_EQ(silent.FEvents, (Events{"fail:1"}));
  EXPECT_EQ(FAccesser->GetWaitingCount(), 0u);
  // The lookup is still running after the time-out; the accesser is deleted while it runs.
  EXPECT_EQ(fake.Lookups().GetRunningCount(), 1u);
  FAccesser.reset();
}

// A feed answered with no change goes out again, from the answer's sequence
// number and within the same operation, until an answer brings a change.
TEST_F(DatabaseAccesserTest, AFeedAnsweredWithoutChangeIsPolledAgain)
{
  MakeAccesser(Peer("/quiet/stats/"));
  TDatabaseTestListener listener;
  // A feed on game information, starting from sequence 40.
  TDbRequestGetGameInfo poll(40);
  const TOperationsEndGuard ended(FManager);
  Run(listener, {&poll});
  PumpUntil([&] { return Done(listener); });
  EXPECT_EQ(listener.FEvents, Events{"done"});
  EXPECT_EQ(poll.GetChangedGameProperties().size(), 1u);
  EXPECT_TRUE(poll.GetChangedGameProperties().Contains(estring("G41")));
  // The quiet first answer moved the sequence to 41; the second answer brought G41 and revision
  // 42.
  EXPECT_EQ(poll.GetLastRevision(), 42u);
  // The peer lists the queries it received: the second poll asks from 41, the sequence the first
  // answer returned.
  EXPECT_EQ(Kovan::Testing::JsonRequest("GET", Peer("/feeds")).Body,
            R"(["feed=longpoll&include_docs=true&timeout=90000&since=40", "feed=longpoll&include_docs=true&timeout=90000&since=41"])");
}

// However short the time-out an operation was made with, a long poll it runs
// is not ended by it while the database may still rightly hold its answer.
TEST_F(DatabaseAccesserTest, ALongPollOutlastsTheTimeTheDatabaseIsAskedToAnswerWithin)
{
  FManager.SetClock(&FakeClock);
  MakeAccesser(Peer("/hang/stats/"));
  TDatabaseTestListener listener;
  TDbRequestGetGameInfo poll(5);
  const std::string url = Str(poll.GetURLRequest(estring("http://h/stats/")));
  // Reads the number after "timeout=" (8 characters) in the poll's URL: the time the database is
  // asked to answer within.
  const double answerWithinMs = std::atof(url.c_str() + url.find("timeout=") + 8);
  ASSERT_EQ(answerWithinMs, 90000.0);
  Run(listener, {&poll}, TOperationOnDatabase::DEFAULT_TIME_OUT_MS);
  // One pass starts the long poll's transfer.
  FAccesser->ProcessDatabaseOperation();
  // One second past the time the database may take, and still no failure.
  gNowMs += answerWithinMs + 1000.0;
  FManager.ProcessOperations();
  EXPECT_EQ(listener.FEvents, Events{});
  EXPECT_FALSE(poll.IsUnregistered());

  // A transfer that outlives its own limit still ends with the operation.
  gNowMs += TOperationOnDatabase::LongPollTimeOutMs();
  FManager.ProcessOperations();
  EXPECT_EQ(listener.FEvents, Events{"fail:1"});
  EXPECT_TRUE(poll.IsUnregistered());
}

TEST_F(DatabaseAccesserTest, DeletingTheAccesserEndsItsOperationsAndTellsTheirListeners)
{
  // Two connections: inFlight and relaunching each take one, and waiting's first read is queued.
  MakeAccesser(Peer("/hang/"), 2);
  TDatabaseTestListener inFlight, waiting, relaunching;
  for (TDatabaseTestListener* l : {&inFlight, &waiting, &relaunching})
    l->FDeleteRequestsWhenDone = true;
  auto read = [] { return new TDbRequestGetStatistics(estring(), 1, 2, TDbStatisticsCategory::UserStat); };
  Run(inFlight, {read(), read()});
  Run(relaunching, {read()});
  Run(waiting, {read(), read()});
  EXPECT_EQ(FAccesser->GetWaitingCount(), 1u);
  // A listener that starts a new operation on the dying accesser gets it ended too.
  TDatabaseTestListener late;
  late.FDeleteRequestsWhenDone = true;
  // Cleared before it runs Run, so the relaunch happens only once.
  relaunching.FOnDone = [&](TOperationOnDatabase*) {
    relaunching.FOnDone = nullptr;
    Run(late, {read()});
  };
  FAccesser->ProcessDatabaseOperation();

  // release() leaves FAccesser null while the destructor runs, which is why Run uses FRawAccesser
  // for the late operation; TearDown's reset then has nothing to delete.
  delete FAccesser.release();
  for (TDatabaseTestListener* l : {&inFlight, &waiting, &relaunching, &late})
    EXPECT_EQ(l->FEvents, (Events{"fail:0", "done"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST(DatabaseRequestRecordTest, RecordsKeepTheirOperationKeyAndBodyAndTheEmptyAccesserOneItsRequest)
{
  TNetworkOperationManager manager;
  TEmptyDatabaseAccesser accesser;
  TDatabaseTestListener listener;
  TOperationOnDatabase* operation = new TOperationOnDatabase(&manager, &accesser, &listener);
  // Built from a stats URL and a key string, with no game or user ids.
  TDbRequestGetStatistics request(estring("http://127.0.0.1:1/stats/"), estring("StatsUser_7"));

  // A plain record keeps its operation, key and body as given.
  const TDatabaseRequest plain(operation, estring("StatsUser_7"), estring("{\"a\":1}"));
  EXPECT_EQ(plain.FOperation, operation);
  EXPECT_EQ(Str(plain.FKeyRequested), "StatsUser_7");
  EXPECT_EQ(Str(plain.FPutData), "{\"a\":1}");

  // Deleted through the base, as a list of records would.
  std::unique_ptr<TDatabaseRequest> empty = std::make_unique<TEmptyDatabaseAccesser::TEmptyDBRequest>(operation, &request);
  EXPECT_EQ(empty->FOperation, operation);
  EXPECT_TRUE(empty->FKeyRequested.empty());
  EXPECT_TRUE(empty->FPutData.empty());
  // The empty accesser's record keeps no key or body, only the request it points to.
  EXPECT_EQ(static_cast<TEmptyDatabaseAccesser::TEmptyDBRequest*>(empty.get())->FStructToCopy, &request);
  empty.reset();
  delete operation;  // never launched: still the creator's
}
