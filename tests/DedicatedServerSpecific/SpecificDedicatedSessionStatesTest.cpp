// The lobby on the real server program over loopback, as scripted python3
// clients see it: the session's properties at joining, the host changing one
// and a plain player failing to, the property table over UDP, a launch and a
// cancel with the countdown, and the game start told before and after. The
// second is shortened through the session settings.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;
using Kovan::Testing::JsonField;

namespace
{
  class SpecificDedicatedSessionStatesTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // One "getinfos " query over UDP; the answer, or "<none>".
    std::string Query(const std::string& parDatagram)
    {
      return Kovan::Testing::UdpExchange(FServerPort, parDatagram, 1000).value_or("<none>");
    }

    // A text command (203) with these exact bytes, which need not be UTF-8.
    void RawCommand(const std::string& parName, const std::string& parLine)
    {
      static const char* digits = "0123456789abcdef";
      const uint32_t size = uint32_t(parLine.size());
      std::string body = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
      body += parLine;
      std::string hex;
      for (unsigned char c : body)
        hex += std::string{digits[c >> 4], digits[c & 15]};
      Client(R"({"cmd": "send", "name": ")" + parName + R"(", "channel": 203, "hex": ")" + hex + "\"}");
    }

    // The frames of one client as short text ("201 Key=Value", "205 0 9 0", ...), countdown seconds left out.
    static std::vector<std::string> Frames_(const std::vector<std::string>& parLines, const std::string& parName)
    {
      std::vector<std::string> out;
      for (const std::string& line : parLines)
      {
        if (line.find("\"event\": \"frame\"") == std::string::npos || JsonField(line, "name") != parName)
          continue;
        const std::string channel = JsonField(line, "channel");
        if (channel == "201")
        {
          if (JsonField(line, "key") != "TimeLeft")
            out.push_back("201 " + JsonField(line, "key") + "=" + JsonField(line, "value"));
        }
        else if (channel == "205")
          out.push_back("205 " + JsonField(line, "state") + " " + JsonField(line, "remaining") + " " + JsonField(line, "tick"));
        else if (channel == "206")
          out.push_back("206 " + JsonField(line, "old") + " " + JsonField(line, "new") + " " + JsonField(line, "tick"));
        else
          out.push_back(channel);
      }
      return out;
    }
  };
}

TEST_F(SpecificDedicatedSessionStatesTest, LobbyOverLoopback)
{
  ASSERT_NO_FATAL_FAILURE(Start("WithHost=1\nServerName=Loopback Lobby\nWarmupCountdown=10\nPassword=hunter2\n", "second=150"));
  Connect("host");
  Init("host", 101, R"(, "version": "1.0", "password": "hunter2")");
  std::vector<std::string> lines = Until({"\"message\": 1", "\"user_id\": 101,", "\"name\": \"host\""});
  // The joining client sees the session's properties, "variables.ini" applied, the password never.
  const std::vector<std::string> joined = Frames_(lines, "host");
  auto has = [](const std::vector<std::string>& parFrames, const std::string& parText) {
    for (const std::string& frame : parFrames)
      if (frame == parText)
        return true;
    return false;
  };
  EXPECT_TRUE(has(joined, "201 ServerName=Loopback Lobby"));
  EXPECT_TRUE(has(joined, "201 NeedPassword=1"));
  EXPECT_TRUE(has(joined, "201 WithHost=1"));
  for (const std::string& frame : joined)
    EXPECT_EQ(frame.find("hunter2"), std::string::npos) << frame;
  Join("plain", 102, R"(, "version": "1.0", "password": "hunter2")");

  // The host may rename the server; everybody is told. A plain player may not.
  Command("host", "setsvar ServerName Foo");
  Until({"\"key\": \"ServerName\", \"name\": \"plain\"", "\"value\": \"Foo\""});
  Command("plain", "setsvar ServerName Bar");
  Command("host", "setsvar TimeLimit 0");
  lines = Until({"\"key\": \"TimeLimit\", \"name\": \"plain\"", "\"value\": \"0\""});
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("\"Bar\""), std::string::npos) << line;
  const std::string answer = Query("getinfos WXYZ");
  EXPECT_NE(answer.find("\x01" "ServerName\x01" "Foo\x01"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hunter2"), std::string::npos);

  // Not everybody ready: a launch counts down, a cancel stops it.
  Command("plain", "setpvar 102 PlayerReady 0");
  Until({"\"key\": \"PlayerReady\", \"name\": \"host\"", "\"value\": \"0\""});
  Command("host", "launch");
  Until({"\"channel\": 205", "\"name\": \"plain\"", "\"remaining\": 9,"});
  Command("host", "cancel_launch");
  Until({"\"channel\": 205", "\"name\": \"plain\"", "\"remaining\": 4294967295,"});
  // Launched again, the countdown runs out: before the change the seed and the
  // in-game ids, then the change itself, then the new state's property.
  Command("host", "launch");
  lines = Until({"\"channel\": 206", "\"name\": \"host\""}, 20s);
  std::vector<std::string> frames = Frames_(lines, "host");
  ASSERT_GE(frames.size(), 5u);
  const std::vector<std::string> last(frames.end() - 5, frames.end());
  EXPECT_EQ(last[0], "205 0 0 0");
  EXPECT_EQ(last[1].rfind("201 Seed=", 0), 0u) << last[1];
  EXPECT_EQ(last[2], last[1]);
  EXPECT_EQ(last[3], "204");
  EXPECT_EQ(last[4], "206 0 51 0");
  lines = Until({"\"key\": \"GameState\", \"name\": \"host\"", "\"value\": \"51\""});
  const std::string log = Log();
  EXPECT_NE(log.find("Entering in loading phase state"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  QuitCleanly();
}

TEST_F(SpecificDedicatedSessionStatesTest, ForcedGameVersionDecidesWhoMayJoin)
{
  // The match-making server's game version is ignored, and no first player picks one.
  ASSERT_NO_FATAL_FAILURE(Start("", "", {}, "", {"--forced_game_version", "7", "--allow_all_game_version=false"}));
  LogIn("old", 101, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("old"), "12");
  Join("current", 102, R"(, "version": "7")");
  EXPECT_NE(Log().find("Variable Version set to \"7\""), std::string::npos) << Log();
  QuitCleanly();
}

TEST_F(SpecificDedicatedSessionStatesTest, TwentyAIsAskedForLeaveRoomForOnePlayer)
{
  FScratch.Write("params_for_ai.json", R"({"0": [{"deckContent": "D0", "iaLevel": 2}], "1": [{"deckContent": "D1", "iaLevel": 3}]})");
  ASSERT_NO_FATAL_FAILURE(Start("NbIA=20\n"));
  // 19 AIs and one player make the session's 20 users; the next player finds it full.
  Join("first", 101, R"(, "version": "1.0")");
  LogIn("second", 102, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("second"), "5");
  const std::string log = Log();
  EXPECT_NE(log.find("Variable NbIA set to \"19\""), std::string::npos) << log;
  EXPECT_NE(log.find("Variable NbMaxPlayer set to \"1\""), std::string::npos) << log;
  QuitCleanly();
}

// Values that would break what others read are refused like over-long ones: a
// player's variable that is not UTF-8 (it would reach the replay's JSON and the
// other players raw), and a host's property that would make the server
// information longer than one datagram (the server would drop out of every
// browser). The log shows the refused bytes escaped.
TEST_F(SpecificDedicatedSessionStatesTest, ValuesThatWouldBreakWhatOthersReadAreRefused)
{
  ASSERT_NO_FATAL_FAILURE(Start("WithHost=1\n"));
  Join("host", 101);
  Join("plain", 102);

  RawCommand("plain", "setpvar 102 PlayerDeckContent deck\xFF\xFE");
  RawCommand("plain", "setpvar 102 PlayerDeckContent Zo\xC3\xAB");
  std::vector<std::string> lines = Until({"\"key\": \"PlayerDeckContent\", \"name\": \"host\"", "\"value\": \"Zo\\u00eb\""});
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("\\ufffd"), std::string::npos) << line;

  const std::string modList(1000, 'm');
  Command("host", "setsvar ModList " + modList);
  Until({"\"key\": \"ModList\", \"name\": \"plain\""});
  Command("host", "setsvar ServerName " + std::string(1000, 's'));
  Command("host", "setsvar TimeLimit 0");
  lines = Until({"\"key\": \"TimeLimit\", \"name\": \"plain\"", "\"value\": \"0\""});
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("\"ServerName\""), std::string::npos) << line.substr(0, 200);
  const std::string answer = Query("getinfos WXYZ");
  EXPECT_NE(answer.find("\x01ModList\x01" + modList + "\x01"), std::string::npos) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\x01ServerName\x01" "Default Server Name\x01"), std::string::npos) << answer.substr(0, 200);

  const std::string log = Log();
  EXPECT_NE(log.find(", value deck\\xFF\\xFE is not valid UTF-8"), std::string::npos) << log;
  EXPECT_NE(log.find("Variable ServerName not set to a value of 1000 bytes (reason : server information longer than 1983 bytes)"),
            std::string::npos) << log;
  EXPECT_EQ(log.find('\xFF'), std::string::npos);
  QuitCleanly();
}
