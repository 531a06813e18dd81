// The generic session itself: its start-up from "variables.ini" and
// "admins.ini", its test settings as the environment variable spells them,
// its properties' rights and value rules, and its users with
// players over real loopback connections (the host role, which passes only
// from human to human, the session ids of those who join later, and an
// AI-kind identity from a client refused).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  // Held in a namespace-scope constant so that the environment is registered during static
  // initialization, before any test runs; nothing reads it, hence maybe_unused.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TClient = Testing::TSessionClient;

  constexpr uint64_t USER_A = 101;
  constexpr uint64_t USER_B = 102;
  constexpr uint64_t USER_C = 103;

  // Every test below gets a fresh fixture. Each one starts its own session through StartSession,
  // whose optional texts are the session's "variables.ini" and "admins.ini".
  class DedicatedSessionTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionTest() : TPlayingSessionFixture("session") {}
  };
}

TEST_F(DedicatedSessionTest, StartUpLogSequenceAndIniOverrides)
{
  // The variables text carries one unknown key under a section header, next to known ones. Each
  // admins line exercises one outcome in the logged order: 5 is added, 0 fails to decode, 7 has no
  // rights, and 72057594037927941 (1 << 56 plus 5) is not a valid user id.
  StartSession("ServerName=My Server\nPassword=hunter2\n[any]\nBogus=1\nNbIA=2\n",
               "5=lsk\n0=abc\n7=123\n72057594037927941=l\n");
  // The start-up log opens with a rule of 51 dashes.
  const std::string rule(51, '-');
  const std::vector<std::string> expected = {
    rule, "Initializing Server Properties : ", "Variable NbMaxPlayer set to 20",
  };
  ASSERT_GE(FLog.Lines().size(), 3u);
  // Only the first three lines must match exactly. The rest is checked below as an ordered
  // subsequence, because other lines may come between the steps.
  EXPECT_EQ(std::vector<std::string>(FLog.Lines().begin(), FLog.Lines().begin() + 3), expected);
  // The steps in their order.
  const char* steps[] = {"Variable Map set to TestMap", "Update AI Properties : ",
                         "Overriding Server Properties from variables.ini file : ", "Variable ServerName set to \"My Server\"",
                         "Variable Password set to \"********\"", "Variable NeedPassword set to \"1\"",
                         "Unknown variable Bogus will be ignored", "Client IA added in session (KovNetId : 216172782113783809, UserSessionId : 1)",
                         "Retrieving admin list from admins.ini file : ", "Adding admin with user id : 5",
                         "Failed to decode admin user id : 0", "Admin with user id 7 will be ignored since no rights have been granted",
                         "Failed to add admin user id : 72057594037927941 since it is not a valid user id",
                         "Initializing Server Protocol Property : 1.0", "Variable ServerProtocol set to \"1.0\"",
                         "Variable NbMaxPlayer set to \"18\""};
  // at is never reset, so each step must be found after the previous one. Once a step is missing,
  // at equals the size and every later step fails too.
  size_t at = 0;
  for (const char* step : steps)
  {
    while (at < FLog.Lines().size() && FLog.Lines()[at] != step)
      ++at;
    EXPECT_LT(at, FLog.Lines().size()) << "missing or out of order: " << step;
  }
  // Stop here so that a broken start-up does not bury the first failure under the checks that
  // follow.
  if (HasFailure())
    return;
  // The password's value must never be logged; the log shows it as "********".
  for (const std::string& line : FLog.Lines())
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;

  EXPECT_EQ(Property("ServerName"), "My Server");
  EXPECT_EQ(Property("NeedPassword"), "1");
  EXPECT_EQ(Property("NbIA"), "2");
  EXPECT_EQ(Property("NbPlayersAndIA"), "2");
  EXPECT_EQ(Property("GameState"), "0");
  // 4294967295 is the largest uint32_t.
  EXPECT_EQ(Property("TimeLeft"), "4294967295");
  EXPECT_EQ(FSession->GetUsers().size(), 2u);
  // A new unique id at each entry into the initial state, in the GUID's colon form.
  const std::string id = Property("UniqueSessionId");
  // The colon form has exactly three colons.
  EXPECT_EQ(std::count(id.begin(), id.end(), ':'), 3) << id;

  // After Init "TimeLeft" is no longer logged.
  auto* properties = FSession->GetProperties();
  FLog.Clear();
  // Called with its last flag set, the change succeeds without adding a single log line.
  EXPECT_EQ(properties->RequestChangeProperties(estring("TimeLeft"), estring("3"), false, false, false, true), TPropertyChangeResult::Changed);
  EXPECT_TRUE(FLog.Lines().empty());
}

TEST_F(DedicatedSessionTest, HostRoleGoesOnlyToHumans)
{
  StartSession("WithHost=1\nNbMaxPlayer=10\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  // The two AIs come after the two humans, at indices 2 and 3.
  ASSERT_EQ(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("2")), true);
  Pump();
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  EXPECT_TRUE(FSession->GetUsers()[2]->IsIA());
  Texts(b);
  a->Close();
  ASSERT_TRUE(WaitFor(b, "200 2 101 1"));
  // When A leaves, the host role passes to B (user 102, session id 2), not to an AI.
  ASSERT_TRUE(WaitFor(b, "200 3 102 2"));  // the human, though AIs come after it
  EXPECT_TRUE(FSession->GetUsers()[0]->IsHost());
  EXPECT_TRUE(FLog.Has("Disconnecting client 101 with IP "));
  b->Close();
  // Gives the server time to notice B's closed connection before users are counted.
  Pump(100ms);
  // Only AIs left: the next player gets the id after theirs, and nobody hosts.
  ASSERT_EQ(FSession->GetUsers().size(), 2u);
  EXPECT_FALSE(FSession->GetUsers()[0]->IsHost());
  TClient* c = Join(USER_C);
  // The session ids were A 1, B 2 and the AIs 3 and 4, so C gets 5 even though 1 and 2 are free
  // again.
  EXPECT_EQ(Texts(c).front(), "193 5 0");
  // An AI-kind id from a client is refused.
  sockaddr_storage peer = {};
  // The top byte 3 marks the AI kind, as in the start-up log's AI id 216172782113783809 (3 << 56
  // plus 1). A client presenting (3 << 56) | 9 is refused with nullptr.
  EXPECT_EQ(FSession->LinkAdmittedPlayer(nullptr, peer, Network::TKovNetId((uint64_t(3) << 56) | 9), estring("0"), TUserStatistics()), nullptr);
}

TEST_F(DedicatedSessionTest, PropertyChangesFollowTheirRightsAndTheValueRules)
{
  StartSession();
  auto* properties = FSession->GetProperties();
  // host and admin are the requester's rights; result is what the request must return.
  struct Case
  {
    const char* name;
    std::string value;
    bool host, admin;
    TPropertyChangeResult::Type result;
  } cases[] = {
    {"ServerName", "Foo", false, false, TPropertyChangeResult::RefusedOrUnchanged},  // a plain player
    {"ServerName", "Foo", true, false, TPropertyChangeResult::Changed},
    {"Password", "x", true, false, TPropertyChangeResult::RefusedOrUnchanged},  // administrators only
    {"NbIA", "4294967295", false, false, TPropertyChangeResult::InvalidValue},  // would wrap past the 20 users
    {"NbIA", "1", true, true, TPropertyChangeResult::InvalidValue},             // 1 + 20 players > 20
    {"Nope", "1", true, true, TPropertyChangeResult::UnknownProperty},
    {"ServerName", std::string(TDedicatedVariable::MAX_VALUE_LENGTH + 1, 'x'), true, true, TPropertyChangeResult::InvalidValue},
    {"ServerName", std::string(TDedicatedVariable::MAX_VALUE_LENGTH, 'x'), true, true, TPropertyChangeResult::Changed},
    {"ServerName", "Caf\xC3\xA9", true, false, TPropertyChangeResult::Changed},
    {"ServerName", "Caf\xC3(", true, true, TPropertyChangeResult::InvalidValue},  // not UTF-8
    {"Password", "\xFF", false, true, TPropertyChangeResult::InvalidValue},
  };
  // The cases run in order on one properties object, so the effects of accepted changes carry over
  // to later cases.
  for (const Case& c : cases)
    EXPECT_EQ(properties->RequestChangeProperties(estring(c.name), estring(c.value.c_str()), true, c.host, c.admin, false), c.result)
      << c.name << "=" << c.value.substr(0, 20);
  EXPECT_TRUE(FLog.Has("Variable Nope is unknown"));
  EXPECT_TRUE(FLog.Has("Variable ServerName not set to \"Caf\\xC3(\" (reason : value not valid UTF-8)"));
  EXPECT_TRUE(FLog.Has("Variable Password not set to \"********\" (reason : value not valid UTF-8)"));
  // The last accepted ServerName stands: the invalid UTF-8 value after it changed nothing.
  EXPECT_EQ(Property("ServerName"), "Caf\xC3\xA9");
}

// Parse reads comma-separated key=value pairs. It rejects the whole text on an unknown key, an
// empty, negative, out-of-range or trailing-character value, or a zero time-out.
TEST(DedicatedSessionSettings, ParseTable)
{
  struct Case
  {
    const char* text;
    bool ok;
    uint32_t second;
    bool hasSeed;
    uint32_t seed;
    // These member defaults equal the values Parse leaves for keys the text omits.
    uint32_t waitHost = 10000;
    uint32_t login = 30000;
    uint32_t stats = 30000;
  } cases[] = {
    {"", true, 1000, false, 0},
    {"second=50", true, 50, false, 0},
    {"seed=0,second=7", true, 7, true, 0},
    {"seed=4294967295", true, 1000, true, 4294967295u},
    {"seed=4294967296", false, 1000, false, 0},
    {"second=", false, 1000, false, 0},
    {"second=-1", false, 1000, false, 0},
    {"tick=5", false, 1000, false, 0},
    {"second=5x", false, 1000, false, 0},
    {"waithost=400,second=20", true, 20, false, 0, 400},
    {"waithost=0", false, 1000, false, 0},
    {"login=1500,second=20", true, 20, false, 0, 10000, 1500},
    {"login=0", false, 1000, false, 0},  // no login time-out of zero
    {"stats=1500,login=900", true, 1000, false, 0, 10000, 900, 1500},
    {"stats=0", false, 1000, false, 0},
  };
  for (const Case& c : cases)
  {
    TDedicatedSessionSettings settings;
    EXPECT_EQ(TDedicatedSessionSettings::Parse(c.text, settings), c.ok) << c.text;
    // A text that fails to parse leaves nothing to check, so its settings are skipped.
    if (c.ok)
    {
      EXPECT_EQ(settings.SecondLengthMs, c.second) << c.text;
      EXPECT_EQ(settings.HasSeed, c.hasSeed) << c.text;
      EXPECT_EQ(settings.Seed, c.seed) << c.text;
      EXPECT_EQ(settings.WaitHostMs, c.waitHost) << c.text;
      EXPECT_EQ(settings.LoginTimeoutMs, c.login) << c.text;
      EXPECT_EQ(settings.UserStatsTimeoutMs, c.stats) << c.text;
    }
  }
}
