// The players' text commands on the generic session, over real loopback
// connections: who may run which (the host, the administrators' letters, the
// player itself, the properties' and variables' own rights), what each does,
// which lines are invalid, what the players see of a change and what the log
// shows of a command, and an administrators file that does not parse.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TClient = Testing::TSessionClient;

  constexpr uint64_t USER_A = 101;
  constexpr uint64_t USER_B = 102;
  constexpr uint64_t USER_C = 103;
  constexpr uint64_t FULL_ADMIN = 104;
  constexpr uint64_t SETSVAR_ADMIN = 105;
  constexpr uint64_t FIRST_AI = (uint64_t(3) << 56) | 1;

  class DedicatedSessionCommandsTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionCommandsTest() : TPlayingSessionFixture("commands") {}
  };
}

TEST_F(DedicatedSessionCommandsTest, ClientCommandsFollowTheSendersRights)
{
  StartSession("WithHost=1\nNbMaxPlayer=10\n", "104=lpskbua\n105=s\n");
  TClient* host = Join(USER_A);
  TClient* plain = Join(USER_B);
  TClient* other = Join(USER_C);
  TClient* admin = Join(FULL_ADMIN);
  TClient* setsvarAdmin = Join(SETSVAR_ADMIN);

  // setpvar: only the player itself, the host or an administrator with p.
  EXPECT_EQ(Command(plain, USER_B, "setpvar 101 PlayerAlliance 1"), "rejected");
  EXPECT_EQ(Variable(0, "PlayerAlliance"), "0");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "setpvar 101 PlayerAlliance 1"), "ok");
  EXPECT_EQ(Variable(0, "PlayerAlliance"), "1");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "setpvar 101 PlayerReady 0"), "ok");  // the variable's own rights still hold
  EXPECT_EQ(Variable(0, "PlayerReady"), "1");
  EXPECT_EQ(Command(host, USER_A, "setpvar 999 PlayerReady 0"), "rejected");  // not in the session
  EXPECT_EQ(Command(host, USER_A, "setpvar 101 PlayerReady"), "invalid");

  // setsvar: always executed, the property's rights decide; only administrators set the password.
  EXPECT_EQ(Command(host, USER_A, "setsvar Password pw"), "ok");
  EXPECT_EQ(Property("NeedPassword"), "0");
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "setsvar Password pw"), "ok");
  EXPECT_EQ(Property("NeedPassword"), "1");
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "setsvar Password"), "ok");
  EXPECT_EQ(Property("Password"), "");
  EXPECT_EQ(Property("NeedPassword"), "0");
  EXPECT_EQ(Command(host, USER_A, "setsvar NbIA 3"), "ok");  // no right for anybody, and no rejection line
  EXPECT_EQ(Property("NbIA"), "0");
  // The capacity: a plain player changes nothing; a number must be a whole decimal number.
  EXPECT_EQ(Command(plain, USER_B, "setsvar NbMaxPlayer 2"), "ok");
  EXPECT_EQ(Property("NbMaxPlayer"), "10");
  EXPECT_EQ(FSession->GetUsers().size(), 5u);
  for (const char* bad : {"setsvar NbMaxPlayer 4x", "setsvar NbMaxPlayer 99999999999", "setsvar NbMaxPlayer -3", "setsvar NbMaxPlayer"})
    EXPECT_EQ(Command(admin, FULL_ADMIN, bad), "invalid") << bad;
  EXPECT_EQ(Property("NbMaxPlayer"), "10");
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "setsvar NbMaxPlayer 8"), "ok");
  EXPECT_EQ(Property("NbMaxPlayer"), "8");

  // kick: host or k; the identity must be a user's.
  EXPECT_EQ(Command(plain, USER_B, "kick 103"), "rejected");
  EXPECT_EQ(Command(host, USER_A, "kick 42x"), "invalid");
  EXPECT_EQ(Command(host, USER_A, "kick 72057594037927946"), "invalid");  // a team
  EXPECT_EQ(Command(host, USER_A, "kick 999"), "ok");                     // nobody to kick
  EXPECT_TRUE(InSession(USER_C));

  // ban: the next game for the host or b, timed for b only, hours a whole number.
  EXPECT_EQ(Command(host, USER_A, "ban 103 24"), "rejected");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "ban 103 l2"), "invalid");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "ban 103 1 2"), "invalid");
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "ban 103"), "rejected");
  EXPECT_TRUE(InSession(USER_C));
  EXPECT_TRUE(FSession->GetTimedBans().empty());
  EXPECT_EQ(Command(host, USER_A, "ban  103"), "ok");
  ASSERT_TRUE(WaitFor(other, "199 0 24"));
  EXPECT_FALSE(InSession(USER_C));
  EXPECT_TRUE(FLog.Has("Client 103 has been banned for next game"));
  EXPECT_EQ(Command(admin, FULL_ADMIN, "ban 102 0"), "ok");
  ASSERT_TRUE(WaitFor(plain, "199 0 24"));
  EXPECT_TRUE(FLog.Has("Client 102 has been banned forever"));
  EXPECT_EQ(FileLines("banned_clients.ini"), std::vector<std::string>{"102=0"});  // on disk at once

  // unban: host or u.
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "unban 102"), "rejected");
  EXPECT_TRUE(FSession->IsClientBanned(Network::TKovNetId(USER_B)));
  EXPECT_EQ(Command(host, USER_A, "unban 103"), "ok");
  EXPECT_FALSE(FSession->IsClientBanned(Network::TKovNetId(USER_C)));
  EXPECT_EQ(Command(admin, FULL_ADMIN, "unban 102"), "ok");
  EXPECT_FALSE(FSession->IsClientBanned(Network::TKovNetId(USER_B)));
  EXPECT_TRUE(FileLines("banned_clients.ini").empty());
  EXPECT_EQ(Command(admin, FULL_ADMIN, "unban 102 3"), "invalid");

  // add_ai: host or a, with the JSON object's variables the host may set.
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "add_ai {}"), "rejected");
  EXPECT_EQ(Property("NbIA"), "0");
  Texts(host);
  EXPECT_EQ(Command(host, USER_A, R"(add_ai {"PlayerIALevel": "5", "PlayerName": "Bot", "PlayerAlliance": 7})"), "ok");
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  // The players see the count change, the AI join with its variables, then its host-given level.
  std::vector<std::string> joined;
  ASSERT_TRUE(WaitFor(host, "200 1 " + std::to_string(FIRST_AI) + " 6", &joined));
  ASSERT_EQ(joined.size(), 2u + std::size(Testing::TEST_PLAYER_VARIABLES));
  EXPECT_EQ(joined[0], "201 NbIA=1");
  EXPECT_EQ(joined[1], "200 0 " + std::to_string(FIRST_AI) + " 6");
  EXPECT_EQ(joined[2], "202 6 PlayerUserId=" + std::to_string(FIRST_AI));
  ASSERT_TRUE(WaitFor(host, "202 6 PlayerIALevel=5"));
  EXPECT_EQ(Variable(3, "PlayerUserId"), std::to_string(FIRST_AI));
  EXPECT_EQ(Variable(3, "PlayerIALevel"), "5");
  EXPECT_EQ(Variable(3, "PlayerName"), "Computer");  // the host may not name a player
  EXPECT_EQ(Variable(3, "PlayerAlliance"), "");       // not a string: the empty text
  EXPECT_EQ(Command(admin, FULL_ADMIN, "add_ai [1,2]"), "ok");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "add_ai"), "ok");
  EXPECT_EQ(Property("NbIA"), "3");
  EXPECT_EQ(Property("NbPlayersAndIA"), "6");

  // remove_ai: host or b, and the identity must be an AI's.
  EXPECT_EQ(Command(setsvarAdmin, SETSVAR_ADMIN, "remove_ai " + std::to_string(FIRST_AI + 1)), "rejected");
  EXPECT_EQ(Command(admin, FULL_ADMIN, "remove_ai 101"), "invalid");
  EXPECT_EQ(Command(host, USER_A, "remove_ai " + std::to_string(FIRST_AI + 1)), "ok");
  ASSERT_TRUE(WaitFor(host, "200 2 " + std::to_string(FIRST_AI + 1) + " 7"));
  EXPECT_EQ(Property("NbIA"), "2");
  ASSERT_EQ(FSession->GetUsers().size(), 5u);
  EXPECT_EQ(FSession->GetUsers()[3]->GetMmsUserId().ConvertToU64(), FIRST_AI);
  EXPECT_EQ(FSession->GetUsers()[4]->GetMmsUserId().ConvertToU64(), FIRST_AI + 2);

  // kick with the right, and unknown commands.
  EXPECT_EQ(Command(admin, FULL_ADMIN, "kick 105"), "ok");
  ASSERT_TRUE(WaitFor(setsvarAdmin, "199 0 15"));
  EXPECT_EQ(Command(admin, FULL_ADMIN, "reboot"), "invalid");
  EXPECT_EQ(Command(host, USER_A, "cancel_launch"), "ok");
}

TEST_F(DedicatedSessionCommandsTest, AdministratorsFile)
{
  // The list itself (letters, keys, malformed files) is tested alone; here a
  // malformed file leaves the session running with no administrator.
  StartSession("", "104=k\nthis line has no separator\n105=k\n");
  EXPECT_TRUE(FLog.Has("admins.ini is malformed at line 2, no administrator will be available"));
  TClient* wouldBeAdmin = Join(FULL_ADMIN);
  Join(USER_B);
  EXPECT_EQ(Command(wouldBeAdmin, FULL_ADMIN, "kick 102"), "rejected");
  EXPECT_EQ(FSession->GetProperties()->GetVariableValue(estring("ServerProtocol"))->c_str(), std::string("1.0"));  // the server runs on
}

TEST_F(DedicatedSessionCommandsTest, PlayersSeeOnlyRealChangesAndTheLogHidesPasswordsAndEscapes)
{
  StartSession("WithHost=1\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  Texts(a);
  Texts(b);

  // The host changes a property; a plain player fails to; both see only real changes.
  a->Command("setsvar ServerName Foo");
  ASSERT_TRUE(WaitFor(b, "201 ServerName=Foo"));
  ASSERT_TRUE(WaitFor(a, "201 ServerName=Foo"));
  b->Command("setsvar ServerName Bar");
  b->Command("setsvar Map x y");
  // Both handled (the second is logged once the first is done); what they sent
  // anyone is delivered within a pump more, and stays for the check below.
  for (int i = 0; i < 50 && !FLog.Has("Client 102 request command : setsvar Map x y"); ++i)
    Pump(20ms);
  ASSERT_TRUE(FLog.Has("Client 102 request command : setsvar Map x y"));
  Pump();
  std::vector<std::string> before;
  a->Command("setsvar Map mods");
  ASSERT_TRUE(WaitFor(a, "201 Map=mods", &before));
  EXPECT_TRUE(before.empty()) << before.front();
  EXPECT_EQ(Property("ServerName"), "Foo");
  EXPECT_TRUE(FLog.Has("Client 102 request command : setsvar ServerName Bar"));

  // A player may set its own readiness, not its name; the host may not set the password.
  b->Command("setpvar 102 PlayerReady 0");
  ASSERT_TRUE(WaitFor(a, "202 2 PlayerReady=0"));
  b->Command("setpvar 102 PlayerName Mallory");
  a->Command("setsvar Password s3cret\x01x");
  Pump(100ms);
  EXPECT_TRUE(Texts(a).empty());
  EXPECT_TRUE(FLog.Has("Client 101 request command : setsvar Password ********"));
  for (const std::string& line : FLog.Lines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  a->Command("launch now");
  Pump(60ms);
  EXPECT_TRUE(FLog.Has("Invalid command received from client 101 : launch now"));
  b->Command("launch");
  Pump(60ms);
  EXPECT_TRUE(FLog.Has("Command received from client 102 rejected (reason : not enough right) : launch"));
  b->Command("setsvar ServerName \x1b[31mred");
  Pump(60ms);
  EXPECT_TRUE(FLog.Has("Client 102 request command : setsvar ServerName \\x1B[31mred")) << FLog.Lines().back();
}
