// The spectators' streams alone, beside a recording, over socket pairs and a
// clock the test sets: the refusals and the cap, the waiting messages while the
// delay runs, the stream in pieces that join into the replay, the end and the
// time-out after it, and a spectator that does not read being dropped while
// one that reads is not.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/SpectatorStreams.h"
#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ServerFrames.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
namespace OperationResult = Kovan::MMS::OperationResult;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint32_t STATE_ = 7;
  constexpr uint32_t TIME_OUT_SEC_ = 5;

  class TFakeHost : public ISpectatorStreamsHost
  {
  public:
    explicit TFakeHost(Network::TPacketHelperBase* parHelper) : FHelper(parHelper) {}
    Network::TPacketHelperBase* GetSpectatorPacketHelper() const override { return FHelper; }
    uint32_t GetSpectatorSessionStateType() const override { return STATE_; }
    uint32_t GetSpectatorTimeOutSec() const override { return TIME_OUT_SEC_; }
    void AttachSpectatorSocket(TSpectator*) override { ++FAttached; }

    Network::TPacketHelperBase* FHelper;
    int FAttached = 0;
  };

  // The client's end of a spectator's socket pair: the frames it has received.
  struct TViewer
  {
    ~TViewer()
    {
      if (Fd >= 0)
        close(Fd);
    }
    // The frames received since the last call.
    std::vector<Testing::TServerFrame> Take()
    {
      Splitter.ReceiveAvailable(Fd);
      std::vector<Testing::TServerFrame> frames;
      for (Testing::TServerFrame frame; Splitter.Next(frame);)
        frames.push_back(frame);
      return frames;
    }
    // Reads what is left; true once the server's end is closed.
    bool SeesClose() const
    {
      char scratch[4096];
      for (;;)
      {
        const ssize_t got = recv(Fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (got <= 0)
          return got == 0;
      }
    }
    int Fd = -1;
    Testing::TServerFrameSplitter Splitter;
  };

  class SpectatorStreamsTest : public ::testing::Test
  {
  protected:
    THighPerformanceCounter At(double parSeconds) const { return FStart + GetHighPerformanceFromSec(parSeconds); }

    // A recording with the given delay and tick rate; its delay starts once tick 0 is complete, at At(0).
    void StartRecording(float parDelay, uint32_t parTickRate)
    {
      const estring info("{\"game\":{}}");
      FReplays.StartRecording(parDelay, parTickRate, &info);
      FReplays.GetCurrentRecorder()->MarkNextTickStart(FStart);
    }

    void RecordTick(uint32_t parTick, size_t parActionBytes)
    {
      FReplays.WriteTickStart(parTick);
      TActionsInOneTick actions;
      const std::string bytes(parActionBytes, char('a' + parTick % 26));
      actions.AddAction(bytes.data(), uint32_t(bytes.size()));
      FReplays.WriteTickPacket(actions.GeneratePacketForTick(parTick, 0));
      FReplays.WriteTickEnd(parTick);
      FReplays.GetCurrentRecorder()->MarkNextTickStart(FStart);
    }

    std::string Recording(uint32_t parIndex)
    {
      PMemoryView view = FReplays.GetRecorder(parIndex)->Writer().GetFileData();
      return std::string(reinterpret_cast<const char*>(view->Pointer()), view->Size());
    }

    // A socket pair, the server's end linked as the spectator; the reason in outReason.
    // The server's end gets a send buffer of that size when one is given.
    TViewer* Join(uint64_t parId, uint32_t* outReason, int parSendBuffer = 0)
    {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      if (parSendBuffer > 0)
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &parSendBuffer, sizeof(parSendBuffer));
      Network::SetSocketModeNonBlocking(pair[0]);
      auto* socket = new Network::TBufferEventSocket(pair[0], &FManager);
      sockaddr_storage peer = {};
      peer.ss_family = AF_UNIX;
      *outReason = 0;
      if (!FStreams.LinkSpectator(socket, peer, Network::TKovNetId(parId), outReason))
        delete socket;
      FViewers.push_back(std::make_unique<TViewer>());
      FViewers.back()->Fd = pair[1];
      return FViewers.back().get();
    }

    // One streaming pass at that time, its frames written out.
    void Pass(const THighPerformanceCounter& parNow)
    {
      FStreams.SendClientDataPacketToSpectators(parNow);
      FManager.ProcessNetworkEvent(1);
    }

    Testing::TLogCapture FLog;
    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    Network::TPacketHelperBase FHelper{4096};
    TFakeHost FHost{&FHelper};
    TDedicatedSessionReplays FReplays;
    TSpectatorStreams FStreams{FHost, FReplays};
    std::vector<std::unique_ptr<TViewer>> FViewers;
    const THighPerformanceCounter FStart = GetHighPerformanceCounter();
  };

  constexpr uint64_t OBS_A = 201;
  constexpr uint64_t OBS_B = 202;
  constexpr uint64_t OBS_C = 203;
}

TEST_F(SpectatorStreamsTest, JoiningIsRefusedWithoutRecordingForAnIdAlreadyWatchingAndAtTheCap)
{
  uint32_t reason = 0;
  Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(OperationResult::NotAvailable));

  StartRecording(100, 10);
  FStreams.SetMaxSpectators(2);
  struct TCase
  {
    uint64_t Id;
    uint32_t Reason;
    bool PlaceLeft;  // after the join
  };
  const TCase cases[] = {
    {OBS_A, OperationResult::Success, true},
    {OBS_A, OperationResult::AlreadyInSession, true},
    {OBS_B, OperationResult::Success, false},
    {OBS_C, OperationResult::Full, false},
    {OBS_B, OperationResult::AlreadyInSession, false},  // the id is checked before the cap
  };
  EXPECT_TRUE(FStreams.CanAcceptNewObs());
  for (const TCase& test : cases)
  {
    Join(test.Id, &reason);
    EXPECT_EQ(reason, test.Reason) << "spectator " << test.Id;
    EXPECT_EQ(FStreams.CanAcceptNewObs(), test.PlaceLeft) << "spectator " << test.Id;
  }
  EXPECT_EQ(FStreams.GetSpectatorCount(), 2u);
  EXPECT_EQ(FHost.FAttached, 2);
  EXPECT_EQ(FReplays.GetCurrentRecorder()->GetWatchers(), 2u);
  EXPECT_TRUE(FLog.Has("Obs added in session (KovNetId : 201, socket : "));

  // A linked spectator is told the session's state with no client id.
  FManager.ProcessNetworkEvent(1);
  const std::vector<Testing::TServerFrame> frames = FViewers[1]->Take();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Channel, 193);
  EXPECT_EQ(Testing::ReadBe32(frames[0].Body, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Testing::ReadBe32(frames[0].Body, 4), STATE_);

  // One that goes frees its place and stops watching; the socket goes with it.
  FStreams.RemoveSpectator(Network::TKovNetId(OBS_A));
  EXPECT_TRUE(FViewers[1]->SeesClose());
  EXPECT_TRUE(FStreams.CanAcceptNewObs());
  EXPECT_EQ(FReplays.GetCurrentRecorder()->GetWatchers(), 1u);
  Join(OBS_C, &reason);
  EXPECT_EQ(reason, uint32_t(OperationResult::Success));

  // With a cap of 0 nobody joins.
  FStreams.SetMaxSpectators(0);
  EXPECT_FALSE(FStreams.CanAcceptNewObs());
  Join(OBS_A, &reason);
  EXPECT_EQ(reason, uint32_t(OperationResult::Full));
}

TEST_F(SpectatorStreamsTest, StreamWaitsForTheDelayComesInPiecesJoinsIntoTheReplayAndEnds)
{
  StartRecording(2, 10);
  for (uint32_t tick = 0; tick < 20; ++tick)
    RecordTick(tick, 1000 + tick * 100);
  uint32_t reason = 0;
  TViewer* viewer = Join(OBS_A, &reason);
  ASSERT_EQ(reason, uint32_t(OperationResult::Success));
  ASSERT_EQ(viewer->Take().size(), 0u);
  FManager.ProcessNetworkEvent(1);
  ASSERT_EQ(viewer->Take().size(), 1u);  // the finalize message

  std::string stream;
  // Splits a pass's frames: the stream pieces are appended, the spectator events returned.
  auto take = [&](size_t* outPieces) {
    std::vector<std::string> events;
    *outPieces = 0;
    for (const Testing::TServerFrame& frame : viewer->Take())
      if (frame.Channel == 207)
      {
        EXPECT_EQ(Testing::ReadBe32(frame.Body, 0), 0u);
        EXPECT_LE(frame.Body.size(), 4u + TSpectatorStreams::SpectatorFrameDataMax);
        stream += frame.Body.substr(4);
        ++*outPieces;
      }
      else
      {
        EXPECT_EQ(frame.Channel, 209);
        events.push_back(frame.Body);
      }
    return events;
  };

  // While the delay runs: a waiting message with the whole seconds still to
  // wait (1 in the last second) on every pass, and the header with the game
  // information once; nothing more.
  size_t pieces = 0;
  const std::pair<double, uint32_t> waits[] = {{0.0, 2}, {0.1, 1}, {0.9, 1}, {1.5, 1}, {1.99, 1}};
  for (const auto& [at, secondsLeft] : waits)
  {
    Pass(At(at));
    const std::vector<std::string> events = take(&pieces);
    ASSERT_EQ(events.size(), 1u) << at;
    EXPECT_EQ(events[0], std::string("\x01", 1) + Testing::Be32Bytes(secondsLeft)) << at;
  }
  const size_t ticksStart = size_t(FReplays.GetCurrentRecorder()->GetTickStartPositions()[0]);
  EXPECT_EQ(stream, Recording(1).substr(0, ticksStart));

  // Half a second after the delay: the five ticks recorded then, one piece per pass.
  const size_t fiveTicks = size_t(FReplays.GetCurrentRecorder()->GetTickStartPositions()[5]);
  for (int pass = 0; pass < 10; ++pass)
  {
    Pass(At(2.5));
    EXPECT_TRUE(take(&pieces).empty());
    EXPECT_LE(pieces, 1u);
  }
  EXPECT_EQ(stream, Recording(1).substr(0, fiveTicks));

  // The game goes on and ends; the rest comes, then the end, once.
  for (uint32_t tick = 20; tick < 40; ++tick)
    RecordTick(tick, 3000);
  FReplays.EndRecording();
  const std::string replay = Recording(1);
  size_t ends = 0;
  for (int pass = 0; pass < 100; ++pass)
  {
    Pass(At(100));
    for (const std::string& event : take(&pieces))
    {
      EXPECT_EQ(event, std::string("\0\0\0\0\0", 5));
      ++ends;
    }
  }
  EXPECT_EQ(ends, 1u);
  // Joined, the stream is the replay apart from the header's size and checksum,
  // which were still zero when the header went out.
  ASSERT_EQ(stream.size(), replay.size());
  EXPECT_EQ(stream.substr(8, 8), std::string(8, '\0'));
  EXPECT_EQ(stream.substr(0, 8), replay.substr(0, 8));
  EXPECT_EQ(stream.substr(16), replay.substr(16));

  // A spectator joining after the end receives the final header, and all of it.
  TViewer* late = Join(OBS_B, &reason);
  ASSERT_EQ(reason, uint32_t(OperationResult::Success));
  std::string full;
  for (int pass = 0; pass < 100 && full.size() < replay.size(); ++pass)
  {
    Pass(At(101));
    for (const Testing::TServerFrame& frame : late->Take())
      if (frame.Channel == 207)
        full += frame.Body.substr(4);
  }
  EXPECT_EQ(full, replay);

  // The first stays until the time-out has passed since its end.
  Pass(At(100 + TIME_OUT_SEC_ - 0.5));
  EXPECT_NE(FStreams.GetSpectator(Network::TKovNetId(OBS_A)), nullptr);
  Pass(At(100 + TIME_OUT_SEC_ + 0.001));
  EXPECT_EQ(FStreams.GetSpectator(Network::TKovNetId(OBS_A)), nullptr);
  EXPECT_TRUE(FLog.Has("Closing spectator with id 201 (its stream ended 5 seconds ago)"));
  EXPECT_EQ(FReplays.GetCurrentRecorder()->GetWatchers(), 1u);
}

TEST_F(SpectatorStreamsTest, SpectatorThatDoesNotReadIsDroppedAndItsRecorderReleased)
{
  StartRecording(0, 1000);
  // About 800 KiB of ticks, all visible at once.
  for (uint32_t tick = 0; tick < 200; ++tick)
    RecordTick(tick, 4000);
  FReplays.EndRecording();
  const std::string replay = Recording(1);
  FStreams.SetSpectatorBacklogBytes(32 * 1024);
  uint32_t reason = 0;
  Join(OBS_A, &reason, 4096);
  ASSERT_EQ(reason, uint32_t(OperationResult::Success));
  TViewer* reader = Join(OBS_B, &reason);
  ASSERT_EQ(reason, uint32_t(OperationResult::Success));

  size_t largestBacklog = 0;
  std::string stream;
  for (int pass = 0; pass < 2000 && stream.size() < replay.size(); ++pass)
  {
    if (const TSpectator* stuck = FStreams.GetSpectator(Network::TKovNetId(OBS_A)))
      largestBacklog = std::max(largestBacklog, stuck->GetSocket()->PendingOutputSize());
    Pass(At(10));
    for (const Testing::TServerFrame& frame : reader->Take())
      if (frame.Channel == 207)
        stream += frame.Body.substr(4);
  }
  EXPECT_EQ(FStreams.GetSpectator(Network::TKovNetId(OBS_A)), nullptr);
  EXPECT_TRUE(FLog.Has("Dropping spectator with id 201 ("));
  // The server never held much more than the bound for it.
  EXPECT_LE(largestBacklog, FStreams.GetSpectatorBacklogBytes() + TSpectatorStreams::SpectatorFrameDataMax + 32);
  // The one that reads is not dropped and gets the whole replay.
  EXPECT_NE(FStreams.GetSpectator(Network::TKovNetId(OBS_B)), nullptr);
  EXPECT_EQ(stream, replay);

  // The finished recorder goes once it is no longer current and nobody watches it.
  FReplays.StartRecording(0, 10, nullptr);
  EXPECT_FALSE(FStreams.ClearUnusedReplays());
  FStreams.RemoveSpectator(Network::TKovNetId(OBS_B));
  EXPECT_TRUE(FStreams.ClearUnusedReplays());
  EXPECT_EQ(FReplays.GetRecorder(1), nullptr);
  EXPECT_TRUE(FViewers[0]->SeesClose());
  EXPECT_TRUE(reader->SeesClose());
}

TEST_F(SpectatorStreamsTest, SpectatorWithoutSocketIsGivenUpOnThePass)
{
  StartRecording(0, 10);
  uint32_t reason = 0;
  sockaddr_storage peer = {};
  ASSERT_TRUE(FStreams.LinkSpectator(nullptr, peer, Network::TKovNetId(OBS_A), &reason));
  EXPECT_EQ(FHost.FAttached, 0);
  EXPECT_EQ(FReplays.GetCurrentRecorder()->GetWatchers(), 1u);
  Pass(At(1));
  EXPECT_EQ(FStreams.GetSpectatorCount(), 0u);
  EXPECT_EQ(FReplays.GetCurrentRecorder()->GetWatchers(), 0u);
}
