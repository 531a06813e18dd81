// The closing of a client connection whose client is told why, alone: over
// socket pairs, with a plain operation manager on a clock the tests move, and
// connections that record their end. The reason's bytes, the end when the
// client closes, the time-out, a refused launch, a failed send, and the
// launcher killing what is left when it goes.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/OperationKillConnectionWithUser.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using Dedicated::IConnectionToKill;
using Dedicated::TKillConnectionOperations;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // The operations' clock, in milliseconds, moved by the tests.
  double gNowMs = 0.0;
  THighPerformanceCounter FakeClock_() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }

  // A user or login as the operation sees it: it owns its socket and records its end.
  class TRecordingConnection final : public IConnectionToKill
  {
  public:
    TRecordingConnection(Network::TBufferEventSocket* parSocket, std::vector<std::string>& outEnds, std::string parName)
      : FSocket(parSocket), FEnds(outEnds), FName(std::move(parName))
    {
    }
    ~TRecordingConnection() { Network::CloseAndDeleteSocket(FSocket); }

    Network::TBufferEventSocket* GetSocketToKill() const override { return FSocket; }
    estring GetIdTextToKill() const override { return estring(FName.c_str()); }
    void EndKilledConnection() override
    {
      FEnds.push_back(FName);
      delete this;
    }

  private:
    Network::TBufferEventSocket* FSocket;
    std::vector<std::string>& FEnds;
    std::string FName;
  };

  class OperationKillConnectionWithUserTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      gNowMs = 10000.0;
      FOperations.SetClock(&FakeClock_);
    }
    void TearDown() override
    {
      FKills.KillAll();
      for (int fd : FClientEnds)
        close(fd);
    }

    // A connection over a fresh socket pair, named by its id; outClientEnd is the client's end.
    TRecordingConnection* NewConnection(const std::string& parName, int& outClientEnd)
    {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      outClientEnd = pair[1];
      FClientEnds.push_back(pair[1]);
      return new TRecordingConnection(new Network::TBufferEventSocket(pair[0], &FManager), FEnds, parName);
    }

    // Network passes, so that what was written goes out and what arrived is handled.
    void Pump(int parPasses = 5)
    {
      for (int i = 0; i < parPasses; ++i)
        FManager.ProcessNetworkEvent(2);
    }

    // What the client end has received so far; outClosed once the server has closed.
    static std::string Received(int parClientEnd, bool& outClosed)
    {
      std::string bytes;
      char buffer[4096];
      outClosed = false;
      for (;;)
      {
        const ssize_t n = recv(parClientEnd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
        {
          bytes.append(buffer, size_t(n));
          continue;
        }
        outClosed = n == 0;
        return bytes;
      }
    }

    // Moves the clock and runs an operations' pass.
    void PassAt(double parNowMs)
    {
      gNowMs = parNowMs;
      FOperations.ProcessOperations();
    }

    Testing::TLogCapture FLog;
    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    Network::TPacketHelperBase FHelper{4096};
    Network::TNetworkOperationManager FOperations;
    TKillConnectionOperations FKills;  // after the manager: it goes first, killing what is left
    std::vector<std::string> FEnds;
    std::vector<int> FClientEnds;
  };
}

TEST_F(OperationKillConnectionWithUserTest, TheReasonGoesOnTheDisconnectChannelAndTheConnectionEndsWhenTheClientCloses)
{
  int client;
  TRecordingConnection* connection = NewConnection("101", client);
  Network::TBufferEventSocket* socket = connection->GetSocketToKill();
  ASSERT_TRUE(FKills.Launch(&FOperations, connection, MMS::OperationResult::Kicked, &FHelper));
  EXPECT_EQ(FKills.GetCount(), 1u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 1u);
  Pump();
  bool closed = false;
  // Length 6 (big-endian), channel 199, command 0 (disconnect), the reason as a big-endian u32.
  EXPECT_EQ(Received(client, closed), Testing::Bytes({0x00, 0x06, 199, 0x00, 0x00, 0x00, 0x00, 15}));
  EXPECT_FALSE(closed);

  // The client keeps sending: nothing of it is kept, nothing ends.
  const std::string junk(16 * 1024, 'x');
  size_t sent = 0;
  for (int i = 0; i < 200 && sent < 1024 * 1024; ++i)
  {
    const ssize_t n = send(client, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
      sent += size_t(n);
    Pump(1);
  }
  ASSERT_GE(sent, 1024u * 1024);
  EXPECT_LT(evbuffer_get_length(bufferevent_get_input(socket->GetBufferEvent())), 16u * 1024);
  EXPECT_TRUE(FEnds.empty());

  // The client closes its end: the connection ends, once, and nothing is left.
  shutdown(client, SHUT_WR);
  for (int i = 0; i < 100 && FEnds.empty(); ++i)
    Pump(1);
  EXPECT_EQ(FEnds, std::vector<std::string>{"101"});
  EXPECT_EQ(FKills.GetCount(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  Received(client, closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(FLog.Has("Failed to send packet"));
}

TEST_F(OperationKillConnectionWithUserTest, AClientThatNeverClosesIsClosedJustAfterASecond)
{
  int client;
  ASSERT_TRUE(FKills.Launch(&FOperations, NewConnection("102", client), MMS::OperationResult::TimeOut, &FHelper));
  Pump();
  // A second exactly since the launch is not over; a little more is.
  PassAt(11000.0);
  EXPECT_TRUE(FEnds.empty());
  PassAt(11101.0);
  EXPECT_EQ(FEnds, std::vector<std::string>{"102"});
  EXPECT_EQ(FKills.GetCount(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  bool closed = false;
  EXPECT_EQ(Received(client, closed).size(), 8u) << "the reason, then the close";
  EXPECT_TRUE(closed);
}

TEST_F(OperationKillConnectionWithUserTest, WithoutAnOpenSocketOrAManagerTheConnectionStaysTheCallers)
{
  // No socket at all.
  std::vector<std::string> ends;
  auto* none = new TRecordingConnection(nullptr, ends, "103");
  EXPECT_FALSE(FKills.Launch(&FOperations, none, MMS::OperationResult::Kicked, &FHelper));
  // A closed one.
  int client;
  TRecordingConnection* closedOne = NewConnection("104", client);
  closedOne->GetSocketToKill()->Close();
  EXPECT_FALSE(FKills.Launch(&FOperations, closedOne, MMS::OperationResult::Kicked, &FHelper));
  // No manager to run it.
  int otherClient;
  TRecordingConnection* unmanaged = NewConnection("105", otherClient);
  EXPECT_FALSE(FKills.Launch(nullptr, unmanaged, MMS::OperationResult::Kicked, &FHelper));

  EXPECT_TRUE(ends.empty());
  EXPECT_TRUE(FEnds.empty());
  EXPECT_EQ(FKills.GetCount(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  EXPECT_FALSE(FLog.Has("Failed to send packet")) << "nothing was sent";
  Pump();
  bool closed = false;
  EXPECT_EQ(Received(otherClient, closed), "") << "nothing is sent by a launch that did not happen";
  delete none;
  delete closedOne;
  delete unmanaged;
}

TEST_F(OperationKillConnectionWithUserTest, AFailedSendIsLoggedAndTheClientStillHasItsSecond)
{
  int client;
  ASSERT_TRUE(FKills.Launch(&FOperations, NewConnection("106", client), MMS::OperationResult::Kicked, nullptr));
  EXPECT_TRUE(FLog.Has("TOperationKillConnectionWithUser::OnOperationLaunched() -> Failed to send packet to user 106"));
  EXPECT_EQ(FKills.GetCount(), 1u);
  close(client);
  FClientEnds.clear();
  for (int i = 0; i < 100 && FEnds.empty(); ++i)
    Pump(1);
  EXPECT_EQ(FEnds, std::vector<std::string>{"106"});
}

TEST_F(OperationKillConnectionWithUserTest, KilledOperationsEndTheirConnectionsAtOnceAndLeaveNothingBehind)
{
  int clients[3];
  ASSERT_TRUE(FKills.Launch(&FOperations, NewConnection("107", clients[0]), MMS::OperationResult::Kicked, &FHelper));
  ASSERT_TRUE(FKills.Launch(&FOperations, NewConnection("108", clients[1]), MMS::OperationResult::Kicked, &FHelper));
  {
    // A launcher that goes kills what it still runs.
    TKillConnectionOperations shortLived;
    ASSERT_TRUE(shortLived.Launch(&FOperations, NewConnection("109", clients[2]), MMS::OperationResult::Refused, &FHelper));
    EXPECT_EQ(FOperations.GetRegisteredCount(), 3u);
  }
  EXPECT_EQ(FEnds, std::vector<std::string>{"109"});
  // The manager killing one (the first launched, id 0) leaves the launcher's list right.
  FOperations.KillOperation(0);
  EXPECT_EQ(FEnds, (std::vector<std::string>{"109", "107"}));
  EXPECT_EQ(FKills.GetCount(), 1u);
  FKills.KillAll();
  EXPECT_EQ(FEnds, (std::vector<std::string>{"109", "107", "108"}));
  EXPECT_EQ(FKills.GetCount(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  for (int client : clients)
  {
    bool closed = false;
    Received(client, closed);
    EXPECT_TRUE(closed);
  }
}
