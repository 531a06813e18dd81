// A whole game on the real server over loopback: bot players (python3, from the
// protocol's description) are admitted, go from the lobby to the command phase,
// exchange actions, digests and chat, end the game and leave; the server relays
// every tick to both in order, logs the chat, writes the replay (and its desync
// copy after a digest mismatch) whose chunks are the relayed tick packets, drops
// an oversize frame alone, kicks a player whose digests fall behind, drops one
// that goes silent once the connection time-out has passed, and on a first
// interrupt plays on while a second quits at once, replay written. A player
// flooding chat or junk frames costs a bounded number of log lines and relays,
// and is kicked once its refused frames pass their rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/SaveFormat.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/ServerWithPeers.h"

using namespace Kovan;
using namespace Kovan::Testing;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = AddCoreTestEnvironment(ECoreTestLevel::Strings);

  std::string ReadAll(const std::string& parPath)
  {
    std::ifstream in(parPath, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::vector<std::string> Lines(const std::string& parText)
  {
    std::vector<std::string> lines;
    std::stringstream in(parText);
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        lines.push_back(line);
    return lines;
  }

  std::string Hex(const void* parData, size_t parSize)
  {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < parSize; ++i)
    {
      const uint8_t byte = static_cast<const uint8_t*>(parData)[i];
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out;
  }

  // The "pact" chunks of a replay through the project's reader, as hex.
  class TPactCollector : public ISaveFileReaderVisitor
  {
  public:
    void ErrorReadingHeader(SaveFileReadError::Type) override { FError = true; }
    void HeaderRead(uint32_t, uint32_t) override {}
    void ChunkDataRead(uint32_t parChunkType, uint32_t, void* parData, size_t parSize) override
    {
      if (parChunkType == MakeChunkType("pact"))
        FPacts.push_back(Hex(parData, parSize));
    }
    void EndFileReached(bool parIsChecksumValid) override
    {
      FEnd = true;
      FChecksumValid = parIsChecksumValid;
    }
    std::vector<std::string> FPacts;
    bool FError = false;
    bool FEnd = false;
    bool FChecksumValid = false;
  };

  class GamePlayProgramTest : public ServerWithPeersTest
  {
  protected:
    // A second of 100 ms: the 10 s warm-up takes 1 s, and a player is late after 3 s of ticks.
    void StartGameServer()
    {
      Start("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\n", "second=100", {}, "",
            {"--chat_log_file", "chat.log"});
    }

    std::unique_ptr<TChildProcess> Bot(uint64_t parUser, const std::vector<std::string>& parOptions)
    {
      std::vector<std::string> args = {"python3", KOV_SOURCE_DIR "/tools/peers/bot.py", "--port", std::to_string(FServerPort), "--user",
                                       std::to_string(parUser), "--play-seconds", "2.5", "--timeout", "40"};
      args.insert(args.end(), parOptions.begin(), parOptions.end());
      return std::make_unique<TChildProcess>(args, FDir);
    }

    // The bot's summary line, once it has ended (its exit status in outStatus).
    std::string Summary(TChildProcess& parBot, int* outStatus)
    {
      std::string line;
      EXPECT_TRUE(parBot.WaitForLine("\"event\": \"summary\"", 45s, &line)) << parBot.All();
      *outStatus = parBot.WaitExit(5s);
      return line;
    }

    // The debriefing posts the game's result; the server quits once that request has ended.
    void QuitAfterTheResult()
    {
      EXPECT_TRUE(FServer->WaitForLine("TWriteGameResultInDatabase::VirtualOnOperation", 30s)) << Log();
      QuitCleanly();
    }

    bool WaitForFile(const std::string& parPath)
    {
      for (int i = 0; i < 200; ++i)
      {
        if (std::filesystem::exists(parPath))
          return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }
  };
}

TEST_F(GamePlayProgramTest, TwoPlayersPlayAndTheReplayHoldsTheRelayedTicks)
{
  StartGameServer();
  auto ada = Bot(101, {"--chat", "hello from Ada", "--record", "ticks101.txt"});
  // Brunel's digest of tick 12 disagrees: the game is desynchronised.
  auto brunel = Bot(102, {"--chat", "hello from Brunel", "--desync-at", "12"});
  int adaStatus = -1, brunelStatus = -1;
  const std::string adaSummary = Summary(*ada, &adaStatus);
  const std::string brunelSummary = Summary(*brunel, &brunelStatus);
  EXPECT_EQ(adaStatus, 0) << ada->All();
  EXPECT_EQ(brunelStatus, 0) << brunel->All();
  // The lobby, loading, deployment, command phase and debriefing in turn.
  for (const char* state : {"\"new\": 51", "\"new\": 52", "\"new\": 53", "\"new\": 101"})
    EXPECT_NE(ada->All().find(state), std::string::npos) << state << "\n" << ada->All();
  // Both saw both players' ticks, each sender's consecutive from tick 0, and their own orders came back.
  for (const std::string* summary : {&adaSummary, &brunelSummary})
  {
    EXPECT_NE(summary->find("\"in_order\": true"), std::string::npos) << *summary;
    EXPECT_NE(summary->find("\"101\": [0, 1, 2, "), std::string::npos) << *summary;
    EXPECT_NE(summary->find("\"102\": [0, 1, 2, "), std::string::npos) << *summary;
  }
  EXPECT_NE(adaSummary.find("move 101 "), std::string::npos) << adaSummary;
  EXPECT_NE(brunelSummary.find("move 102 "), std::string::npos) << brunelSummary;
  EXPECT_NE(adaSummary.find("hello from Brunel (tick "), std::string::npos) << adaSummary;

  // The game ended with the players leaving: its replay, and the desync copy, byte for byte the same.
  const std::string replay = FDir + "/Replays/lastreplay001.rpl3";
  ASSERT_TRUE(WaitForFile(replay)) << Log();
  ASSERT_TRUE(WaitForFile(FDir + "/Replays/desync_replay001.rpl3")) << Log();
  const std::string bytes = ReadAll(replay);
  EXPECT_EQ(ReadAll(FDir + "/Replays/desync_replay001.rpl3"), bytes);
  const std::string chat = ReadAll(FDir + "/chat.log");
  EXPECT_NE(chat.find("] 101: hello from Ada (tick "), std::string::npos) << chat;
  EXPECT_NE(chat.find("] 102: hello from Brunel (tick "), std::string::npos) << chat;

  // The replay's "pact" chunks are the tick packets relayed, in order: read with
  // the project's reader and with the independent python reader.
  const std::vector<std::string> relayed = Lines(ReadAll(FDir + "/ticks101.txt"));
  ASSERT_GT(relayed.size(), 20u);
  TMemoryStream stream;
  stream.Write(bytes.data(), bytes.size());
  stream.Seek(0);
  SaveFileReader reader(&stream);
  reader.CloseFile();
  TPactCollector collector;
  reader.ReadHeader(&collector);
  for (int i = 0; i < 100000 && !collector.FEnd && !collector.FError; ++i)
    reader.ReadNextChunk(&collector);
  EXPECT_TRUE(collector.FEnd);
  EXPECT_TRUE(collector.FChecksumValid);
  ASSERT_GE(collector.FPacts.size(), relayed.size());
  EXPECT_EQ(std::vector<std::string>(collector.FPacts.begin(), collector.FPacts.begin() + relayed.size()), relayed);

  TChildProcess python({"python3", KOV_SOURCE_DIR "/tools/peers/ksav.py", replay, "--chunks"});
  std::vector<std::string> pythonPacts;
  for (std::string line; python.ReadLine(line, 10s);)
    if (line.rfind("pact ", 0) == 0)
      pythonPacts.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(python.WaitExit(10s), 0) << python.All();
  EXPECT_EQ(pythonPacts, collector.FPacts) << python.All().substr(0, 400);
  QuitAfterTheResult();
}

TEST_F(GamePlayProgramTest, OversizeFrameDropsAloneAndALatePlayerIsKicked)
{
  StartGameServer();
  // Ada sends a frame whose relay would pass the frame limit, then plays on;
  // Brunel stops reporting digests in the command phase.
  auto ada = Bot(101, {"--oversize", "--play-seconds", "6"});
  auto brunel = Bot(102, {"--stop-digests", "--play-seconds", "30"});
  int adaStatus = -1, brunelStatus = -1;
  const std::string brunelSummary = Summary(*brunel, &brunelStatus);
  EXPECT_NE(brunel->All().find("\"reason\": \"KickedDueToBadPerf\""), std::string::npos) << brunel->All();
  const std::string adaSummary = Summary(*ada, &adaStatus);
  EXPECT_EQ(adaStatus, 0) << ada->All();
  EXPECT_NE(adaSummary.find("\"in_order\": true"), std::string::npos) << adaSummary;
  const std::string log = Log();
  EXPECT_NE(log.find("Drop packet received from client 101 (reason : relayed data would exceed the frame limit, size 4093)"), std::string::npos)
    << log;
  // Brunel is kicked as late; Ada only leaves at the end of the game, by closing.
  for (const std::string& line : Lines(log))
  {
    if (line.rfind("Disconnecting client 102 with IP ", 0) == 0)
    {
      EXPECT_NE(line.find("(reason : KickedDueToBadPerf)"), std::string::npos) << line;
    }
    if (line.rfind("Disconnecting client 101 with IP ", 0) == 0)
    {
      EXPECT_NE(line.find("(reason : ConnectionLost)"), std::string::npos) << line;
    }
  }
  EXPECT_NE(log.find("Disconnecting client 102 with IP "), std::string::npos) << log;
  QuitAfterTheResult();
}

TEST_F(GamePlayProgramTest, AFirstInterruptLetsTheGameGoOnAndASecondQuitsAtOnceWithTheReplayWritten)
{
  StartGameServer();
  auto ada = Bot(101, {"--play-seconds", "60", "--timeout", "90", "--record", "ticks101.txt"});
  auto brunel = Bot(102, {"--play-seconds", "60", "--timeout", "90"});
  ASSERT_TRUE(ada->WaitForLine("\"new\": 53", 40s)) << ada->All();
  ASSERT_TRUE(ada->WaitForLine("\"event\": \"chat\"", 10s)) << ada->All();

  // The first request waits for the session to be back in match making: the game goes on.
  FServer->Signal(SIGINT);
  ASSERT_TRUE(FServer->WaitForLine("Server will exit as soon as possible.", 10s)) << FServer->All();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ada->WaitForLine("\"event\": \"chat\"", 10s)) << ada->All();
  EXPECT_GT(FServer->Pid(), 0) << "the server quit with a game on";

  // The second quits at once, cleanly, and the cut game's replay is written.
  FServer->Signal(SIGINT);
  EXPECT_TRUE(FServer->WaitForLine("Exiting immediatly.", 10s)) << FServer->All();
  EXPECT_EQ(FServer->WaitExit(20s), 0) << FServer->All();
  int adaStatus = -1, brunelStatus = -1;
  const std::string adaSummary = Summary(*ada, &adaStatus);
  Summary(*brunel, &brunelStatus);
  EXPECT_NE(adaSummary.find("\"in_order\": true"), std::string::npos) << adaSummary;

  // Every tick packet the players got is in the replay, in order (the independent reader).
  const std::string replay = FDir + "/Replays/lastreplay001.rpl3";
  ASSERT_TRUE(std::filesystem::exists(replay)) << Log();
  const std::vector<std::string> relayed = Lines(ReadAll(FDir + "/ticks101.txt"));
  ASSERT_GT(relayed.size(), 20u);
  TChildProcess python({"python3", KOV_SOURCE_DIR "/tools/peers/ksav.py", replay, "--chunks", "--replay"});
  std::vector<std::string> pythonPacts;
  std::string summary;
  for (std::string line; python.ReadLine(line, 10s);)
  {
    if (line.rfind("pact ", 0) == 0)
      pythonPacts.push_back(line.substr(line.rfind(' ') + 1));
    else if (line.rfind("{", 0) == 0)
      summary = line;
  }
  EXPECT_EQ(python.WaitExit(10s), 0) << python.All().substr(0, 400);
  EXPECT_NE(summary.find("\"checksum_valid\": true"), std::string::npos) << summary;
  ASSERT_GE(pythonPacts.size(), relayed.size());
  EXPECT_EQ(std::vector<std::string>(pythonPacts.begin(), pythonPacts.begin() + relayed.size()), relayed);
}

TEST_F(GamePlayProgramTest, APlayerThatGoesSilentIsDroppedAfterTheTimeOutAndTheOtherPlaysOn)
{
  // Three seconds of time-out. Seconds of 300 ms: pings every 750 ms keep a
  // waiting player talking, and a player is late only after 9 s of ticks, so the
  // time-out, not the late-player check, is what drops the silent one.
  Start("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\n", "second=300", {}, "",
        {"--user_timeout_sec", "3"});
  const std::string dropped = FDir + "/dropped";
  auto ada = Bot(101, {"--play-seconds", "1", "--until-file", dropped, "--timeout", "90"});
  // Brunel stops sending anything (not even answers to pings) from tick 10 of the command phase on.
  auto brunel = Bot(102, {"--go-silent-after-ticks", "10", "--timeout", "90"});
  std::string silent, closed;
  ASSERT_TRUE(brunel->WaitForLine("\"event\": \"silent\"", 60s, &silent)) << brunel->All() << Log();
  ASSERT_TRUE(brunel->WaitForLine("\"event\": \"closed\"", 30s, &closed)) << brunel->All() << Log();
  EXPECT_EQ(brunel->WaitExit(10s), 0) << brunel->All();
  // The server closed it as a lost connection, once it had been silent for the time-out.
  EXPECT_GE(std::atof(JsonField(closed, "at").c_str()) - std::atof(JsonField(silent, "at").c_str()), 2.0) << silent << "\n" << closed;
  const std::string log = Log();
  bool timedOut = false, disconnected = false;
  for (const std::string& line : Lines(log))
  {
    if (line.rfind("Network error with player 102 at IP ", 0) == 0)
    {
      timedOut = true;
      EXPECT_NE(line.find(" -> Error during reading. Unhandled timeout."), std::string::npos) << line;
    }
    if (line.rfind("Disconnecting client 102 with IP ", 0) == 0)
    {
      disconnected = true;
      EXPECT_NE(line.find("(reason : ConnectionLost)"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(timedOut) << log;
  EXPECT_TRUE(disconnected) << log;

  // Ada plays on alone, then ends the game.
  std::ofstream(dropped) << "dropped\n";
  int adaStatus = -1;
  const std::string adaSummary = Summary(*ada, &adaStatus);
  EXPECT_EQ(adaStatus, 0) << ada->All();
  EXPECT_NE(adaSummary.find("\"in_order\": true"), std::string::npos) << adaSummary;
  EXPECT_EQ(ada->All().find("\"kicked\""), std::string::npos) << ada->All();
  QuitAfterTheResult();
}

TEST_F(GamePlayProgramTest, AHostRelaunchingAtOnceStartsEachGameFromTickZeroWithItsOwnReplay)
{
  // The host asks to leave the debriefing and launches in one write, so the
  // return to the lobby and the next launch fall in one network step.
  Start("WithHost=1\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\n", "second=100");
  auto host = Bot(101, {"--host-launch", "--games", "2", "--play-seconds", "1", "--timeout", "60"});
  std::vector<std::string> summaries;
  std::string line;
  for (int game = 1; game <= 2 && host->WaitForLine("\"event\": \"summary\"", 50s, &line); ++game)
    summaries.push_back(line);
  EXPECT_EQ(host->WaitExit(20s), 0) << host->All();
  ASSERT_EQ(summaries.size(), 2u) << host->All();
  // Every game's loading begins at tick 0, and its ticks follow from 0.
  int launches = 0;
  for (const std::string& event : Lines(host->All()))
    if (event.find("\"new\": 51, \"old\": 0,") != std::string::npos)
    {
      ++launches;
      EXPECT_NE(event.find("\"tick\": 0,"), std::string::npos) << event;
    }
  EXPECT_EQ(launches, 2) << host->All();
  for (const std::string& summary : summaries)
  {
    EXPECT_NE(summary.find("\"101\": [0, 1, 2, "), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"in_order\": true"), std::string::npos) << summary;
  }

  // Each game its own whole replay (the files alternate between two numbers),
  // holding the ticks its host was sent and the few that closed the game.
  for (size_t game = 0; game < 2; ++game)
  {
    const size_t from = summaries[game].find("\"101\": [");
    ASSERT_NE(from, std::string::npos) << summaries[game];
    const std::string seen = summaries[game].substr(from, summaries[game].find(']', from) - from);
    const long ticksSeen = std::count(seen.begin(), seen.end(), ',') + 1;
    const std::string replay = FDir + "/Replays/lastreplay00" + std::to_string(game + 1) + ".rpl3";
    ASSERT_TRUE(WaitForFile(replay)) << replay << "\n" << Log();
    TChildProcess python({"python3", KOV_SOURCE_DIR "/tools/peers/ksav.py", replay, "--replay"});
    std::string summary;
    EXPECT_TRUE(python.ReadLine(summary, 10s)) << python.All();
    EXPECT_EQ(python.WaitExit(10s), 0) << replay << " " << summary;
    EXPECT_NE(summary.find("\"open_tick\": false"), std::string::npos) << summary;
    const size_t at = summary.find("\"ticks\": ");
    ASSERT_NE(at, std::string::npos) << summary;
    const long ticks = std::atol(summary.c_str() + at + 9);
    EXPECT_GE(ticks, ticksSeen) << summary;
    EXPECT_LE(ticks, ticksSeen + 10) << summary;
  }
  QuitCleanly();
}

TEST_F(GamePlayProgramTest, AFloodingPlayerIsHeldToItsRatesAndKickedForJunk)
{
  // In the lobby, with no game to start.
  Start("", "", {}, "", {"--chat_log_file", "chat.log"});
  Join("ada", 101);
  Join("bob", 102);
  // A chat frame to everybody: target, inner channel 'e', 4 bytes, the text's
  // length (little-endian) and the text.
  auto chat = [](const std::string& parText) {
    const uint16_t size = uint16_t(1 + 4 + 1 + 4 + 2 + parText.size());
    const uint8_t head[] = {uint8_t(size >> 8), uint8_t(size), 194, 0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0, 0, 0, 0,
                            uint8_t(parText.size()), uint8_t(parText.size() >> 8)};
    return Hex(head, sizeof head) + Hex(parText.data(), parText.size());
  };
  const std::string junk = "0001c1";  // a frame on a channel a client never sends on
  auto raw = [this](const std::string& parName, const std::string& parHex) {
    Client(R"({"cmd": "raw", "name": ")" + parName + R"(", "hex": ")" + parHex + "\"}");
  };

  // Thirty chat lines at once: a few are logged and relayed, the rest dropped,
  // and the first line of the next second says how many.
  std::string burst;
  for (int i = 0; i < 30; ++i)
    burst += chat("flood " + std::to_string(i));
  raw("ada", burst);
  // Five junk frames (below the kick rate): one warning line this second.
  raw("ada", junk + junk + junk + junk + junk);
  std::this_thread::sleep_for(1500ms);
  raw("ada", chat("after a second") + junk);
  const std::vector<std::string> lines = Until({"\"name\": \"bob\"", "\"inner_channel\": 101", Hex("after a second", 14)});
  int relayed = 0;
  for (const std::string& line : lines)
    relayed += line.find("\"name\": \"bob\"") != std::string::npos && line.find("\"inner_channel\": 101") != std::string::npos ? 1 : 0;
  EXPECT_EQ(relayed, 6);

  // Junk frames past the rate: kicked, with a single warning written.
  std::string junkBurst;
  for (int i = 0; i < 30; ++i)
    junkBurst += junk;
  raw("bob", junkBurst);
  EXPECT_EQ(Rejection("bob"), "15");

  const std::string chatLog = ReadAll(FDir + "/chat.log");
  size_t chatLines = 0;
  for (const std::string& line : Lines(chatLog))
    chatLines += line.find("] 101: ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(chatLines, 6u) << chatLog;
  EXPECT_NE(chatLog.find("] 101: after a second"), std::string::npos) << chatLog;
  const std::string log = Log();
  EXPECT_NE(log.find("Chat of client 101 over 5 lines a second: 25 lines dropped"), std::string::npos) << log;
  size_t adaWarnings = 0, bobWarnings = 0;
  for (const std::string& line : Lines(log))
  {
    adaWarnings += line.rfind("Drop packet received from client 101 ", 0) == 0 ? 1 : 0;
    bobWarnings += line.rfind("Drop packet received from client 102 ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(adaWarnings, 2u) << log;
  EXPECT_NE(log.find("(reason : invalid channel, channel 193) (4 more warnings from this client left out)"), std::string::npos) << log;
  // A burst may straddle the turn of a second.
  EXPECT_GE(bobWarnings, 1u);
  EXPECT_LE(bobWarnings, 2u) << log;
  EXPECT_NE(log.find("Client 102 sent more than 20 refused packets in a second"), std::string::npos) << log;
  // What it had left out is counted when it leaves.
  EXPECT_NE(log.find("more warnings from client 102 left out"), std::string::npos) << log;
  EXPECT_NE(log.find("(reason : Kicked)"), std::string::npos) << log;
  QuitCleanly();
}
