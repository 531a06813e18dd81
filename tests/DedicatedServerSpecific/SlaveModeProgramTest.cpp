// Slave mode on the real server program over loopback, with the scripted
// match-making server naming the host and scripted clients: the session closed
// to everybody at start, open for the named host alone, the host admitted and
// the others after it, the server-information answers while hosting, the
// session closing and announcing itself free when the last player leaves or
// when the host never comes (its wait shortened through the session settings),
// and the announcement again on a reconnected link. AIs the host adds leave
// with the last human, once each, whichever way that human goes (the server
// quitting, the end of the loading or of the debriefing, a new game version),
// and the session is then free for the next host without them. Once an orderly
// stop is asked, the session closing after its game announces nothing, a host
// named then is not waited for, and the information query gets no answer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;

namespace
{
  class SlaveModeProgramTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // The size of the answer to one "getinfos " query over UDP, or -1 without one.
    int QuerySize()
    {
      const std::optional<std::string> answer = Kovan::Testing::UdpExchange(FServerPort, "getinfos ABCD", 1000);
      return answer ? int(answer->size()) : -1;
    }

    void Mms(const std::string& parJson) { FMms->Write(parJson + "\n"); }
    bool MmsSays(const std::string& parText, std::chrono::milliseconds parLimit = 15s) { return FMms->WaitForLine(parText, parLimit); }
    bool ServerSays(const std::string& parText, std::chrono::milliseconds parLimit = 15s) { return FServer->WaitForLine(parText, parLimit); }
  };

  constexpr const char* NOT_AVAILABLE = "3";

  size_t Count(const std::string& parText, const std::string& parWhat)
  {
    size_t count = 0;
    for (size_t at = parText.find(parWhat); at != std::string::npos; at = parText.find(parWhat, at + 1))
      ++count;
    return count;
  }

  // How the last human leaves a session holding AIs its host added.
  enum class ELastHumanLeaves
  {
    ServerQuitsInTheLobby,
    LoadingTimesOut,
    DebriefingEnds,
    GameVersionChanges
  };

  class SlaveModeAIsProgramTest : public SlaveModeProgramTest, public ::testing::WithParamInterface<ELastHumanLeaves>
  {
  };
}

// The AIs come after the host in the session's list, as they do when a host adds
// them: its leaving removes them all at once, in the middle of a walk over the users.
TEST_P(SlaveModeAIsProgramTest, AIsTheHostAddedLeaveOnceWithTheLastHuman)
{
  const ELastHumanLeaves way = GetParam();
  FScratch.Write("params_for_ai.json", R"({"0": [{"deckContent": "D0", "iaLevel": 2}], "1": [{"deckContent": "D1", "iaLevel": 3}]})");
  std::vector<std::string> mmsOptions;
  std::vector<std::string> serverOptions = {"--slave"};
  if (way == ELastHumanLeaves::GameVersionChanges)
  {
    mmsOptions = {"--game-info", R"({"StatsURL": "http://127.0.0.1:5984/stats", "gameVersion": "1.0"})"};
    serverOptions.push_back("--allow_all_game_version=false");
  }
  // A second of 100 ms, so that the debriefing's 10 take one; of 20 ms for the
  // loading, whose shortest is 60.
  const bool loadingEnds = way == ELastHumanLeaves::LoadingTimesOut;
  const std::string variables =
    "DebriefingTimeMax=10\nLoadingTimeMax=" + std::string(loadingEnds ? "60" : "600") + "\nDeploiementTimeMax=600\nTimeLimit=0\n";
  ASSERT_NO_FATAL_FAILURE(
    Start(variables, std::string(loadingEnds ? "second=20" : "second=100") + ",waithost=60000", mmsOptions, "", serverOptions));
  ASSERT_TRUE(MmsSays("\"slave\": true")) << FMms->All();
  Mms(R"({"cmd": "wait_host", "host": 101, "max": 6})");
  ASSERT_TRUE(ServerSays("Waiting client with id 101 to join hosted session")) << FServer->All();
  Join("host", 101, R"(, "version": "1.0", "waited_host": true)");
  Command("host", "add_ai {}");
  ASSERT_TRUE(ServerSays("Client IA added in session")) << FServer->All();
  Command("host", "add_ai {}");
  ASSERT_TRUE(ServerSays("Client IA added in session")) << FServer->All();

  if (way == ELastHumanLeaves::ServerQuitsInTheLobby)
  {
    QuitCleanly();
    EXPECT_EQ(Count(Log(), "Disconnecting IA "), 2u) << Log();
    return;
  }
  if (way == ELastHumanLeaves::LoadingTimesOut)
  {
    // The host never says it has loaded.
    Command("host", "launch");
    EXPECT_EQ(Rejection("host"), "22");
  }
  else if (way == ELastHumanLeaves::DebriefingEnds)
  {
    // The host alone plays: each of its requests moves the game on at once.
    Command("host", "launch");
    Until({"\"channel\": 206", "\"name\": \"host\"", "\"new\": 51,"});
    for (const char* next : {"52", "53", "101"})
    {
      Client(std::string(R"({"cmd": "state", "name": "host", "state": )") + next + "}");
      Until({"\"channel\": 206", "\"name\": \"host\"", std::string("\"new\": ") + next + ","});
    }
    EXPECT_EQ(Rejection("host"), "21");
  }
  else
  {
    Mms(R"({"cmd": "game_info", "json": "{\"StatsURL\": \"http://127.0.0.1:5984/stats\", \"gameVersion\": \"2.0\"}"})");
    EXPECT_EQ(Rejection("host"), "12");
  }
  ASSERT_TRUE(ServerSays("Server is ready to host new session")) << FServer->All();
  ASSERT_TRUE(MmsSays("\"event\": \"available\"")) << FMms->All();

  // The next host finds a session without AIs.
  Mms(R"({"cmd": "wait_host", "host": 102, "max": 6})");
  ASSERT_TRUE(ServerSays("Waiting client with id 102 to join hosted session")) << FServer->All();
  const std::string version = way == ELastHumanLeaves::GameVersionChanges ? "2.0" : "1.0";
  LogIn("next", 102, R"(, "version": ")" + version + R"(", "waited_host": true)");
  const std::vector<std::string> joined = Until({"\"message\": 1", "\"user_id\": 102,", "\"name\": \"next\""});
  bool toldNoAI = false;
  for (const std::string& line : joined)
  {
    toldNoAI = toldNoAI || line.find("\"key\": \"NbIA\", \"name\": \"next\", \"value\": \"0\"") != std::string::npos;
    if (line.find("\"channel\": 200,") != std::string::npos && Kovan::Testing::JsonField(line, "message") == "0")
    {
      EXPECT_EQ(Kovan::Testing::JsonField(line, "user_id"), "102") << "nobody else is in the session: " << line;
    }
  }
  EXPECT_TRUE(toldNoAI) << "the next host is told NbIA 0";
  QuitCleanly();
  EXPECT_EQ(Count(Log(), "Disconnecting IA "), 2u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ways, SlaveModeAIsProgramTest,
                         ::testing::Values(ELastHumanLeaves::ServerQuitsInTheLobby, ELastHumanLeaves::LoadingTimesOut,
                                           ELastHumanLeaves::DebriefingEnds, ELastHumanLeaves::GameVersionChanges),
                         [](const ::testing::TestParamInfo<ELastHumanLeaves>& parInfo) {
                           switch (parInfo.param)
                           {
                             case ELastHumanLeaves::ServerQuitsInTheLobby:
                               return std::string("ServerQuitsInTheLobby");
                             case ELastHumanLeaves::LoadingTimesOut:
                               return std::string("LoadingTimesOut");
                             case ELastHumanLeaves::DebriefingEnds:
                               return std::string("DebriefingEnds");
                             default:
                               return std::string("GameVersionChanges");
                           }
                         });

TEST_F(SlaveModeProgramTest, TheNamedHostJoinsFirstAndTheSessionClosesAgainWhenEverybodyHasLeft)
{
  ASSERT_NO_FATAL_FAILURE(Start("NbMinPlayer=8\n", "waithost=60000", {}, "", {"--slave"}));
  ASSERT_TRUE(MmsSays("\"slave\": true")) << FMms->All();
  // Closed: nobody may join, and the information query gets the short "off" answer.
  EXPECT_EQ(QuerySize(), 5);
  Connect("early");
  Init("early", 102, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("early"), NOT_AVAILABLE);

  Mms(R"({"cmd": "wait_host", "host": 101, "max": 6})");
  ASSERT_TRUE(ServerSays("Waiting client with id 101 to join hosted session")) << FServer->All();
  Mms(R"({"cmd": "wait_host", "host": 104, "max": 6})");
  ASSERT_TRUE(ServerSays("(reason : dedicated server is currently waiting client with id 101)"));
  // Another player is refused while the host is awaited.
  Connect("other");
  Init("other", 102, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("other"), NOT_AVAILABLE);
  EXPECT_EQ(QuerySize(), 5);

  // The host joins and holds the host role; reporting starts; the others may come now.
  Connect("host");
  Init("host", 101, R"(, "version": "1.0", "waited_host": true)");
  const std::vector<std::string> joined = Until({"\"message\": 1", "\"user_id\": 101,", "\"name\": \"host\""});
  bool toldHost = false;
  for (const std::string& line : joined)
    toldHost = toldHost || (line.find("\"message\": 3") != std::string::npos && line.find("\"user_id\": 101,") != std::string::npos);
  EXPECT_TRUE(toldHost) << "the waited host holds the host role";
  EXPECT_GT(QuerySize(), 5);
  Join("second", 102, R"(, "version": "1.0")");
  Mms(R"({"cmd": "wait_host", "host": 104, "max": 6})");
  ASSERT_TRUE(ServerSays("(reason : dedicated server is currently accepting anybody)"));

  // The last player leaving closes the session: queries off, available again, nobody admitted.
  Client(R"({"cmd": "close", "name": "host"})");
  Client(R"({"cmd": "close", "name": "second"})");
  ASSERT_TRUE(ServerSays("Server is ready to host new session")) << FServer->All();
  ASSERT_TRUE(MmsSays("\"event\": \"available\"")) << FMms->All();
  EXPECT_EQ(QuerySize(), 5);
  Connect("late");
  Init("late", 107, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("late"), NOT_AVAILABLE);
  QuitCleanly();
}

TEST_F(SlaveModeProgramTest, AHostThatNeverComesIsGivenUpAndAReconnectedLinkIsToldAgain)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "waithost=400", {}, "", {"--slave"}));
  ASSERT_TRUE(MmsSays("\"slave\": true")) << FMms->All();
  Mms(R"({"cmd": "wait_host", "host": 106, "max": 4})");
  ASSERT_TRUE(ServerSays("Waiting client with id 106 to join hosted session")) << FServer->All();
  ASSERT_TRUE(ServerSays("Client with id 106 did not connect in 10 second : rejecting him ...", 10s)) << FServer->All();
  ASSERT_TRUE(ServerSays("Server is ready to host new session"));
  ASSERT_TRUE(MmsSays("\"event\": \"available\"")) << FMms->All();
  // Too late: the host that comes now is refused like anybody.
  Connect("host");
  Init("host", 106, R"(, "version": "1.0", "waited_host": true)");
  EXPECT_EQ(Rejection("host"), NOT_AVAILABLE);

  // The link drops and comes back: the free slave says so on the new link.
  Mms(R"({"cmd": "drop"})");
  ASSERT_TRUE(MmsSays("\"event\": \"init\"")) << FMms->All();
  ASSERT_TRUE(MmsSays("\"event\": \"available\"")) << FMms->All();
  QuitCleanly();
}

// A stop asked during a hosted game whose result post never gets an answer (cut
// at 15 s): the host leaves at the end of the debriefing, and while the server
// waits for the post it is not announced available, the next host the
// match-making server names is neither waited for nor admitted, and the
// information query gets no answer.
TEST_F(SlaveModeProgramTest, AfterAStopNothingIsAnnouncedAvailableAndNoHostIsWaitedFor)
{
  Kovan::Testing::TChildProcess endpoint({"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--save", FDir, "--hang"});
  std::string port;
  ASSERT_TRUE(endpoint.ReadLine(port, 60s)) << endpoint.All();
  FServerEnv.push_back("KOV_SERVER_TEST_TIMINGS=retry=300,post=15000");
  // A second of 100 ms: the debriefing's 10 take one.
  ASSERT_NO_FATAL_FAILURE(Start("DebriefingTimeMax=10\nLoadingTimeMax=600\nDeploiementTimeMax=600\nTimeLimit=0\n", "second=100,waithost=60000", {}, "",
                                {"--slave", "--game_reporting", "http://127.0.0.1:" + port + "/recorddedicatedgame"}));
  ASSERT_TRUE(MmsSays("\"slave\": true")) << FMms->All();
  Mms(R"({"cmd": "wait_host", "host": 101, "max": 6})");
  ASSERT_TRUE(ServerSays("Waiting client with id 101 to join hosted session")) << FServer->All();
  Join("host", 101, R"(, "version": "1.0", "waited_host": true)");
  // The host alone plays: each of its requests moves the game on at once.
  Command("host", "launch");
  Until({"\"channel\": 206", "\"name\": \"host\"", "\"new\": 51,"});
  for (const char* next : {"52", "53"})
  {
    Client(std::string(R"({"cmd": "state", "name": "host", "state": )") + next + "}");
    Until({"\"channel\": 206", "\"name\": \"host\"", std::string("\"new\": ") + next + ","});
  }
  FServer->Signal(SIGTERM);
  ASSERT_TRUE(ServerSays("Server will exit as soon as possible.")) << FServer->All();
  for (std::string line; FMms->ReadLine(line, 300ms);)
  {
  }
  const size_t mmsBeforeTheStop = FMms->All().size();
  Client(R"({"cmd": "state", "name": "host", "state": 101})");
  EXPECT_EQ(Rejection("host"), "21");
  ASSERT_TRUE(ServerSays("Waiting for the game's result to be posted before exiting")) << FServer->All();
  Mms(R"({"cmd": "wait_host", "host": 102, "max": 6})");
  EXPECT_TRUE(ServerSays("Failed to apply a wait client message in slave mode (reason : dedicated server is stopping)")) << FServer->All();
  LogIn("next", 102, R"(, "version": "1.0", "waited_host": true)");
  EXPECT_EQ(Rejection("next"), NOT_AVAILABLE);
  EXPECT_EQ(QuerySize(), -1);
  EXPECT_EQ(Kovan::Testing::WaitForExit(*FServer, 30s), 0) << FServer->All();
  for (std::string line; FMms->ReadLine(line, 300ms);)
  {
  }
  const std::string afterTheStop = FMms->All().substr(mmsBeforeTheStop);
  EXPECT_EQ(afterTheStop.find("\"event\": \"available\""), std::string::npos) << afterTheStop;
  // The next host's ticket was not sent for checking.
  EXPECT_EQ(afterTheStop.find("\"user\": 102"), std::string::npos) << afterTheStop;
  const std::string log = Log();
  EXPECT_NE(log.find("Server is stopping: not announced available for a new session"), std::string::npos) << log;
  EXPECT_EQ(log.find("Waiting client with id 102"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server is ready to host new session"), std::string::npos) << log;
}
