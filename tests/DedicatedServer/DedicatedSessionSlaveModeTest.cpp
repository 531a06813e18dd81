// The slave-mode session in process: the wait-host request and its refusals in
// order, the host's time running out on the session's clock, the last human
// leaving, the availability message each time the session closes (and its
// failure), and the link's status: reporting, and a reconnected link told again;
// a stopping slave that announces nothing and waits for no host.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/GenericSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // The lines that contain any of these words, in order.
  std::vector<std::string> LinesWith_(std::initializer_list<const char*> parWords)
  {
    std::vector<std::string> out;
    for (const std::string& line : Testing::TLogCapture::Lines())
      for (const char* word : parWords)
        if (line.find(word) != std::string::npos)
        {
          out.push_back(line);
          break;
        }
    return out;
  }

  constexpr uint64_t HOST_ = 303;  // user ids: kind byte 0
  constexpr uint64_t OTHER_ = 404;
  constexpr uint64_t TEAM_ID_ = (uint64_t(1) << 56) | 7;  // kind byte 1: a team, not a user

  class DedicatedSessionSlaveModeTest : public Testing::TGenericSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionSlaveModeTest() : TGenericSessionFixture("slave") {}
    void SetUp() override
    {
      TGenericSessionFixture::SetUp();
      NewSession("[Variables]\nNbIA=2\n");
      FSession->SetBannedClientsFileName(PathOf("banned_clients.ini").c_str());
      TDedicatedSessionServices services;
      services.SocketManager = &FManager;  // an information socket on a free port
      services.IsMmsSlave = true;
      services.IsConnectedToMms = true;
      services.SendSetAvailableToMms = [this]() {
        ++FAvailableSent;
        return FLinkUp;
      };
      InitSession(services);
      FLog.Clear();
    }

    // A player linked as admission links it, on one end of a socket pair.
    TDedicatedUser* Link(uint64_t parId)
    {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      FPeerEnds.push_back(fds[1]);
      Network::SetSocketModeNonBlocking(fds[0]);
      sockaddr_storage peer = {};
      return FSession->LinkAdmittedPlayer(new Network::TBufferEventSocket(fds[0], &FManager), peer, Network::TKovNetId(parId), estring("0"),
                                          TUserStatistics());
    }

    bool Reporting() { return FSession->GetProperties()->GetServerInfoReporting()->IsReporting(); }
    std::string Property(const char* parName) { return FSession->GetPropertyValue(estring(parName))->c_str(); }
    THighPerformanceCounter InMs(double parMs)
    {
      return GetHighPerformanceCounter() + GetHighPerformanceFromMilliSec(parMs);
    }

    std::vector<int> FPeerEnds;
    int FAvailableSent = 0;
    bool FLinkUp = true;
    Testing::TLogCapture FLog;

    ~DedicatedSessionSlaveModeTest() override
    {
      for (int fd : FPeerEnds)
        close(fd);
    }
  };
}

TEST_F(DedicatedSessionSlaveModeTest, StartsClosedAndOpensForTheNamedHostOnly)
{
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  EXPECT_TRUE(FSession->UsesHost()) << "a slave session always has a host";
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(TEAM_ID_), 6);
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(HOST_), 6);
  EXPECT_EQ(FSession->GetWaitedClientId(), Network::TKovNetId(HOST_));
  EXPECT_TRUE(FSession->AcceptsNewClientInSlaveMode());
  EXPECT_EQ(Property("NbMaxPlayer"), "6") << "the capacity the match-making server gave";
  EXPECT_FALSE(Reporting()) << "nobody has joined yet";
  // Waiting: a second request is refused naming the first host, and changes nothing.
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(OTHER_), 8);
  EXPECT_EQ(FSession->GetWaitedClientId(), Network::TKovNetId(HOST_));
  EXPECT_EQ(Property("NbMaxPlayer"), "6");
  EXPECT_EQ(FAvailableSent, 0);
  EXPECT_EQ(LinesWith_({"wait client", "Waiting client"}),
            (std::vector<std::string>{
              "Failed to apply a wait client message in slave mode (reason : received client id is not a valid id)",
              "Waiting client with id 303 to join hosted session",
              "Failed to apply a wait client message in slave mode (reason : dedicated server is currently waiting client with id 303)",
            }));
}

TEST_F(DedicatedSessionSlaveModeTest, TheHostNotComingInTimeClosesTheSessionAgain)
{
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(HOST_), 4);
  EXPECT_EQ(Property("NbIA"), "2");
  // Before the limit nothing happens; past it the session gives up.
  FSession->UpdateWaitedClientIFN(InMs(9000));
  EXPECT_EQ(FAvailableSent, 0);
  FSession->UpdateWaitedClientIFN(InMs(10050));
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  EXPECT_EQ(Property("NbIA"), "0");
  EXPECT_EQ(FAvailableSent, 1);
  EXPECT_EQ(LinesWith_({"did not connect", "ready to host", "inform mms"}),
            (std::vector<std::string>{"Client with id 303 did not connect in 10 second : rejecting him ...",
                                      "Server is ready to host new session"}));
  // Closed again: a new request is taken.
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(OTHER_), 4);
  EXPECT_EQ(FSession->GetWaitedClientId(), Network::TKovNetId(OTHER_));
}

TEST_F(DedicatedSessionSlaveModeTest, TheLastHumanLeavingClosesTheSessionAndAFailedAnnouncementIsLogged)
{
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(HOST_), 4);
  TDedicatedUser* host = Link(HOST_);
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->IsHost());
  TDedicatedUser* second = Link(OTHER_);
  ASSERT_NE(second, nullptr);
  // Hosting: a request now is refused as "accepting anybody".
  FLog.Clear();
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(uint64_t(505)), 4);
  EXPECT_EQ(LinesWith_({"wait client"}).size(), 1u);
  EXPECT_TRUE(FSession->AcceptsNewClientInSlaveMode());

  host->DisconnectUser(MMS::OperationResult::ConnectionLost);
  EXPECT_FALSE(FSession->IsClosedInSlaveMode()) << "a human is still there";
  EXPECT_EQ(FAvailableSent, 0);
  FLinkUp = false;
  second->DisconnectUser(MMS::OperationResult::ConnectionLost);
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  EXPECT_EQ(FAvailableSent, 1);
  EXPECT_EQ(LinesWith_({"ready to host", "inform mms"}),
            (std::vector<std::string>{"Server is ready to host new session", "Failed to inform mms that server is available"}));
}

TEST_F(DedicatedSessionSlaveModeTest, LinkStatusReportingAndTheAnnouncementOnAReconnection)
{
  // The first ready link registers the slave: no announcement of its own.
  FSession->OnConnectToMmsStatusChanged(true);
  EXPECT_FALSE(Reporting()) << "an empty slave session is not offered";
  EXPECT_EQ(FAvailableSent, 0);
  FSession->OnConnectToMmsStatusChanged(false);
  FSession->OnConnectToMmsStatusChanged(true);
  EXPECT_EQ(FAvailableSent, 1) << "a reconnected link is told the slave is free";

  // A slave that waits for a host or hosts a game is not free: no announcement.
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(HOST_), 4);
  FSession->OnConnectToMmsStatusChanged(false);
  FSession->OnConnectToMmsStatusChanged(true);
  ASSERT_NE(Link(HOST_), nullptr);
  FSession->OnConnectToMmsStatusChanged(false);
  EXPECT_FALSE(Reporting());
  FSession->OnConnectToMmsStatusChanged(true);
  EXPECT_TRUE(Reporting()) << "a slave with a player answers queries";
  EXPECT_EQ(FAvailableSent, 1);
}

// The server is going: the session still closes when its last human leaves,
// but nothing tells the match-making server it is free, not even a reconnected
// link, and a host named now is not waited for.
TEST_F(DedicatedSessionSlaveModeTest, AStoppingSlaveAnnouncesNothingAndWaitsForNoHost)
{
  FSession->OnConnectToMmsStatusChanged(true);
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(HOST_), 4);
  TDedicatedUser* host = Link(HOST_);
  ASSERT_NE(host, nullptr);
  FSession->OnConnectToMmsStatusChanged(false);
  FSession->OnConnectToMmsStatusChanged(true);
  EXPECT_TRUE(Reporting());
  FLog.Clear();
  FSession->BeginOrderlyStop();
  EXPECT_FALSE(Reporting());
  host->DisconnectUser(MMS::OperationResult::ConnectionLost);
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  EXPECT_EQ(Property("NbIA"), "0");
  FSession->OnConnectToMmsStatusChanged(false);
  FSession->OnConnectToMmsStatusChanged(true);
  EXPECT_FALSE(Reporting());
  FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(OTHER_), 4);
  EXPECT_TRUE(FSession->IsClosedInSlaveMode());
  EXPECT_EQ(FAvailableSent, 0);
  EXPECT_EQ(LinesWith_({"ready to host", "not announced", "wait client", "Waiting client"}),
            (std::vector<std::string>{
              "Server is stopping: not announced available for a new session",
              "Server is stopping: not announced available for a new session",
              "Failed to apply a wait client message in slave mode (reason : dedicated server is stopping)",
            }));
}
