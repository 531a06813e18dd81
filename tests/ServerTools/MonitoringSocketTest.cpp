/*
 * Checks the monitoring socket over real loopback connections. A fixture starts a fresh monitor on
 * a free low port and turns the socket manager's event loop until a condition holds. Tests connect
 * clients, check exact log lines built the way the server formats peers and descriptors, and check
 * what each client receives after broadcasts. They cover three behaviours: input is discarded
 * while broadcasts reach everyone, a reader that stops reading is dropped after the write
 * time-out, and clients are capped in number and dropped on a connection reset.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/MonitoringSocket.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LoopbackPeer.h"

using namespace Kovan;
using namespace Kovan::ServerTools;
using Kovan::Testing::TLoopbackPeer;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  // True when a line is exactly the text.
  bool Logged(const std::string& parText)
  {
    // Captured log lines are whole lines, so a match needs the full text and not a part of it.
    const std::vector<std::string>& lines = Kovan::Testing::TLogCapture::Lines();
    return std::find(lines.begin(), lines.end(), parText) != lines.end();
  }

  class MonitoringSocketTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      signal(SIGPIPE, SIG_IGN);  // as the server does: a closed peer is an error result, not a signal
      // A port below the ephemeral range cannot be taken by another process's outgoing connection
      // before the listener binds it.
      FPort = uint16_t(Kovan::Testing::FindFreeLowPort());
      FMonitor = std::make_unique<TMonitoringSocket>();
    }
    void TearDown() override
    {
      // Destroys the monitor and its client sockets here, while the manager and the log capture it
      // may write to still exist.
      FMonitor.reset();
    }
    bool Pump(const std::function<bool()>& parDone, int parLimitMs = 5000)
    {
      return Kovan::Testing::PumpUntil(parDone, {&FManager}, std::chrono::milliseconds(parLimitMs));
    }
    void PumpFor(int parMs)
    {
      // The condition is never true, so this turns the event loop for the whole parMs.
      Pump([] { return false; }, parMs);
    }
    // Connects a client and waits until the monitor holds it.
    std::unique_ptr<TLoopbackPeer> Connect(int parReceiveBuffer = 0)
    {
      // Counting first lets Connect wait for exactly one more client, whatever the monitor already
      // holds.
      const size_t before = FMonitor->GetClients().size();
      auto peer = std::make_unique<TLoopbackPeer>(FPort);
      // A small receive buffer makes the kernel side of a non-reading client fill after little
      // data.
      if (parReceiveBuffer > 0)
        setsockopt(peer->Fd(), SOL_SOCKET, SO_RCVBUF, &parReceiveBuffer, sizeof parReceiveBuffer);
      EXPECT_TRUE(peer->Connected());
      EXPECT_TRUE(Pump([&] { return FMonitor->GetClients().size() == before + 1; }));
      return peer;
    }
    // The peer as the server's log writes it: an IPv4-mapped address when the
    // listener is dual-stack (as the accepted descriptor of a client shows).
    std::string PeerText(const TLoopbackPeer& parPeer) const
    {
      sockaddr_storage server{};
      socklen_t length = sizeof server;
      // The family is read from the listener's accepted descriptor of client 0; every client comes
      // through the same listener, so it holds for any peer.
      getsockname(FMonitor->GetClients()[0]->GetRealSocket(), reinterpret_cast<sockaddr*>(&server), &length);
      sockaddr_storage storage{};
      if (server.ss_family == AF_INET6)
      {
        auto& mapped = reinterpret_cast<sockaddr_in6&>(storage);
        mapped.sin6_family = AF_INET6;
        // The port is the client's own bound port, which is what the server sees as the peer port.
        mapped.sin6_port = htons(Kovan::Testing::BoundPort(parPeer.Fd()));
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      }
      else
      {
        auto& plain = reinterpret_cast<sockaddr_in&>(storage);
        plain.sin_family = AF_INET;
        plain.sin_port = htons(Kovan::Testing::BoundPort(parPeer.Fd()));
        plain.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      }
      // Formatted by the same helper the server uses, so the text compares equal to its log line.
      const estring text = Network::FormatConnectionInfoWithPeerInfo(storage);
      return std::string(text.c_str(), text.size());
    }
    // Gives the monitor's descriptor number as text, the way the "(Socket : N)" log lines show it.
    std::string Descriptor(size_t parIndex) const { return std::to_string(FMonitor->GetClients()[parIndex]->GetRealSocket()); }

    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    std::unique_ptr<TMonitoringSocket> FMonitor;
    uint16_t FPort = 0;
    Kovan::Testing::TLogCapture FLog;
  };
}

TEST_F(MonitoringSocketTest, BroadcastsToEveryClientAndIgnoresTheirInput)
{
  ASSERT_TRUE(FMonitor->InitializeSocket(&FManager, FPort));
  // If this reached anyone, the 16-byte receives further down would start with "nobody" instead of
  // "load".
  FMonitor->SendMonitoringMessage("nobody", 6);  // with no client: nothing

  std::vector<std::unique_ptr<TLoopbackPeer>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(Connect());
  EXPECT_TRUE(Logged("New monitoring connection in progress (clear text)"));
  EXPECT_TRUE(Logged("New monitoring connection validated -> " + PeerText(*clients[0]) + " (Socket : " + Descriptor(0) + ")")) << FLog.Lines()[1];

  // Input is read and thrown away; a client that closes its sending side stays and keeps reading.
  ASSERT_TRUE(clients[1]->Send(std::string(100000, 'x')));
  // A half-closed client sends end of file, and it must still be kept as a reader.
  ASSERT_EQ(shutdown(clients[2]->Fd(), SHUT_WR), 0);
  PumpFor(100);
  ASSERT_EQ(FMonitor->GetClients().size(), 3u);

  FMonitor->SendMonitoringMessage("load 0.25\n", 10);
  // The length is given explicitly because the message begins with a zero byte; 2 control bytes
  // plus " raw" make 6.
  FMonitor->SendMonitoringMessage("\x00\x01 raw", 6);
  PumpFor(50);
  for (auto& client : clients)
    EXPECT_EQ(client->Receive(16, 2000), std::string("load 0.25\n\x00\x01 raw", 16));
  EXPECT_EQ(FMonitor->GetClients().size(), 3u);
}

TEST_F(MonitoringSocketTest, DropsAStalledReaderAfterTheWriteTimeOut)
{
  FMonitor->SetSettings({/*WriteTimeOutSeconds*/ 1, /*MaxClients*/ 64});
  ASSERT_TRUE(FMonitor->InitializeSocket(&FManager, FPort));
  auto reader = Connect();
  auto stalled = Connect(4096);  // never reads
  // The pointer is taken while the stalled client is still at index 1; after it is dropped, index
  // 1 no longer exists.
  Network::TBufferEventSocket* stalledSocket = FMonitor->GetClients()[1];
  const std::string closedLine = "Monitoring connection closed (Socket : " + Descriptor(1) + ")";

  // Fill the stalled client's buffers; the reader keeps up.
  const std::string chunk(64 * 1024, 'm');
  size_t sent = 0, read = 0;
  // At most 400 chunks of 64 KiB. The loop stops once 512 KiB wait unsent for the stalled client,
  // and the reader is drained on each round so that it never falls behind.
  for (int i = 0; i < 400 && stalledSocket->PendingOutputSize() < 512 * 1024; ++i)
  {
    FMonitor->SendMonitoringMessage(chunk.data(), chunk.size());
    sent += chunk.size();
    FManager.ProcessNetworkEvent(2);
    // A wait of 0 takes only what has already arrived, so the loop never blocks on the reader.
    read += reader->Receive(sent - read, 0).size();
  }
  ASSERT_GE(stalledSocket->PendingOutputSize(), 512u * 1024u) << "the stalled client's buffers never filled";

  // No progress for the time-out: dropped, the reader kept.
  EXPECT_TRUE(Pump(
    [&] {
      read += reader->Receive(sent - read, 0).size();
      return FMonitor->GetClients().size() == 1;
    },
    10000));
  EXPECT_TRUE(Logged(closedLine));
  ASSERT_EQ(FMonitor->GetClients().size(), 1u);
  Pump([&] {
    read += reader->Receive(sent - read, 0).size();
    // Everything broadcast must still reach the reader after its neighbour is dropped.
    return read == sent;
  });
  EXPECT_EQ(read, sent);
  // With no settings given, the write time-out is 5 seconds.
  EXPECT_EQ(TMonitoringSettings().WriteTimeOutSeconds, 5);
}

TEST_F(MonitoringSocketTest, DropsClientsOnErrorsAndCapsTheirNumber)
{
  FMonitor->SetSettings({/*WriteTimeOutSeconds*/ 5, /*MaxClients*/ 2});
  ASSERT_TRUE(FMonitor->InitializeSocket(&FManager, FPort));
  auto first = Connect();
  auto second = Connect();

  // A third is closed at once.
  TLoopbackPeer third(FPort);
  PumpFor(100);
  // With MaxClients 2 already reached, the third connection is accepted and then closed straight
  // away.
  EXPECT_TRUE(third.SeesClose(2000));
  EXPECT_EQ(FMonitor->GetClients().size(), 2u);
  EXPECT_TRUE(Logged("Monitoring connection refused -> " + PeerText(third) + " (too many clients)"));

  // A client that resets its connection is dropped: an error, unlike a plain close.
  const std::string closedLine = "Monitoring connection closed (Socket : " + Descriptor(0) + ")";
  // Lingering on with a zero time makes the close below send a reset instead of a normal end of
  // file.
  const linger abort = {1, 0};
  setsockopt(first->Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  first.reset();
  EXPECT_TRUE(Pump([&] { return FMonitor->GetClients().size() == 1; }));
  FMonitor->SendMonitoringMessage("tick\n", 5);
  PumpFor(50);
  EXPECT_TRUE(Logged(closedLine));
  // Only the surviving client is still written to, and it gets the tick.
  EXPECT_EQ(second->Receive(5, 2000), "tick\n");

  // Room again for a new client.
  auto fresh = Connect();
  EXPECT_EQ(FMonitor->GetClients().size(), 2u);
}
