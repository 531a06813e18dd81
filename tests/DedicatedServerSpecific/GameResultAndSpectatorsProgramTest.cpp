// Games to the debriefing on the real server over loopback, with bot players
// (python3, from the protocol's description): the end-of-game result form posted
// to a local endpoint and checked part by part, the return to the lobby and the
// next game's replay; spectators watching the delayed stream (joined, it is the
// replay file apart from the header's size and checksum) and whose input never
// reaches the game, one that never reads dropped without the server's memory
// growing, one that stops taking its stream or stays once it has ended closed
// after the connection time-out, the spectator cap, and a quit while the result
// is still posted: an orderly stop waits for it, within its time-out, with or
// without the match-making link, starting no new game, admitting nobody and
// answering no information query meanwhile, and a second request ends it;
// result addresses read as libcurl reads them (a host after a third slash, an
// escaped host, a proxy named by the environment), whose names are looked up
// without holding up a tick.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ServerWithPeers.h"

using namespace Kovan::Testing;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  constexpr const char* ServerKey = "result-key-5f2c9a";

  std::string ReadAll(const std::string& parPath)
  {
    std::ifstream in(parPath, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  long ResidentKiB(int parPid)
  {
    std::ifstream status("/proc/" + std::to_string(parPid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0)
        return std::atol(line.c_str() + 6);
    return -1;
  }

  size_t Count(const std::string& parText, const std::string& parWhat)
  {
    size_t count = 0;
    for (size_t at = parText.find(parWhat); at != std::string::npos; at = parText.find(parWhat, at + 1))
      ++count;
    return count;
  }

  // A JSON number field of a flat event line, as a double (0 when absent).
  double Number(const std::string& parLine, const std::string& parName) { return std::atof(JsonField(parLine, parName).c_str()); }

  class GameResultAndSpectatorsProgramTest : public ServerWithPeersTest
  {
  protected:
    // A second of 100 ms by default for the countdowns (warm-up and debriefing take
    // a second) and the late-player kick (3 s of ticks behind); the spectators'
    // delay is in real seconds.
    void StartGameServer(const std::string& parEndpointOptions, const std::string& parVariables, const std::vector<std::string>& parOptions = {},
                         const std::string& parSecond = "second=100")
    {
      std::vector<std::string> endpoint = {"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--save", FDir};
      if (!parEndpointOptions.empty())
        endpoint.push_back(parEndpointOptions);
      FEndpoint = std::make_unique<TChildProcess>(endpoint);
      std::string port;
      ASSERT_TRUE(FEndpoint->ReadLine(port, 60s)) << FEndpoint->All();
      const std::string url = FResultUrl.empty() ? "http://" + FEndpointHost + ":" + port + "/recorddedicatedgame" : WithPort(FResultUrl, port);
      for (std::string& entry : FServerEnv)
        entry = WithPort(entry, port);
      std::vector<std::string> options = {"--game_reporting", url, "--key", ServerKey, "--chat_log_file", "chat.log"};
      options.insert(options.end(), parOptions.begin(), parOptions.end());
      ASSERT_NO_FATAL_FAILURE(Start("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\n"
                                    "DebriefingTimeMax=10\n" +
                                      parVariables,
                                    parSecond, {}, "", options));
    }

    std::unique_ptr<TChildProcess> Bot(uint64_t parUser, const std::vector<std::string>& parOptions)
    {
      std::vector<std::string> args = {"python3", KOV_SOURCE_DIR "/tools/peers/bot.py", "--port", std::to_string(FServerPort), "--user",
                                       std::to_string(parUser), "--timeout", "90"};
      args.insert(args.end(), parOptions.begin(), parOptions.end());
      return std::make_unique<TChildProcess>(args, FDir);
    }

    std::unique_ptr<TChildProcess> Spectator(uint64_t parUser, const std::vector<std::string>& parOptions)
    {
      std::vector<std::string> args = {"python3", KOV_SOURCE_DIR "/tools/peers/spectator_bot.py", "--port", std::to_string(FServerPort), "--user",
                                       std::to_string(parUser), "--version", "1.0", "--timeout", "80"};
      args.insert(args.end(), parOptions.begin(), parOptions.end());
      return std::make_unique<TChildProcess>(args, FDir);
    }

    bool WaitFor(const std::function<bool()>& parCondition, std::chrono::milliseconds parLimit)
    {
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      while (std::chrono::steady_clock::now() < deadline)
      {
        if (parCondition())
          return true;
        std::this_thread::sleep_for(50ms);
      }
      return parCondition();
    }
    // Reads the process's output to its end, then its exit status.
    int Finish(TChildProcess& parProcess)
    {
      for (std::string line; parProcess.ReadLine(line, 60s);)
      {
      }
      return parProcess.WaitExit(10s);
    }
    bool LogHas(const std::string& parText, std::chrono::milliseconds parLimit = 30s)
    {
      return WaitFor([&] { return Log().find(parText) != std::string::npos; }, parLimit);
    }

    // The part files of one posted form, in the order they came: "<index>.<name>" -> bytes.
    std::vector<std::pair<std::string, std::string>> Form(int parNumber)
    {
      std::vector<std::pair<std::string, std::string>> parts;
      for (int index = 0; index < 10; ++index)
        for (const char* name : {"game", "login", "password"})
        {
          const std::string path = FDir + "/form" + std::to_string(parNumber) + "." + std::to_string(index) + "." + name;
          if (std::filesystem::exists(path))
            parts.emplace_back(name, ReadAll(path));
        }
      return parts;
    }

    // Players 101 and 102 in a game stopped by one SIGTERM in its command
    // phase; returns once the endpoint has received the game's result form.
    void StopDuringAGame(const std::string& parEndpointOptions, const std::string& parPlaySeconds)
    {
      ASSERT_NO_FATAL_FAILURE(StartGameServer(parEndpointOptions, ""));
      FAda = Bot(101, {"--play-seconds", parPlaySeconds});
      FBrunel = Bot(102, {"--play-seconds", parPlaySeconds});
      ASSERT_TRUE(FAda->WaitForLine("\"new\": 53", 60s)) << FAda->All() << Log();
      FServer->Signal(SIGTERM);
      ASSERT_TRUE(FEndpoint->ReadLine(FForm, 60s)) << Log();
    }

    static std::string WithPort(std::string parText, const std::string& parPort)
    {
      for (size_t at = parText.find("{port}"); at != std::string::npos; at = parText.find("{port}", at))
        parText.replace(at, 6, parPort);
      return parText;
    }

    std::unique_ptr<TChildProcess> FEndpoint;
    std::unique_ptr<TChildProcess> FAda, FBrunel;
    std::string FForm;
    // The result's host as the URL names it.
    std::string FEndpointHost = "127.0.0.1";
    // The whole result address when a test spells it out; "{port}" there and in
    // FServerEnv's entries stands for the endpoint's port.
    std::string FResultUrl;
  };
}

TEST_F(GameResultAndSpectatorsProgramTest, TwoGamesPostTheirResultsAndALateSpectatorGetsTheDelayedStream)
{
  const time_t started = std::time(nullptr);
  // Ten seconds of delay: a spectator that joins some seconds into the game
  // (python starts slowly on a busy machine) still waits.
  ASSERT_NO_FATAL_FAILURE(StartGameServer("", "ObserverDelay=10\n"));
  // The first game goes on until the spectator has joined, so it watches that
  // game and not the next one.
  const std::string watched = FDir + "/watched";
  auto ada = Bot(101, {"--games", "2", "--play-seconds", "3", "--until-file", watched, "--chat", "hello from Ada"});
  auto brunel = Bot(102, {"--games", "2", "--play-seconds", "3", "--until-file", watched, "--chat", "hello from Brunel"});
  std::string line;
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 60s, &line)) << ada->All() << Log();
  // The spectator also sends what a player would (orders, chat, a request to end
  // the game, a console command) while it watches: none of it reaches the game.
  auto late = Spectator(104, {"--out", "late.bin", "--replay", FDir + "/Replays/lastreplay001.rpl3", "--send-junk", "junk from 104"});
  ASSERT_TRUE(LogHas("Obs added in session (KovNetId : 104,", 60s)) << late->All() << Log();
  std::ofstream(watched) << "watched\n";

  // The first game's debriefing posts its result: game, login and password, in this order.
  std::string form;
  ASSERT_TRUE(FEndpoint->ReadLine(form, 60s)) << Log();
  const time_t posted = std::time(nullptr);
  EXPECT_EQ(JsonField(form, "path"), "/recorddedicatedgame") << form;
  EXPECT_EQ(JsonField(form, "content_type").rfind("multipart/form-data; boundary=", 0), 0u) << form;
  const auto parts = Form(1);
  ASSERT_EQ(parts.size(), 3u) << form;
  EXPECT_EQ(parts[0].first, "game");
  EXPECT_EQ(parts[1], std::make_pair(std::string("login"), std::string("abc")));
  EXPECT_EQ(parts[2], std::make_pair(std::string("password"), std::string(ServerKey)));
  // The result text: both players expected, this game's id and a time of now.
  const std::string& game = parts[0].second;
  const size_t stampAt = game.find("\"timestamp\" : \"");
  ASSERT_NE(stampAt, std::string::npos) << game;
  const std::string stampText = game.substr(stampAt + 15, game.find('"', stampAt + 15) - stampAt - 15);
  // The players in the order they joined, which the bots race for.
  const std::string players = game.find("\"102\",") < game.find("\"101\"") ? "\"102\",\n    \"101\"" : "\"101\",\n    \"102\"";
  EXPECT_EQ(game, "{\n  \"invalid_users\": [],\n  \"expected_user_list\": [\n    " + players + "\n  ],\n  \"timestamp\" : \"" + stampText +
                    "\",\n  \"gameid\" : 25,\n  \"user_results\" : {\n    \"game\" : { \"map\": \"0\" }\n  }\n}\n");
  const long long stamp = std::atoll(stampText.c_str());
  EXPECT_GE(stamp, static_cast<long long>(started));
  EXPECT_LE(stamp, static_cast<long long>(posted));

  // Back to the lobby, then the second game: its result, then both replays.
  ASSERT_TRUE(FEndpoint->ReadLine(form, 90s)) << Log();
  EXPECT_EQ(Form(2).size(), 3u);
  int adaStatus = -1, brunelStatus = -1;
  ASSERT_TRUE(ada->WaitForLine("\"event\": \"left\"", 60s)) << ada->All();
  adaStatus = ada->WaitExit(10s);
  brunelStatus = Finish(*brunel);
  EXPECT_EQ(adaStatus, 0) << ada->All();
  EXPECT_EQ(brunelStatus, 0) << brunel->All();
  const std::string adaLines = ada->All();
  // Each game's ticks in order from 0, and the states of both games in turn.
  EXPECT_EQ(Count(adaLines, "\"event\": \"summary\""), 2u) << adaLines;
  EXPECT_EQ(Count(adaLines, "\"in_order\": true"), 2u) << adaLines;
  EXPECT_EQ(Count(adaLines, "\"101\": [0, 1, 2, "), 2u) << adaLines;
  EXPECT_EQ(Count(adaLines, "\"new\": 51"), 2u) << adaLines;
  EXPECT_EQ(Count(adaLines, "\"new\": 101"), 2u) << adaLines;
  EXPECT_NE(adaLines.find("\"new\": 0"), std::string::npos) << adaLines;
  EXPECT_EQ(adaLines.find("KickedDueToBadPerf"), std::string::npos) << adaLines;
  for (const std::string& lines : {adaLines, brunel->All()})
  {
    EXPECT_EQ(lines.find("junk"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\"kicked\""), std::string::npos) << lines;
    // Tick packets came from the two players only.
    std::string summary;
    for (std::stringstream in(lines); std::getline(in, summary);)
      if (summary.find("\"event\": \"summary\"") != std::string::npos)
        break;
    EXPECT_NE(summary.find("\"ticks\": {\"101\": [0, 1, "), std::string::npos) << summary;
    EXPECT_NE(summary.find("], \"102\": [0, 1, "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"104\""), std::string::npos) << summary;
  }
  const std::string chat = ReadAll(FDir + "/chat.log");
  EXPECT_NE(chat.find("hello from Ada"), std::string::npos) << chat;
  EXPECT_EQ(chat.find("junk"), std::string::npos) << chat;

  const std::string first = FDir + "/Replays/lastreplay001.rpl3";
  const std::string second = FDir + "/Replays/lastreplay002.rpl3";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(second); }, 20s)) << Log();
  for (const std::string& replay : {first, second})
  {
    TChildProcess check({"python3", KOV_SOURCE_DIR "/tools/peers/ksav.py", replay, "--replay"});
    const std::string summary = check.ReadLine();
    EXPECT_EQ(check.WaitExit(20s), 0) << summary;
    EXPECT_NE(summary.find("\"valid\": true"), std::string::npos) << replay << ": " << summary;
  }
  EXPECT_NE(ReadAll(first), ReadAll(second));

  // The late spectator waited for the delay, then got the whole recording; it
  // ended the delay after the game did.
  std::string verdict;
  ASSERT_TRUE(late->ReadLine(verdict, 60s)) << late->All();
  EXPECT_EQ(late->WaitExit(10s), 0) << verdict;
  EXPECT_EQ(JsonField(verdict, "outcome"), "ended") << verdict;
  EXPECT_EQ(JsonField(verdict, "matches"), "true") << verdict;
  // It joined seconds before the delay was over: told how many were left.
  const size_t waiting = verdict.find("\"waiting\": [");
  ASSERT_NE(waiting, std::string::npos) << verdict;
  EXPECT_GE(std::atoi(verdict.c_str() + waiting + 12), 1) << verdict;
  std::string adaDebriefing;
  for (std::stringstream in(adaLines); std::getline(in, line);)
    if (line.find("\"new\": 101") != std::string::npos)
    {
      adaDebriefing = line;
      break;
    }
  EXPECT_GT(Number(verdict, "ended_at") - Number(adaDebriefing, "at"), 3.0) << verdict << "\n" << adaDebriefing;
  // Joined, the stream is the file apart from the header's size and checksum (bytes 8 to 16).
  const std::string streamed = ReadAll(FDir + "/late.bin");
  const std::string replay = ReadAll(first);
  ASSERT_EQ(streamed.size(), replay.size());
  EXPECT_EQ(streamed.substr(0, 8), replay.substr(0, 8));
  EXPECT_EQ(streamed.substr(16), replay.substr(16));

  const std::string log = Log();
  EXPECT_EQ(Count(log, "TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 200"), 2u) << log;
  EXPECT_GE(Count(log, "Entering in matchmaking state"), 2u) << log;
  QuitCleanly();
  // The key goes to the endpoint and nowhere else.
  EXPECT_EQ(Log().find(ServerKey), std::string::npos);
  EXPECT_EQ(FServer->All().find(ServerKey), std::string::npos);
}

TEST_F(GameResultAndSpectatorsProgramTest, SpectatorsAreCappedAndOneThatNeverReadsIsDropped)
{
  // No delay, 50 ticks a second and heavy orders: the stream flows at once and
  // fast (some 150 KB a second), so the kernel's buffers for a spectator that
  // does not read fill within seconds. One spectator at a time; 64 KiB waiting
  // for one is the most the server holds. The sanitizer's quarantine of freed
  // memory is off, so the resident size shows what the server keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan != nullptr ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0").c_str(), 1);
  // Seconds of 300 ms: python bots reading this much on a busy machine may fall
  // a few seconds behind without being late players.
  ASSERT_NO_FATAL_FAILURE(
    StartGameServer("", "ObserverDelay=0\nTickRate=50\n", {"--max_spectators", "1", "--spectator_backlog_kib", "64"}, "second=300"));
  if (asan != nullptr)
    setenv("ASAN_OPTIONS", asan, 1);
  else
    unsetenv("ASAN_OPTIONS");
  const std::string over = FDir + "/over";
  auto ada = Bot(101, {"--play-seconds", "2", "--until-file", over, "--action-bytes", "3800", "--chat", "hello from Ada"});
  auto brunel = Bot(102, {"--play-seconds", "2", "--until-file", over, "--action-bytes", "3800", "--chat", "hello from Brunel"});
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 60s)) << ada->All() << Log();

  const long before = ResidentKiB(FServer->Pid());
  auto stuck = Spectator(106, {"--never-read"});
  ASSERT_TRUE(LogHas("Obs added in session (KovNetId : 106,")) << Log();
  // The cap is reached: the next one is refused.
  auto refused = Spectator(107, {});
  std::string verdict;
  ASSERT_TRUE(refused->ReadLine(verdict, 30s)) << refused->All();
  EXPECT_EQ(JsonField(verdict, "outcome"), "refused:Full") << verdict;

  ASSERT_TRUE(LogHas("Dropping spectator with id 106 (", 60s)) << Log();
  const long after = ResidentKiB(FServer->Pid());
  // It was dropped as soon as the bytes waiting for it passed the bound (at most
  // one more frame of the stream was added after the last look).
  const std::string log = Log();
  const size_t at = log.find("Dropping spectator with id 106 (") + 32;
  const long waiting = std::atol(log.c_str() + at);
  EXPECT_GT(waiting, 64 * 1024) << log.substr(at, 80);
  EXPECT_LE(waiting, 64 * 1024 + 4096 + 16) << log.substr(at, 80);

  std::ofstream(over) << "over\n";
  EXPECT_EQ(Finish(*ada), 0) << ada->All();
  EXPECT_EQ(Finish(*brunel), 0) << brunel->All();
  // Meanwhile the server grew with the recording it keeps and the players' traffic
  // (a buffer that doubles as it grows, and the sanitizer's allocator keeps what
  // is freed), not with the spectator: a bound in proportion to the recording,
  // where the exact bound on what was held for the spectator is the one above.
  const std::string replay = FDir + "/Replays/lastreplay001.rpl3";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(replay); }, 20s)) << Log();
  const long recordingKiB = long(std::filesystem::file_size(replay) / 1024);
  EXPECT_LT(after - before, 4 * recordingKiB + 8 * 1024) << before << " KiB then " << after << " KiB, recording " << recordingKiB << " KiB";
  QuitCleanly();
}

TEST_F(GameResultAndSpectatorsProgramTest, QuitWhileTheResultIsPostedEndsTheRequestCleanly)
{
  // The endpoint takes the form and never answers: the request is still running
  // at the quit, whose first request waits for it and whose second ends it.
  ASSERT_NO_FATAL_FAILURE(StartGameServer("--hang", ""));
  auto ada = Bot(101, {"--play-seconds", "1"});
  auto brunel = Bot(102, {"--play-seconds", "1"});
  std::string form;
  ASSERT_TRUE(FEndpoint->ReadLine(form, 60s)) << Log();
  EXPECT_EQ(Finish(*ada), 0) << ada->All();
  EXPECT_EQ(Finish(*brunel), 0) << brunel->All();
  // A clean exit, under the sanitizers without a leak report.
  QuitCleanly();
  const std::string log = Log();
  EXPECT_NE(log.find("Waiting for the game's result to be posted before exiting"), std::string::npos) << log;
  EXPECT_NE(log.find("Exiting immediatly."), std::string::npos) << log;
  EXPECT_NE(log.find("TWriteGameResultInDatabase::VirtualOnOperationKilled() -> game result not delivered"), std::string::npos) << log;
}

// A supervisor's stop during a game: the game is played to its end, its players
// leave at the debriefing and the lobby may quit at once, but the server waits
// for the result's post (answered a second late) before it exits, with status 0.
TEST_F(GameResultAndSpectatorsProgramTest, AnOrderlyStopDuringAGameWaitsForItsResultToBeDelivered)
{
  ASSERT_NO_FATAL_FAILURE(StopDuringAGame("--delay=1", "2"));
  EXPECT_TRUE(LogHas("Server will exit as soon as possible.")) << Log();
  EXPECT_EQ(JsonField(FForm, "path"), "/recorddedicatedgame") << FForm;
  EXPECT_EQ(Finish(*FAda), 0) << FAda->All();
  EXPECT_EQ(Finish(*FBrunel), 0) << FBrunel->All();
  std::string answered;
  EXPECT_TRUE(FEndpoint->ReadLine(answered, 10s)) << Log();
  EXPECT_EQ(answered, "{\"answered\": 1}");
  EXPECT_EQ(WaitForExit(*FServer, 30s), 0) << FServer->All();
  // The answer reached the server before it exited.
  const std::string log = Log();
  EXPECT_NE(log.find("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("Exiting immediatly."), std::string::npos) << log;
}

// A post that outlasts its time-out (3 s here) is cut by it: the one quit
// request, made during the game, then exits with status 0, the result said
// lost at warning severity.
TEST_F(GameResultAndSpectatorsProgramTest, AResultPostCutByItsTimeOutAtAQuitIsSaidLost)
{
  FServerEnv.push_back("KOV_SERVER_TEST_TIMINGS=retry=300,post=3000");
  ASSERT_NO_FATAL_FAILURE(StopDuringAGame("--hang", "1"));
  EXPECT_EQ(Finish(*FAda), 0) << FAda->All();
  EXPECT_EQ(Finish(*FBrunel), 0) << FBrunel->All();
  EXPECT_EQ(WaitForExit(*FServer, 30s), 0) << FServer->All();
  const std::string log = Log();
  const size_t waiting = log.find("Waiting for the game's result to be posted before exiting");
  const size_t lost = log.find("TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered");
  EXPECT_NE(waiting, std::string::npos) << log;
  EXPECT_NE(lost, std::string::npos) << log;
  EXPECT_LT(waiting, lost) << log;
  EXPECT_EQ(log.find("Exiting immediatly."), std::string::npos) << log;
}

// A stop asked during a game whose result post never gets an answer (cut at
// 15 s): once the game is over, the lobby starts no new game, neither the
// host's launch nor the warm-up two players start without a host. Every
// newcomer meanwhile, player or spectator, is refused NotAvailable at its init
// message, before its ticket goes to the match-making server; the information
// query gets no answer and the console's launch is refused. The server exits
// with status 0 once the post has ended at its time-out.
class OrderlyStopProgramTest : public GameResultAndSpectatorsProgramTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(OrderlyStopProgramTest, WhileTheResultIsPostedNoNewGameStartsAndNobodyIsAdmitted)
{
  const bool withHost = GetParam();
  FServerEnv.push_back("KOV_SERVER_TEST_TIMINGS=retry=300,post=15000");
  const uint16_t rconPort = FindFreeLowPort();
  ASSERT_NO_FATAL_FAILURE(
    StartGameServer("--hang", withHost ? "WithHost=1\n" : "", {"--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"}));
  // Both would play a second game; whichever is the host launches each game.
  const std::vector<std::string> bot = {"--play-seconds", "1", "--games", "2", "--host-launch"};
  auto ada = Bot(101, bot);
  ASSERT_TRUE(ada->WaitForLine("\"joined\"", 60s)) << ada->All() << Log();
  auto brunel = Bot(102, bot);
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 60s)) << ada->All() << Log();
  FServer->Signal(SIGTERM);
  std::string form;
  ASSERT_TRUE(FEndpoint->ReadLine(form, 60s)) << Log();
  ASSERT_TRUE(LogHas("Waiting for the game's result to be posted before exiting")) << Log();
  const auto waitBegan = std::chrono::steady_clock::now();
  EXPECT_FALSE(UdpExchange(FServerPort, "getinfos ABCD", 1000).has_value());
  EXPECT_EQ(Console(rconPort, {"launch"}),
            (std::vector<std::string>{R"({"auth":"ok"})", R"({"command":"launch","answer":"Launch refused: the server is stopping"})"}));
  const std::string notAvailable = std::to_string(Kovan::MMS::OperationResult::NotAvailable);
  ASSERT_NO_FATAL_FAILURE(LogIn("late", 104, R"(, "version": "1.0")"));
  EXPECT_EQ(Rejection("late"), notAvailable);
  ASSERT_NO_FATAL_FAILURE(LogIn("watcher", 106, R"(, "version": "1.0", "client_type": 2)"));
  EXPECT_EQ(Rejection("watcher"), notAvailable);
  EXPECT_EQ(WaitForExit(*FServer, 30s), 0) << FServer->All();
  // Within the post's time-out of the lobby, not a second game later.
  EXPECT_LT(std::chrono::steady_clock::now() - waitBegan, 25s);
  const std::string log = Log();
  EXPECT_EQ(Count(ada->All(), "\"new\": 51"), 1u) << ada->All();
  EXPECT_EQ(Count(log, "Entering in matchmaking state"), 2u) << log;
  EXPECT_NE(log.find("TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered"), std::string::npos) << log;
  if (withHost)
  {
    EXPECT_NE(log.find("Launch refused: the server is stopping"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Exiting immediatly."), std::string::npos) << log;
  // Neither newcomer's ticket was sent for checking.
  for (std::string line; FMms->ReadLine(line, 300ms);)
  {
  }
  EXPECT_EQ(FMms->All().find("\"user\": 104"), std::string::npos) << FMms->All();
  EXPECT_EQ(FMms->All().find("\"user\": 106"), std::string::npos) << FMms->All();
}

INSTANTIATE_TEST_SUITE_P(HostOrNot, OrderlyStopProgramTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& parInfo) { return parInfo.param ? "WithAHost" : "WithoutAHost"; });

// The stop's wait drives the result's post itself while the match-making link
// is down: the link is lost and refused during the wait, the endpoint answers
// 4 s late, and the result is delivered before the server exits with status 0.
TEST_F(GameResultAndSpectatorsProgramTest, AStopWaitingWithoutTheMatchMakingLinkStillDeliversTheResult)
{
  ASSERT_NO_FATAL_FAILURE(StopDuringAGame("--delay=4", "1"));
  ASSERT_TRUE(LogHas("Waiting for the game's result to be posted before exiting")) << Log();
  // The match-making server goes: its link closes and its port refuses.
  FMms->Write("{\"cmd\": \"quit\"}\n");
  ASSERT_TRUE(LogHas("Disconnected from match making server")) << Log();
  std::string answered;
  EXPECT_TRUE(FEndpoint->ReadLine(answered, 20s)) << Log();
  EXPECT_EQ(answered, "{\"answered\": 1}");
  EXPECT_EQ(WaitForExit(*FServer, 30s), 0) << FServer->All();
  const std::string log = Log();
  const size_t lost = log.find("Disconnected from match making server");
  const size_t delivered = log.find("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 200");
  ASSERT_NE(delivered, std::string::npos) << log;
  EXPECT_LT(lost, delivered) << log;
  EXPECT_NE(log.find("Failed to connect to match making server", lost), std::string::npos) << log;
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("Exiting immediatly."), std::string::npos) << log;
}

TEST_F(GameResultAndSpectatorsProgramTest, ASpectatorThatStaysOnceTheStreamHasEndedIsClosedAfterTheTimeOut)
{
  ASSERT_NO_FATAL_FAILURE(StartGameServer("", "ObserverDelay=0\n", {"--user_timeout_sec", "3"}));
  auto ada = Bot(101, {"--play-seconds", "2"});
  auto brunel = Bot(102, {"--play-seconds", "2"});
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 60s)) << ada->All() << Log();
  // It watches the whole game and keeps its connection afterwards, sending what
  // a player would all along: input that means nothing does not keep it.
  auto stays = Spectator(106, {"--stay", "--send-junk", "junk from 106", "--out", "stays.bin", "--replay", FDir + "/Replays/lastreplay001.rpl3"});
  std::string verdict;
  ASSERT_TRUE(stays->ReadLine(verdict, 90s)) << stays->All() << Log();
  EXPECT_EQ(stays->WaitExit(10s), 0) << verdict;
  EXPECT_EQ(JsonField(verdict, "outcome"), "ended") << verdict;
  EXPECT_EQ(JsonField(verdict, "matches"), "true") << verdict;
  // The server closed it once the stream was over and the time-out had passed.
  EXPECT_EQ(JsonField(verdict, "closed_by_server"), "true") << verdict;
  EXPECT_GE(Number(verdict, "closed_at") - Number(verdict, "ended_at"), 2.0) << verdict;
  EXPECT_TRUE(LogHas("Closing spectator with id 106 (its stream ended 3 seconds ago)")) << Log();
  EXPECT_EQ(Finish(*ada), 0) << ada->All();
  EXPECT_EQ(Finish(*brunel), 0) << brunel->All();
  QuitCleanly();
}

TEST_F(GameResultAndSpectatorsProgramTest, ASpectatorThatStopsTakingItsStreamIsClosedAfterTheTimeOut)
{
  // A fast, heavy stream fills the kernel's buffers for a spectator that never
  // reads within seconds; the backlog bound is out of reach, so the time-out on
  // sending, not the bound, is what closes it. Seconds of 300 ms keep the
  // players' pings frequent enough for the short time-out.
  ASSERT_NO_FATAL_FAILURE(StartGameServer("", "ObserverDelay=0\nTickRate=50\n", {"--user_timeout_sec", "3", "--spectator_backlog_kib", "1048576"},
                                          "second=300"));
  const std::string over = FDir + "/over";
  auto ada = Bot(101, {"--play-seconds", "2", "--until-file", over, "--action-bytes", "3800"});
  auto brunel = Bot(102, {"--play-seconds", "2", "--until-file", over, "--action-bytes", "3800"});
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 60s)) << ada->All() << Log();
  auto stuck = Spectator(106, {"--never-read"});
  ASSERT_TRUE(LogHas("Obs added in session (KovNetId : 106,")) << Log();
  EXPECT_TRUE(LogHas("Network error with obs 106 -> Error during writing. Unhandled timeout.", 60s)) << Log();
  EXPECT_EQ(Log().find("Dropping spectator with id 106"), std::string::npos) << Log();

  std::ofstream(over) << "over\n";
  EXPECT_EQ(Finish(*ada), 0) << ada->All();
  EXPECT_EQ(Finish(*brunel), 0) << brunel->All();
  QuitCleanly();
}

// The result's host is named, and its lookup never gets an answer: a preloaded
// resolver waits as long as a silent name server makes the system's wait, then
// fails. The post's own time-out is short.
class SilentResultNameProgramTest : public GameResultAndSpectatorsProgramTest
{
protected:
  // The preloaded resolver in the server, a silent name's lookup taking
  // parSilentSeconds, and a post's time-out of parPostMs.
  void PreloadTheResolver(const std::string& parSilentSeconds, const std::string& parPostMs)
  {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {
      "LD_PRELOAD=" KOV_SILENT_LOOKUP, "KOV_SILENT_LOOKUP_SECONDS=" + parSilentSeconds, "KOV_SILENT_LOOKUP_LOG=" + FDir + "/lookups.txt",
      "KOV_SERVER_TEST_TIMINGS=retry=300,post=" + parPostMs,
      // The preloaded resolver comes before the sanitizer's runtime.
      "ASAN_OPTIONS=" + (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) + "verify_asan_link_order=0"};
    FServerEnv.insert(FServerEnv.end(), env.begin(), env.end());
  }
  // HTTP goes through parProxy, the statistics database's requests apart: they
  // name "localhost", which no_proxy keeps direct.
  void UseAProxy(const std::string& parProxy)
  {
    FServerEnv.push_back("http_proxy=" + parProxy);
    FServerEnv.push_back("no_proxy=localhost");
    FStatsUrl = sPouch->Url("stats/");
    FStatsUrl.replace(FStatsUrl.find("127.0.0.1"), 9, "localhost");
  }
  void StartWithASilentResultName(const std::string& parSilentSeconds, const std::vector<std::string>& parBotOptions)
  {
    FEndpointHost = "result.silent.test";
    PreloadTheResolver(parSilentSeconds, "3000");
    ASSERT_NO_FATAL_FAILURE(StartGameServer("", ""));
    FAda = Bot(101, parBotOptions);
    FBrunel = Bot(102, parBotOptions);
  }
  bool LookedUp(const std::string& parName = "result.silent.test")
  {
    return ReadAll(FDir + "/lookups.txt").find("lookup " + parName + "\n") != std::string::npos;
  }
};

// Game 1's result is posted to the silent name while the players go on into
// game 2: its ticks keep coming on time, although the post ends (at its own
// time-out) long before the lookup does.
TEST_F(SilentResultNameProgramTest, APostWaitingForItsNameHoldsUpNoTick)
{
  ASSERT_NO_FATAL_FAILURE(StartWithASilentResultName("20", {"--games", "2", "--play-seconds", "7"}));
  for (TChildProcess* bot : {FAda.get(), FBrunel.get()})
  {
    std::string summary;
    ASSERT_TRUE(bot->WaitForLine("\"game\": 2,", 90s, &summary)) << bot->All() << Log();
    EXPECT_EQ(JsonField(summary, "in_order"), "true") << summary;
    // Ticks of 100 ms; the old wait for the lookup held them for seconds.
    EXPECT_LT(Number(summary, "longest_gap_ms"), 2000.0) << summary;
    EXPECT_EQ(Finish(*bot), 0) << bot->All();
  }
  EXPECT_TRUE(LookedUp());
  EXPECT_TRUE(LogHas("TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered")) << Log();
  // A worker still waits inside the resolver: the exit does not wait for it.
  QuitCleanly();
}

// A stop while the result's name is being looked up: one request exits at the
// post's own time-out, a second one at once; neither waits for the lookup.
class SilentResultNameStopProgramTest : public SilentResultNameProgramTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SilentResultNameStopProgramTest, TheStopWaitsNoLongerThanThePost)
{
  const bool twice = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWithASilentResultName("60", {"--play-seconds", "2"}));
  ASSERT_TRUE(FAda->WaitForLine("\"new\": 53", 60s)) << FAda->All() << Log();
  FServer->Signal(SIGTERM);
  ASSERT_TRUE(LogHas("Waiting for the game's result to be posted before exiting", 60s)) << Log();
  const auto waiting = std::chrono::steady_clock::now();
  if (twice)
    FServer->Signal(SIGTERM);
  // The lookup goes on for a minute; the post ends at 3 s.
  EXPECT_EQ(WaitForExit(*FServer, 20s), 0) << FServer->All();
  const auto took = std::chrono::steady_clock::now() - waiting;
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(LookedUp());
  const std::string log = Log();
  if (twice)
  {
    EXPECT_NE(log.find("Exiting immediatly."), std::string::npos) << log;
  }
  else
  {
    EXPECT_NE(log.find("TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exiting immediatly."), std::string::npos) << log;
  }
  EXPECT_EQ(Finish(*FAda), 0) << FAda->All();
  EXPECT_EQ(Finish(*FBrunel), 0) << FBrunel->All();
}

INSTANTIATE_TEST_SUITE_P(OnceOrTwice, SilentResultNameStopProgramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& parInfo) { return parInfo.param ? "AskedTwice" : "AskedOnce"; });

// A name that only libcurl's own reading of the result address shows: the host
// after a third slash, or the proxy the environment names for a literal
// address. Its lookup never gets an answer; game 1's post ends at its time-out
// (5 s, within game 2) long before the lookup does, and game 2's ticks keep
// coming on time throughout.
struct TSilentName
{
  const char* test;
  const char* url;
  const char* proxy;  // http_proxy, when set
  const char* name;   // the name looked up
};
// Named in test lists by its case, not its bytes.
void PrintTo(const TSilentName& parCase, std::ostream* parOut) { *parOut << parCase.test; }

class NameOnlyLibcurlSeesProgramTest : public SilentResultNameProgramTest, public ::testing::WithParamInterface<TSilentName>
{
};

TEST_P(NameOnlyLibcurlSeesProgramTest, ItsLookupHoldsUpNoTick)
{
  const TSilentName& c = GetParam();
  FResultUrl = c.url;
  if (c.proxy != nullptr)
    UseAProxy(c.proxy);
  PreloadTheResolver("20", "5000");
  ASSERT_NO_FATAL_FAILURE(StartGameServer("", ""));
  FAda = Bot(101, {"--games", "2", "--play-seconds", "7"});
  FBrunel = Bot(102, {"--games", "2", "--play-seconds", "7"});
  for (TChildProcess* bot : {FAda.get(), FBrunel.get()})
  {
    std::string summary;
    ASSERT_TRUE(bot->WaitForLine("\"game\": 2,", 90s, &summary)) << bot->All() << Log();
    EXPECT_EQ(JsonField(summary, "in_order"), "true") << summary;
    // Ticks of 100 ms.
    EXPECT_LT(Number(summary, "longest_gap_ms"), 1000.0) << summary;
    EXPECT_EQ(Finish(*bot), 0) << bot->All();
  }
  EXPECT_TRUE(LookedUp(c.name)) << ReadAll(FDir + "/lookups.txt");
  EXPECT_TRUE(LogHas("TWriteGameResultInDatabase::VirtualOnOperationTimeout() -> game result not delivered")) << Log();
  // A worker still waits inside the resolver: the exit does not wait for it.
  QuitCleanly();
}

INSTANTIATE_TEST_SUITE_P(
  ThirdSlashOrProxy, NameOnlyLibcurlSeesProgramTest,
  ::testing::Values(TSilentName{"AfterAThirdSlash", "http:///x.silent.test:{port}/recorddedicatedgame", nullptr, "x.silent.test"},
                    TSilentName{"TheProxyFromTheEnvironment", "http://127.0.0.1:{port}/recorddedicatedgame", "http://proxy.silent.test:3128",
                                "proxy.silent.test"}),
  [](const ::testing::TestParamInfo<TSilentName>& parInfo) { return std::string(parInfo.param.test); });

// Result addresses that libcurl reads otherwise than at a glance, with names
// that answer: no warning at start-up, and the result reaches the endpoint.
// Through a proxy, only the proxy's name is looked up; the result's own host
// resolves nowhere, and the request line names it whole.
struct TUnusualAddress
{
  const char* test;
  const char* url;
  const char* proxy;  // http_proxy, when set
  const char* path;   // the request line's target at the endpoint
};
void PrintTo(const TUnusualAddress& parCase, std::ostream* parOut) { *parOut << parCase.test; }

class UnusualResultAddressProgramTest : public SilentResultNameProgramTest, public ::testing::WithParamInterface<TUnusualAddress>
{
};

TEST_P(UnusualResultAddressProgramTest, TheResultIsDelivered)
{
  const TUnusualAddress& c = GetParam();
  FResultUrl = c.url;
  if (c.proxy != nullptr)
    UseAProxy(c.proxy);
  PreloadTheResolver("20", "15000");
  ASSERT_NO_FATAL_FAILURE(StartGameServer("", ""));
  FAda = Bot(101, {"--play-seconds", "1"});
  FBrunel = Bot(102, {"--play-seconds", "1"});
  // The post's end, delivered or not; the endpoint took the form before it answered.
  ASSERT_TRUE(LogHas("TWriteGameResultInDatabase::VirtualOnOperation", 60s)) << Log();
  EXPECT_TRUE(LogHas("TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 200", 1s)) << Log();
  ASSERT_TRUE(FEndpoint->ReadLine(FForm, 5s)) << Log();
  EXPECT_EQ(JsonField(FForm, "path"), c.path) << FForm;
  EXPECT_EQ(Form(1).size(), 3u) << FForm;
  EXPECT_EQ(Finish(*FAda), 0) << FAda->All();
  EXPECT_EQ(Finish(*FBrunel), 0) << FBrunel->All();
  QuitCleanly();
  const std::string log = Log();
  EXPECT_EQ(log.find("--game_reporting cannot be used"), std::string::npos) << log;
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
  AsLibcurlReadsThem, UnusualResultAddressProgramTest,
  ::testing::Values(
    TUnusualAddress{"AfterAThirdSlash", "http:///results.answer.test:{port}/recorddedicatedgame", nullptr, "/recorddedicatedgame"},
    // Decoded, its host is results.answer.test; as written, no name server knows it.
    TUnusualAddress{"WithAnEscapedHost", "http://results.answer%2Etest:{port}/recorddedicatedgame", nullptr, "/recorddedicatedgame"},
    TUnusualAddress{"ThroughAProxy", "http://results.nowhere.invalid/recorddedicatedgame", "http://proxy.answer.test:{port}",
                    "http://results.nowhere.invalid/recorddedicatedgame"}),
  [](const ::testing::TestParamInfo<TUnusualAddress>& parInfo) { return std::string(parInfo.param.test); });
