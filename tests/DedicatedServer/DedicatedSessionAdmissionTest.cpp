// Admission in process, over real loopback connections: the link checks that
// need session state a client cannot set from outside (bans, the countdown,
// slave mode), a second verdict for one login, and the match-making link lost
// while a login's statistics read is in flight (its database goes right after);
// a dropped player's client that never closes, and a player that never reads;
// the closing of rejected logins and dropped players, up to the session going
// while some still run; a stop refusing the logins under way and every newcomer.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LoopbackListener.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/GenericSessionFixture.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/SessionLoop.h"
#include "TestSupport/TestDedicatedSession.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;
namespace OperationResult = Kovan::MMS::OperationResult;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  void QuietLog_(Network::LogSeverity::Type, const char*) {}

  // The operations' clock when a test moves it by hand, in milliseconds.
  double gOperationsNowMs = 0.0;
  THighPerformanceCounter OperationsClock_() { return THighPerformanceCounter(uint64_t(gOperationsNowMs * 1e6)); }

  // The frame of the disconnect channel with this reason, as a client receives it.
  std::string DisconnectFrame_(uint8_t parReason) { return Testing::Bytes({0x00, 0x06, 199, 0x00, 0x00, 0x00, 0x00, parReason}); }

  // True once the server has closed the peer's connection, whatever it sent before.
  bool SeesCloseAfterItsFrames_(Testing::TLoopbackPeer& parPeer)
  {
    for (;;)
    {
      pollfd p = {parPeer.Fd(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0)
        return false;
      char buffer[4096];
      const ssize_t n = recv(parPeer.Fd(), buffer, sizeof(buffer), 0);
      if (n <= 0)
        return true;
    }
  }

  // The session with the state that slave mode keeps.
  class TTestSession : public Testing::TTestDedicatedSession
  {
  public:
    using TTestDedicatedSession::TTestDedicatedSession;
    using TDedicatedSession::FAcceptNewClientInSlaveMode;
    using TDedicatedSession::FServices;
    using TDedicatedSession::FWaitedClientId;
  };

  class DedicatedSessionAdmissionTest : public Testing::TGenericSessionFixture<TTestSession>
  {
  protected:
    DedicatedSessionAdmissionTest() : TGenericSessionFixture("admission") {}
    void SetUp() override
    {
      Network::SetLoggingFn(&QuietLog_);
      ASSERT_NO_FATAL_FAILURE(TGenericSessionFixture::SetUp());
      StartSession();
    }
    void StartSession()
    {
      NewSession("");
      FSession->SetBannedClientsFileName(PathOf("banned_clients.ini").c_str());
      TDedicatedSessionServices services;
      services.AllowAllGameVersion = true;
      services.OperationManager = &FOperations;
      services.GetDatabaseAccesser = [this]() -> Network::TDatabaseAccesser* { return FAccesser.get(); };
      services.SendValidatePlayerToMms = [this](const MMS::TDedicatedMmsRequestValidatePlayer& parRequest) {
        FValidations.push_back(parRequest.UserId);
        return true;
      };
      TDedicatedSessionSettings settings;
      settings.SecondLengthMs = 600000;  // no countdown second passes during a test
      InitSession(services, &settings);
    }
    void TearDown() override
    {
      TGenericSessionFixture::TearDown();
      FAccesser.reset();
      FOperations.KillAllOperations(true);
      FPeers.clear();
      Network::SetLoggingFn(&Network::DefaultLogging);
    }

    // A client connection accepted on the server side.
    Network::TBufferEventSocket* Accept(sockaddr_storage& outPeer)
    {
      FPeers.push_back(std::make_unique<Testing::TLoopbackPeer>(FListener.Port()));
      Network::TBufferEventSocket* socket = FListener.Accept(outPeer);
      EXPECT_NE(socket, nullptr);
      return socket;
    }

    // A pending login that has passed its init message and its verdict.
    TUserWaitingForLogin* Pending(uint64_t parUserId, bool parMustBeWaitedHost = false)
    {
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = Accept(peer);
      auto* pending = new TUserWaitingForLogin(&FSession->GetAdmission(), socket, peer);
      pending->FUserId = Network::TKovNetId(parUserId);
      pending->FClientType = TClientType::Player;
      pending->FGameVersion = "1.0";
      pending->FMustBeWaitedHost = parMustBeWaitedHost;
      pending->FState = TUserLoginState::WaitingClientStats;
      return pending;
    }

    // The link checks' verdict for one login; an admitted login's socket goes to its user.
    uint32_t Link(uint64_t parUserId, bool parMustBeWaitedHost = false)
    {
      TUserWaitingForLogin* pending = Pending(parUserId, parMustBeWaitedHost);
      OperationResult::Type reason = OperationResult::Success;
      const bool linked = FSession->LinkPlayerInSessionIFP(pending, TUserStatistics(), &reason);
      if (linked)
        pending->ReleaseSocket();
      delete pending;
      return linked ? 0u : uint32_t(reason);
    }

    // The main loop's turns, the operations' time-outs included.
    void Pump(std::chrono::milliseconds parFor = 50ms)
    {
      Testing::RunSessionFor(FManager, *FSession, parFor, 2, &FOperations);
    }

    // A client's init message of version "1.0", framed.
    static std::string InitFrame_(uint64_t parUserId, uint8_t parClientType)
    {
      TDedicatedServerInitConnectionMessage init;
      init.UserId = parUserId;
      init.UserGameVersion = "1.0";
      init.ClientType = parClientType;
      char bytes[512];
      Network::TFixedBufferWriter writer(bytes, sizeof(bytes));
      EXPECT_EQ(Network::EncodeMessage(writer, init), 0);
      return Testing::Frame(Network::NETWORK_CHANNEL_DEDICATED_INIT_CONN, std::string(bytes, writer.Used()));
    }

    static MMS::TDedicatedMmsConfirmValidatePlayer Verdict_(uint64_t parUserId)
    {
      MMS::TDedicatedMmsConfirmValidatePlayer verdict;
      verdict.UserId = parUserId;
      verdict.Result = MMS::TDedicatedMmsValidatePlayerConnectionResult::Success;
      return verdict;
    }

    // A client logs in as a player up to its statistics read, on a database
    // that answers only when pumped (nothing here pumps it).
    void LogInUntilStatisticsRead(uint64_t parUserId)
    {
      FAccesser = std::make_unique<Network::TEmptyDatabaseAccesser>();
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = Accept(peer);
      FSession->AddNewUserPendingConnection(socket, peer);
      ASSERT_EQ(FSession->GetAdmission().GetNbPendingClients(), 1u);

      FPeers.back()->Send(InitFrame_(parUserId, TClientType::Player));
      for (int i = 0; i < 100 && FValidations.empty(); ++i)
        Pump(10ms);
      ASSERT_EQ(FValidations, std::vector<uint64_t>{parUserId});

      FSession->OnValidatePlayerPacketReceivedFromMms(Verdict_(parUserId));
      ASSERT_EQ(FOperations.GetRegisteredCount(), 1u) << "one statistics read";
    }

    std::unique_ptr<Network::TDatabaseAccesser> FAccesser;
    std::vector<uint64_t> FValidations;
    std::vector<std::unique_ptr<Testing::TLoopbackPeer>> FPeers;
  };
}

TEST_F(DedicatedSessionAdmissionTest, BansRefuseUntilTheirEnd)
{
  // The list's own ends are tested with it; here admission asks it.
  FSession->RequestBanClient(Network::TKovNetId(201), 0);  // for ever
  FSession->RequestBanClient(Network::TKovNetId(202), 1);  // an hour more
  FSession->RequestBanClientForNextGame(Network::TKovNetId(204));
  EXPECT_EQ(Link(201), uint32_t(OperationResult::BannedFromDedicatedServer));
  EXPECT_EQ(Link(202), uint32_t(OperationResult::BannedFromDedicatedServer));
  EXPECT_EQ(Link(204), uint32_t(OperationResult::BannedFromDedicatedServer));
  EXPECT_EQ(Link(203), 0u);
  FSession->RequestUnbanClient(Network::TKovNetId(202));
  EXPECT_EQ(Link(202), 0u);

  // A spectator is kept out by a ban as a player is.
  TUserWaitingForLogin* spectator = Pending(201);
  spectator->FClientType = TClientType::Obs;
  OperationResult::Type reason = OperationResult::Success;
  EXPECT_FALSE(FSession->LinkObsInSessionIFP(spectator, TUserStatistics(), &reason));
  EXPECT_EQ(reason, OperationResult::BannedFromDedicatedServer);
  delete spectator;
}

TEST_F(DedicatedSessionAdmissionTest, CountdownSlaveModeAndTheWaitedHost)
{
  TDedicatedSessionAbstractState* state = FSession->GetStateEngine()->GetCurrentState();
  state->FTimeRemainingInSec = 4;
  EXPECT_EQ(Link(301), uint32_t(OperationResult::NotAvailable));
  state->FTimeRemainingInSec = 5;
  EXPECT_EQ(Link(301), 0u);
  state->FTimeRemainingInSec = TDedicatedSessionAbstractState::InfiniteTimeRemaining;
  EXPECT_EQ(Link(301), uint32_t(OperationResult::AlreadyInSession));

  FSession->FServices.IsMmsSlave = true;
  FSession->FAcceptNewClientInSlaveMode = false;
  EXPECT_EQ(Link(302), uint32_t(OperationResult::NotAvailable));
  FSession->FAcceptNewClientInSlaveMode = true;
  FSession->FWaitedClientId = Network::TKovNetId(303);
  EXPECT_EQ(Link(302), uint32_t(OperationResult::NotAvailable));
  // Player 301 plays, so nobody can claim to be the awaited host.
  EXPECT_EQ(Link(303, true), uint32_t(OperationResult::Refused));
  EXPECT_EQ(Link(303), 0u);
  EXPECT_FALSE(FSession->FWaitedClientId.IsValid()) << "the awaited host came";
}

TEST_F(DedicatedSessionAdmissionTest, KickedPlayerLeavesTheRateLimitingGroupAtOnce)
{
  // The group may go before a kicked client closes (the process ending); a
  // member left in it would stop the process in libevent.
  auto group = std::make_unique<Network::TRateLimitingGroup>();
  const timeval period = {1, 0};
  group->ConfigureRateLimiting(&FManager, 1 << 20, 1 << 20, &period);
  FSession->FServices.UserRateLimiting = group.get();
  sockaddr_storage peer = {};
  Network::TBufferEventSocket* socket = Accept(peer);
  ASSERT_TRUE(group->AddConnectionToRateLimiting(socket));
  TDedicatedUser* user = FSession->LinkAdmittedPlayer(socket, peer, Network::TKovNetId(501), estring("1.0"), TUserStatistics());
  ASSERT_NE(user, nullptr);
  user->DisconnectUser(OperationResult::Kicked);
  FSession->FServices.UserRateLimiting = nullptr;
  group.reset();
}

TEST_F(DedicatedSessionAdmissionTest, RejectedLoginLeavesTheRateLimitingGroupAtOnce)
{
  // As for a kicked player: the rejected client's connection stays open until
  // it closes, but not in the group, which may go first.
  auto group = std::make_unique<Network::TRateLimitingGroup>();
  const timeval period = {1, 0};
  group->ConfigureRateLimiting(&FManager, 1 << 20, 1 << 20, &period);
  FSession->FServices.UserRateLimiting = group.get();
  TUserWaitingForLogin* pending = Pending(502);
  ASSERT_TRUE(group->AddConnectionToRateLimiting(pending->GetSocket()));
  FSession->OnConnectionWithPendingUserFailed(pending, OperationResult::Refused);
  ASSERT_EQ(FSession->GetAdmission().GetNbPendingClients(), 0u);
  FSession->FServices.UserRateLimiting = nullptr;
  group.reset();
}

TEST_F(DedicatedSessionAdmissionTest, LinkLostWhileStatisticsAreReadEndsTheLoginCleanly)
{
  ASSERT_NO_FATAL_FAILURE(LogInUntilStatisticsRead(401));
  // A second verdict for the same login starts no second read.
  FSession->OnValidatePlayerPacketReceivedFromMms(Verdict_(401));
  EXPECT_EQ(FOperations.GetRegisteredCount(), 1u);

  // The link goes, then its database; the read never answers.
  FSession->OnConnectToMmsStatusChanged(false);
  FAccesser.reset();
  EXPECT_EQ(FSession->GetAdmission().GetNbPendingClients(), 0u);
  EXPECT_EQ(FSession->GetAdmission().GetNbRejectedClients(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
  EXPECT_TRUE(FSession->GetUsers().empty());
  // The client sees its connection closed.
  char byte;
  const ssize_t n = recv(FPeers.back()->Fd(), &byte, 1, 0);
  EXPECT_EQ(n, 0);
}

TEST_F(DedicatedSessionAdmissionTest, AStatisticsReadThatTimesOutRejectsTheLogin)
{
  // The login's own limit is far away: the read's comes first.
  FSession->GetAdmission().SetLoginTimeoutMs(4000000000u);
  FOperations.SetClock(&OperationsClock_);
  gOperationsNowMs = 50000.0;
  Testing::TLogCapture log;
  ASSERT_NO_FATAL_FAILURE(LogInUntilStatisticsRead(402));
  gOperationsNowMs += 3600000.0 + 1.0;
  Pump(20ms);
  EXPECT_TRUE(log.Has("Statistics read for pending client 402 timed out"));
  EXPECT_TRUE(log.Has("Failed to get stats for pending client 402"));
  EXPECT_EQ(FSession->GetAdmission().GetNbPendingClients(), 0u);
  EXPECT_TRUE(FSession->GetUsers().empty());
  EXPECT_EQ(FPeers.back()->Receive(8), DisconnectFrame_(OperationResult::Failed));
  // Its closing ends once the client closes; nothing of the read is left.
  shutdown(FPeers.back()->Fd(), SHUT_WR);
  for (int i = 0; i < 200 && FSession->GetAdmission().GetNbRejectedClients() != 0; ++i)
    Pump(5ms);
  EXPECT_EQ(FSession->GetAdmission().GetNbRejectedClients(), 0u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

TEST_F(DedicatedSessionAdmissionTest, AKickedPlayersClientThatNeverClosesIsClosedWithinASecondWithoutKeepingWhatItSends)
{
  sockaddr_storage peer = {};
  Network::TBufferEventSocket* socket = Accept(peer);
  TDedicatedUser* user = FSession->LinkAdmittedPlayer(socket, peer, Network::TKovNetId(501), estring("1.0"), TUserStatistics());
  ASSERT_NE(user, nullptr);
  user->DisconnectUser(OperationResult::Kicked);
  // The client goes on sending and never closes.
  const int fd = FPeers.back()->Fd();
  const std::string junk(16 * 1024, 'x');
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 500ms)
  {
    const ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
      sent += size_t(n);
    Pump(5ms);
  }
  ASSERT_GT(sent, 256u * 1024);
  // Half a second on, the user is still waiting for its client: nothing it sent was kept.
  EXPECT_LT(evbuffer_get_length(bufferevent_get_input(socket->GetBufferEvent())), 64u * 1024);
  // Then the server closes the connection itself.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 3s)
  {
    Pump(20ms);
    char buffer[4096];
    for (;;)
    {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0)
        continue;
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(DedicatedSessionAdmissionTest, APlayerThatDoesNotReadWhatItIsSentIsDroppedOnceItsBacklogPassesTheLimit)
{
  sockaddr_storage peer = {};
  Network::TBufferEventSocket* socket = Accept(peer);
  // A small send buffer on the server's end: its output piles up in memory at once.
  const int small = 4096;
  ASSERT_EQ(setsockopt(socket->GetRealSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  TDedicatedUser* user = FSession->LinkAdmittedPlayer(socket, peer, Network::TKovNetId(502), estring("1.0"), TUserStatistics());
  ASSERT_NE(user, nullptr);
  const std::string frame(4000, 'y');
  size_t queued = 0;
  while (queued <= TDedicatedSession::PlayerBacklogHighWater + 1024 * 1024)
  {
    ASSERT_TRUE(socket->Write(frame.data(), frame.size()));
    queued += frame.size();
  }
  Pump(20ms);
  EXPECT_EQ(FSession->GetDedicatedClient(Network::TKovNetId(502)), nullptr) << "a player that reads nothing is dropped";
  // Just under the limit, a player is only slow: it stays.
  sockaddr_storage otherPeer = {};
  Network::TBufferEventSocket* other = Accept(otherPeer);
  ASSERT_EQ(setsockopt(other->GetRealSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_NE(FSession->LinkAdmittedPlayer(other, otherPeer, Network::TKovNetId(503), estring("1.0"), TUserStatistics()), nullptr);
  for (size_t bytes = 0; bytes + frame.size() < TDedicatedSession::PlayerBacklogHighWater - 512 * 1024; bytes += frame.size())
    ASSERT_TRUE(other->Write(frame.data(), frame.size()));
  Pump(20ms);
  EXPECT_NE(FSession->GetDedicatedClient(Network::TKovNetId(503)), nullptr);
}

TEST_F(DedicatedSessionAdmissionTest, ARejectedLoginIsToldWhyThenClosedOnceItsClientClosesOrItsSecondIsOver)
{
  FOperations.SetClock(&OperationsClock_);
  gOperationsNowMs = 50000.0;
  TAdmission& admission = FSession->GetAdmission();
  // A first frame on another channel: refused with Failed.
  sockaddr_storage peer = {};
  FSession->AddNewUserPendingConnection(Accept(peer), peer);
  Testing::TLoopbackPeer& first = *FPeers.back();
  ASSERT_TRUE(first.Send(Testing::Frame(Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA, "????d")));
  for (int i = 0; i < 200 && admission.GetNbRejectedClients() == 0; ++i)
    Pump(5ms);
  ASSERT_EQ(admission.GetNbRejectedClients(), 1u);
  EXPECT_EQ(admission.GetNbPendingClients(), 0u);
  Pump(20ms);
  EXPECT_EQ(first.Receive(8), DisconnectFrame_(OperationResult::Failed));
  EXPECT_FALSE(first.SeesClose(0));
  // Its client closes: the login ends.
  shutdown(first.Fd(), SHUT_WR);
  for (int i = 0; i < 200 && admission.GetNbRejectedClients() != 0; ++i)
    Pump(5ms);
  EXPECT_EQ(admission.GetNbRejectedClients(), 0u);
  EXPECT_TRUE(first.SeesClose());

  // A client that never closes is closed once its second is over, not before.
  FSession->OnConnectionWithPendingUserFailed(Pending(601), OperationResult::TimeOut);
  Testing::TLoopbackPeer& second = *FPeers.back();
  Pump(20ms);
  EXPECT_EQ(second.Receive(8), DisconnectFrame_(OperationResult::TimeOut));
  gOperationsNowMs += 1000.0;
  Pump(5ms);
  EXPECT_EQ(admission.GetNbRejectedClients(), 1u);
  EXPECT_FALSE(second.SeesClose(0));
  gOperationsNowMs += 101.0;
  Pump(5ms);
  EXPECT_EQ(admission.GetNbRejectedClients(), 0u);
  EXPECT_TRUE(second.SeesClose());
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

// A login whose statistics are still read when the stop comes is refused and
// told why at once, rather than closed without a word at the exit; a player or
// a spectator that sends its init message afterwards is refused as well, before
// its ticket goes to the match-making server.
TEST_F(DedicatedSessionAdmissionTest, AStopRefusesTheLoginsUnderWayAndEveryNewcomerAtItsInitMessage)
{
  TAdmission& admission = FSession->GetAdmission();
  ASSERT_NO_FATAL_FAILURE(LogInUntilStatisticsRead(401));
  Testing::TLoopbackPeer& reading = *FPeers.back();
  sockaddr_storage peer = {};
  FSession->AddNewUserPendingConnection(Accept(peer), peer);
  FSession->AddNewUserPendingConnection(Accept(peer), peer);
  ASSERT_EQ(admission.GetNbPendingClients(), 3u);

  FSession->BeginOrderlyStop();
  EXPECT_EQ(admission.GetNbPendingClients(), 2u) << "those still to send their init message wait for it";
  EXPECT_EQ(admission.GetNbRejectedClients(), 1u);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 1u) << "its closing alone: the statistics read has ended";
  Pump(20ms);
  EXPECT_EQ(reading.Receive(8), DisconnectFrame_(OperationResult::NotAvailable));

  const struct
  {
    uint64_t User;
    uint8_t ClientType;
  } newcomers[] = {{402, TClientType::Player}, {403, TClientType::Obs}};
  for (size_t i = 0; i < 2; ++i)
  {
    Testing::TLoopbackPeer& newcomer = *FPeers[FPeers.size() - 2 + i];
    ASSERT_TRUE(newcomer.Send(InitFrame_(newcomers[i].User, newcomers[i].ClientType)));
    for (int turn = 0; turn < 200 && admission.GetNbPendingClients() != 1 - i; ++turn)
      Pump(5ms);
    Pump(20ms);
    EXPECT_EQ(newcomer.Receive(8), DisconnectFrame_(OperationResult::NotAvailable)) << newcomers[i].User;
  }
  EXPECT_EQ(admission.GetNbPendingClients(), 0u);
  EXPECT_EQ(FValidations, std::vector<uint64_t>{401}) << "no newcomer's ticket was sent";
  EXPECT_TRUE(FSession->GetUsers().empty());
}

TEST_F(DedicatedSessionAdmissionTest, TheSessionGoingEndsEveryClosingStillRunning)
{
  // Through PrepareDestroySession, as the server quits, and through the destructor alone.
  for (const bool prepared : {true, false})
  {
    SCOPED_TRACE(prepared ? "prepared" : "destroyed only");
    const size_t firstPeer = FPeers.size();
    sockaddr_storage peer = {};
    TDedicatedUser* kicked = FSession->LinkAdmittedPlayer(Accept(peer), peer, Network::TKovNetId(701), estring("1.0"), TUserStatistics());
    ASSERT_NE(kicked, nullptr);
    kicked->DisconnectUser(OperationResult::Kicked);
    FSession->OnConnectionWithPendingUserFailed(Pending(702), OperationResult::Full);
    FSession->AddNewUserPendingConnection(Accept(peer), peer);  // still logging in
    Pump(20ms);
    EXPECT_EQ(FSession->GetNbUsersBeingDropped(), 1u);
    EXPECT_EQ(FSession->GetAdmission().GetNbRejectedClients(), 1u);
    EXPECT_EQ(FOperations.GetRegisteredCount(), 2u);

    if (prepared)
      FSession->PrepareDestroySession();
    FSession.reset();
    // Nothing is left to the operation manager, which outlives the session; every client sees its connection closed.
    EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
    for (size_t i = firstPeer; i < FPeers.size(); ++i)
      EXPECT_TRUE(SeesCloseAfterItsFrames_(*FPeers[i])) << "client " << i - firstPeer;
    StartSession();
  }
}
