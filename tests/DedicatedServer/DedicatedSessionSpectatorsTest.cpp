// Spectators of a game session over real loopback connections: the session's
// processing passes stream to them, their input never reaches the game, one
// that leaves frees its place, and a recorder nobody watches is released. The
// streams themselves are tested alone beside a recording.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/Spectator.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LoopbackListener.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ServerFrames.h"
#include "TestSupport/GenericSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"
#include "TestSupport/SessionLoop.h"
#include "TestSupport/WireBytes.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TFrame = Testing::TServerFrame;

  // A spectator's client: a socket with a receive buffer of the size asked for
  // (set before connecting, so the window stays that small), framed reads.
  class TSpectatorClient
  {
  public:
    TSpectatorClient(uint16_t parPort, int parReceiveBuffer = 0)
    {
      FFd = socket(AF_INET, SOCK_STREAM, 0);
      if (parReceiveBuffer > 0)
        setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &parReceiveBuffer, sizeof(parReceiveBuffer));
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(parPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~TSpectatorClient() { Close(); }
    void Close()
    {
      if (FFd >= 0)
        close(FFd);
      FFd = -1;
    }
    bool Connected() const { return FConnected; }
    void Send(const std::string& parBytes) { (void)send(FFd, parBytes.data(), parBytes.size(), MSG_NOSIGNAL); }
    void Drain()
    {
      if (!FSplitter.ReceiveAvailable(FFd))
        FClosed = true;
      for (TFrame frame; FSplitter.Next(frame);)
        FFrames.push_back(frame);
    }
    std::deque<TFrame> FFrames;
    bool FClosed = false;

  private:
    int FFd = -1;
    bool FConnected = false;
    Testing::TServerFrameSplitter FSplitter;
  };

  class DedicatedSessionSpectatorsTest : public Testing::TGenericSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionSpectatorsTest() : TGenericSessionFixture("spectators") {}
    void TearDown() override
    {
      TGenericSessionFixture::TearDown();
      FClients.clear();
    }

    void StartSession(const std::string& parVariables)
    {
      NewSession(parVariables);
      InitSession(TDedicatedSessionServices());
    }

    // Connects a spectator client and links it; the reason of a refusal in outReason.
    TSpectatorClient* Join(uint64_t parUserId, uint32_t* outReason = nullptr, int parReceiveBuffer = 0, int parServerSendBuffer = 0)
    {
      FClients.push_back(std::make_unique<TSpectatorClient>(FListener.Port(), parReceiveBuffer));
      TSpectatorClient* client = FClients.back().get();
      EXPECT_TRUE(client->Connected());
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = FListener.Accept(peer, parServerSendBuffer);
      EXPECT_NE(socket, nullptr);
      if (socket == nullptr)
        return client;
      uint32_t reason = 0;
      if (!FSession->LinkSpectator(socket, peer, Network::TKovNetId(parUserId), &reason))
        delete socket;
      if (outReason != nullptr)
        *outReason = reason;
      return client;
    }

    void Pump(std::chrono::milliseconds parFor = 30ms)
    {
      Testing::RunSessionFor(FManager, *FSession, parFor, 1);
      FManager.ProcessNetworkEvent(1);
      for (auto& client : FClients)
        client->Drain();
    }

    Testing::TLogCapture FLog;
    std::vector<std::unique_ptr<TSpectatorClient>> FClients;
  };

  constexpr uint64_t OBS_A = 201;
  constexpr uint64_t OBS_B = 202;
  constexpr uint64_t OBS_C = 203;
}

TEST_F(DedicatedSessionSpectatorsTest, StreamCapInputDepartureAndRelease)
{
  StartSession("ObserverDelay=100\n");
  FSession->StartReplayRecording(10);
  FSession->GetReplays().MarkNextTickStart();
  FSession->SetMaxSpectators(2);
  uint32_t reason = 0;
  TSpectatorClient* a = Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));
  EXPECT_TRUE(FSession->CanAcceptNewObs());
  TSpectatorClient* b = Join(OBS_B, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));
  EXPECT_FALSE(FSession->CanAcceptNewObs());
  Join(OBS_C, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Full));
  EXPECT_EQ(FSession->GetSpectatorCount(), 2u);

  // Whatever a spectator sends is read and thrown away: a launch command and a
  // flood of bytes change nothing, and its input does not pile up.
  const uint32_t state = FSession->GetCurrentStateType();
  const std::string command = "launch";
  std::string frame = Testing::Frame(203, std::string("\0\0\0\x06", 4) + command);
  for (int i = 0; i < 2000; ++i)
    a->Send(frame);
  Pump(200ms);
  EXPECT_EQ(FSession->GetCurrentStateType(), state);
  // The processing passes stream: the finalize message, then the header and
  // waiting messages while the delay runs.
  ASSERT_FALSE(a->FFrames.empty());
  EXPECT_EQ(a->FFrames.front().Channel, 193);
  EXPECT_EQ(a->FFrames.back().Channel, 209);
  const TSpectator* spectator = FSession->GetSpectator(Network::TKovNetId(OBS_A));
  ASSERT_NE(spectator, nullptr);
  EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(spectator->GetSocket()->GetBufferEvent())), 0u);

  // A spectator that leaves is removed and no longer watches.
  b->Close();
  Pump(100ms);
  EXPECT_EQ(FSession->GetSpectatorCount(), 1u);
  EXPECT_TRUE(FLog.Has("Network error with obs 202 -> "));
  EXPECT_EQ(FSession->GetReplays().GetCurrentRecorder()->GetWatchers(), 1u);
  Join(OBS_C, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));

  // The finished recorder is released once it is no longer current and nobody watches it.
  FSession->GetReplays().EndRecording();
  FSession->RemoveSpectator(Network::TKovNetId(OBS_A));
  FSession->RemoveSpectator(Network::TKovNetId(OBS_C));
  FSession->StartReplayRecording(10);
  Pump(10ms);
  EXPECT_EQ(FSession->GetReplays().GetRecorderCount(), 1u);
  EXPECT_EQ(FSession->GetReplays().GetRecorder(1), nullptr);
}
