// The game session in process: its start-up from "variables.ini" and
// "admins.ini" with its property table, players linked over real loopback
// connections (the test reads their frames as a client would), its value rules
// and alliance rules, the AIs' decks, the remote console's commands, the
// lobby's launch, cancel and countdown on a shortened second, and the phases
// of a game with the ticks each asks for. What the session does whatever the
// game (commands, ticks, client data, bans) is tested in the generic layer's
// own tests, on a test session of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedUser.h"
#include "DedicatedServerSpecific/Headers/SpecificIAParamsManager.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/ConsoleAdmin.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"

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
  constexpr uint64_t ADMIN = 5;

  class SpecificDedicatedSessionTest : public Testing::TPlayingSessionFixture<TSpecificDedicatedSession>
  {
  protected:
    SpecificDedicatedSessionTest() : TPlayingSessionFixture("session") {}

    // Two decks for faction 0, one for faction 1.
    static constexpr const char* DECKS = R"({"0": [{"deckContent": "D0a", "iaLevel": 2}, {"deckContent": "D0b", "iaLevel": 3}],
                                             "1": [{"deckContent": "D1a", "iaLevel": 4}]})";

    void StartSession(const std::string& parVariables = "", const std::string& parAdmins = "", uint32_t parSecondMs = 20,
                      const std::string& parDecks = DECKS)
    {
      WriteFile("params_for_ai.json", parDecks);
      TPlayingSessionFixture::StartSession(parVariables, parAdmins, parSecondMs);
    }
    void ConfigureNewSession() override { FSession->GetIADeckManager().SetFileName(PathOf("params_for_ai.json").c_str()); }

    void ExpectAnOrderlyStopStartsNoNewGame(bool parWithHost)
    {
      StartSession(parWithHost ? "WithHost=1\nWarmupCountdown=10\n" : "NbMinPlayer=2\nWarmupCountdown=10\n");
      TClient* a = Join(USER_A);
      TClient* b = Join(USER_B);
      if (parWithHost)
      {
        // Not everybody ready: the host's launch counts down.
        b->Command("setpvar 102 PlayerReady 0");
        ASSERT_TRUE(WaitFor(a, "202 2 PlayerReady=0"));
        a->Command("launch");
      }
      ASSERT_TRUE(WaitFor(a, "205 0 9 0"));
      FSession->BeginOrderlyStop();
      ASSERT_TRUE(WaitFor(a, "205 0 4294967295 0"));
      if (parWithHost)
      {
        a->Command("launch");
        b->Command("setpvar 102 PlayerReady 1");
      }
      for (int i = 0; i < 100 && !FLog.Has("Launch refused: the server is stopping"); ++i)
        Pump(5ms);
      EXPECT_EQ(FLog.Has("Launch refused: the server is stopping"), parWithHost);
      // Longer than the warm-up would have taken.
      Pump(400ms);
      EXPECT_EQ(FSession->GetCurrentStateType(), 0u);
      for (const std::string& frame : Texts(a))
        EXPECT_NE(frame.rfind("206 0 51", 0), 0u) << frame;
      // A login that passed every other check.
      TUserWaitingForLogin late(&FSession->GetAdmission(), nullptr, sockaddr_storage{});
      late.FUserId = Network::TKovNetId(USER_C);
      late.FGameVersion = "0";
      MMS::OperationResult::Type reason = MMS::OperationResult::Success;
      EXPECT_FALSE(FSession->LinkPlayerInSessionIFP(&late, TUserStatistics(), &reason));
      EXPECT_EQ(reason, MMS::OperationResult::NotAvailable);
    }

    // One console command line; its one answer.
    std::string Console(const std::string& parLine)
    {
      struct TConsole : ServerTools::IVirtualConsole
      {
        std::vector<std::string> Answers;
        void OutMessage(const estring& parMessage) override { Answers.emplace_back(parMessage.c_str(), parMessage.size()); }
      } console;
      FSession->VirtualExecuteRConCommand(estring(parLine.c_str()), &console);
      EXPECT_EQ(console.Answers.size(), 1u) << parLine;
      return console.Answers.empty() ? "" : console.Answers[0];
    }

    // Two players A and B from the lobby into the deployment phase.
    void StartGame(const std::string& parVariables = "")
    {
      StartSession("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=500\nTimeLimit=0\nTickRate=20\n" + parVariables);
      FA = Join(USER_A);
      FB = Join(USER_B);
      ASSERT_TRUE(WaitFor(FA, "206 0 51 0"));
      FA->RequestState(52);
      FB->RequestState(52);
      // The tick count is 1 once the loading phase closed its tick, 0 if both finished before.
      ASSERT_NE(Next(FA, "206 51 52 "), "");
      ASSERT_NE(Next(FB, "206 51 52 "), "");
    }

    TClient* FA = nullptr;
    TClient* FB = nullptr;
  };

}

TEST_F(SpecificDedicatedSessionTest, StartUpWithTheGamesTableAndValueRules)
{
  StartSession("ServerName=My Server\nWarmupCountdown=5\nNbIA=2\n");
  const std::string rule(51, '-');
  const std::vector<std::string> expected = {
    rule, "Initializing Server Properties : ", "Variable NbMaxPlayer set to 20",
  };
  ASSERT_GE(FLog.Lines().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(FLog.Lines().begin(), FLog.Lines().begin() + 3), expected);
  // The steps in their order.
  const char* steps[] = {"Variable MaxTeamSize set to 10", "Overriding Server Properties from variables.ini file : ",
                         // The game's value rules apply from the start.
                         "Variable WarmupCountdown not set to \"5\" (reason : invalid value)",
                         "Client IA added in session (KovNetId : 216172782113783809, UserSessionId : 1)",
                         "Initializing Server Protocol Property : 1.0", "Entering in matchmaking state"};
  size_t at = 0;
  for (const char* step : steps)
  {
    while (at < FLog.Lines().size() && FLog.Lines()[at] != step)
      ++at;
    EXPECT_LT(at, FLog.Lines().size()) << "missing or out of order: " << step;
  }
  EXPECT_EQ(Property("ServerName"), "My Server");
  EXPECT_EQ(Property("NbIA"), "2");

  // After Init the value rules apply.
  EXPECT_EQ(FSession->GetProperties()->RequestChangeProperties(estring("WarmupCountdown"), estring("9"), false, false, false, true),
            TPropertyChangeResult::InvalidValue);
}

TEST_F(SpecificDedicatedSessionTest, ValueRulesRightsAndResults)
{
  StartSession();
  auto* properties = FSession->GetProperties();
  struct Case
  {
    const char* name;
    std::string value;
    bool host, admin;
    TPropertyChangeResult::Type result;
  } cases[] = {
    {"WarmupCountdown", "9", false, true, TPropertyChangeResult::InvalidValue},
    {"WarmupCountdown", "10", false, true, TPropertyChangeResult::Changed},
    {"WarmupCountdown", "10", false, true, TPropertyChangeResult::RefusedOrUnchanged},  // unchanged
    {"WarmupCountdown", "30", true, false, TPropertyChangeResult::RefusedOrUnchanged},  // host may not
    {"WarmupCountdown", "9", false, false, TPropertyChangeResult::InvalidValue},        // the value rule comes first
    {"LoadingTimeMax", "59", false, true, TPropertyChangeResult::InvalidValue},
    {"DeploiementTimeMax", "10", false, true, TPropertyChangeResult::Changed},
    {"IncomeRate", "6", true, false, TPropertyChangeResult::InvalidValue},
    {"IncomeRate", "5", true, false, TPropertyChangeResult::Changed},
    {"TimeLimit", "0", true, false, TPropertyChangeResult::Changed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(properties->RequestChangeProperties(estring(c.name), estring(c.value.c_str()), true, c.host, c.admin, false), c.result)
      << c.name << "=" << c.value.substr(0, 20);
  EXPECT_TRUE(FLog.Has("Variable WarmupCountdown not set to \"9\" (reason : invalid value)"));

  // The map rule: a small map holds at most 8 players; the big maps keep 20.
  EXPECT_EQ(properties->RequestChangeProperties(estring("Map"), estring("_3x2_Quennaroc"), false, true, false, false), TPropertyChangeResult::Changed);
  EXPECT_EQ(Property("NbMaxPlayer"), "20");
  EXPECT_EQ(properties->RequestChangeProperties(estring("Map"), estring("_2x2_Small"), false, true, false, false), TPropertyChangeResult::Changed);
  EXPECT_EQ(Property("NbMaxPlayer"), "8");
  EXPECT_TRUE(FLog.Has("Updating NbMaxPlayer since this map can't be player with more than 8 players."));
  FSession->UpdateNbMaxPlayers(12, true, true, false, false);
  EXPECT_EQ(Property("NbMaxPlayer"), "8");
}

TEST_F(SpecificDedicatedSessionTest, JoiningPlayersSeeThePropertiesAndEachOther)
{
  StartSession("WithHost=1\n");
  TClient* a = Join(USER_A, "Alice");
  std::vector<std::string> frames = Texts(a);
  ASSERT_GE(frames.size(), 1u + 31 + 1 + 11 + 2);
  EXPECT_EQ(frames[0], "193 1 0");
  EXPECT_EQ(frames[1], "201 NbMaxPlayer=20");
  EXPECT_EQ(frames[7], "201 ServerName=Default Server Name");
  for (size_t i = 1; i <= 31; ++i)
    EXPECT_EQ(frames[i].find("201 Password="), std::string::npos);
  EXPECT_EQ(frames[13], "201 NeedPassword=0");  // Password skipped
  EXPECT_EQ(frames[32], "200 0 101 1");         // joined: itself
  EXPECT_EQ(frames[33], "202 1 PlayerUserId=101");
  EXPECT_EQ(frames[40], "202 1 PlayerName=Alice");
  EXPECT_EQ(frames[44], "200 3 101 1");  // host: itself
  EXPECT_EQ(frames[45], "200 1 101 1");  // join finished
  // Then its readiness and the head count, as changes.
  EXPECT_EQ(frames[46], "202 1 PlayerReady=1");
  EXPECT_EQ(frames[47], "201 NbPlayersAndIA=1");

  TClient* b = Join(USER_B);
  frames = Texts(b);
  ASSERT_GE(frames.size(), 61u);
  EXPECT_EQ(frames[32], "200 0 102 2");
  EXPECT_EQ(frames[33], "200 0 101 1");
  EXPECT_EQ(frames[34], "202 1 PlayerUserId=101");
  EXPECT_EQ(frames[45], "200 1 101 1");
  EXPECT_EQ(frames[46], "202 2 PlayerUserId=102");
  EXPECT_EQ(frames[53], "202 2 PlayerName=Player");
  EXPECT_EQ(frames[57], "200 3 101 1");  // the host is the first player
  EXPECT_EQ(frames[58], "200 1 102 2");
  // The smaller alliance; an alliance change first recounts the players.
  EXPECT_EQ(frames[59], "201 NbPlayersAndIA=2");
  EXPECT_EQ(frames[60], "202 2 PlayerAlliance=1");
  frames = Texts(a);
  ASSERT_GE(frames.size(), 13u);
  EXPECT_EQ(frames[0], "200 0 102 2");
  EXPECT_EQ(frames[1], "202 2 PlayerUserId=102");
  EXPECT_EQ(frames[12], "200 1 102 2");
}

TEST_F(SpecificDedicatedSessionTest, LobbyLaunchCancelAndCountdownWithoutHost)
{
  StartSession("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\n");
  TClient* a = Join(USER_A);
  Pump(100ms);
  EXPECT_EQ(FSession->GetStateEngine()->GetCurrentStateTimeRemainingInSec(), 0xFFFFFFFFu);
  Join(USER_B);
  std::vector<std::string> before;
  ASSERT_TRUE(WaitFor(a, "205 0 9 0", &before));
  ASSERT_TRUE(WaitFor(a, "205 0 8 0"));
  // A player leaving below the minimum cancels: the next second is endless.
  FClients[1]->Close();
  ASSERT_TRUE(WaitFor(a, "205 0 4294967295 0", &before));
  EXPECT_TRUE(FLog.Has("Canceling launch game"));
  EXPECT_EQ(Property("TimeLeft"), "4294967295");
  Pump(100ms);
  EXPECT_EQ(FSession->GetStateEngine()->GetCurrentStateType(), 0u);

  // A second arrival launches again; the countdown runs out and the game starts.
  TClient* c = Join(USER_C);
  before.clear();
  ASSERT_TRUE(WaitFor(a, "205 0 0 0", &before));
  EXPECT_EQ(before.back(), "205 0 1 0");
  std::mt19937 generator(7);
  const std::string seed = std::to_string(generator() & 0x7FFFFFFFu);
  // Before the change: the seed twice, the in-game ids; then the change itself.
  before.clear();
  ASSERT_TRUE(WaitFor(a, "206 0 51 0", &before));
  const std::vector<std::string> expected = {"201 Seed=" + seed, "201 Seed=" + seed, "204 1:0 3:1"};
  EXPECT_EQ(before, expected);
  ASSERT_TRUE(WaitFor(a, "201 TimeLeft=4294967295"));
  ASSERT_TRUE(WaitFor(a, "201 GameState=51"));
  ASSERT_TRUE(WaitFor(c, "204 1:0 3:1"));
  // The tick is 1 once the loading phase closed its tick 0, which a busy machine may
  // do only after the first second.
  ASSERT_NE(Next(a, "205 51 59 "), "");
  EXPECT_TRUE(FLog.Has("Entering in loading phase state"));
  EXPECT_TRUE(FLog.Has("Client 101 set request state to 51"));
  EXPECT_EQ(FSession->GetUsers()[0]->GetIngameId(), 0u);
  EXPECT_EQ(FSession->GetUsers()[1]->GetIngameId(), 1u);
}

TEST_F(SpecificDedicatedSessionTest, LobbyWithHost)
{
  StartSession("WithHost=1\nWarmupCountdown=10\n", "103=l\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  Join(USER_C);
  b->Command("setpvar 102 PlayerReady 0");
  ASSERT_TRUE(WaitFor(a, "202 2 PlayerReady=0"));
  // Not everybody ready: the launch counts down, a cancel and a launch in the
  // same second keep the launch.
  a->Command("launch");
  ASSERT_TRUE(WaitFor(a, "205 0 9 0"));
  FClients[2]->Command("cancel_launch");  // an administrator with the launch right
  a->Command("launch");
  ASSERT_TRUE(WaitFor(a, "205 0 9 0"));
  a->Command("cancel_launch");
  ASSERT_TRUE(WaitFor(a, "205 0 4294967295 0"));
  a->Command("launch");
  ASSERT_TRUE(WaitFor(a, "205 0 9 0"));
  // The last player getting ready starts the game at once.
  b->Command("setpvar 102 PlayerReady 1");
  ASSERT_TRUE(WaitFor(a, "206 0 51 0"));
}

// An orderly stop calls off a launch counting down and refuses later ones,
// with a host (its launch, everybody ready) and without (the countdown that
// enough players start); a player logging in then is refused NotAvailable.
TEST_F(SpecificDedicatedSessionTest, AnOrderlyStopStartsNoNewGameWithAHost) { ExpectAnOrderlyStopStartsNoNewGame(true); }
TEST_F(SpecificDedicatedSessionTest, AnOrderlyStopStartsNoNewGameWithoutAHost) { ExpectAnOrderlyStopStartsNoNewGame(false); }

TEST_F(SpecificDedicatedSessionTest, LobbyRecordsRequestsForDeploymentAndForItselfOnly)
{
  StartSession("NbMinPlayer=3\n");
  TClient* a = Join(USER_A);
  TDedicatedUser* user = FSession->GetUsers()[0];
  struct TCase
  {
    uint32_t requested;
    uint32_t recorded;
  };
  const TCase cases[] = {{52, 52}, {53, 52}, {51, 52}, {101, 52}, {0, 0}, {53, 0}, {7, 0}};
  for (const TCase& c : cases)
  {
    FLog.Clear();
    a->RequestState(c.requested);
    const std::string request = "Client 101 want request state to " + std::to_string(c.requested);
    for (int i = 0; i < 200 && !FLog.Has(request); ++i)
      Pump(5ms);
    EXPECT_TRUE(FLog.Has(request)) << c.requested;
    EXPECT_EQ(user->GetRequestedState(), c.recorded) << c.requested;
  }
  EXPECT_EQ(FSession->GetCurrentStateType(), 0u);
}

TEST_F(SpecificDedicatedSessionTest, NewGameInformationInTheLobbyKicksHumansOfAnotherVersion)
{
  StartSession("NbMinPlayer=4\nNbIA=1\n");
  ASSERT_EQ(Property("Version"), "0");
  TClient* a = Join(USER_A, "", "0");
  TClient* b = Join(USER_B, "", "1.0");
  FSession->OnNewGameInfoReceived();
  ASSERT_TRUE(WaitFor(b, "199 0 " + std::to_string(MMS::OperationResult::IncorrectVersion)));
  // The AI (made at start-up, first in the list) has no version of its own and stays.
  ASSERT_EQ(FSession->GetUsers().size(), 2u);
  EXPECT_TRUE(FSession->GetUsers()[0]->IsIA());
  EXPECT_TRUE(InSession(USER_A));
  FSession->OnNewGameInfoReceived();
  Pump();
  EXPECT_EQ(FSession->GetUsers().size(), 2u);
  for (const std::string& frame : Texts(a))
    EXPECT_NE(frame.rfind("199 ", 0), 0u) << frame;
}

TEST_F(SpecificDedicatedSessionTest, StatisticsAndAllianceRules)
{
  StartSession("NbMaxPlayer=10\nDeltaMaxTeamSize=1\n");
  sockaddr_storage noPeer = {};
  auto make = [&](uint64_t parId, TUserStatistics parStats) {
    return std::unique_ptr<TDedicatedUser>(
      TSpecificDedicatedUser::Create(9, Network::TKovNetId(parId), FSession.get(), nullptr, noPeer, parStats));
  };
  TUserStatistics full;
  full[0][estring("@name")] = estring("Zed");
  full[0][estring("@avatar")] = estring("av.png");
  full[25][estring("ELO")] = estring("0");
  full[25][estring("active_team")] = estring("72057594037927946");  // a team id
  auto zed = make(50, full);
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerName"))->c_str(), "Zed");
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerElo"))->c_str(), "0");
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerLevel"))->c_str(), "1");
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerAvatar"))->c_str(), "av.png");
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerUserId"))->c_str(), "50");
  // The team's statistics are asked for (they wait here: this session has no database).
  EXPECT_EQ(zed->GetStatsManager()->GetNbQueuedRequests(), 1u);
  TUserStatistics team;
  team[25][estring("name")] = estring("Blue");
  zed->RequestChangeUserVarFromTeamStats(team);
  EXPECT_STREQ(zed->GetVariableValue(estring("PlayerTeamName"))->c_str(), "Blue");

  TUserStatistics empty;
  empty[0][estring("@name")] = estring("");
  empty[25][estring("active_team")] = estring("abc");
  auto nobody = make(51, empty);
  EXPECT_STREQ(nobody->GetVariableValue(estring("PlayerName"))->c_str(), "Player");
  EXPECT_STREQ(nobody->GetVariableValue(estring("PlayerElo"))->c_str(), "1500");
  EXPECT_EQ(nobody->GetStatsManager()->GetNbQueuedRequests(), 0u);

  // Alliances: four AIs split 2 against 2 (ties go to alliance 0).
  ASSERT_TRUE(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("4")));
  const auto& users = FSession->GetUsers();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_STREQ(users[0]->GetVariableValue(estring("PlayerAlliance"))->c_str(), "0");
  EXPECT_STREQ(users[1]->GetVariableValue(estring("PlayerAlliance"))->c_str(), "1");
  // Each AI plays a deck of its alliance's faction, at the deck's level.
  EXPECT_STREQ(users[1]->GetVariableValue(estring("PlayerDeckContent"))->c_str(), "D1a");
  EXPECT_STREQ(users[3]->GetVariableValue(estring("PlayerIALevel"))->c_str(), "4");
  struct Case
  {
    size_t user;
    const char* value;
    bool allowed;
  } cases[] = {
    {0, "1", false},  // 2 vs 2 with DeltaMaxTeamSize 1: the gap would grow to 2
    {0, "0", false},  // its current alliance
    {0, "2", false},
    {0, "-1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FSession->CanClientChangeAlliance(users[c.user], estring(c.value)), c.allowed) << c.user << " -> " << c.value;
  users[1]->RequestChangeUserVar(estring("PlayerAlliance"), estring("0"), false, false, false, true);  // now 3 vs 1
  EXPECT_TRUE(FSession->CanClientChangeAlliance(users[0], estring("1")));  // the gap shrinks to 0
  ASSERT_EQ(FSession->GetProperties()->RequestChangeProperties(estring("MaxTeamSize"), estring("1"), false, false, false, true),
            TPropertyChangeResult::Changed);
  EXPECT_FALSE(FSession->CanClientChangeAlliance(users[0], estring("1")));  // alliance 1 is full

  // AI levels: 1 to 5, for AIs only.
  EXPECT_TRUE(FSession->CanClientChangeProperty(users[0], estring("PlayerIALevel"), estring("3")));
  EXPECT_FALSE(FSession->CanClientChangeProperty(users[0], estring("PlayerIALevel"), estring("6")));
  EXPECT_FALSE(FSession->CanClientChangeProperty(zed.get(), estring("PlayerIALevel"), estring("3")));
}

namespace
{
  constexpr uint64_t FIRST_AI = (uint64_t(3) << 56) | 1;
}

TEST_F(SpecificDedicatedSessionTest, AIsGetDecksOfTheirFactionFromTheSeededGenerator)
{
  StartSession("NbMaxPlayer=10\n");
  EXPECT_TRUE(FSession->AreIAAllowed());
  EXPECT_TRUE(FLog.Has("Parsing params for AI ..."));
  EXPECT_TRUE(FLog.Has("Parsing params for AI ended"));
  ASSERT_TRUE(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("4")));
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  // The session's generator seeded with 7 draws one deck per AI, in joining order.
  std::mt19937 generator(7);
  const char* faction0[] = {"D0a", "D0b"};
  const char* levels0[] = {"2", "3"};
  for (size_t i = 0; i < 4; ++i)
  {
    const uint32_t draw = generator() & 0x7FFFFFFFu;
    EXPECT_EQ(Variable(i, "PlayerAlliance"), i % 2 == 0 ? "0" : "1") << i;
    EXPECT_EQ(Variable(i, "PlayerDeckContent"), i % 2 == 0 ? faction0[draw % 2] : "D1a") << i;
    EXPECT_EQ(Variable(i, "PlayerIALevel"), i % 2 == 0 ? levels0[draw % 2] : "4") << i;
    EXPECT_EQ(Variable(i, "PlayerName"), "Computer");
  }
  // A named AI leaves alone; the others stay.
  FSession->RequestRemoveAI(Network::TKovNetId(FIRST_AI + 1));
  EXPECT_EQ(Property("NbIA"), "3");
  ASSERT_EQ(FSession->GetUsers().size(), 3u);
  EXPECT_EQ(FSession->GetUsers()[1]->GetMmsUserId().ConvertToU64(), FIRST_AI + 2);
  FSession->RequestRemoveAI(Network::TKovNetId(FIRST_AI + 1));  // not there any more
  EXPECT_EQ(Property("NbIA"), "3");
}

TEST_F(SpecificDedicatedSessionTest, WithoutDecksForBothFactionsAIsAreRefused)
{
  struct Case
  {
    const char* decks;
    const char* warning;
  } cases[] = {
    {R"({"0": [{"deckContent": "D", "iaLevel": 1}]})", nullptr},
    {"{not json", "params_for_ai.json : "},
    {"", "Failed to open params_for_ai.json, ai won't be available"},
  };
  for (const Case& c : cases)
  {
    StartSession("NbIA=2\nNbMaxPlayer=10\n", "", 20, c.decks);
    EXPECT_FALSE(FSession->AreIAAllowed()) << c.decks;
    EXPECT_TRUE(FLog.Has("Error with deck file params_for_ai.json : you have not specified deck for some factions, ai won't be available"))
      << c.decks;
    if (c.warning != nullptr)
    {
      EXPECT_TRUE(FLog.Has(c.warning)) << c.decks;
    }
    // The AIs of "variables.ini" are taken back, and no new one comes.
    EXPECT_EQ(Property("NbIA"), "0") << c.decks;
    EXPECT_TRUE(FSession->GetUsers().empty()) << c.decks;
    TFastHashMap<estring, estring> properties;
    properties[estring("PlayerIALevel")] = estring("3");
    FSession->RequestAddAI(properties);
    EXPECT_TRUE(properties.empty());
    EXPECT_TRUE(FSession->GetUsers().empty()) << c.decks;
    EXPECT_EQ(Property("NbIA"), "0");
    FSession->PrepareDestroySession();
    FSession.reset();
    FLog.Clear();
  }
}

TEST_F(SpecificDedicatedSessionTest, DeckFileCases)
{
  struct Case
  {
    const char* text;
    size_t faction0, faction1;
    const char* warning;  // the one warning expected, or null for none
  } cases[] = {
    {R"({"0": [{"deckContent": "A", "iaLevel": 0}]})", 1, 0, nullptr},
    {R"({"0": [{"deckContent": "A", "iaLevel": 6}]})", 0, 0, "iaLevel 6 is invalid, one deck will be dropped"},
    {R"({"0": [{"deckContent": "A", "iaLevel": -1}]})", 0, 0, "iaLevel -1 is invalid, one deck will be dropped"},
    {R"({"0": [{"deckContent": "A", "iaLevel": 4294967299}]})", 0, 0, "iaLevel 4294967299 is invalid, one deck will be dropped"},
    {R"({"0": [{"deckContent": "A", "iaLevel": "3"}]})", 0, 0, "Properties iaLevel are not specified for one deck, it will be dropped"},
    {R"({"0": [{"deckContent": "A", "iaLevel": 3.5}]})", 0, 0, "Properties iaLevel are not specified for one deck, it will be dropped"},
    {R"({"0": [{"iaLevel": 1}]})", 0, 0, "Properties deckContent are not specified for one deck, it will be dropped"},
    {R"({"0": [{"deckContent": "", "iaLevel": 1}]})", 0, 0, "Properties deckContent are not specified for one deck, it will be dropped"},
    {R"({"0": [{}]})", 0, 0, "Properties deckContent iaLevel are not specified for one deck, it will be dropped"},
    {R"({"0": [{"deckContent": "A", "iaLevel": 9, "iaLevel": 2}]})", 1, 0, "iaLevel 9 is invalid, one deck will be dropped"},
    {R"({"2": [{"deckContent": "A", "iaLevel": 1}]})", 0, 0, "params_for_ai.json : 2 is an invalid faction"},
    {R"({"x": [{"deckContent": "A", "iaLevel": 1}], "1": [{"deckContent": "B", "iaLevel": 1, "deckContent": "C"}]})", 1, 1, nullptr},
    {R"({"0": [5, "s", null, {"deckContent": "A", "iaLevel": 1}], "1": []})", 1, 0, nullptr},
    {R"({"1": {"deckContent": "A"}})", 0, 0, "params_for_ai.json : faction 1 doesn't contains a list of decks"},
    {R"({"1": null})", 0, 0, "params_for_ai.json : faction 1 doesn't contains a list of decks"},
    {R"([{"0": []}])", 0, 0, nullptr},
  };
  for (const Case& c : cases)
  {
    FLog.Clear();
    TSpecificIAParamsManager manager;
    EXPECT_TRUE(manager.UpdateDeckListFromText(c.text, std::strlen(c.text))) << c.text;
    EXPECT_EQ(manager.GetDecks(0).size(), c.faction0) << c.text;
    EXPECT_EQ(manager.GetDecks(1).size(), c.faction1) << c.text;
    EXPECT_EQ(FLog.Lines().size(), c.warning != nullptr ? 1u : 0u) << c.text;
    if (c.warning != nullptr && !FLog.Lines().empty())
    {
      EXPECT_EQ(FLog.Lines()[0], c.warning) << c.text;
    }
  }
  TSpecificIAParamsManager manager;
  EXPECT_FALSE(manager.UpdateDeckListFromText("{\"0\": [", 7));
  EXPECT_EQ(manager.GetRandomDeckForFaction(0, 5), nullptr);  // an empty list
  const char* text = R"({"0": [{"deckContent": "A", "iaLevel": 1}, {"deckContent": "B", "iaLevel": 2}]})";
  ASSERT_TRUE(manager.UpdateDeckListFromText(text, std::strlen(text)));
  EXPECT_EQ(manager.GetRandomDeckForFaction(0, 5)->DeckContent, estring("B"));
  EXPECT_EQ(manager.GetRandomDeckForFaction(0, 6)->IALevel, 1u);
  EXPECT_EQ(manager.GetRandomDeckForFaction(2, 0), nullptr);

  // From the file: without a final newline as with one.
  for (const char* ending : {"", "\n"})
  {
    WriteFile("decks.json", std::string(R"({"0": [{"deckContent": "A", "iaLevel": 1}], "1": [{"deckContent": "B", "iaLevel": 5}]})") + ending);
    TSpecificIAParamsManager fromFile;
    fromFile.SetFileName((FDir + "/decks.json").c_str());
    fromFile.UpdateDeckListFromFile();
    EXPECT_TRUE(fromFile.HasDeckForAllFactions());
    EXPECT_EQ(fromFile.GetDecks(1).size(), 1u);
  }
}

TEST_F(SpecificDedicatedSessionTest, ConsoleCommandsActAndAnswer)
{
  StartSession("NbMaxPlayer=10\n");
  EXPECT_EQ(Console("launch"), "No player connected and ready to play");
  EXPECT_EQ(Console("display_all_clients"), "Client List :\nServer is empty !");
  Join(1234567, "A");
  TClient* b = Join(USER_B, "B");
  EXPECT_EQ(Console("display_all_clients"), "Client List :\n1234567 A\n102 B\n");

  struct Case
  {
    const char* line;
    const char* answer;
  } cases[] = {
    {"setpvar 1234567 PlayerName \"Big Boss\"", "Ok."},
    {"setpvar 1234567 PlayerName", "Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE"},
    {"setpvar abc PlayerName X", "Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE"},
    {"setpvar 999 PlayerName X", "Ok."},
    {"setpvarx 1 a b", "Not enough parameters : setpvar USER_ID VARIABLE_NAME VARIABLE_VALUE"},
    {"setsvar Password pw", "Ok."},
    {"setsvar", "Not enough parameters : setsvar VARIABLE_NAME VARIABLE_VALUE"},
    {"setsvar NbMaxPlayer 4x", "Not enough parameters : setsvar VARIABLE_NAME VARIABLE_VALUE"},
    {"setsvar NbIA 5", "Ok."},
    {"setsvar WarmupCountdown 5", "Ok."},
    {"setsvar ServerName Two words", "Ok."},
    {"kick abc", "Ok."},
    {"kick", "Not enough parameters : kick CLIENT_ID"},
    {"kick 1 2", "Not enough parameters : kick CLIENT_ID"},
    {"ban 1234567", "Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR"},
    {"ban 1234567 l2", "Not enough parameters : ban CLIENT_ID DELAY_IN_HOUR"},
    {"ban abc 2", "Ok."},
    {"unban", "Invalid command."},
    {"unban 1234567 2", "Not enough parameters : unban CLIENT_ID"},
    {"launch x", "Invalid command."},
    {"cancel_launch", "Ok."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Console(c.line), c.answer) << c.line;
  EXPECT_EQ(Variable(0, "PlayerName"), "Big Boss");
  EXPECT_EQ(Property("NeedPassword"), "1");
  EXPECT_TRUE(FLog.Has("RCon request command : setsvar Password ********"));
  for (const std::string& line : FLog.Lines())
    EXPECT_EQ(line.find(" pw"), std::string::npos) << line;
  EXPECT_EQ(Property("NbIA"), "0");
  EXPECT_TRUE(FLog.Has("Variable WarmupCountdown not set to \"5\" (reason : invalid value)"));
  EXPECT_EQ(Property("ServerName"), "Two words");
  EXPECT_EQ(Property("NbMaxPlayer"), "10");
  EXPECT_TRUE(FSession->GetTimedBans().empty());
  EXPECT_EQ(Console("setsvar Password"), "Ok.");
  EXPECT_EQ(Property("NeedPassword"), "0");

  EXPECT_EQ(Console("kick 102"), "Ok.");
  ASSERT_TRUE(WaitFor(b, "199 0 15"));
  EXPECT_EQ(Console("ban 1234567 0"), "Ok.");
  ASSERT_TRUE(WaitFor(FClients[0].get(), "199 0 24"));
  EXPECT_TRUE(FSession->GetUsers().empty());
  EXPECT_TRUE(FSession->IsClientBanned(Network::TKovNetId(1234567)));
  EXPECT_EQ(Console("unban 1234567"), "Ok.");
  EXPECT_FALSE(FSession->IsClientBanned(Network::TKovNetId(1234567)));

  // The console is an administrator: it may set a capacity, and AIs count as players to launch with.
  EXPECT_EQ(Console("setsvar NbMaxPlayer 6"), "Ok.");
  EXPECT_EQ(Property("NbMaxPlayer"), "6");
  ASSERT_TRUE(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("1")));
  FLog.Clear();
  EXPECT_EQ(Console("launch"), "Ok.");
  EXPECT_TRUE(FLog.Has("Launch game"));
  // A kicked AI leaves the AI count too.
  EXPECT_EQ(Console("kick " + std::to_string(FIRST_AI)), "Ok.");
  EXPECT_TRUE(FSession->GetUsers().empty());
  EXPECT_EQ(Property("NbIA"), "0");
}

TEST_F(SpecificDedicatedSessionTest, FromLobbyThroughThePhasesAndBackTicksFollowThePhases)
{
  StartSession("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=500\nTimeLimit=0\nTickRate=20\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  ASSERT_TRUE(WaitFor(a, "206 0 51 0"));
  // Loading closes tick 0 only: both players' empty tick packets, in user order.
  EXPECT_EQ(Next(a, "194 "), "194 101 d 0 0 0 ");
  EXPECT_EQ(Next(a, "194 "), "194 102 d 0 1 0 ");
  Pump(200ms);
  EXPECT_EQ(FSession->GetCurrentTick(), 1u);
  EXPECT_EQ(FSession->GetMsUntilNextTick(), std::numeric_limits<double>::infinity());  // no tick is due while loading
  // Both finish loading: the deployment phase, readiness reset, ticks from 1.
  a->RequestState(52);
  b->RequestState(53);  // counts as finished loading too
  ASSERT_TRUE(WaitFor(b, "206 51 52 1"));
  ASSERT_TRUE(WaitFor(b, "201 GameState=52"));
  ASSERT_TRUE(WaitFor(b, "202 1 PlayerReady=0"));
  ASSERT_TRUE(WaitFor(b, "202 2 PlayerReady=0"));
  EXPECT_TRUE(FLog.Has("Entering in deploiement phase state"));
  ASSERT_TRUE(WaitFor(a, "201 GameState=52"));

  // Everybody asks for the command phase; no time limit with "TimeLimit" 0.
  a->RequestState(53);
  b->RequestState(53);
  ASSERT_TRUE(!Next(a, "206 52 53 ", {a, b}).empty());
  EXPECT_TRUE(FLog.Has("Entering in command phase state"));
  EXPECT_EQ(FSession->GetStateEngine()->GetCurrentStateTimeRemainingInSec(), 0xFFFFFFFFu);
  Play(300ms, {a, b});
  EXPECT_TRUE(FSession->IsTickManagementRunning());
  EXPECT_LE(FSession->GetMsUntilNextTick(), FSession->GetTickSizeInMs());
  EXPECT_EQ(FSession->GetUsers().size(), 2u);
  EXPECT_FALSE(FSession->IsDesyncDetected());
  // Both done: the debriefing, still ticking; both back to the lobby: the game
  // ends, tick management with it, and the game's replay is written.
  a->RequestState(101);
  b->RequestState(101);
  ASSERT_NE(Next(a, "206 53 101 ", {a, b}), "");
  EXPECT_TRUE(FSession->IsTickManagementRunning());
  EXPECT_FALSE(std::filesystem::exists(FDir + "/Replays/lastreplay001.rpl3"));
  a->RequestState(0);
  b->RequestState(0);
  ASSERT_NE(Next(a, "206 101 0 ", {a, b}), "");
  Pump(60ms);
  EXPECT_FALSE(FSession->IsTickManagementRunning());
  EXPECT_EQ(FSession->GetCurrentTick(), 0u);
  EXPECT_EQ(FSession->GetMsUntilNextTick(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::filesystem::exists(FDir + "/Replays/lastreplay001.rpl3"));
  EXPECT_FALSE(std::filesystem::exists(FDir + "/Replays/desync_replay001.rpl3"));
}

TEST_F(SpecificDedicatedSessionTest, LoadingTimeLimitKicksWhoDidNotLoad)
{
  StartSession("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=10\nTickRate=0\n");
  TClient* a = Join(USER_A);
  Join(USER_B);
  ASSERT_TRUE(WaitFor(a, "206 0 51 0"));
  a->RequestState(52);
  // Sixty seconds of loading: B, still loading, is kicked; A plays on.
  ASSERT_TRUE(WaitFor(FClients[1].get(), "199 0 " + std::to_string(MMS::OperationResult::KickedDueToBadPerf)));
  ASSERT_TRUE(WaitFor(a, "206 51 52 1"));
  ASSERT_EQ(FSession->GetUsers().size(), 1u);
  EXPECT_EQ(FSession->GetUsers()[0]->GetIdText(), estring("101"));
  // The deployment phase counts its own ten seconds down, then the command phase begins.
  EXPECT_NE(Next(a, "205 52 9 ", {a}), "");
  EXPECT_NE(Next(a, "206 52 53 ", {a}), "");
}

TEST_F(SpecificDedicatedSessionTest, LoadingThatKicksEveryPlayerSendsTheSessionBackToTheLobby)
{
  StartSession("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  ASSERT_TRUE(WaitFor(a, "206 0 51 0"));
  // Two who join meanwhile wait; one has another version.
  TClient* c = Join(USER_C, "", "1.0");
  TClient* d = Join(104);
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  EXPECT_TRUE(FSession->GetUsers()[2]->IsInWaitQueue());
  EXPECT_TRUE(FSession->GetUsers()[3]->IsInWaitQueue());

  // Nobody finishes loading: both players are kicked at its end, and with only
  // waiting users left the session goes back to the lobby, not on to deployment.
  const std::string badPerf = "199 0 " + std::to_string(MMS::OperationResult::KickedDueToBadPerf);
  ASSERT_TRUE(WaitFor(a, badPerf));
  ASSERT_TRUE(WaitFor(b, badPerf));
  ASSERT_NE(Next(d, "206 51 0 "), "");
  // The lobby's start: the waiting user of another version is kicked, the other one plays in it.
  ASSERT_TRUE(WaitFor(c, "199 0 " + std::to_string(MMS::OperationResult::IncorrectVersion)));
  Pump();
  EXPECT_EQ(FSession->GetCurrentStateType(), 0u);
  EXPECT_EQ(Property("GameState"), "0");
  EXPECT_FALSE(FLog.Has("Entering in deploiement phase state"));
  ASSERT_EQ(FSession->GetUsers().size(), 1u);
  EXPECT_TRUE(InSession(104));
  EXPECT_FALSE(FSession->GetUsers()[0]->IsInWaitQueue());
  // The loading phase's tick ended with it.
  EXPECT_FALSE(FSession->IsTickManagementRunning());
  EXPECT_EQ(FSession->GetCurrentTick(), 0u);
}

TEST_F(SpecificDedicatedSessionTest, SlaveDeploymentCountsDownOnlyWhileAPlayerAsksToMoveOn)
{
  FSlave = true;
  StartSession("LoadingTimeMax=60\nDeploiementTimeMax=40\nTimeLimit=0\nTickRate=20\n", "", 50);
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  a->Command("launch");  // the host launches; B getting ready starts the game
  b->Command("setpvar 102 PlayerReady 1");
  ASSERT_TRUE(WaitFor(a, "206 0 51 0"));
  a->RequestState(52);
  b->RequestState(52);
  ASSERT_NE(Next(a, "206 51 52 ", {a, b}), "");
  auto* engine = FSession->GetStateEngine();
  Play(300ms, {a, b});
  EXPECT_EQ(engine->GetCurrentStateTimeRemainingInSec(), 0xFFFFFFFFu);
  EXPECT_EQ(Property("TimeLeft"), "4294967295");
  // A asks for the command phase: the forty seconds start counting.
  a->RequestState(53);
  const std::string first = Next(a, "205 52 ", {a, b});
  ASSERT_EQ(first.rfind("205 52 39 ", 0), 0u) << first;
  Play(150ms, {a, b});
  // A goes back: the countdown pauses at the next second and keeps what was left.
  a->RequestState(52);
  std::string paused;
  do
    paused = Next(a, "205 52 ", {a, b});
  while (!paused.empty() && paused.rfind("205 52 4294967295 ", 0) != 0);
  ASSERT_FALSE(paused.empty());
  Play(300ms, {a, b});
  EXPECT_EQ(engine->GetCurrentStateTimeRemainingInSec(), 0xFFFFFFFFu);
  EXPECT_EQ(FSession->GetCurrentStateType(), 52u);
  // B asks now: the countdown resumes below where it paused, not from forty.
  b->RequestState(53);
  const std::string resumed = Next(a, "205 52 ", {a, b});
  ASSERT_FALSE(resumed.empty());
  const unsigned left = unsigned(std::stoul(resumed.substr(7)));
  EXPECT_LT(left, 38u) << resumed;
  EXPECT_GT(left, 20u) << resumed;
}
