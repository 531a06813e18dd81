// The generic session's tick clock with players over real loopback
// connections: the tick size, a state that closes tick 0 only and one that
// ticks, every player's actions relayed to every player in order, the end of
// a game with its replay, digests compared within a window and late players
// dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "KovCore/Headers/MD5.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/TwoPlayerGameFixture.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using Testing::Be32Bytes;
  using TClient = Testing::TSessionClient;

  class DedicatedSessionTicksTest : public Testing::TTwoPlayerGameFixture
  {
  protected:
    DedicatedSessionTicksTest() : TTwoPlayerGameFixture("ticks") {}
  };
}

TEST_F(DedicatedSessionTicksTest, TickSizeFollowsTheTickRate)
{
  StartSession("TickRate=3\n");
  EXPECT_EQ(FSession->GetTickSizeInMs(), 333.3333435058594);
  ASSERT_EQ(FSession->GetProperties()->RequestChangeProperties(estring("TickRate"), estring("0"), false, false, false, true),
            TPropertyChangeResult::Changed);
  EXPECT_EQ(FSession->GetTickSizeInMs(), 100.0);
}

TEST_F(DedicatedSessionTicksTest, TicksRelayEveryPlayersActionsInOrder)
{
  StartSession("TickRate=20\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  // A state that needs the first tick only closes tick 0: both players' empty
  // tick packets, in user order.
  FSession->EnterState(Testing::TestStateType::FirstTickOnly);
  EXPECT_EQ(Next(a, "194 "), "194 101 d 0 0 0 ");
  EXPECT_EQ(Next(a, "194 "), "194 102 d 0 1 0 ");
  Pump(200ms);
  EXPECT_EQ(FSession->GetCurrentTick(), 1u);
  EXPECT_EQ(FSession->GetMsUntilNextTick(), std::numeric_limits<double>::infinity());  // no tick is due meanwhile
  EXPECT_EQ(Next(a, "194 ", {}, 0ms), "");
  // Actions sent meanwhile are not collected.
  a->Actions("early");
  Pump();
  // A state that ticks: ticks from 1.
  FSession->EnterState(Testing::TestStateType::Ticking);
  ASSERT_TRUE(WaitFor(b, "206 1 2 1"));
  ASSERT_TRUE(WaitFor(a, "206 1 2 1"));

  // Two actions in one burst (so in one tick), and one from B.
  a->SendRaw(Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "dab") + Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "dcd"));
  b->Actions("xyz");
  // Every player receives every tick packet, ticks in order, A then B in each.
  std::vector<std::string> seenByA, seenByB;
  for (int i = 0; i < 24; ++i)
  {
    seenByA.push_back(NextTick(a, {a, b}));
    seenByB.push_back(NextTick(b, {a, b}));
  }
  EXPECT_EQ(seenByA, seenByB);
  const uint32_t firstTick = uint32_t(std::stoul(seenByA[0].substr(10)));
  EXPECT_GE(firstTick, 1u);
  size_t withActions = 0;
  for (size_t i = 0; i < seenByA.size(); ++i)
  {
    const std::string sender = i % 2 == 0 ? "101" : "102";
    const std::string id = i % 2 == 0 ? "0" : "1";
    const std::string prefix = "194 " + sender + " d " + std::to_string(firstTick + i / 2) + " " + id + " ";
    EXPECT_EQ(seenByA[i].rfind(prefix, 0), 0u) << seenByA[i];
    // Each action comes back once, in the tick it was collected for; the rest are empty.
    const std::string tail = seenByA[i].substr(prefix.size());
    if (tail == "2 abcd" || tail == "1 xyz")
      ++withActions;
    else
      EXPECT_EQ(tail, "0 ") << seenByA[i];
  }
  EXPECT_EQ(withActions, 2u);

  Play(300ms, {a, b});
  EXPECT_TRUE(FSession->IsTickManagementRunning());
  EXPECT_LE(FSession->GetMsUntilNextTick(), FSession->GetTickSizeInMs());
  EXPECT_FALSE(FSession->IsDesyncDetected());
  // Back to the initial state: the game ends, tick management with it, and the
  // game's replay is written.
  EXPECT_FALSE(std::filesystem::exists(FDir + "/Replays/lastreplay001.rpl3"));
  FSession->EnterState(Testing::TestStateType::Initial);
  Pump(60ms);
  EXPECT_FALSE(FSession->IsTickManagementRunning());
  EXPECT_EQ(FSession->GetCurrentTick(), 0u);
  EXPECT_EQ(FSession->GetMsUntilNextTick(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::filesystem::exists(FDir + "/Replays/lastreplay001.rpl3"));
  EXPECT_FALSE(std::filesystem::exists(FDir + "/Replays/desync_replay001.rpl3"));
}

TEST_F(DedicatedSessionTicksTest, DigestsDetectDesyncWithinAWindowAndLatePlayersAreKicked)
{
  StartGame();
  TClient* a = FA;
  TClient* b = FB;
  Play(100ms, {a, b});
  const uint32_t t = FSession->GetCurrentTick() - 1;
  // Digests A, B, A for one tick: B sets the flag and it stays set.
  a->Digest(t, 'D');
  b->Digest(t, 'D');
  Play(50ms, {});
  EXPECT_FALSE(FSession->IsDesyncDetected());
  b->Digest(t, 'B');
  a->Digest(t, 'D');
  Play(50ms, {});
  EXPECT_TRUE(FSession->IsDesyncDetected());

  // Direct: a future tick is neither stored nor a reference; the table keeps a window.
  FSession->OnNeedTickManagement(GetHighPerformanceCounter());
  EXPECT_FALSE(FSession->IsDesyncDetected());
  EXPECT_EQ(FSession->GetNbDigestsKept(), 0u);
  MD5Digest one, two;
  one.Bytes[0] = 1;
  two.Bytes[0] = 2;
  FSession->AddChecksumForTick(5, one);
  EXPECT_EQ(FSession->GetNbDigestsKept(), 0u);
  for (int i = 0; i < 6; ++i)
    FSession->OnNewTickOccured();
  FSession->AddChecksumForTick(5, two);
  EXPECT_FALSE(FSession->IsDesyncDetected());
  for (uint32_t i = 0; i < 400; ++i)
  {
    FSession->AddChecksumForTick(FSession->GetCurrentTick(), one);
    FSession->OnNewTickOccured();
  }
  EXPECT_EQ(FSession->GetNbDigestsKept(), size_t(TDedicatedSession::NbTicksOfDigestsKept));
  FSession->AddChecksumForTick(FSession->GetCurrentTick() - TDedicatedSession::NbTicksOfDigestsKept - 1, two);
  EXPECT_FALSE(FSession->IsDesyncDetected());
  FSession->AddChecksumForTick(FSession->GetCurrentTick() - TDedicatedSession::NbTicksOfDigestsKept, two);
  EXPECT_TRUE(FSession->IsDesyncDetected());

  // B stops reporting (its last digest far ahead does not count): 30 seconds of ticks later it is kicked.
  b->Digest(FSession->GetCurrentTick() + 100000);
  ASSERT_FALSE(Next(b, "199 0 " + std::to_string(MMS::OperationResult::KickedDueToBadPerf), {a}).empty());
  Play(100ms, {a});
  ASSERT_EQ(FSession->GetUsers().size(), 1u);
  EXPECT_EQ(FSession->GetUsers()[0]->GetIdText(), estring("101"));
}
