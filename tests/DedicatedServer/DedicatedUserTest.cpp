// The user's own bookkeeping, without a session: the control-message timing
// (the reserve of seconds a silent human spends) and the change of its socket;
// and, through a fake session, what leaving tells the session.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedUser.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using Dedicated::TDedicatedUser;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint64_t HUMAN_ID = 101;
  constexpr uint64_t AI_ID = (uint64_t(3) << 56) | 9;

  class TTestUser final : public TDedicatedUser
  {
  public:
    TTestUser(uint64_t parId, Network::TBufferEventSocket* parSocket, Dedicated::IDedicatedSessionForUsers* parSession = nullptr)
      : TDedicatedUser(1, Network::TKovNetId(parId), parSession, parSocket, sockaddr_storage{})
    {
    }
    void RequestChangeUserVarFromUserStats(const Dedicated::TUserStatistics&) override {}
    void RequestChangeUserVarFromTeamStats(const Dedicated::TUserStatistics&) override {}
  };

  // Records what its users tell it, in order, and closes the connections of
  // dropped users as the session does, with a plain operation manager.
  class TFakeSession final : public Dedicated::IDedicatedSessionForUsers
  {
  public:
    uint32_t GetGameId() const override { return 25; }
    Dedicated::TUserStatsSession GetUserStatsSession() const override { return {}; }
    bool OnFrameFromPlayer(TDedicatedUser*, const uint8_t*, uint16_t) override { return true; }
    void RemoveUser(TDedicatedUser*) override { FCalls.push_back("removed"); }
    bool KillConnectionWithUser(TDedicatedUser* parUser, uint32_t parReason) override
    {
      FCalls.push_back("kill connection " + std::to_string(parReason));
      return FKills.Launch(&FOperations, parUser, parReason, &FHelper);
    }
    bool CanClientChangeProperty(TDedicatedUser*, const estring&, const estring&) const override { return true; }
    void OnClientPropertyChanged(TDedicatedUser*, const estring&, const estring&) override {}

    mutable std::vector<std::string> FCalls;
    Network::TNetworkOperationManager FOperations;
    Network::TPacketHelperBase FHelper{4096};
    Dedicated::TKillConnectionOperations FKills;  // after the manager: it goes first
  };

  // A date that many milliseconds after an arbitrary origin.
  THighPerformanceCounter AtMs(uint64_t parMs) { return THighPerformanceCounter(1'000'000'000'000ull + parMs * 1'000'000ull); }

  class DedicatedUserTest : public ::testing::Test
  {
  protected:
    // One end of a fresh pair as a buffered socket; the other end is the client's.
    Network::TBufferEventSocket* NewSocket(int& outClientEnd)
    {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      outClientEnd = pair[1];
      FClientEnds.push_back(pair[1]);
      return new Network::TBufferEventSocket(pair[0], &FManager);
    }

    // True when the client end reads the end of the stream.
    static bool SeesClose(int parClientEnd)
    {
      char byte;
      return recv(parClientEnd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    void TearDown() override
    {
      for (int fd : FClientEnds)
        close(fd);
    }

    Testing::TLogCapture FLog;
    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    std::vector<int> FClientEnds;
  };
}

TEST_F(DedicatedUserTest, ASilentHumanIsWarnedJustAfterTheGraceAndSpendsItsReserve)
{
  int client;
  TTestUser user(HUMAN_ID, NewSocket(client));
  user.WaitControlMessage();
  EXPECT_FALSE(user.MustIssueAWarning(AtMs(2500), AtMs(0)));
  EXPECT_FALSE(user.IsNotResponding());
  EXPECT_TRUE(user.MustIssueAWarning(AtMs(2501), AtMs(0)));
  EXPECT_TRUE(user.IsNotResponding());
  // Never came back before: nothing is earned.
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 30.0);
  EXPECT_DOUBLE_EQ(user.GetTimeBeforeKickInSec(AtMs(10000), AtMs(0)), 20.0);
  EXPECT_DOUBLE_EQ(user.GetTimeBeforeKickInSec(AtMs(45000), AtMs(0)), 0.0);

  // It answers 12.5 s after the check began: that much of the reserve is spent.
  user.SetTimeLastControlMessage(AtMs(12500), AtMs(0));
  EXPECT_FALSE(user.IsNotResponding());
  EXPECT_FALSE(user.IsWaitingControlMessage());
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 17.5);
  EXPECT_EQ(user.GetLastComingBack(), AtMs(12500));
  // Not waiting for anything: no warning however late.
  EXPECT_FALSE(user.MustIssueAWarning(AtMs(90000), AtMs(20000)));

  // Silent again: half the 10.5 s it answered since coming back is earned back...
  user.WaitControlMessage();
  EXPECT_TRUE(user.MustIssueAWarning(AtMs(23000), AtMs(20000)));
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 17.5 + 5.25);
  // ...once: the next call answers true again without earning anything.
  EXPECT_TRUE(user.MustIssueAWarning(AtMs(60000), AtMs(20000)));
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 22.75);

  // The reserve never exceeds 30 s, however long it answered.
  user.SetTimeLastControlMessage(AtMs(21000), AtMs(20000));
  user.WaitControlMessage();
  EXPECT_TRUE(user.MustIssueAWarning(AtMs(500000), AtMs(400000)));
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 30.0);
  // A late answer spends more than is left: the reserve stays at 0.
  user.SetTimeLastControlMessage(AtMs(450000), AtMs(400000));
  EXPECT_DOUBLE_EQ(user.GetNoResponseTimeReserve(), 0.0);
}

TEST_F(DedicatedUserTest, WarningsWithoutAConnectionAndNeverForAnAI)
{
  TTestUser ai(AI_ID, nullptr);
  ai.WaitControlMessage();
  EXPECT_FALSE(ai.IsWaitingControlMessage());
  EXPECT_FALSE(ai.MustIssueAWarning(AtMs(100000), AtMs(0)));

  // A human without a connection is warned at once, waiting or not, and is not
  // marked silent by it.
  TTestUser unlinked(HUMAN_ID, nullptr);
  EXPECT_TRUE(unlinked.MustIssueAWarning(AtMs(0), AtMs(0)));
  EXPECT_FALSE(unlinked.IsNotResponding());
  int client;
  TTestUser closed(HUMAN_ID, NewSocket(client));
  closed.GetSocket()->Close();
  EXPECT_TRUE(closed.MustIssueAWarning(AtMs(0), AtMs(0)));
}

TEST_F(DedicatedUserTest, SetSocketClosesTheOldConnectionAndOwnsTheNewOne)
{
  int firstClient;
  int secondClient;
  Network::TBufferEventSocket* second = NewSocket(secondClient);
  {
    TTestUser user(HUMAN_ID, NewSocket(firstClient));
    user.WaitControlMessage();
    user.SetSocket(second);
    EXPECT_TRUE(SeesClose(firstClient));
    EXPECT_EQ(user.GetSocket(), second);
    EXPECT_FALSE(user.IsWaitingControlMessage());
    EXPECT_TRUE(user.IsConnected());
    EXPECT_FALSE(SeesClose(secondClient));
  }
  // The user took the new socket with it.
  EXPECT_TRUE(SeesClose(secondClient));
}

TEST_F(DedicatedUserTest, LeavingTellsTheClientWhyUnlessTheClientLeftItself)
{
  using Strings = std::vector<std::string>;
  using namespace MMS::OperationResult;
  // The client that left needs no word: the user goes at once.
  {
    TFakeSession session;
    int client;
    TDedicatedUser* user = new TTestUser(HUMAN_ID, NewSocket(client), &session);
    user->DisconnectUser(ConnectionLost);
    EXPECT_EQ(session.FCalls, (Strings{"removed"}));
    EXPECT_TRUE(SeesClose(client));
  }
  // A kicked client whose connection is already gone cannot be told: the user goes at once.
  {
    TFakeSession session;
    int client;
    TDedicatedUser* user = new TTestUser(HUMAN_ID, NewSocket(client), &session);
    user->GetSocket()->Close();
    user->DisconnectUser(Kicked);
    EXPECT_EQ(session.FCalls, (Strings{"removed", "kill connection " + std::to_string(Kicked)}));
    EXPECT_EQ(session.FKills.GetCount(), 0u);
  }
  // A kicked client is told why and dropped once it closes its end.
  TFakeSession session;
  int client;
  TDedicatedUser* user = new TTestUser(HUMAN_ID, NewSocket(client), &session);
  user->DisconnectUser(Kicked);
  EXPECT_EQ(session.FCalls, (Strings{"removed", "kill connection " + std::to_string(Kicked)}));
  EXPECT_TRUE(user->IsBeingDropped());
  EXPECT_FALSE(user->IsConnected());
  EXPECT_EQ(session.FKills.GetCount(), 1u);
  for (int i = 0; i < 5; ++i)
    FManager.ProcessNetworkEvent(2);
  char reason[16];
  EXPECT_EQ(recv(client, reason, sizeof(reason), MSG_DONTWAIT), 8);
  EXPECT_EQ(std::string(reason, 8), Testing::Bytes({0x00, 0x06, 199, 0x00, 0x00, 0x00, 0x00, int(Kicked)}));
  EXPECT_FALSE(SeesClose(client));
  shutdown(client, SHUT_WR);  // the client closes
  for (int i = 0; i < 100 && session.FKills.GetCount() != 0; ++i)
    FManager.ProcessNetworkEvent(2);
  EXPECT_EQ(session.FKills.GetCount(), 0u);
  EXPECT_TRUE(SeesClose(client));
}

TEST_F(DedicatedUserTest, ASecondDisconnectOfAUserBeingDroppedDoesNothing)
{
  using Strings = std::vector<std::string>;
  using namespace MMS::OperationResult;
  TFakeSession session;
  int client;
  TDedicatedUser* user = new TTestUser(HUMAN_ID, NewSocket(client), &session);
  user->DisconnectUser(Kicked);
  ASSERT_TRUE(user->IsBeingDropped());
  // Its closing operation holds it now: a second disconnect, for any reason,
  // neither tells the session again nor launches a second closing.
  user->DisconnectUser(Kicked);
  user->DisconnectUser(ConnectionLost);
  EXPECT_EQ(session.FCalls, (Strings{"removed", "kill connection " + std::to_string(Kicked)}));
  EXPECT_EQ(session.FKills.GetCount(), 1u);
  // The client is told once; the one closing ends with it and deletes the user once.
  for (int i = 0; i < 5; ++i)
    FManager.ProcessNetworkEvent(2);
  char reason[32];
  EXPECT_EQ(recv(client, reason, sizeof(reason), MSG_DONTWAIT), 8);
  shutdown(client, SHUT_WR);
  for (int i = 0; i < 100 && session.FKills.GetCount() != 0; ++i)
    FManager.ProcessNetworkEvent(2);
  EXPECT_EQ(session.FKills.GetCount(), 0u);
  EXPECT_TRUE(SeesClose(client));
}
