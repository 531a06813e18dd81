// The generic session's seats and bans with players over real loopback
// connections: a lower capacity kicks the humans beyond it, never the AIs;
// the banned-clients file merged at every entry into the initial state, and
// bans that disconnect the banned players at once.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TClient = Testing::TSessionClient;

  uint64_t gUnixNow = 1750000000;
  uint64_t FakeUnixClock_() { return gUnixNow; }

  class DedicatedSessionSeatsAndBansTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionSeatsAndBansTest() : TPlayingSessionFixture("seats") {}
  };
}

TEST_F(DedicatedSessionSeatsAndBansTest, LoweringTheCapacityKicksThePlayersBeyondIt)
{
  StartSession("NbMaxPlayer=10\n", "201=s\n");
  for (uint64_t id = 201; id <= 206; ++id)
    Join(id);
  EXPECT_EQ(Command(FClients[0].get(), 201, "setsvar NbMaxPlayer 4"), "ok");
  EXPECT_EQ(Property("NbMaxPlayer"), "4");
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  EXPECT_TRUE(InSession(204));
  EXPECT_FALSE(InSession(205));
  EXPECT_FALSE(InSession(206));
  ASSERT_TRUE(WaitFor(FClients[4].get(), "199 0 15"));
  ASSERT_TRUE(WaitFor(FClients[5].get(), "199 0 15"));
  EXPECT_EQ(Property("NbPlayersAndIA"), "4");

  // With two AIs the capacity is at most 18, and 0 means as many as fit.
  ASSERT_TRUE(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("2")));
  FSession->UpdateNbMaxPlayers(19, false, false, false, true);
  EXPECT_EQ(Property("NbMaxPlayer"), "18");
  FSession->UpdateNbMaxPlayers(4, false, false, false, true);
  FSession->UpdateNbMaxPlayers(0, false, false, false, true);
  EXPECT_EQ(Property("NbMaxPlayer"), "18");
  // AIs are not kicked by a lower capacity: only humans beyond it.
  FSession->UpdateNbMaxPlayers(1, false, false, false, true);
  EXPECT_EQ(FSession->GetUsers().size(), 3u);
  EXPECT_TRUE(FSession->GetUsers()[1]->IsIA());
  EXPECT_TRUE(FSession->GetUsers()[2]->IsIA());
}

TEST_F(DedicatedSessionSeatsAndBansTest, BansAreMergedAtEveryEntryIntoTheInitialStateAndDisconnectBannedPlayers)
{
  // The list itself (merge, expiry, the file) is tested alone; here the session's side.
  gUnixNow = 1750000000;
  WriteFile("banned_clients.ini", "301=0\n304=" + std::to_string(gUnixNow) + "\n");
  // The first refresh is at start-up.
  FUnixClock = &FakeUnixClock_;
  StartSession("", "");
  EXPECT_TRUE(FLog.Has("Updating clients banned list"));
  EXPECT_TRUE(FSession->IsClientBanned(Network::TKovNetId(304)));

  // One second later the ban of 304 is over; a banned player in the session is
  // disconnected at the refresh, when a game ends.
  TClient* banned = Join(301);
  Join(304);
  gUnixNow += 1;
  FSession->EnterState(Testing::TestStateType::FirstTickOnly);
  FLog.Clear();
  FSession->EnterState(Testing::TestStateType::Initial);
  EXPECT_TRUE(FLog.Has("Updating clients banned list"));
  ASSERT_TRUE(WaitFor(banned, "199 0 24"));
  EXPECT_FALSE(InSession(301));
  EXPECT_TRUE(InSession(304));
  EXPECT_EQ(FSession->GetTimedBans().size(), 1u);

  // A ban given now disconnects at once; a next-game ban too.
  FSession->RequestBanClient(Network::TKovNetId(304), 2);
  EXPECT_FALSE(InSession(304));
  Join(305);
  FSession->RequestBanClientForNextGame(Network::TKovNetId(305));
  EXPECT_FALSE(InSession(305));
  EXPECT_EQ(FSession->GetNextGameBans().size(), 1u);
}
