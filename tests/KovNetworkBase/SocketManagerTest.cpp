#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ScratchDirectory.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::Frame;
using Kovan::Testing::PumpUntil;
using Kovan::Testing::TLoopbackPeer;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // A framed server on a listening socket: each accepted connection becomes a
  // buffered-event socket whose frames are collected; a link that fails or sends
  // an oversize frame is dropped, as the client links do.
  class TFramedServer
  {
  public:
    TFramedServer(TSocketInterfaceManagerForLibEvent& parManager, bool parTls = false) : FManager(parManager), FHelper(4096), FTls(parTls)
    {
      FListen.reset(CreateNewListenConnectionSocket(&FManager, "0"));
      if (FListen)
        FManager.SetCallbackForSocket(FListen.get(), true, false, -1, &TFramedServer::OnAccept, this);
    }
    ~TFramedServer()
    {
      EXPECT_EQ(FWatchedAfterDrops, 0);
      FLinks.clear();
      FListen.reset();
    }
    uint16_t Port() const { return FListen ? Testing::BoundPort(FListen->GetRealSocket()) : 0; }

    struct TLink
    {
      TFramedServer* FServer;
      std::unique_ptr<TBufferEventSocket> FSocket;
      uint16_t FSizeToRead = 0;
    };

    std::vector<std::string> FFrames;
    std::vector<std::unique_ptr<TLink>> FLinks;
    size_t FDropped = 0;
    // Events that still watched a dropped link's descriptor once it was closed.
    int FWatchedAfterDrops = 0;
    bool FEcho = false;
    TSocketInterfaceManagerForLibEvent& FManager;
    TPacketHelperBase FHelper;
    std::unique_ptr<TNativeSocket> FListen;
    bool FTls;

  private:
    static void OnAccept(int fd, short what, void* data)
    {
      TFramedServer* self = static_cast<TFramedServer*>(data);
      for (;;)
      {
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0)
          return;
        SetSocketModeNonBlocking(client);
        auto link = std::make_unique<TLink>();
        link->FServer = self;
        link->FSocket.reset(self->FTls ? new TBufferEventSocket(client, &self->FManager, true) : new TBufferEventSocket(client, &self->FManager));
        self->FManager.SetDataToGetWhenTriggeredForBufferEventSocket(link->FSocket.get(), link.get());
        self->FManager.SetErrorCallbackForBufferEventSocket(link->FSocket.get(), &TFramedServer::OnError);
        self->FManager.SetDataCallbackForBufferEventSocket(link->FSocket.get(), true, false, &TFramedServer::OnRead);
        self->FLinks.push_back(std::move(link));
      }
    }
    static void OnRead(bufferevent*, void* data)
    {
      TLink* link = static_cast<TLink*>(data);
      TFramedServer* self = link->FServer;
      uint16_t got = 0;
      for (;;)
      {
        if (!self->FHelper.ReceivePacket(link->FSocket.get(), link->FSizeToRead, got))
        {
          Drop(link);
          return;
        }
        if (got == 0)
          return;
        const std::string frame(self->FHelper.GetBufferForPacket(), got);
        self->FFrames.push_back(frame);
        if (self->FEcho)
          self->FHelper.SendPacket(link->FSocket.get(), frame.data(), got);
      }
    }
    // A finished TLS handshake is reported here too; anything else ends the link.
    static void OnError(bufferevent*, short what, void* data)
    {
      if (what != BEV_EVENT_CONNECTED)
        Drop(static_cast<TLink*>(data));
    }
    static void Drop(TLink* link)
    {
      TFramedServer* self = link->FServer;
      ++self->FDropped;
      const SOCKET fd = link->FSocket->GetRealSocket();
      link->FSocket->Close();
      self->FWatchedAfterDrops += Testing::EventsWatching(self->FManager.GetEventBase(), fd);
    }
  };
}

TEST(SocketManagerTest, ServerModeWithoutCertificateStillRuns)
{
  // Works in a scratch directory, so the TLS files of the server mode are the test's own.
  Testing::TScratchDirectory scratch("socketmanager", true);
  Testing::TLogCapture log;
  const int32_t errors = globNetworkLogError;
  TSocketInterfaceManagerForLibEvent manager(true);
  EXPECT_EQ(manager.GetSslServerContext(), nullptr);
  EXPECT_EQ(manager.GetSslClientContext(), nullptr);
  ASSERT_NE(manager.GetEventBase(), nullptr);
  EXPECT_EQ(log.Count("Couldn't read 'pkey' or 'cert' file.  To generate a key\nand self-signed certificate, run:\n  openssl genrsa -out pkey 2048\n"
                      "  openssl req -new -key pkey -out cert.req\n  openssl x509 -req -days 365 -in cert.req -signkey pkey -out cert"),
            1u);
  EXPECT_EQ(globNetworkLogError, errors + 1);
  ASSERT_GE(log.Lines().size(), 4u);
  EXPECT_EQ(log.Lines()[1].rfind("Starting Libevent 2.1", 0), 0u);
  EXPECT_EQ(log.Lines()[2], "Available methods are : ");
  EXPECT_EQ(log.Lines()[3].rfind("    ", 0), 0u);
  EXPECT_EQ(log.Count("Using Libevent with backend method epoll"), 1u);
  EXPECT_EQ(log.Lines().back(), "");

  TSocketInterfaceManagerForLibEvent client(false);
  EXPECT_NE(client.GetSslClientContext(), nullptr);
  EXPECT_EQ(client.GetSslServerContext(), nullptr);
}

TEST(SocketManagerTest, ServerModeWithoutAUsablePairHasNoContext)
{
  Testing::TScratchDirectory scratch("socketmanager", true);
  ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -keyout good.pkey -out good.cert -days 1 -subj /CN=localhost"
                        " >/dev/null 2>&1"),
            0);
  struct TCase
  {
    const char* Name;
    const char* Commands;  // leaves the files the case needs in place
  };
  const TCase cases[] = {
    {"certificate only", "cp good.cert mmsserver.cert"},
    {"key only", "cp good.pkey mmsserver.pkey"},
    {"key unreadable as one", "cp good.cert mmsserver.cert && echo nonsense > mmsserver.pkey"},
    {"certificate and key of another pair",
     "cp good.cert mmsserver.cert && openssl genrsa -out mmsserver.pkey 2048 >/dev/null 2>&1"},
  };
  for (const TCase& c : cases)
  {
    ASSERT_EQ(std::system((std::string("rm -f mmsserver.cert mmsserver.pkey && ") + c.Commands).c_str()), 0) << c.Name;
    Testing::TLogCapture log;
    TSocketInterfaceManagerForLibEvent manager(true);
    EXPECT_EQ(manager.GetSslServerContext(), nullptr) << c.Name;
    EXPECT_EQ(log.Count("Couldn't read 'pkey' or 'cert' file.  To generate a key\nand self-signed certificate, run:\n  openssl genrsa -out pkey 2048\n"
                        "  openssl req -new -key pkey -out cert.req\n  openssl x509 -req -days 365 -in cert.req -signkey pkey -out cert"),
              1u)
      << c.Name;
    EXPECT_NE(manager.GetEventBase(), nullptr) << c.Name;
  }
}

TEST(SocketManagerTest, BoundedLoopAndPersistentEvents)
{
  Testing::TLogCapture log;
  TSocketInterfaceManagerForLibEvent manager(false);
  const auto start = std::chrono::steady_clock::now();
  manager.ProcessNetworkEvent(25);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(24));

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TNativeSocket socket(pair[0], &manager);
  struct TCounts { int first = 0, second = 0, timeouts = 0; } counts;
  auto first = [](int, short, void* d) { ++static_cast<TCounts*>(d)->first; };
  auto second = [](int, short what, void* d) {
    if (what & EV_TIMEOUT)
      ++static_cast<TCounts*>(d)->timeouts;
    if (what & EV_READ)
      ++static_cast<TCounts*>(d)->second;
  };
  manager.SetCallbackForSocket(&socket, true, false, 0, first, &counts);
  manager.SetCallbackForSocket(&socket, true, false, 1, second, &counts);
  ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
  manager.ProcessNetworkEvent(20);
  EXPECT_EQ(counts.first, 0);
  EXPECT_GE(counts.second, 1);  // persistent and level-triggered while the byte waits
  char byte;
  ASSERT_EQ(recv(pair[0], &byte, 1, 0), 1);
  EXPECT_TRUE(PumpUntil([&] { return counts.timeouts >= 2; }, {&manager}, std::chrono::milliseconds(4000)));

  // Freeing the socket takes its event out; a socket without one is ignored.
  EXPECT_TRUE(manager.HasEventFor(&socket));
  socket.Close();
  EXPECT_FALSE(manager.HasEventFor(&socket));
  manager.FreeSocketInterface(&socket);

  // A closed socket has no descriptor to watch.
  manager.SetCallbackForSocket(&socket, true, false, -1, first, &counts);
  EXPECT_EQ(log.Count("TSocketInterfaceManagerForLibEvent::SetCallbackForSocket() -> parSocket is not valid !"), 1u);
  manager.FreeSocketInterface(&socket);
  close(pair[1]);
}

// The session closes a tick in the pass after the one that waits for it, so a
// pass must never end before its time: one that ends early makes the tick wait
// a whole further pass. Passes of a few milliseconds fall between the ticks of
// a coarse clock, where an early end shows.
TEST(SocketManagerTest, PassesNeverEndBeforeTheirTime)
{
  Testing::TLogCapture log;
  TSocketInterfaceManagerForLibEvent manager(false);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TNativeSocket socket(pair[0], &manager);
  int reads = 0;
  manager.SetCallbackForSocket(&socket, true, false, 0, [](int fd, short, void* d) {
    char byte;
    if (recv(fd, &byte, 1, 0) == 1)
      ++*static_cast<int*>(d);
  }, &reads);
  for (unsigned ms = 1; ms <= 30; ++ms)
  {
    // Every third pass also wakes for a read first, which must not end it.
    if (ms % 3 == 0)
    {
      ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    manager.ProcessNetworkEvent(ms % 7 + 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms % 7 + 1)) << ms;
  }
  EXPECT_EQ(reads, 10);
  manager.FreeSocketInterface(&socket);
  close(pair[1]);
}

TEST(SocketManagerTest, ListenSocketsAreDualStackAndReportBusyPorts)
{
  Testing::TLogCapture log;
  TSocketInterfaceManagerForLibEvent manager(false);
  std::unique_ptr<TNativeSocket> listen(CreateNewListenConnectionSocket(&manager, "0"));
  ASSERT_NE(listen, nullptr);
  const uint16_t port = Testing::BoundPort(listen->GetRealSocket());
  TLoopbackPeer v4(port);
  EXPECT_TRUE(v4.Connected());
  if (access("/proc/net/if_inet6", F_OK) == 0)
  {
    TLoopbackPeer v6(port, true);
    EXPECT_TRUE(v6.Connected());
  }

  // A port held by someone else: the bind failure, then the summary line.
  std::unique_ptr<TNativeSocket> busy(CreateNewListenConnectionSocket(&manager, port));
  EXPECT_EQ(busy, nullptr);
  EXPECT_GE(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines().back(), "Server Error : Users won't be able to connect to MMS");
  EXPECT_EQ(log.Lines()[log.Lines().size() - 2].rfind("TMainServerTask::InitNewConnectionSocket() -> Bind for UserConnection failed(", 0), 0u);
  EXPECT_EQ(CreateNewListenConnectionSocket(&manager, "not-a-port"), nullptr);
}

TEST(SocketManagerTest, FramesOverLoopback)
{
  Testing::TLogCapture log;
  TSocketInterfaceManagerForLibEvent manager(false);
  TFramedServer server(manager);
  ASSERT_NE(server.Port(), 0);
  TLoopbackPeer peer(server.Port());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(PumpUntil([&] { return server.FLinks.size() == 1; }, {&manager}));

  // One byte at a time, the loop running between bytes.
  const std::string first = Frame(193, "hello");
  for (char c : first)
  {
    ASSERT_TRUE(peer.Send(std::string(1, c)));
    manager.ProcessNetworkEvent(2);
  }
  ASSERT_TRUE(PumpUntil([&] { return server.FFrames.size() == 1; }, {&manager}));
  EXPECT_EQ(server.FFrames[0], std::string("\xC1hello"));

  // Back to back in one write, with empty frames between them.
  std::string burst;
  for (int i = 0; i < 50; ++i)
    burst += Frame(194, std::string(static_cast<size_t>(i), static_cast<char>(i))) + std::string(2, '\0');
  ASSERT_TRUE(peer.Send(burst));
  ASSERT_TRUE(PumpUntil([&] { return server.FFrames.size() == 51; }, {&manager}));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(server.FFrames[1 + i], std::string(1, '\xC2') + std::string(static_cast<size_t>(i), static_cast<char>(i)));

  // An empty frame last of all, then the largest allowed frame.
  ASSERT_TRUE(peer.Send(std::string(2, '\0') + Frame(195, std::string(4095, 'm'))));
  ASSERT_TRUE(PumpUntil([&] { return server.FFrames.size() == 52; }, {&manager}));
  EXPECT_EQ(server.FFrames.back().size(), 4096u);
  EXPECT_EQ(server.FDropped, 0u);

  // Echoed frames come back whole.
  server.FEcho = true;
  ASSERT_TRUE(peer.Send(Frame(196, "ping")));
  ASSERT_TRUE(PumpUntil([&] { return server.FFrames.size() == 53; }, {&manager}));
  manager.ProcessNetworkEvent(5);
  EXPECT_EQ(peer.Receive(7), Frame(196, "ping"));

  // An oversize frame: nothing more is read and the link is dropped.
  ASSERT_TRUE(peer.Send(std::string("\x10\x01", 2) + std::string(4097, 'o')));
  ASSERT_TRUE(PumpUntil([&] { return server.FDropped == 1; }, {&manager}));
  EXPECT_EQ(server.FFrames.size(), 53u);
  EXPECT_TRUE(peer.SeesClose());
}

TEST(SocketManagerTest, PeerClosingIsAnEndOfFile)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  TFramedServer server(manager);
  {
    TLoopbackPeer peer(server.Port());
    ASSERT_TRUE(PumpUntil([&] { return server.FLinks.size() == 1; }, {&manager}));
    ASSERT_TRUE(peer.Send(Frame(193, "bye")));
  }
  ASSERT_TRUE(PumpUntil([&] { return server.FDropped == 1; }, {&manager}));
  EXPECT_EQ(server.FFrames.size(), 1u);
}

TEST(SocketManagerTest, ConnectingThroughTheResolver)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  TFramedServer server(manager);
  // No name servers: a numeric address needs none.
  evdns_base* resolver = evdns_base_new(manager.GetEventBase(), 0);
  ASSERT_NE(resolver, nullptr);
  {
    TBufferEventSocket client(-1, &manager);
    struct TState { bool FConnected = false; short FOther = 0; } state;
    manager.SetDataToGetWhenTriggeredForBufferEventSocket(&client, &state);
    manager.SetErrorCallbackForBufferEventSocket(&client, [](bufferevent*, short what, void* data) {
      TState* s = static_cast<TState*>(data);
      if (what & BEV_EVENT_CONNECTED)
        s->FConnected = true;
      else
        s->FOther = what;
    });
    ASSERT_EQ(client.Connect(resolver, AF_UNSPEC, "127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(PumpUntil([&] { return state.FConnected || state.FOther != 0; }, {&manager}));
    ASSERT_TRUE(state.FConnected);
    TPacketHelperBase helper(4096);
    EXPECT_TRUE(helper.EncodeAndSendMessageTo(&client, 227, uint8_t(0)));
    ASSERT_TRUE(PumpUntil([&] { return server.FFrames.size() == 1; }, {&manager}));
    EXPECT_EQ(server.FFrames[0], std::string("\xE3\x00", 2));
  }
  evdns_base_free(resolver, 1);
}

// A link closed while the resolver still looks its name up, as the link to the
// match-making server is at its connect time-out: the look-up's end, which
// comes later, must not make libevent watch the closed descriptor again.
TEST(SocketManagerTest, LinkClosedWhileItsNameIsLookedUp)
{
  Testing::TLibEventLogCapture libEventLog;
  TSocketInterfaceManagerForLibEvent manager(false);
  // A name server on 127.0.0.1 that answers when the test says.
  const int nameServer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = Testing::LoopbackAddress(0);
  ASSERT_EQ(bind(nameServer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  evdns_base* resolver = evdns_base_new(manager.GetEventBase(), 0);
  ASSERT_NE(resolver, nullptr);
  ASSERT_EQ(evdns_base_nameserver_ip_add(resolver, ("127.0.0.1:" + std::to_string(Testing::BoundPort(nameServer))).c_str()), 0);
  {
    // Made as the link is: the descriptor first, then the connection by name.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    SetSocketModeNonBlocking(fd);
    TBufferEventSocket link(fd, &manager);
    ASSERT_EQ(link.Connect(resolver, AF_INET, "mms.kovan-test.invalid", 10000), 0);
    unsigned char query[512];
    sockaddr_storage asker;
    socklen_t askerSize = sizeof(asker);
    ssize_t queryLength = -1;
    ASSERT_TRUE(PumpUntil(
      [&] {
        queryLength = recvfrom(nameServer, query, sizeof(query), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&asker), &askerSize);
        return queryLength >= 12;
      },
      {&manager}));
    link.Close();
    EXPECT_EQ(Testing::EventsWatching(manager.GetEventBase(), fd), 0);

    // The answer, "no such name": the query with the answer bit and the code set.
    query[2] |= 0x80;
    query[3] = static_cast<unsigned char>((query[3] & 0xF0) | 3);
    ASSERT_EQ(sendto(nameServer, query, size_t(queryLength), 0, reinterpret_cast<sockaddr*>(&asker), askerSize), queryLength);
    for (int i = 0; i < 20; ++i)
      manager.ProcessNetworkEvent(1);
    EXPECT_EQ(Testing::EventsWatching(manager.GetEventBase(), fd), 0);
  }
  EXPECT_TRUE(libEventLog.Lines().empty()) << libEventLog.Lines().front();
  evdns_base_free(resolver, 1);
  close(nameServer);
}

TEST(SocketManagerTest, RateLimitingGroup)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  TRateLimitingGroup group;
  EXPECT_TRUE(group.RemoveConnectionFromRateLimiting(nullptr));
  const timeval second = {1, 0};
  group.ConfigureRateLimiting(&manager, size_t(1) << 30, size_t(1) << 30, &second);
  ASSERT_NE(group.FGroup, nullptr);
  group.ConfigureRateLimiting(&manager, size_t(1) << 30, size_t(1) << 30, &second);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SetSocketModeNonBlocking(pair[0]);
  TBufferEventSocket socket(pair[0], &manager);
  EXPECT_TRUE(group.AddConnectionToRateLimiting(&socket));
  EXPECT_TRUE(group.RemoveConnectionFromRateLimiting(&socket));
  socket.Close();
  EXPECT_TRUE(group.RemoveConnectionFromRateLimiting(&socket));
  close(pair[1]);
}

TEST(SocketManagerTest, TlsOverLoopbackWithAGeneratedCertificate)
{
  // OpenSSL writes with write(): a peer gone must not end the process (the server ignores SIGPIPE too).
  signal(SIGPIPE, SIG_IGN);
  // Works in a scratch directory, so the TLS files of the server mode are the test's own.
  Testing::TScratchDirectory scratch("socketmanager", true);
  ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -keyout mmsserver.pkey -out mmsserver.cert -days 1 -subj /CN=localhost"
                        " >/dev/null 2>&1"),
            0);
  Testing::TLogCapture log;
  TSocketInterfaceManagerForLibEvent serverManager(true);
  ASSERT_NE(serverManager.GetSslServerContext(), nullptr);
  TFramedServer server(serverManager, true);
  server.FEcho = true;

  struct TClient
  {
    std::unique_ptr<TBufferEventSocket> FSocket;
    TPacketHelperBase FHelper{4096};
    uint16_t FSizeToRead = 0;
    std::vector<std::string> FFrames;
    bool FConnected = false;
    std::string FError;
  };
  auto connect = [&](TSocketInterfaceManagerForLibEvent& manager, TClient& client) {
    client.FSocket.reset(new TBufferEventSocket(-1, &manager, false));
    ASSERT_FALSE(client.FSocket->IsClosed());
    EXPECT_TRUE(client.FSocket->IsSsl());
    manager.SetDataToGetWhenTriggeredForBufferEventSocket(client.FSocket.get(), &client);
    manager.SetErrorCallbackForBufferEventSocket(client.FSocket.get(), [](bufferevent* bev, short what, void* data) {
      TClient* c = static_cast<TClient*>(data);
      if (what & BEV_EVENT_CONNECTED)
        c->FConnected = true;
      else
        c->FError = LogBufferEventErrors(bev, what, 0).c_str();
    });
    manager.SetDataCallbackForBufferEventSocket(client.FSocket.get(), true, false, [](bufferevent*, void* data) {
      TClient* c = static_cast<TClient*>(data);
      uint16_t got = 0;
      while (c->FHelper.ReceivePacket(c->FSocket.get(), c->FSizeToRead, got) && got != 0)
        c->FFrames.emplace_back(c->FHelper.GetBufferForPacket(), got);
    });
    ASSERT_EQ(client.FSocket->Connect(AF_INET, htonl(INADDR_LOOPBACK), htons(server.Port())), 0);
  };

  // A client that trusts the certificate talks TLS with the server.
  {
    setenv("SSL_CERT_FILE", (scratch.Path() + "/mmsserver.cert").c_str(), 1);
    TSocketInterfaceManagerForLibEvent clientManager(false);
    unsetenv("SSL_CERT_FILE");
    TClient client;
    connect(clientManager, client);
    ASSERT_TRUE(PumpUntil([&] { return client.FConnected || !client.FError.empty(); }, {&serverManager, &clientManager}));
    ASSERT_TRUE(client.FConnected) << client.FError;
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(client.FHelper.SendEncodedDataTo(client.FSocket.get(), 194, std::string(static_cast<size_t>(i * 100), 't').data(), static_cast<uint16_t>(i * 100)));
    ASSERT_TRUE(PumpUntil([&] { return client.FFrames.size() == 20; }, {&serverManager, &clientManager})) << server.FFrames.size() << " " << server.FDropped << " " << client.FFrames.size() << " " << client.FError;
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(client.FFrames[i], std::string(1, '\xC2') + std::string(static_cast<size_t>(i * 100), 't'));
    EXPECT_EQ(server.FFrames.size(), 20u);

    // Frames to echo, then one announcing more than the server takes: the server
    // drops the link from inside its read callback with echoes still queued, and
    // libevent is left nothing to do with the descriptor.
    Testing::TLibEventLogCapture libEventLog;
    std::string burst;
    for (int i = 0; i < 20; ++i)
      burst += Frame(194, std::string(3000, 'e'));
    burst += "\xFF\xFF";
    ASSERT_TRUE(client.FSocket->Write(burst.data(), burst.size()));
    ASSERT_TRUE(PumpUntil([&] { return server.FDropped == 1; }, {&serverManager, &clientManager}));
    EXPECT_EQ(server.FWatchedAfterDrops, 0);
    for (int i = 0; i < 5; ++i)
      serverManager.ProcessNetworkEvent(1);
    EXPECT_TRUE(libEventLog.Lines().empty()) << libEventLog.Lines().front();
    client.FSocket.reset();
  }

  // A client that does not trust it refuses the handshake.
  {
    setenv("SSL_CERT_FILE", "/nonexistent/none.pem", 1);
    TSocketInterfaceManagerForLibEvent clientManager(false);
    unsetenv("SSL_CERT_FILE");
    TClient client;
    connect(clientManager, client);
    ASSERT_TRUE(PumpUntil([&] { return client.FConnected || !client.FError.empty(); }, {&serverManager, &clientManager}));
    EXPECT_FALSE(client.FConnected);
    EXPECT_NE(client.FError.find("OpenSSL: "), std::string::npos) << client.FError;
    client.FSocket.reset();
  }
}
