// A client link over a real loopback connection: how the bytes a client sends
// are cut into frames for the owner whatever way they arrive, what the link
// refuses, the discarding mode, and the release of the socket.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/ClientLink.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LoopbackListener.h"
#include "TestSupport/LoopbackPeer.h"

using namespace Kovan;
using namespace std::chrono_literals;
using Dedicated::TClientLink;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr size_t MAX_FRAME = 64;

  // Records what the link hands over; can stop the reading after some frames.
  class TRecordingOwner final : public Dedicated::IClientLinkOwner
  {
  public:
    bool OnClientFrame(TClientLink&, const uint8_t* parFrame, uint16_t parSize) override
    {
      FFrames.emplace_back(reinterpret_cast<const char*>(parFrame), parSize);
      return FFrames.size() != FStopAfter;
    }
    void OnClientFramingFailed(TClientLink&) override { ++FFramingFailures; }
    void OnClientLinkError(TClientLink& parLink, short parWhat) override
    {
      FErrors.push_back(parLink.DescribeError(parWhat).c_str());
    }

    std::vector<std::string> FFrames;
    size_t FStopAfter = 0;
    int FFramingFailures = 0;
    std::vector<std::string> FErrors;
  };

  class ClientLinkTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(FListener.Ready());
      FPeer = std::make_unique<Testing::TLoopbackPeer>(FListener.Port());
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = FListener.Accept(peer);
      ASSERT_NE(socket, nullptr);
      FLink = std::make_unique<TClientLink>(FOwner, socket, peer);
      FLink->SetFrameHelper(&FHelper);
    }
    void TearDown() override { FLink.reset(); }

    void PumpUntil(const std::function<bool()>& parDone) { EXPECT_TRUE(Testing::PumpUntil(parDone, {&FManager})); }
    // Gives the loop time to deliver what was sent, when nothing should come of it.
    void PumpAWhile()
    {
      const auto end = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < end)
        FManager.ProcessNetworkEvent(2);
    }

    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    Testing::TLoopbackListener FListener{FManager};
    Network::TPacketHelperBase FHelper{MAX_FRAME};
    TRecordingOwner FOwner;
    std::unique_ptr<Testing::TLoopbackPeer> FPeer;
    std::unique_ptr<TClientLink> FLink;
  };
}

TEST_F(ClientLinkTest, FramesReachTheOwnerWholeHoweverTheBytesArrive)
{
  FLink->ReadFrames();
  const std::string first = Testing::Frame(194, "hello");
  const std::string second = Testing::Frame(195, std::string(MAX_FRAME - 1, 'x'));  // as long as a frame may be
  const std::string third = Testing::Frame(196, "");

  // One frame cut inside its length, then inside its body.
  ASSERT_TRUE(FPeer->Send(first.substr(0, 1)));
  PumpAWhile();
  ASSERT_TRUE(FPeer->Send(first.substr(1, 3)));
  PumpAWhile();
  EXPECT_TRUE(FOwner.FFrames.empty());
  EXPECT_EQ(FLink->GetPendingFrameSize(), 6u) << "the length is read, the body awaited";
  ASSERT_TRUE(FPeer->Send(first.substr(4)));
  PumpUntil([&] { return FOwner.FFrames.size() == 1; });

  // Several frames, and the start of another, in one read.
  ASSERT_TRUE(FPeer->Send(second + third + first.substr(0, 5)));
  PumpUntil([&] { return FOwner.FFrames.size() == 3; });
  ASSERT_TRUE(FPeer->Send(first.substr(5)));
  PumpUntil([&] { return FOwner.FFrames.size() == 4; });

  const std::vector<std::string> expected = {"\xC2hello", "\xC3" + std::string(MAX_FRAME - 1, 'x'), "\xC4", "\xC2hello"};
  EXPECT_EQ(FOwner.FFrames, expected);
  EXPECT_EQ(FOwner.FFramingFailures, 0);
  EXPECT_EQ(FLink->GetPendingFrameSize(), 0u);
}

TEST_F(ClientLinkTest, AnOwnerThatStopsGetsNoMoreFramesOfThatRead)
{
  // A pending login takes one frame per read; the rest waits for the next one.
  FOwner.FStopAfter = 1;
  FLink->ReadFrames();
  ASSERT_TRUE(FPeer->Send(Testing::Frame(1, "a") + Testing::Frame(2, "b")));
  PumpUntil([&] { return FOwner.FFrames.size() == 1; });
  PumpAWhile();
  EXPECT_EQ(FOwner.FFrames.size(), 1u);
  FLink->ReadAvailableFrames();
  EXPECT_EQ(FOwner.FFrames, (std::vector<std::string>{"\x01" "a", "\x02" "b"}));
}

TEST_F(ClientLinkTest, ALengthAboveTheFrameLimitIsRefused)
{
  FLink->ReadFrames();
  std::string tooLong = Testing::Frame(194, std::string(MAX_FRAME, 'x'));
  ASSERT_TRUE(FPeer->Send(tooLong.substr(0, 3)));
  PumpUntil([&] { return FOwner.FFramingFailures != 0; });
  EXPECT_TRUE(FOwner.FFrames.empty());

  // Without a frame helper nothing can be read as frames either.
  FLink->SetFrameHelper(nullptr);
  FLink->ReadAvailableFrames();
  EXPECT_EQ(FOwner.FFramingFailures, 2);
}

TEST_F(ClientLinkTest, DiscardingReadsEverythingAndStillReportsTheClose)
{
  FLink->DiscardInput();
  ASSERT_TRUE(FPeer->Send(Testing::Frame(194, "ignored") + std::string(100000, 'z')));
  // The close comes behind the bytes: when it is reported they were all read.
  FPeer.reset();
  PumpUntil([&] { return !FOwner.FErrors.empty(); });
  EXPECT_TRUE(FOwner.FFrames.empty());
  EXPECT_EQ(FOwner.FFramingFailures, 0);
  EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(FLink->GetSocket()->GetBufferEvent())), 0u) << "nothing piles up";
}

TEST_F(ClientLinkTest, ReleaseLeavesTheRateGroupAndClosesTheSocket)
{
  auto group = std::make_unique<Network::TRateLimitingGroup>();
  const timeval period = {1, 0};
  group->ConfigureRateLimiting(&FManager, 1 << 20, 1 << 20, &period);
  ASSERT_TRUE(group->AddConnectionToRateLimiting(FLink->GetSocket()));
  FLink->SetRateLimitingGroup(group.get());
  FLink->ReadFrames();
  ASSERT_TRUE(FPeer->Send(Testing::Frame(194, "hello").substr(0, 4)));
  PumpUntil([&] { return FLink->GetPendingFrameSize() != 0; });

  FLink->Release();
  EXPECT_EQ(FLink->GetSocket(), nullptr);
  EXPECT_EQ(FLink->GetPendingFrameSize(), 0u) << "a new socket starts with a new frame";
  EXPECT_TRUE(FPeer->SeesClose());
  FLink->Release();  // nothing more to release

  // Leaving the group early lets the group go while the client is still connected.
  Testing::TLoopbackPeer second(FListener.Port());
  sockaddr_storage peer = {};
  FLink->Reset(FListener.Accept(peer));
  ASSERT_TRUE(group->AddConnectionToRateLimiting(FLink->GetSocket()));
  FLink->LeaveRateLimitingGroup();
  EXPECT_EQ(FLink->GetSocket()->FRateLimitingGroup, nullptr);
  group.reset();
  FLink->Release();
  EXPECT_TRUE(second.SeesClose());
}
