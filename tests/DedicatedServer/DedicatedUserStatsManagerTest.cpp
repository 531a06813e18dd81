// A user's statistics reads alone, through a fake user: out of a session the
// team reads are not even queued, without a database every read waits, a killed
// reader takes nothing more, and a read that times out ends like a failed one.
#include <gtest/gtest.h>

#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  class TFakeUser final : public IDedicatedUserStatsOwner
  {
  public:
    Network::TKovNetId GetStatsUserId() const override { return Network::TKovNetId(101); }
    bool GetStatsSession(TUserStatsSession& outSession) const override
    {
      outSession = FSession;
      return FInSession;
    }
    void RequestChangeUserVarFromUserStats(const TUserStatistics&) override { ++FAnswers; }
    void RequestChangeUserVarFromTeamStats(const TUserStatistics&) override { ++FAnswers; }

    bool FInSession = false;
    TUserStatsSession FSession;
    int FAnswers = 0;
  };

  // The operations' clock, moved by hand, in milliseconds.
  double gNowMs = 1000.0;
  THighPerformanceCounter Clock_() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }
}

TEST(DedicatedUserStatsManagerTest, ReadsWaitForASessionAndADatabaseAndEndWithKill)
{
  TFakeUser user;
  TDedicatedUserStatsManager manager(&user);
  manager.RequestTeamStats(Network::TKovNetId(7));
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u) << "a team read needs the session's game id";
  manager.RequestUserStats();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 1u);

  user.FInSession = true;
  manager.RequestTeamStats(Network::TKovNetId(7));
  manager.LaunchNextRequestIFP();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 2u);
  EXPECT_FALSE(manager.IsReading()) << "no database yet";

  manager.Kill();
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u);
  manager.RequestUserStats();
  manager.RequestTeamStats(Network::TKovNetId(7));
  EXPECT_EQ(manager.GetNbQueuedRequests(), 0u);
  EXPECT_EQ(user.FAnswers, 0);
}

TEST(DedicatedUserStatsManagerTest, AReadThatTimesOutEndsAndTheNextOneStarts)
{
  Testing::TLogCapture log;
  Network::TNetworkOperationManager operations;
  operations.SetClock(&Clock_);
  // The empty database answers only when pumped: until then every read hangs.
  Network::TEmptyDatabaseAccesser database;
  TFakeUser user;
  user.FInSession = true;
  user.FSession.Database = &database;
  user.FSession.OperationManager = &operations;
  user.FSession.ReadTimeOutMs = 500;
  {
    TDedicatedUserStatsManager manager(&user);
    manager.RequestTeamStats(Network::TKovNetId(7));
    manager.RequestUserStats();
    ASSERT_TRUE(manager.IsReading());
    ASSERT_EQ(manager.GetNbQueuedRequests(), 1u);

    gNowMs += 500.0;
    operations.ProcessOperations();
    EXPECT_TRUE(manager.IsReading()) << "not before its time";
    EXPECT_EQ(manager.GetNbQueuedRequests(), 1u);
    gNowMs += 101.0;
    operations.ProcessOperations();
    EXPECT_TRUE(log.Has("Statistics read for client 101 timed out"));
    EXPECT_TRUE(manager.IsReading()) << "the queued read has started";
    EXPECT_EQ(manager.GetNbQueuedRequests(), 0u);
    EXPECT_EQ(user.FAnswers, 0);
    // It starts during the walk of the operations, and still reaches the registry.
    EXPECT_EQ(operations.GetRegisteredCount(), 1u);

    database.ProcessDatabaseOperation();
    EXPECT_EQ(user.FAnswers, 1) << "the next read is answered";
    EXPECT_FALSE(manager.IsReading());

    // One more read times out; the user then leaves: nothing of it is touched.
    manager.RequestTeamStats(Network::TKovNetId(7));
    gNowMs += 1000.0;
    operations.ProcessOperations();
    EXPECT_FALSE(manager.IsReading());
    EXPECT_EQ(operations.GetRegisteredCount(), 0u);
    manager.Kill();
    // And one left running when the user goes is ended by the destructor.
    TDedicatedUserStatsManager other(&user);
    other.RequestTeamStats(Network::TKovNetId(8));
    EXPECT_TRUE(other.IsReading());
  }
  EXPECT_EQ(operations.GetRegisteredCount(), 0u);
  EXPECT_EQ(user.FAnswers, 1);
}
