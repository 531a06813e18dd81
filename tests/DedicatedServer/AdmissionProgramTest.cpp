// Logins on the real server program over loopback: the scripted match-making
// server validates tickets, pouchdb-server holds the statistics documents, and
// scripted python3 clients log in. A client admitted with its exact message
// sequence, every rejection with its reason code on channel 199, the login
// time-out on a shortened setting, a match-making link lost during logins, the
// server quitting while clients it dropped still hold their connections, and a
// stop telling the logins still under way why they are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;
using Kovan::Testing::TicketHex;

namespace
{
  using Kovan::Testing::JsonField;

  constexpr uint64_t AI_KIND_ID = (uint64_t(3) << 56) | 9;
  constexpr uint64_t TEAM_KIND_ID = (uint64_t(1) << 56) | 9;

  class AdmissionProgramTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // One frame as short text: "193 1", "200 0 101 1", "201", "202 1".
    static std::string Short_(const std::string& parLine)
    {
      const std::string channel = JsonField(parLine, "channel");
      if (channel == "193")
        return "193 " + JsonField(parLine, "session_client_id");
      if (channel == "200")
        return "200 " + JsonField(parLine, "message") + " " + JsonField(parLine, "user_id") + " " + JsonField(parLine, "user_session_id");
      if (channel == "202")
        return "202 " + JsonField(parLine, "user_session_id");
      return channel;
    }
    // The frames of one client in the lines, short, with runs of 201 and of 202 of one user made one.
    static std::vector<std::string> Frames_(const std::vector<std::string>& parLines, const std::string& parName)
    {
      std::vector<std::string> out;
      for (const std::string& line : parLines)
      {
        if (line.find("\"event\": \"frame\"") == std::string::npos || JsonField(line, "name") != parName)
          continue;
        const std::string text = Short_(line);
        // The ping cycle (197 and its 208 report) runs on its own clock: a slow
        // machine may let it fall anywhere in the sequence.
        if (text.rfind("197", 0) == 0 || text.rfind("208", 0) == 0)
          continue;
        if (!out.empty() && out.back() == text && text.rfind("20", 0) == 0 && (text[2] == '1' || text[2] == '2'))
          continue;
        out.push_back(text);
      }
      return out;
    }

    // The reason code a login is refused with.
    std::string Refusal(const std::string& parName, uint64_t parUser, const std::string& parExtra)
    {
      LogIn(parName, parUser, parExtra);
      return Rejection(parName);
    }
  };
}

TEST_F(AdmissionProgramTest, AdmitsPlayersWithTheExactMessageSequence)
{
  ASSERT_NO_FATAL_FAILURE(Start("WithHost=1\n"));
  LogIn("a", 101, R"(, "version": "1.2.3")");
  std::string validate;
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"validate\"", 30s, &validate)) << FMms->All();
  EXPECT_EQ(JsonField(validate, "user"), "101");
  EXPECT_EQ(JsonField(validate, "ticket"), TicketHex(101));
  std::vector<std::string> lines = Until({"\"channel\": 200", "\"message\": 1", "\"user_id\": 101"});
  // Finalize, the properties, itself joined, its variables, host, itself finished.
  EXPECT_EQ(Frames_(lines, "a"), (std::vector<std::string>{"193 1", "201", "200 0 101 1", "202 1", "200 3 101 1", "200 1 101 1"}));
  bool sawName = false;
  for (const std::string& line : lines)
    sawName = sawName || (JsonField(line, "key") == "PlayerName" && JsonField(line, "value") == "Alice");
  EXPECT_TRUE(sawName) << "the name from the statistics reached the variables";

  LogIn("b", 102, R"(, "version": "1.2.3")");
  lines = Until({"\"channel\": 200", "\"message\": 1", "\"user_id\": 102", "\"name\": \"b\""});
  EXPECT_EQ(Frames_(lines, "b"), (std::vector<std::string>{"193 2", "201", "200 0 102 2", "200 0 101 1", "202 1", "200 1 101 1", "202 2",
                                                            "200 3 101 1", "200 1 102 2"}));
  // The first player's frames come on their own connection, maybe later.
  if (Frames_(lines, "a").size() < 3)
    for (const std::string& line : Until({"\"message\": 1", "\"user_id\": 102", "\"name\": \"a\""}))
      lines.push_back(line);
  EXPECT_EQ(Frames_(lines, "a"), (std::vector<std::string>{"200 0 102 2", "202 2", "200 1 102 2"}));
  EXPECT_NE(Log().find("Client added in session (KovNetId : 102, UserSessionId : 2, socket : "), std::string::npos) << Log();
  // A player of a team: its team's name is read after it joined and everybody is told.
  Join("c", 110, R"(, "version": "1.2.3")");
  Until({"\"key\": \"PlayerTeamName\", \"name\": \"a\"", "\"value\": \"Knights\""});
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, EveryRejectionReachesTheClientWithItsReason)
{
  // Tickets of 105 are refused, 106 is not connected to the match-making server,
  // 107 gets a verdict of no meaning; 111 is banned for ever, 112 for an hour more.
  std::ofstream(FDir + "/banned_clients.ini") << "111=0\n112=" << (std::time(nullptr) + 3600) << "\n";
  ASSERT_NO_FATAL_FAILURE(Start("Password=pw\nNbMaxPlayer=2\n", "",
        {"--validate-mode", "auto"}));
  FMms->Write(R"({"cmd": "config", "validate_results": {"105": 1, "106": 2, "107": 9}})" "\n");
  ASSERT_TRUE(FMms->WaitForLine("\"done\"", 30s));
  struct TCase
  {
    const char* name;
    uint64_t user;
    const char* extra;
    const char* reason;
  };
  const TCase cases[] = {
    {"noversion", 104, R"(, "version": "", "password": "pw")", "12"},
    {"nopassword", 104, R"(, "version": "1.0")", "25"},
    {"badpassword", 104, R"(, "version": "1.0", "password": "nope")", "26"},
    {"ticket", 105, R"(, "version": "1.0", "password": "pw")", "18"},
    {"notconnected", 106, R"(, "version": "1.0", "password": "pw")", "2"},
    {"badverdict", 107, R"(, "version": "1.0", "password": "pw")", "20"},
    {"nostats", 103, R"(, "version": "1.0", "password": "pw")", "20"},
    {"aikind", AI_KIND_ID, R"(, "version": "1.0", "password": "pw")", "11"},
    {"teamkind", TEAM_KIND_ID, R"(, "version": "1.0", "password": "pw")", "11"},
    {"obs", 108, R"(, "version": "1.0", "password": "pw", "client_type": 2)", "3"},
    {"unknowntype", 108, R"(, "version": "1.0", "password": "pw", "client_type": 0)", "20"},
    {"banned", 111, R"(, "version": "1.0", "password": "pw")", "24"},
    {"bannedhour", 112, R"(, "version": "1.0", "password": "pw")", "24"},
    {"bannedobs", 111, R"(, "version": "1.0", "password": "pw", "client_type": 2)", "24"},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(Refusal(c.name, c.user, c.extra), c.reason) << c.name;
  }
  // A first frame on another channel.
  Connect("channel");
  Client(R"({"cmd": "send", "name": "channel", "hex": "00000000", "channel": 194})");
  EXPECT_EQ(Rejection("channel"), "20");

  // An admitted player, its account a second time, a second player, and one too many.
  Join("a", 101, R"(, "version": "1.0", "password": "pw")");
  EXPECT_EQ(Refusal("again", 101, R"(, "version": "1.0", "password": "pw")"), "7");
  // The first player fixed the version for those after it.
  EXPECT_EQ(Refusal("otherversion", 102, R"(, "version": "2.0", "password": "pw")"), "12");
  Join("b", 102, R"(, "version": "1.0", "password": "pw")");
  EXPECT_EQ(Refusal("full", 109, R"(, "version": "1.0", "password": "pw")"), "5");

  const std::string log = Log();
  EXPECT_NE(log.find("(reason : invalid ticket) -> Disconnected"), std::string::npos);
  EXPECT_NE(log.find("(reason : match making server sent invalid reason) -> Disconnected"), std::string::npos);
  EXPECT_NE(log.find("Failed to get stats for pending client 103"), std::string::npos);
  EXPECT_NE(log.find("(reason : invalid channel, channel 194)"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos) << "a password reached the log";
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, OneLoginPerIdentityAndOneInitMessagePerLogin)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "", {"--validate-mode", "manual"}));
  LogIn("first", 101, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"validate\"", 30s)) << FMms->All();
  // Someone else with the same id while the first waits for its verdict.
  EXPECT_EQ(Refusal("racer", 101, R"(, "version": "1.0")"), "7");
  // A second init message while the ticket is being validated.
  LogIn("twice", 102, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"validate\"", 30s)) << FMms->All();
  Init("twice", 102, R"(, "version": "1.0")");
  EXPECT_EQ(Rejection("twice"), "1");
  // The verdict goes to the login that waits for it.
  FMms->Write(R"({"cmd": "validate", "user": 101, "result": 0})" "\n");
  Until({"\"message\": 1", "\"user_id\": 101", "\"name\": \"first\""});
  // A verdict for a login that no longer waits is ignored.
  FMms->Write(R"({"cmd": "validate", "user": 101, "result": 0})" "\n");
  FMms->Write(R"({"cmd": "validate", "user": 102, "result": 0})" "\n");

  // An init message split over several writes goes on once whole.
  Connect("split");
  Client(R"({"cmd": "raw", "name": "split", "hex": "00"})");
  Client(R"({"cmd": "raw", "name": "split", "hex": "96c1000000000000006b"})");
  std::string rest;
  const std::string ticket = TicketHex(3);
  rest = ticket + "0000000331" + "2e30" + "0001" + "00000000";
  Client(R"({"cmd": "raw", "name": "split", "hex": ")" + rest + "\"}");
  std::string validate;
  ASSERT_TRUE(FMms->WaitForLine("\"user\": 107", 30s, &validate)) << FMms->All();
  EXPECT_EQ(JsonField(validate, "ticket"), ticket);
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, SilentClientTimesOutAndRejectedClientsAreClosed)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "login=1200"));
  const auto begin = std::chrono::steady_clock::now();
  Connect("silent");
  EXPECT_EQ(Rejection("silent"), "4");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1000ms);
  // The client did not close: the server does, shortly after telling it why.
  EXPECT_FALSE(Until({"\"event\": \"closed\"", "\"name\": \"silent\""}, 30s).empty());
  EXPECT_NE(Log().find("has taken too much time to login. Disconnecting."), std::string::npos);
  EXPECT_NE(Log().find("(reason : TimeOut)"), std::string::npos);
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, LinkLostDuringLoginsClosesThemCleanly)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "", {"--validate-mode", "manual"}));
  LogIn("waiting", 101, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"event\": \"validate\"", 30s)) << FMms->All();
  Connect("connecting");
  // The verdict and the link's end arrive together: the statistics read of
  // the first login may still be in flight when its database goes.
  FMms->Write(R"({"cmd": "validate", "user": 101, "result": 0})" "\n" R"({"cmd": "drop"})" "\n");
  EXPECT_FALSE(Until({"\"event\": \"closed\"", "\"name\": \"connecting\""}).empty());
  ASSERT_TRUE(FServer->WaitForLine("Rejecting pending client with IP ", 30s)) << FServer->All();
  EXPECT_TRUE(FServer->WaitForLine("Connection to match making server validated", 20s)) << FServer->All();
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, OneAddressHoldsOnlyAFewPendingLoginsAndOthersStillGetIn)
{
  // Logins wait long enough for the test not to see one time out. Linux
  // routes all of 127/8 to the loopback, so 127.0.0.2 is another address.
  ASSERT_NO_FATAL_FAILURE(Start("", "login=600000"));
  const std::string stranger = R"(, "source": "127.0.0.2"})";
  for (int i = 0; i < 16; ++i)
  {
    Client(R"({"cmd": "connect", "name": "idle)" + std::to_string(i) + "\"" + stranger);
    ASSERT_FALSE(Until({"\"event\": \"connected\"", "\"name\": \"idle" + std::to_string(i) + "\""}).empty());
  }
  // One more from that address is refused as when the whole list is full.
  Client(R"({"cmd": "connect", "name": "more")" + stranger);
  EXPECT_EQ(Rejection("more"), "6");
  // Another address is not held up.
  Join("a", 101);
  // A login that ends frees its place for the same address.
  Client(R"({"cmd": "close", "name": "idle0"})");
  ASSERT_TRUE(FServer->WaitForLine("(reason : ConnectionLost)", 30s)) << FServer->All();
  Client(R"({"cmd": "connect", "name": "b")" + stranger);
  Init("b", 102, R"(, "version": "1.0")");
  Until({"\"message\": 1", "\"user_id\": 102,", "\"name\": \"b\""});
  QuitCleanly();
}

TEST_F(AdmissionProgramTest, QuittingWhileDroppedClientsStillHoldTheirConnectionsEndsCleanly)
{
  // The python clients never close on their own: a kicked player's and a
  // rejected login's connections are still being closed when the server quits
  // (their second has just begun). It must end them, with exit status 0 and no
  // sanitizer report.
  ASSERT_NO_FATAL_FAILURE(Start("", "", {}, "101=k\n"));
  Join("a", 101);
  Join("b", 102);
  Command("a", "kick 102");
  EXPECT_EQ(Rejection("b"), "15");
  Connect("refused");
  Client(R"({"cmd": "send", "name": "refused", "hex": "00000000", "channel": 194})");
  EXPECT_EQ(Rejection("refused"), "20");
  QuitCleanly();
  EXPECT_FALSE(Until({"\"event\": \"closed\"", "\"name\": \"refused\""}).empty());
}

// A stop in an idle lobby while logins are under way: one waits for its
// ticket's verdict, the other for its statistics (from a database that never
// answers the game's read). Each is told NotAvailable before its connection
// closes, and the exit still comes within about a closing's second although
// the python clients never close on their own.
TEST_F(AdmissionProgramTest, AStopInAnIdleLobbyTellsTheLoginsUnderWayWhyBeforeTheExit)
{
  Kovan::Testing::TChildProcess stats({"python3", KOV_SOURCE_DIR "/tools/peers/stats_database.py", "--doc", R"(u0_102={"@name": "Bob"})",
                                       "--hold", "u25_102"});
  std::string line;
  ASSERT_TRUE(stats.WaitForLine("\"listening\"", 40s, &line)) << stats.All();
  FStatsUrl = "http://127.0.0.1:" + JsonField(line, "port") + "/stats/";
  ASSERT_NO_FATAL_FAILURE(Start("", "", {"--validate-mode", "manual"}));
  LogIn("verdict", 101, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"user\": 101", 30s)) << FMms->All();
  LogIn("stats", 102, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"user\": 102", 30s)) << FMms->All();
  FMms->Write(R"({"cmd": "validate", "user": 102, "result": 0})" "\n");
  ASSERT_TRUE(stats.WaitForLine(R"("doc": "u25_102", "event": "get", "held": true)", 30s)) << stats.All();

  FServer->Signal(SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  // What each client was told on 199 before its connection closed.
  std::map<std::string, std::string> told = {{"verdict", "<nothing>"}, {"stats", "<nothing>"}};
  size_t closed = 0;
  while (closed < told.size() && FClients->ReadLine(line, 30s))
  {
    const std::string name = JsonField(line, "name");
    if (told.count(name) == 0)
      continue;
    if (line.find("\"event\": \"closed\"") != std::string::npos)
      ++closed;
    else if (line.find("\"event\": \"frame\"") != std::string::npos && JsonField(line, "channel") == "199")
      told[name] = JsonField(line, "data");
  }
  EXPECT_EQ(closed, told.size()) << FClients->All();
  const std::string notAvailable = std::to_string(Kovan::MMS::OperationResult::NotAvailable);
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"verdict", notAvailable}, {"stats", notAvailable}})) << FClients->All();
  EXPECT_EQ(Kovan::Testing::WaitForExit(*FServer, 20s), 0) << FServer->All();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  EXPECT_EQ(Log().find("Exiting immediatly."), std::string::npos) << Log();
}
