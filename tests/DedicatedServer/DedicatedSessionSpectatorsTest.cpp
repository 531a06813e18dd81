// Spectators in process over real loopback connections: the finalize message,
// the waiting messages while the delay runs, the stream in pieces that join into
// the replay, the end of the stream, input that never reaches the game, a
// spectator that does not read being dropped, the cap and the refusals, and the
// release of recorders nobody watches.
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
#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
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

    // One tick of the recording with one player's actions of the given size.
    void RecordTick(uint32_t parTick, size_t parActionBytes)
    {
      TDedicatedSessionReplays& replays = FSession->GetReplays();
      replays.WriteTickStart(parTick);
      TActionsInOneTick actions;
      const std::string bytes(parActionBytes, char('a' + parTick % 26));
      if (parActionBytes != 0)
        actions.AddAction(bytes.data(), uint32_t(bytes.size()));
      replays.WriteTickPacket(actions.GeneratePacketForTick(parTick, 0));
      replays.WriteTickEnd(parTick);
      replays.MarkNextTickStart();
    }

    std::string RecordingBytes(uint32_t parIndex)
    {
      PMemoryView view = FSession->GetReplays().GetRecorder(parIndex)->Writer().GetFileData();
      return std::string(reinterpret_cast<const char*>(view->Pointer()), view->Size());
    }

    Testing::TLogCapture FLog;
    std::vector<std::unique_ptr<TSpectatorClient>> FClients;
  };

  constexpr uint64_t OBS_A = 201;
  constexpr uint64_t OBS_B = 202;
  constexpr uint64_t OBS_C = 203;
}

TEST_F(DedicatedSessionSpectatorsTest, LateSpectatorStreamJoinsIntoTheReplay)
{
  StartSession("ObserverDelay=1\nTickRate=100\n");
  uint32_t reason = 0;
  Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::NotAvailable)) << "no recording yet";
  EXPECT_EQ(FSession->GetSpectatorCount(), 0u);

  FSession->StartReplayRecording(100);
  FSession->GetReplays().MarkNextTickStart();
  for (uint32_t tick = 0; tick < 20; ++tick)
    RecordTick(tick, 1000 + tick * 100);
  TSpectatorClient* late = Join(OBS_A, &reason);
  ASSERT_EQ(reason, uint32_t(MMS::OperationResult::Success));
  EXPECT_TRUE(FLog.Has("Obs added in session (KovNetId : 201, socket : "));
  EXPECT_EQ(FSession->GetReplays().GetCurrentRecorder()->GetWatchers(), 1u);

  // While the delay runs: the header and the game information, and waiting messages.
  Pump(200ms);
  ASSERT_FALSE(late->FFrames.empty());
  EXPECT_EQ(late->FFrames.front().Channel, 193);
  EXPECT_EQ(Testing::ReadBe32(late->FFrames.front().Body, 0), 0xFFFFFFFFu);
  late->FFrames.pop_front();
  std::string stream;
  size_t waiting = 0;
  for (const TFrame& frame : late->FFrames)
    if (frame.Channel == 209)
    {
      ASSERT_EQ(frame.Body.size(), 5u);
      EXPECT_EQ(uint8_t(frame.Body[0]), 1);
      EXPECT_EQ(Testing::ReadBe32(frame.Body, 1), 1u);  // under a second to wait: 1
      ++waiting;
    }
    else
    {
      ASSERT_EQ(frame.Channel, 207);
      EXPECT_EQ(Testing::ReadBe32(frame.Body, 0), 0u);
      stream += frame.Body.substr(4);
    }
  late->FFrames.clear();
  EXPECT_GT(waiting, 2u);
  const std::string beforeDelay = RecordingBytes(1);
  EXPECT_EQ(stream, beforeDelay.substr(0, FSession->GetReplays().GetCurrentRecorder()->GetTickStartPositions()[0]));

  // After the delay, the ticks in pieces of at most 4064 bytes; the game goes on meanwhile.
  for (uint32_t tick = 20; tick < 40; ++tick)
    RecordTick(tick, 3000);
  FSession->GetReplays().EndRecording();
  const std::string replay = RecordingBytes(1);
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline)
  {
    Pump(20ms);
    for (const TFrame& frame : late->FFrames)
      if (frame.Channel == 207)
      {
        EXPECT_LE(frame.Body.size(), 4u + 4064u);
        stream += frame.Body.substr(4);
      }
      else if (frame.Channel == 209 && uint8_t(frame.Body[0]) == 0)
        ended = true;
    late->FFrames.clear();
  }
  ASSERT_TRUE(ended);
  // Joined, the stream is the replay apart from the header's size and checksum,
  // which were still zero when the header went out.
  ASSERT_EQ(stream.size(), replay.size());
  EXPECT_EQ(stream.substr(8, 8), std::string(8, '\0'));
  EXPECT_EQ(stream.substr(0, 8), replay.substr(0, 8));
  EXPECT_EQ(stream.substr(16), replay.substr(16));
  // The end is announced once; the spectator stays.
  Pump(100ms);
  for (const TFrame& frame : late->FFrames)
    EXPECT_NE(frame.Channel, 209);
  EXPECT_EQ(FSession->GetSpectatorCount(), 1u);

  // A spectator joining after the end receives the final header.
  TSpectatorClient* after = Join(OBS_B, &reason);
  ASSERT_EQ(reason, uint32_t(MMS::OperationResult::Success));
  std::string full;
  for (int i = 0; i < 500 && full.size() < replay.size(); ++i)
  {
    Pump(5ms);
    for (const TFrame& frame : after->FFrames)
      if (frame.Channel == 207)
        full += frame.Body.substr(4);
    after->FFrames.clear();
  }
  EXPECT_EQ(full, replay);
}

TEST_F(DedicatedSessionSpectatorsTest, RefusalsCapInputAndDeparture)
{
  StartSession("ObserverDelay=100\n");
  FSession->StartReplayRecording(10);
  FSession->GetReplays().MarkNextTickStart();
  FSession->SetMaxSpectators(2);
  uint32_t reason = 0;
  TSpectatorClient* a = Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));
  Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::AlreadyInSession));
  TSpectatorClient* b = Join(OBS_B, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));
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
  const TSpectator* spectator = FSession->GetSpectator(Network::TKovNetId(OBS_A));
  ASSERT_NE(spectator, nullptr);
  EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(spectator->FSocketToUser->GetBufferEvent())), 0u);

  // A spectator that leaves is removed and no longer watches.
  b->Close();
  Pump(100ms);
  EXPECT_EQ(FSession->GetSpectatorCount(), 1u);
  EXPECT_TRUE(FLog.Has("Network error with obs 202 -> "));
  EXPECT_EQ(FSession->GetReplays().GetCurrentRecorder()->GetWatchers(), 1u);
  Join(OBS_C, &reason);
  EXPECT_EQ(reason, uint32_t(MMS::OperationResult::Success));
}

TEST_F(DedicatedSessionSpectatorsTest, SpectatorThatDoesNotReadIsDroppedAndRecordersAreReleased)
{
  StartSession("ObserverDelay=0\nTickRate=1000\n");
  FSession->StartReplayRecording(1000);
  FSession->GetReplays().MarkNextTickStart();
  // About 4 MiB of ticks, all visible at once.
  for (uint32_t tick = 0; tick < 1100; ++tick)
    RecordTick(tick, 4000);
  FSession->GetReplays().EndRecording();
  std::this_thread::sleep_for(50ms);
  uint32_t reason = 0;
  TSpectatorClient* stuck = Join(OBS_A, &reason, 4096, 8192);
  ASSERT_EQ(reason, uint32_t(MMS::OperationResult::Success));

  size_t largestBacklog = 0;
  for (int i = 0; i < 3000 && FSession->GetSpectatorCount() != 0; ++i)
  {
    FManager.ProcessNetworkEvent(1);
    if (const TSpectator* spectator = FSession->GetSpectator(Network::TKovNetId(OBS_A)))
      if (spectator->FSocketToUser != nullptr)
        largestBacklog = std::max(largestBacklog, spectator->FSocketToUser->PendingOutputSize());
    FSession->Process();
  }
  EXPECT_EQ(FSession->GetSpectatorCount(), 0u);
  EXPECT_TRUE(FLog.Has("Dropping spectator with id 201 ("));
  // The server never held much more than the bound for it.
  EXPECT_LE(largestBacklog, FSession->GetSpectatorBacklogBytes() + 4096 + 16);
  EXPECT_TRUE(stuck->Connected());

  // The finished recorder is released once it is no longer current and nobody watches it.
  EXPECT_EQ(FSession->GetReplays().GetRecorderCount(), 1u);
  FSession->StartReplayRecording(10);
  Pump(10ms);
  EXPECT_EQ(FSession->GetReplays().GetRecorderCount(), 1u);
  EXPECT_EQ(FSession->GetReplays().GetRecorder(1), nullptr);
}
