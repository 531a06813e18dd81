// A player's team read that the statistics database never answers, on the real
// server program: the scripted statistics database (tools/peers/stats_database.py)
// answers the login's reads at once and holds the team read past its time-out
// (shortened through the session's test settings). The read ends with a log
// line; then the player leaves, is kicked from the console, or the server is
// asked to quit, and nothing of the dropped read is touched: no sanitizer
// report, the server lives on and reads the next player's team, and it exits 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;

namespace
{
  const std::string HELD_TEAM = "72057594037928013";  // team-kind ids
  const std::string ANSWERED_TEAM = "72057594037928014";

  class DedicatedUserStatsManagerProgramTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // This suite's database is its own peer, not pouchdb-server.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}

    void SetUp() override
    {
      FServerPort = Kovan::Testing::FindFreeLowPort();
      FRconPort = Kovan::Testing::FindFreeLowPort();
      ASSERT_TRUE(FServerPort != 0 && FRconPort != 0);
      // 110 plays in the team whose read is held, 111 in one that is answered.
      FStats = std::make_unique<Kovan::Testing::TChildProcess>(std::vector<std::string>{
        "python3", KOV_SOURCE_DIR "/tools/peers/stats_database.py",
        "--doc", R"(u0_110={"@name": "Ivan"})", "--doc", R"(u25_110={"@level": "3", "active_team": ")" + HELD_TEAM + "\"}",
        "--doc", R"(u0_111={"@name": "Judy"})", "--doc", R"(u25_111={"@level": "2", "active_team": ")" + ANSWERED_TEAM + "\"}",
        "--doc", "t" + ANSWERED_TEAM + R"(={"name": "Knights"})", "--hold", "t" + HELD_TEAM});
      std::string line;
      ASSERT_TRUE(FStats->WaitForLine("\"listening\"", 40s, &line)) << FStats->All();
      FStatsUrl = "http://127.0.0.1:" + Kovan::Testing::JsonField(line, "port") + "/stats/";
      // A sanitizer's report goes to a file of the scratch directory, where the test looks for it.
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      {
        const char* options = std::getenv(name);
        FServerEnv.push_back(std::string(name) + "=" + (options != nullptr ? std::string(options) + ":" : "") + "log_path=" + FDir + "/sanitizer");
      }
    }
    void TearDown() override
    {
      ServerWithPeersTest::TearDown();
      FStats.reset();
    }

    // The server with a remote console and a 1.5 s limit on a player's statistics
    // reads; player 110 joins and its team read is held until it times out.
    void StartWithTimedOutTeamRead()
    {
      ASSERT_NO_FATAL_FAILURE(Start("", "stats=1500", {}, "", {"--rcon_port", std::to_string(FRconPort), "--rcon_password", "pw"}));
      ASSERT_NO_FATAL_FAILURE(Join("a", 110));
      ASSERT_TRUE(FStats->WaitForLine("\"doc\": \"t" + HELD_TEAM + "\", \"event\": \"get\", \"held\": true", 30s)) << FStats->All();
      EXPECT_TRUE(FServer->WaitForLine("Statistics read for client 110 timed out", 30s)) << FServer->All();
    }

    // The server is still there: the next player's team is read and every player is told its name.
    void NextPlayersTeamIsRead()
    {
      ASSERT_NO_FATAL_FAILURE(Join("b", 111));
      ASSERT_TRUE(FStats->WaitForLine("\"doc\": \"t" + ANSWERED_TEAM + "\", \"event\": \"get\", \"held\": false", 30s)) << FStats->All();
      Until({"\"key\": \"PlayerTeamName\", \"name\": \"b\"", "\"value\": \"Knights\""});
    }

    void ExpectNoSanitizerReport()
    {
      for (const auto& entry : std::filesystem::directory_iterator(FDir))
        EXPECT_EQ(entry.path().filename().string().rfind("sanitizer", 0), std::string::npos) << FScratch.Read(entry.path().filename().string());
    }

    uint16_t FRconPort = 0;
    std::unique_ptr<Kovan::Testing::TChildProcess> FStats;
  };
}

TEST_F(DedicatedUserStatsManagerProgramTest, PlayerLeavesAfterItsTeamReadTimedOut)
{
  ASSERT_NO_FATAL_FAILURE(StartWithTimedOutTeamRead());
  Client(R"({"cmd": "close", "name": "a"})");
  EXPECT_TRUE(FServer->WaitForLine("Disconnecting client 110", 30s)) << FServer->All();
  NextPlayersTeamIsRead();
  QuitCleanly();
  ExpectNoSanitizerReport();
}

TEST_F(DedicatedUserStatsManagerProgramTest, PlayerKickedFromTheConsoleAfterItsTeamReadTimedOut)
{
  ASSERT_NO_FATAL_FAILURE(StartWithTimedOutTeamRead());
  EXPECT_EQ(Console(FRconPort, {"kick 110"}), (std::vector<std::string>{R"({"auth":"ok"})", R"({"command":"kick 110","answer":"Ok."})"}));
  Until({"\"event\": \"closed\"", "\"name\": \"a\""});
  NextPlayersTeamIsRead();
  QuitCleanly();
  ExpectNoSanitizerReport();
}

TEST_F(DedicatedUserStatsManagerProgramTest, ServerQuitsAfterAPlayersTeamReadTimedOut)
{
  ASSERT_NO_FATAL_FAILURE(StartWithTimedOutTeamRead());
  QuitCleanly();
  ExpectNoSanitizerReport();
}
