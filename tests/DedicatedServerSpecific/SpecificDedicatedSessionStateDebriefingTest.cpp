// The debriefing in process: the end-of-game result text line by line, the
// countdown's floor, the players' requests (back to the lobby ready, or kicked at
// the end), and slave mode where nobody may stay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStateDebriefing.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LoopbackListener.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/SessionFixture.h"
#include "TestSupport/SessionLoop.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  // Registered while the test binary starts, so the environment is in place before any test runs;
  // the pointer is kept only so that the call is made.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Runs one session in process: players are linked over loopback connections accepted from the
  // fixture's listener, the debriefing state is forced on the engine, and the session's loop is
  // pumped in short slices.
  class DebriefingTest : public Testing::TSessionFixture<>
  {
  protected:
    DebriefingTest() : TSessionFixture("debriefing") {}
    void TearDown() override
    {
      // Peers are released only after the fixture's own teardown has run.
      TSessionFixture::TearDown();
      FPeers.clear();
    }

    // A second of 20 ms unless told otherwise.
    void StartSession(const std::string& parVariables, bool parSlave = false, uint32_t parSecondMs = 20)
    {
      NewSession(parVariables);
      TDedicatedSessionServices services;
      // Slave mode changes the debriefing's rules: the last test shows a request for the lobby
      // ignored and everyone kicked at the end.
      services.IsMmsSlave = parSlave;
      TDedicatedSessionSettings settings;
      // With 20 ms seconds, a countdown of ten seconds runs out in about 200 ms.
      settings.SecondLengthMs = parSecondMs;
      settings.HasSeed = true;
      InitSession(services, &settings);
    }

    TDedicatedUser* Join(uint64_t parUserId)
    {
      // The peer connects first so that Accept finds a pending connection; FPeers keeps it open
      // for the rest of the test.
      FPeers.push_back(std::make_unique<Testing::TLoopbackPeer>(FListener.Port()));
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = FListener.Accept(peer);
      EXPECT_NE(socket, nullptr);
      if (socket == nullptr)
        return nullptr;
      // Linked with game version "0" and empty statistics, like a player whose login has already
      // passed.
      return FSession->LinkAdmittedPlayer(socket, peer, Network::TKovNetId(parUserId), estring("0"), TUserStatistics());
    }

    // Puts the session in the debriefing as the command phase would.
    TSpecificDedicatedSessionStateDebriefingPhase* EnterDebriefing(const std::vector<uint64_t>& parInitialPlayers)
    {
      evector<uint64_t> list;
      for (uint64_t id : parInitialPlayers)
        list.push_back(id);
      TDedicatedSessionStateEngine* engine = FSession->GetStateEngine();
      // The engine takes the state through SetNextState; the pump below runs the loop so that the
      // change has happened before the caller checks the current state.
      auto* state = new TSpecificDedicatedSessionStateDebriefingPhase(engine, list);
      engine->SetNextState(state);
      Pump(30ms);
      return state;
    }

    void Pump(std::chrono::milliseconds parFor)
    {
      Testing::RunSessionFor(FManager, *FSession, parFor, 1);
    }

    // The condition is checked before each 5 ms pump, so one already true returns at once; a limit
    // of 2000 ms allows about 400 pumps before giving up with false.
    bool PumpUntil(const std::function<bool()>& parDone, std::chrono::milliseconds parLimit = 5000ms)
    {
      const auto end = std::chrono::steady_clock::now() + parLimit;
      while (!parDone())
      {
        if (std::chrono::steady_clock::now() > end)
          return false;
        Pump(5ms);
      }
      return true;
    }

    Testing::TLogCapture FLog;
    // Clearing this closes the client ends of every joined player.
    std::vector<std::unique_ptr<Testing::TLoopbackPeer>> FPeers;
  };
}

TEST_F(DebriefingTest, EndgameResultTextLineByLine)
{
  StartSession("NbMaxPlayer=4\nMap=12abc\n");
  ASSERT_STREQ(FSession->GetCurrentMap().c_str(), "12abc");
  // An empty list still prints its brackets with a blank line between them; the map "12abc" is
  // reported as "12", so only its leading digits count.
  TSpecificDedicatedSessionStateDebriefingPhase three(FSession->GetStateEngine(), evector<uint64_t>());
  EXPECT_EQ(std::string(three.GetEndgameResult(1700000000).c_str()),
            "{\n"
            "  \"invalid_users\": [],\n"
            "  \"expected_user_list\": [\n"
            "\n"
            "  ],\n"
            "  \"timestamp\" : \"1700000000\",\n"
            "  \"gameid\" : 25,\n"
            "  \"user_results\" : {\n"
            "    \"game\" : { \"map\": \"12\" }\n"
            "  }\n"
            "}\n");

  evector<uint64_t> ids;
  ids.push_back(101);
  // The largest 64-bit id and an AI-sized id are written in full as quoted decimals, with no comma
  // after the last.
  ids.push_back(18446744073709551615ull);
  ids.push_back(216172782113783809ull);
  TSpecificDedicatedSessionStateDebriefingPhase withPlayers(FSession->GetStateEngine(), ids);
  const std::string text = withPlayers.GetEndgameResult().c_str();
  EXPECT_NE(text.find("  \"expected_user_list\": [\n"
                      "    \"101\",\n"
                      "    \"18446744073709551615\",\n"
                      "    \"216172782113783809\"\n"
                      "  ],\n"),
            std::string::npos)
    << text;
  // The current time, in seconds.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  \"timestamp\" : \"1[0-9]{9}\",\n"))) << text;
}

TEST_F(DebriefingTest, DefaultMapGivesZeroAndCountdownHasAFloor)
{
  // Real seconds, so that the countdown read here has not moved on yet.
  StartSession("NbIA=1\nDebriefingTimeMax=3\n", false, 1000);
  // Requesting 101 marks the player as one who reached the debriefing, as the command phase leaves
  // it.
  Join(101)->SetRequestedState(101);
  TSpecificDedicatedSessionStateDebriefingPhase* state = EnterDebriefing({101});
  EXPECT_NE(std::string(state->GetEndgameResult().c_str()).find("{ \"map\": \"0\" }"), std::string::npos);
  ASSERT_EQ(FSession->GetCurrentStateType(), 101u);
  EXPECT_TRUE(FLog.Has("Entering in debriephing phase state"));
  EXPECT_GE(FSession->GetStateEngine()->GetCurrentStateTimeRemainingInSec(), 9u);
  EXPECT_LE(FSession->GetStateEngine()->GetCurrentStateTimeRemainingInSec(), 10u);
  // AIs never hold the debriefing up and are never kicked at its end.
  for (TDedicatedUser* user : FSession->GetUsers())
    if (user->IsIA())
    {
      EXPECT_EQ(user->GetRequestedState(), 0u);
    }

  // A second session replaces the first; a maximum above the floor (30) is kept.
  StartSession("DebriefingTimeMax=30\n", false, 1000);
  Join(102)->SetRequestedState(101);
  EnterDebriefing({102});
  EXPECT_GE(FSession->GetStateEngine()->GetCurrentStateTimeRemainingInSec(), 29u);
}

TEST_F(DebriefingTest, EveryPlayerBackToTheLobbyEndsItAtOnceReady)
{
  StartSession("DebriefingTimeMax=60\n");
  TDedicatedUser* a = Join(101);
  TDedicatedUser* b = Join(102);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->SetRequestedState(101);
  b->SetRequestedState(101);
  EnterDebriefing({101, 102});
  ASSERT_EQ(FSession->GetCurrentStateType(), 101u);
  TDedicatedSessionStateEngine* engine = FSession->GetStateEngine();
  // Only 0, the lobby, is taken as a request while debriefing.
  engine->OnClientRequestChangeState(a, 53);  // not a debriefing request: ignored
  EXPECT_EQ(a->GetRequestedState(), 101u);
  // Asking for the lobby clears the request and marks the player ready for the next game.
  engine->OnClientRequestChangeState(a, 0);
  EXPECT_EQ(a->GetRequestedState(), 0u);
  EXPECT_STREQ(a->GetVariableValue(estring("PlayerReady"))->c_str(), "1");
  Pump(50ms);
  EXPECT_EQ(FSession->GetCurrentStateType(), 101u);  // b still debriefs
  engine->OnClientRequestChangeState(b, 0);
  // With every player asking for the lobby, the debriefing ends long before its 60 seconds, and
  // nobody is kicked.
  ASSERT_TRUE(PumpUntil([&] { return FSession->GetCurrentStateType() == 0; }, 2000ms));
  EXPECT_EQ(FSession->GetUsers().size(), 2u);
  EXPECT_STREQ(b->GetVariableValue(estring("PlayerReady"))->c_str(), "1");
}

TEST_F(DebriefingTest, CountdownEndKicksWhoDidNotAskForTheLobbyAndSlavesKickEveryone)
{
  StartSession("DebriefingTimeMax=10\n");
  TDedicatedUser* a = Join(101);
  TDedicatedUser* b = Join(102);
  a->SetRequestedState(101);
  b->SetRequestedState(101);
  EnterDebriefing({101, 102});
  // Only A asks for the lobby, so B is the one kicked when the countdown ends.
  FSession->GetStateEngine()->OnClientRequestChangeState(a, 0);
  // Ten seconds of 20 ms.
  ASSERT_TRUE(PumpUntil([&] { return FSession->GetCurrentStateType() == 0; }, 3000ms));
  ASSERT_EQ(FSession->GetUsers().size(), 1u);
  EXPECT_EQ(FSession->GetUsers()[0], a);
  EXPECT_TRUE(FLog.Has("Disconnecting client 102 with IP "));
  EXPECT_TRUE(FLog.Has("(reason : KickedAtEndGame)"));

  // In slave mode a request for the lobby is ignored: everybody goes at the end.
  FPeers.clear();
  StartSession("DebriefingTimeMax=10\n", true);
  TDedicatedUser* c = Join(103);
  ASSERT_NE(c, nullptr);
  c->SetRequestedState(101);
  EnterDebriefing({103});
  FSession->GetStateEngine()->OnClientRequestChangeState(c, 0);
  // In slave mode the request is not recorded, so C stays due to be kicked.
  EXPECT_EQ(c->GetRequestedState(), 101u);
  ASSERT_TRUE(PumpUntil([&] { return FSession->GetCurrentStateType() != 101; }, 3000ms));
  // Once the countdown runs out, no real player is left.
  EXPECT_EQ(FSession->GetNbRealPlayers(), 0u);
  EXPECT_TRUE(FLog.Has("Disconnecting client 103 with IP "));
}
