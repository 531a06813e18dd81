/*
 * Runs the game-change feed and the queue-parameter requests against a local test database and
 * against answers fed by hand. The live tests write documents with Put, launch requests through
 * the fixture's runner and pump its operation manager until the listener hears "done"; the
 * hand-fed tests attach a request to an operation that is never launched, so that
 * InterpretRequestResult reports failures to the same listener. Listener events are texts such as
 * "fail:0" and "done". The HTTP transfer limits are process-wide settings, so each test that
 * shortens them puts the defaults back afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yajl/yajl_tree.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestGameDocuments.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/OperationsEndGuard.h"
#include "TestSupport/PouchDbFixture.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::JsonRequest;
using Kovan::Testing::TDatabaseRunner;
using Kovan::Testing::TDatabaseTestListener;
using Kovan::Testing::TOperationsEndGuard;
using Events = std::vector<std::string>;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  [[maybe_unused]] auto* gCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  // A game's properties as "name=value" texts in their order.
  std::vector<std::string> Properties(TDbRequestGetGameInfo& parRequest, const char* parGame)
  {
    std::vector<std::string> texts;
    // FindDataIFP gives null for a game that never appeared, which yields an empty list rather
    // than a failure.
    const auto* found = parRequest.GetChangedGameProperties().FindDataIFP(estring(parGame));
    if (found != nullptr)
      for (const auto& entry : found->second)
        texts.push_back(Str(entry.first) + "=" + Str(entry.second));
    return texts;
  }

  class DbRequestGameDocumentsTest : public Kovan::Testing::TPouchDbFixture
  {
  protected:
    // The database server and its three databases are started once for the whole suite, not per
    // test.
    static void SetUpTestSuite() { StartPouch({"stats", "gamedb", "gamefinder_queues"}); }
    void SetUp() override
    {
      // Stops SetUp when the base fixture fails, so no operation is built on a runner that does
      // not exist.
      ASSERT_NO_FATAL_FAILURE(TPouchDbFixture::SetUp());
      // Never launched; it only carries failures from requests fed answers by hand to FListener,
      // and TearDown deletes it.
      FOperation = new TOperationOnDatabase(&FRunner->FManager, FRunner->FAccesser.get(), &FListener);
    }
    void TearDown() override
    {
      delete FOperation;
      TPouchDbFixture::TearDown();
    }
    // The current last sequence number of the game changes.
    static uint32_t LastSequence()
    {
      // The feed without a since parameter; its last_seq is the sequence a new poll starts after,
      // and the function gives 0 when last_seq is absent or not a number.
      const std::string body = JsonRequest("GET", sPouch->Url("gamedb/_changes")).Body;
      yajl_val root = yajl_tree_parse(body.c_str(), nullptr, 0);
      const char* path[] = {"last_seq", nullptr};
      yajl_val last = yajl_tree_get(root, path, yajl_t_number);
      const uint32_t sequence = last != nullptr ? uint32_t(YAJL_GET_INTEGER(last)) : 0;
      yajl_tree_free(root);
      return sequence;
    }

    TDatabaseTestListener FListener;
    TOperationOnDatabase* FOperation = nullptr;  // for answers given by hand
  };
}

TEST(DbRequestGameDocumentsUrls, FromTheServerRoot)
{
  // The game database is a sibling of the accesser's statistics database; since carries the
  // constructor's sequence, here 17.
  EXPECT_EQ(Str(TDbRequestGetGameInfo(17).GetURLRequest(estring("http://h:1/stats/"))),
            "http://h:1/gamedb/_changes?feed=longpoll&include_docs=true&timeout=90000&since=17");
  // A stats URI without its trailing slash gives the same root, and the queue request lists every
  // document with its body.
  EXPECT_EQ(Str(TDbRequestGetQueuesParameters().GetURLRequest(estring("http://h:1/stats"))), "http://h:1/gamefinder_queues/_all_docs?include_docs=true");
}

// The long poll is held back until a game changes, then returns that game.
TEST_F(DbRequestGameDocumentsTest, LongPollReturnsAfterAPut)
{
  ASSERT_EQ(Put("gamedb/G0", R"({"name":"old"})"), 201);
  // Taken after G0 is written, so the poll asks only for changes made later.
  const uint32_t since = LastSequence();
  ASSERT_GT(since, 0u);
  TDbRequestGetGameInfo poll(since);
  TDatabaseTestListener listener;
  const TOperationsEndGuard ended(FRunner->FManager);
  FRunner->Launch(listener, {&poll});
  // 400 ms without any event shows the long poll is held open while nothing changes.
  EXPECT_FALSE(FRunner->PumpUntil([&] { return TDatabaseRunner::Done(listener); }, std::chrono::milliseconds(400)));

  EXPECT_EQ(Put("gamedb/G1", R"({"name":"Duel","maxPlayers":8,"ranked":true,"open":false,"ratio":0.50,"tags":["a"],"owner":{"x":1},"note":null})"),
            201);
  EXPECT_TRUE(FRunner->PumpUntil([&] { return TDatabaseRunner::Done(listener); }));
  EXPECT_EQ(listener.FEvents, (Events{"done"}));
  // Strings, numbers and booleans (as 1 and 0) are kept in document order; the array, the object
  // and the null member are dropped.
  EXPECT_EQ(Properties(poll, "G1"), (std::vector<std::string>{"name=Duel", "maxPlayers=8", "ranked=1", "open=0", "ratio=0.5"}));
  EXPECT_EQ(Properties(poll, "G0"), std::vector<std::string>{});  // changed before the sequence asked from
  // The last revision moves past the starting sequence to the feed's current last_seq.
  EXPECT_GT(poll.GetLastRevision(), since);
  EXPECT_EQ(poll.GetLastRevision(), LastSequence());
}

// A database may hold a quiet feed past the long-poll limit (this one ignores the
// time-out asked for): the feed goes again each time, within one operation and
// without a failure or a time-out, until a change comes.
TEST_F(DbRequestGameDocumentsTest, AQuietFeedOutlastsItsTransferLimit)
{
  // Shortens the process-wide limits for this test only; the destructor restores the defaults on
  // every way out of the test, including a failed assertion.
  struct TShortLimits
  {
    TShortLimits()
    {
      THttpTransferSettings settings;
      settings.TransferTimeoutSeconds = 1;
      settings.LongPollTransferTimeoutSeconds = 2;
      SetHttpTransferSettings(settings);
    }
    ~TShortLimits() { SetHttpTransferSettings(THttpTransferSettings()); }
  } limits;
  // With the long-poll limit at 2 s the expected operation time-out is 2500 ms.
  EXPECT_EQ(TDbRequestGetGameInfo::OperationTimeOutMs(), 2500.0);
  const uint32_t since = LastSequence();
  TDbRequestGetGameInfo poll(since);
  TDatabaseTestListener listener;
  const TOperationsEndGuard ended(FRunner->FManager);
  // Built by hand so that the operation carries the time-out under test instead of the runner's
  // default.
  auto* operation = new TOperationOnDatabase(&FRunner->FManager, FRunner->FAccesser.get(), &listener, TDbRequestGetGameInfo::OperationTimeOutMs());
  operation->AddRequest(&poll);
  operation->RequestLaunchOperation();
  // Each check drives the manager once before looking for an event, so time-outs are processed
  // while pumping.
  auto heard = [&] {
    FRunner->FManager.ProcessOperations();
    return !listener.FEvents.empty();
  };
  // Past two long-poll limits and two operation time-outs.
  EXPECT_FALSE(FRunner->PumpUntil(heard, std::chrono::milliseconds(5500)));
  EXPECT_EQ(listener.FEvents, Events{});

  ASSERT_EQ(Put("gamedb/G9", R"({"name":"late"})"), 201);
  EXPECT_TRUE(FRunner->PumpUntil([&] { return heard() && TDatabaseRunner::Done(listener); }));
  EXPECT_EQ(listener.FEvents, (Events{"done"}));
  EXPECT_EQ(Properties(poll, "G9"), std::vector<std::string>{"name=late"});
  EXPECT_EQ(poll.GetLastRevision(), LastSequence());
}

// A database that takes the connection but never begins its answer has failed:
// the feed is not sent out again.
TEST(DbRequestGameDocumentsSilentDatabase, AFeedWithoutAnAnswerFails)
{
  // A listening socket that is never accepted: the client's connection is taken but no byte of an
  // answer ever arrives.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, so the system picks a free port, which getsockname reads
  // back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listening, 4), 0);  // connections wait in the backlog, never read
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
  THttpTransferSettings settings;
  // A 1 s long-poll limit ends the silent transfer quickly.
  settings.LongPollTransferTimeoutSeconds = 1;
  SetHttpTransferSettings(settings);

  TDatabaseRunner runner("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stats/");
  TDbRequestGetGameInfo poll(5);
  // One generic failure and then done: an expired transfer that never began an answer is not
  // retried.
  EXPECT_EQ(runner.Run({&poll}), (Events{"fail:0", "done"}));
  // A failed poll leaves the starting sequence unchanged.
  EXPECT_EQ(poll.GetLastRevision(), 5u);
  SetHttpTransferSettings(THttpTransferSettings());
  ::close(listening);
}

TEST_F(DbRequestGameDocumentsTest, DeletedGamesAreSkippedAndLaterVersionsReplace)
{
  ASSERT_EQ(Put("gamedb/G2", R"({"name":"gone"})"), 201);
  const std::string rev = JsonRequest("GET", sPouch->Url("gamedb/G2")).Body;
  // 8 is the length of the text "_rev":" with its quotes, so at points at the first character of
  // the revision.
  const size_t at = rev.find("\"_rev\":\"") + 8;
  // A delete must name the current revision; the feed then lists G2 as deleted.
  ASSERT_EQ(JsonRequest("DELETE", sPouch->Url("gamedb/G2?rev=" + rev.substr(at, rev.find('"', at) - at))).Status, 200);
  ASSERT_EQ(Put("gamedb/G3", R"({"name":"kept","mode":"x"})"), 201);

  // Starting from 0 reads the whole feed, including G2's deletion.
  TDbRequestGetGameInfo all(0);
  EXPECT_EQ(FRunner->Run({&all}), (Events{"done"}));
  // A deleted game leaves no entry at all, not even an empty map.
  EXPECT_FALSE(all.GetChangedGameProperties().Contains(estring("G2")));
  EXPECT_EQ(Properties(all, "G3"), (std::vector<std::string>{"name=kept", "mode=x"}));

  // A later version of a game replaces its whole property map.
  yajl_val second = yajl_tree_parse(R"({"_id":"G3","name":"renamed","_rev":"2-x"})", nullptr, 0);
  // Fed a bare document, not a feed row; "mode" disappears because the game's map is replaced,
  // never merged.
  all.AddGameResult(second);
  EXPECT_EQ(Properties(all, "G3"), (std::vector<std::string>{"name=renamed"}));
  yajl_tree_free(second);
}

TEST_F(DbRequestGameDocumentsTest, GameChangeAnswers)
{
  struct TCase
  {
    int Status;
    std::string Answer;
    uint32_t LastRevision;
    size_t Games;
    std::string Warning;  // the first warning, empty for none
  };
  // Every request starts at sequence 3: an unreadable body or an HTTP error leaves it there, a
  // parsed answer without last_seq sets it to 0, and last_seq is read even when the rows fail.
  const TCase cases[] = {
    {200, R"({"results":[{"id":"A","doc":{"_id":"A","n":1.50}},{"id":"B","deleted":true,"doc":{"_id":"B"}}],"last_seq":9})", 9, 1, ""},
    {200, R"({"results":[{"id":"A","doc":{"_id":"A"}}]})", 0, 1, "TDbRequestGetGameInfo : missing last_seq key"},
    {200, R"({"results":{},"last_seq":4})", 4, 0, "TDbRequestGetGameInfo : failed to parse rows"},
    {200, R"({"results":[{"id":"A"},{"id":"C","doc":{"_id":"C"}}],"last_seq":5})", 5, 1, "TDbRequestGetGameInfo : missing key \"doc\""},
    {200, R"({"results":[{"doc":{"n":1}}],"last_seq":6})", 6, 0, ""},  // a document without "_id" is dropped
    {200, R"({"results":)", 3, 0, "TDbRequestGetGameInfo : Error parsing JSON result :\n"},
    {500, R"({})", 3, 0, "TDbRequestGetGameInfo::InterpretRequestResult() error : request failed with httpCode : 500"},
  };
  // The log and the listener are cleared for each case, so each case must yield at most one
  // warning and one failure event of its own.
  for (const TCase& c : cases)
  {
    FLog.Clear();
    FListener.FEvents.clear();
    TDbRequestGetGameInfo request(3);
    request.SetOperationOnDatabase(FOperation);
    request.InterpretRequestResult(c.Status, c.Answer.c_str());
    EXPECT_EQ(request.GetLastRevision(), c.LastRevision) << c.Answer;
    EXPECT_EQ(request.GetChangedGameProperties().size(), c.Games) << c.Answer;
    // Only the first case ends at revision 9; its "1.50" shows a number member keeps its source
    // text.
    if (c.LastRevision == 9)  // a number keeps the text it was written with
    {
      EXPECT_EQ(Properties(request, "A"), std::vector<std::string>{"n=1.50"});
    }
    const std::vector<std::string> warnings = FLog.Lines(LogSeverity::warn);
    EXPECT_EQ(FListener.FEvents, c.Warning.empty() ? Events{} : Events{"fail:0"}) << c.Answer;
    if (!c.Warning.empty())
    {
      ASSERT_EQ(warnings.size(), 1u) << c.Answer;
      // rfind at position 0 tests that the warning starts with the expected text, since parse
      // errors append the parser's own message.
      EXPECT_EQ(warnings[0].rfind(c.Warning, 0), 0u) << warnings[0];
    }
  }
}

// Only an answer read without failure and holding no change sends the feed out again.
TEST_F(DbRequestGameDocumentsTest, AnAnswerWithoutChangesPollsAgain)
{
  // Only the first answer polls again: it is parsed, has last_seq and holds no results. A deleted
  // row still counts as a change, a missing last_seq counts as a failure, and a truncated body
  // fails.
  const std::pair<const char*, bool> cases[] = {
    {R"({"results":[],"last_seq":7})", true},
    {R"({"results":[{"id":"B","deleted":true}],"last_seq":8})", false},
    {R"({"results":[{"id":"A","doc":{"_id":"A"}}],"last_seq":8})", false},
    {R"({"results":[]})", false},
    {R"({"results":[)", false},
  };
  for (const auto& [answer, again] : cases)
  {
    TDbRequestGetGameInfo request(3);
    request.SetOperationOnDatabase(FOperation);
    request.InterpretRequestResult(200, answer);
    EXPECT_EQ(request.WantsAnotherPoll(), again) << answer;
  }
  TDbRequestGetGameInfo request(3);
  request.SetOperationOnDatabase(FOperation);
  request.InterpretRequestResult(200, R"({"results":[],"last_seq":7})");
  // A failing answer after an empty one withdraws the wish to poll again but keeps the sequence 7
  // already read.
  request.InterpretRequestResult(500, "{}");
  EXPECT_FALSE(request.WantsAnotherPoll());
  EXPECT_EQ(request.GetLastRevision(), 7u);
}

TEST_F(DbRequestGameDocumentsTest, QueuesAreTypedByTheirMembers)
{
  // q1 holds one member of each JSON kind, so the test shows which kinds land in the integer map,
  // which in the string lists, and which nowhere.
  ASSERT_EQ(Put("gamefinder_queues/q1", R"({"type":"ranked","maxPlayers":2.9,"handicap":-2.9,"maps":["m1",3,"m2"],"mode":"x","mode2":"y",)"
                                        R"("flag":true,"off":false,"obj":{"a":1},"nul":null})"),
            201);
  ASSERT_EQ(Put("gamefinder_queues/q2", R"({"maxPlayers":4})"), 201);       // no string "type": ignored entirely
  // A numeric "type" is not a string either, so q3 is skipped as a whole too.
  ASSERT_EQ(Put("gamefinder_queues/q3", R"({"type":3,"maxPlayers":4})"), 201);
  ASSERT_EQ(Put("gamefinder_queues/q4", R"({"type":"casual","maps":"solo"})"), 201);

  TDbRequestGetQueuesParameters queues;
  EXPECT_EQ(FRunner->Run({&queues}), (Events{"done"}));
  // Names, integer maps and string-list maps stay parallel, one entry per kept queue, in the order
  // of the listing: q1 before q4.
  ASSERT_EQ(queues.GetQueueNames().size(), 2u);
  ASSERT_EQ(queues.GetQueuesIntParams().size(), 2u);
  ASSERT_EQ(queues.GetQueuesStrParams().size(), 2u);
  EXPECT_EQ(Str(queues.GetQueueNames()[0]), "q1");
  EXPECT_EQ(Str(queues.GetQueueNames()[1]), "q4");

  const TQueueIntParams& integers = queues.GetQueuesIntParams()[0];
  // Four integers: maxPlayers and handicap truncated toward zero (2.9 to 2, -2.9 to -2) and the
  // booleans as 1 and 0; strings, the object and null are left out.
  EXPECT_EQ(integers.size(), 4u);
  EXPECT_EQ(integers.Get(estring("maxPlayers")), 2);
  EXPECT_EQ(integers.Get(estring("handicap")), -2);
  EXPECT_EQ(integers.Get(estring("flag")), 1);
  EXPECT_EQ(integers.Get(estring("off")), 0);
  const TQueueStrParams& lists = queues.GetQueuesStrParams()[0];
  auto list = [&](const TQueueStrParams& parLists, const char* parName) {
    std::vector<std::string> texts;
    if (const auto* found = parLists.FindDataIFP(estring(parName)))
      for (const estring& text : found->second)
        texts.push_back(Str(text));
    return texts;
  };
  // type, maps, mode and mode2: every string member becomes a list, and an array keeps only its
  // strings, so 3 is dropped from maps.
  EXPECT_EQ(lists.size(), 4u);
  EXPECT_EQ(list(lists, "type"), std::vector<std::string>{"ranked"});
  EXPECT_EQ(list(lists, "maps"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(list(lists, "mode"), std::vector<std::string>{"x"});
  // A lone string becomes a one-element list; q4 has no number or boolean, so its integer map is
  // empty.
  EXPECT_EQ(list(queues.GetQueuesStrParams()[1], "maps"), std::vector<std::string>{"solo"});
  EXPECT_TRUE(queues.GetQueuesIntParams()[1].empty());
}

TEST_F(DbRequestGameDocumentsTest, QueueAnswers)
{
  struct TCase
  {
    int Status;
    std::string Answer;
    Events Heard;
    std::vector<std::string> Warnings;
    bool NoQueuesInfo;
    size_t Queues;
  };
  // "No queues in database" is logged whenever total_rows reads as 0, even when the key is missing
  // and the answer fails; a nonzero total with an empty rows array is no failure; a row without
  // "doc" fails but later rows are still read; a 404 is heard as code 2.
  const TCase cases[] = {
    {200, R"({"total_rows":0,"offset":0,"rows":[]})", {}, {}, true, 0},
    {200, R"({"offset":0,"rows":[]})", {"fail:0"}, {"TDbRequestGetQueuesParameters : missing total_rows key"}, true, 0},
    {200, R"({"total_rows":2,"rows":{}})", {"fail:0"}, {"TDbRequestGetQueuesParameters : failed to parse rows"}, false, 0},
    {200, R"({"total_rows":2,"rows":[]})", {}, {}, false, 0},
    {200, R"({"total_rows":2,"rows":[{"id":"x"},{"doc":{"type":"t","_id":"y"}}]})", {"fail:0"}, {"TDbRequestGetQueuesParameters : missing key \"doc\""}, false, 1},
    // A repeated "_id" names its queue once, so names stay with their parameters.
    {200, R"({"total_rows":1,"rows":[{"doc":{"_id":"a","type":"t","_id":"b"}}]})", {}, {}, false, 1},
    {404, R"({})", {"fail:2"}, {"TDbRequestGetQueuesParameters : resultCode is HttpCodeNotFound"}, false, 0},
  };
  for (const TCase& c : cases)
  {
    FLog.Clear();
    FListener.FEvents.clear();
    TDbRequestGetQueuesParameters request;
    request.SetOperationOnDatabase(FOperation);
    request.InterpretRequestResult(c.Status, c.Answer.c_str());
    // A failure is reported once per answer, never once per bad row.
    EXPECT_EQ(FListener.FEvents, c.Heard) << c.Answer;
    EXPECT_EQ(FLog.Lines(LogSeverity::warn), c.Warnings) << c.Answer;
    const std::vector<std::string> infos = FLog.Lines(LogSeverity::info);
    EXPECT_EQ(infos.size() == 1 && infos[0] == "TDbRequestGetQueuesParameters : No queues in database", c.NoQueuesInfo) << c.Answer;
    EXPECT_EQ(request.GetQueueNames().size(), c.Queues) << c.Answer;
  }
}
