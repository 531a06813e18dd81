// The real server program administered over its remote console by the real
// Source RCON client (rcon-srcds from npm): the console's answers, its effects
// on the session, bans on disk surviving restarts and unbans surviving the
// merge at start-up, AIs created from "variables.ini" with their decks, and an
// administrator getting in while strangers from another address hold connections open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/LimitedLog.h"
#include "TestSupport/ScratchDirectory.h"

using namespace std::chrono_literals;
using Kovan::Testing::LoggedEventsInLine;
using Kovan::Testing::TChildProcess;
using Lines = std::vector<std::string>;

namespace
{
  class SpecificDedicatedSessionConsoleTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      FServerPort = Kovan::Testing::FindFreeLowPort();
      FRconPort = Kovan::Testing::FindFreeLowPort();
      FMmsPort = Kovan::Testing::FindFreeLowPort();
      ASSERT_TRUE(FServerPort != 0 && FRconPort != 0 && FMmsPort != 0);
      FMms = std::make_unique<TChildProcess>(
        std::vector<std::string>{"python3", KOV_SOURCE_DIR "/tools/peers/mms_server.py", "--port", std::to_string(FMmsPort)});
      ASSERT_TRUE(FMms->WaitForLine("\"listening\"", 40s)) << FMms->All();
      FScratch.Write("variables.ini", "NbMaxPlayer=10\nNbIA=2\n");
      FScratch.Write("params_for_ai.json", R"({"0": [{"deckContent": "D0", "iaLevel": 2}], "1": [{"deckContent": "D1", "iaLevel": 4}]})");
    }
    void TearDown() override
    {
      if (FServer != nullptr && HasFailure())
        std::printf("server output:\n%s\n", FServer->All().c_str());
      FServer.reset();
      FMms.reset();
    }

    // Starts the server with its console; the password comes from the environment.
    void StartServer()
    {
      FServer = std::make_unique<TChildProcess>(
        std::vector<std::string>{KOV_SERVER_BINARY, "--port", std::to_string(FServerPort), "--portmms", std::to_string(FMmsPort), "--login",
                                 "abc", "--key", "k", "--rcon_port", std::to_string(FRconPort)},
        FDir, true, std::vector<std::string>{"KOV_SERVER_TEST_TIMINGS=retry=300", "KOVAN_RCON_PASSWORD=pw", "KOV_SESSION_TEST_SETTINGS=seed=7"});
      ASSERT_TRUE(FServer->WaitForLine("Connection to match making server validated", 30s)) << FServer->All();
    }
    void StopServer()
    {
      FServer->Signal(SIGINT);
      EXPECT_EQ(FServer->WaitExit(20s), 0);
    }

    // One console session of the npm client: its JSON lines up to DONE.
    Lines Console(const std::string& parPassword, const std::vector<std::string>& parCommands)
    {
      std::vector<std::string> args = {"node", KOV_SOURCE_DIR "/tests/ServerTools/rcon_client.js", std::to_string(FRconPort), parPassword};
      args.insert(args.end(), parCommands.begin(), parCommands.end());
      TChildProcess client(args, std::string(), true, {"NODE_PATH=" KOV_SOURCE_DIR "/tools/npm/node_modules"});
      Lines lines;
      std::string line;
      while (client.ReadLine(line, 60s) && line != "DONE")
        lines.push_back(line);
      EXPECT_EQ(line, "DONE") << client.All();
      return lines;
    }

    Kovan::Testing::TScratchDirectory FScratch{"sessionconsole"};
    const std::string FDir = FScratch.Path();
    uint16_t FServerPort = 0, FRconPort = 0, FMmsPort = 0;
    std::unique_ptr<TChildProcess> FMms;
    std::unique_ptr<TChildProcess> FServer;
  };

  // The client's line for a command and its answer (JSON, newlines and backslashes escaped).
  std::string Answer_(const std::string& parCommand, const std::string& parAnswer)
  {
    std::string escaped;
    for (char c : parAnswer)
      escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return R"({"command":")" + parCommand + R"(","answer":")" + escaped + R"("})";
  }

  const std::string AUTH_OK = R"({"auth":"ok"})";
  const std::string AI_1 = "216172782113783809";
  const std::string AI_2 = "216172782113783810";
}

TEST_F(SpecificDedicatedSessionConsoleTest, CommandsActOnTheSessionAndBansOutliveTheProcess)
{
  StartServer();
  const Lines expected = {
    AUTH_OK,
    Answer_("display_all_clients", "Client List :\n" + AI_1 + " Computer\n" + AI_2 + " Computer\n"),
    Answer_("setsvar ServerName Console Server", "Ok."),
    Answer_("setsvar NbMaxPlayer 12x", "Not enough parameters : setsvar VARIABLE_NAME VARIABLE_VALUE"),
    Answer_("setsvar NbMaxPlayer 6", "Ok."),
    Answer_("setsvar NbIA 5", "Ok."),
    Answer_("setpvar " + AI_1 + " PlayerName Robot", "Ok."),
    Answer_("setpvar " + AI_1 + " PlayerName", "Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE"),
    Answer_("kick " + AI_2, "Ok."),
    Answer_("kick abc", "Ok."),
    Answer_("ban 1234567 0", "Ok."),
    Answer_("ban 7654321 l2", "Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR"),
    Answer_("ban 7654321", "Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR"),
    Answer_("unban", "Invalid command."),
    Answer_("launch x", "Invalid command."),
    Answer_("cancel_launch", "Ok."),
    Answer_("no_such_command", "Unknown command"),
    Answer_("display_all_clients", "Client List :\n" + AI_1 + " Robot\n"),
  };
  Lines commands;
  for (size_t i = 1; i < expected.size(); ++i)
  {
    const std::string& line = expected[i];
    const size_t begin = line.find(":\"") + 2;
    commands.push_back(line.substr(begin, line.find("\",\"answer\"") - begin));
  }
  EXPECT_EQ(Console("pw", commands), expected);
  // The ban is on disk at once.
  EXPECT_NE(FScratch.Read("banned_clients.ini").find("1234567=0"), std::string::npos) << FScratch.Read("banned_clients.ini");
  EXPECT_EQ(FScratch.Read("banned_clients.ini").find("7654321"), std::string::npos);
  // A console that failed to authenticate runs nothing.
  const Lines refused = Console("wrong", {"ban 999 0"});
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0], AUTH_OK);
  StopServer();
  const std::string log = FScratch.Read("serverlog.txt");
  for (const char* line : {"Variable ServerName set to \"Console Server\"", "Variable NbMaxPlayer set to \"6\"", "RCon request command : ban 1234567 0",
                           "Client 1234567 has been banned forever", "Client IA added in session (KovNetId : 216172782113783810, UserSessionId : 2)",
                           "Disconnecting IA 216172782113783810 (reason : Kicked)", "Variable NbIA set to \"1\""})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("ban 999"), std::string::npos);
  EXPECT_EQ(FScratch.Read("banned_clients.ini").find("999"), std::string::npos);

  // After a restart the ban is merged back; an unban leaves the file, and the
  // merge at the next start does not bring it back.
  StartServer();
  EXPECT_NE(FScratch.Read("serverlog.txt").find("Updating clients banned list"), std::string::npos);
  EXPECT_NE(FScratch.Read("banned_clients.ini").find("1234567=0"), std::string::npos) << FScratch.Read("banned_clients.ini");
  EXPECT_EQ(Console("pw", {"unban 1234567", "ban 2222222 24"}),
            (Lines{AUTH_OK, Answer_("unban 1234567", "Ok."), Answer_("ban 2222222 24", "Ok.")}));
  EXPECT_EQ(FScratch.Read("banned_clients.ini").find("1234567"), std::string::npos) << FScratch.Read("banned_clients.ini");
  StopServer();
  StartServer();
  const std::string bans = FScratch.Read("banned_clients.ini");
  EXPECT_EQ(bans.find("1234567"), std::string::npos) << bans;
  EXPECT_NE(bans.find("2222222="), std::string::npos) << bans;
  StopServer();
}

// A name holding a line break cannot forge a line of the client list: control
// characters in the answer are escaped as in the log.
TEST_F(SpecificDedicatedSessionConsoleTest, AnswersEscapeControlCharactersOfNames)
{
  StartServer();
  const Lines lines = Console("pw", {"setpvar " + AI_1 + " PlayerName \"Evil\n" + AI_2 + " Forged\"", "display_all_clients"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], Answer_("display_all_clients", "Client List :\n" + AI_1 + " Evil\\x0A" + AI_2 + " Forged\n" + AI_2 + " Computer\n"));
  StopServer();
}

TEST_F(SpecificDedicatedSessionConsoleTest, StrangersFromOneAddressDoNotKeepTheAdministratorOut)
{
  StartServer();
  // Idle connections that never authenticate, all from 127.0.0.2 (Linux routes
  // all of 127/8 to the loopback); as many as the console holds in all.
  constexpr int STRANGERS = 16;
  std::vector<int> strangers;
  for (int i = 0; i < STRANGERS; ++i)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    strangers.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(FRconPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  // Every one of them judged before the administrator comes (a line a second
  // of each kind, with the count of those left out).
  size_t accepted = 0, refused = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accepted + refused < size_t(STRANGERS) && std::chrono::steady_clock::now() < deadline)
    if (FServer->ReadLine(line, 1s))
    {
      accepted += LoggedEventsInLine(line, "New rcon connection validated -> ", "New rcon connection validated");
      refused += LoggedEventsInLine(line, "Rcon connection refused -> ", "Rcon connection refused");
    }
  EXPECT_EQ(accepted, 4u);
  EXPECT_EQ(refused, size_t(STRANGERS - 4));
  // The administrator from 127.0.0.1 gets in and is answered.
  EXPECT_EQ(Console("pw", {"display_all_clients"}),
            (Lines{AUTH_OK, Answer_("display_all_clients", "Client List :\n" + AI_1 + " Computer\n" + AI_2 + " Computer\n")}));
  for (int fd : strangers)
    close(fd);
  StopServer();
}
