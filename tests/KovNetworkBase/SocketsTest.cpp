/*
 * Exercises the socket layer: buffered peeking and reading on TNativeSocket, keeping unsent output
 * up to MAX_PENDING_OUTPUT, TBufferEventSocket timeouts, closing, shared frames and rate limiting,
 * TUdpSocket datagrams, and the address and error texts. The fixture swaps the logging function
 * for RecordLine, so tests can check the last line in gLines. It also gives each test a connected
 * AF_UNIX pair: the nonblocking first end goes to the socket under test and the second plays the
 * peer. Most libevent tests pump a TSocketInterfaceManagerForLibEvent with ProcessNetworkEvent
 * until a condition holds or a round limit passes. The last test closes sockets from inside their
 * own callbacks and checks that libevent is left watching nothing on the closed descriptor.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LoopbackListener.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  // Evaluated during static initialization, so the environment is registered with gtest before any
  // test runs; the pointer is kept only to force the call.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Each entry is (severity, text) in logging order. The fixture clears it in SetUp, but tests
  // outside the fixture that install RecordLine append to whatever is already there.
  std::vector<std::pair<int, std::string>> gLines;
  void RecordLine(LogSeverity::Type severity, const char* text) { gLines.emplace_back(severity, text); }

  class SocketsTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      gLines.clear();
      // Saved before SetLoggingFn replaces it, so TearDown can put back the function that was
      // active before the test.
      FOldLogging = Logging;
      SetLoggingFn(RecordLine);
      // TearDown never closes FPair[0]: that end is handed to the socket under test, which closes
      // it itself.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, FPair), 0);
      // Nonblocking, so Peek and Read on a short input return Blocked or a short count instead of
      // waiting for the peer.
      SetSocketModeNonBlocking(FPair[0]);
    }
    void TearDown() override
    {
      // PeerClose leaves -1 here, so the descriptor is not closed twice.
      if (FPair[1] >= 0)
        close(FPair[1]);
      SetLoggingFn(FOldLogging);
    }
    // A failing ASSERT here returns only from this helper, not from the calling test.
    void PeerSend(const std::string& bytes) { ASSERT_EQ(send(FPair[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    void PeerClose()
    {
      close(FPair[1]);
      // Marks the end closed so TearDown skips it.
      FPair[1] = -1;
    }

    int FPair[2] = {-1, -1};
    TLoggingFn FOldLogging = nullptr;
    // Plain manager for the tests that do not run a libevent loop.
    TSocketInterfaceManager FManager;
  };
}

TEST_F(SocketsTest, NativePeekKeepsPartialBytes)
{
  TNativeSocket socket(FPair[0], &FManager);
  PeerSend("a");
  EXPECT_EQ(socket.Peek(2), SocketPeekResult::Blocked);
  // Even a Peek that comes up short moves the arrived byte into FBuffer, so it is not lost;
  // FPositionInBuffer counts the bytes held there.
  EXPECT_EQ(socket.FPositionInBuffer, 1u);
  PeerSend("b");
  // The held byte plus the new one now cover the two requested, so Peek reports Available and Read
  // returns them in arrival order.
  EXPECT_EQ(socket.Peek(2), SocketPeekResult::Available);
  char two[2];
  EXPECT_EQ(socket.Read(two, 2), 2u);
  EXPECT_EQ(std::string(two, 2), "ab");
  // A size larger than FBuffer can never be satisfied, so Peek returns Error at once; the check
  // below shows it logs nothing.
  EXPECT_EQ(socket.Peek(TNativeSocket::BUFFER_SIZE + 1), SocketPeekResult::Error);
  EXPECT_TRUE(gLines.empty());
}

TEST_F(SocketsTest, NativeReadsAndPeerClose)
{
  TNativeSocket socket(FPair[0], &FManager);
  PeerSend("12345");
  // All five bytes are pulled into FBuffer.
  EXPECT_EQ(socket.Peek(5), SocketPeekResult::Available);
  char buffer[8] = {};
  EXPECT_EQ(socket.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "123");
  // After Read takes three of the five, the remaining two are moved to the front of FBuffer and
  // the count drops to 2.
  EXPECT_EQ(socket.FPositionInBuffer, 2u);
  EXPECT_EQ(std::string(socket.FBuffer, 2), "45");

  // Closed with one byte held: still waiting for the second.
  PeerSend("6");
  PeerClose();
  // Read hands out the held "45" first, before the byte still waiting on the descriptor.
  EXPECT_EQ(socket.Read(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(socket.Peek(2), SocketPeekResult::Blocked);
  // Only the "6" taken by the previous Peek is left, so Read returns 1 even though 5 were asked
  // for.
  EXPECT_EQ(socket.Read(buffer, 5), 1u);  // what was held
  // With nothing held and the peer gone, Peek sees end of stream, returns Error and logs the
  // closure at info severity.
  EXPECT_EQ(socket.Peek(2), SocketPeekResult::Error);
  ASSERT_FALSE(gLines.empty());
  EXPECT_EQ(gLines.back(), std::make_pair(int(LogSeverity::info), std::string("TPacketHelperBase::CheckIfProblemDuringReceiving() -> connection closed")));

  socket.Close();
  // Close sets the descriptor to -1, so IsClosed and GetRealSocket reflect it.
  EXPECT_TRUE(socket.IsClosed());
  EXPECT_EQ(socket.GetRealSocket(), -1);
  socket.Close();  // nothing the second time
}

TEST_F(SocketsTest, NativePartialWriteKeepsItsTail)
{
  int small = 4096;
  // A 4096-byte send buffer fills after a few writes, forcing Write to keep the bytes it could not
  // send.
  setsockopt(FPair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  TNativeSocket socket(FPair[0], &FManager);
  std::string sent;
  // Each chunk is 8192 bytes of one letter, with the letter changing per chunk, so lost or
  // reordered data shows up in the comparison below. The loop stops at the first write that leaves
  // bytes pending.
  for (int i = 0; i < 64 && socket.PendingOutputSize() == 0; ++i)
  {
    std::string chunk(8192, static_cast<char>('a' + i % 26));
    // Write still returns true when it keeps part of the chunk for later.
    ASSERT_TRUE(socket.Write(chunk.data(), chunk.size()));
    sent += chunk;
  }
  ASSERT_GT(socket.PendingOutputSize(), 0u);
  const std::string tail = "end";
  // Written while bytes are still pending, so it must be queued after them rather than sent ahead.
  ASSERT_TRUE(socket.Write(tail.data(), tail.size()));
  sent += tail;

  // Everything arrives, in order, as the reader drains the pair.
  std::string received;
  char buffer[65536];
  // Each round reads what the peer end holds without waiting, then asks the socket to push more of
  // its kept bytes. The 10000-round cap ends the loop if progress stops.
  for (int round = 0; round < 10000 && received.size() < sent.size(); ++round)
  {
    const ssize_t n = recv(FPair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0)
      received.append(buffer, static_cast<size_t>(n));
    ASSERT_TRUE(socket.FlushPendingOutput());
  }
  EXPECT_EQ(received.size(), sent.size());
  // Compared with EXPECT_TRUE, so a failure does not print both large strings.
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(socket.PendingOutputSize(), 0u);

  PeerClose();
  const char more[] = "x";
  bool failed = false;
  // Writes go on until the first refusal, with at most four tries.
  for (int i = 0; i < 4 && !failed; ++i)
    failed = !socket.Write(more, 1);
  EXPECT_TRUE(failed);
  // Matched by prefix only, because the logged line continues with the error details.
  EXPECT_NE(gLines.back().second.find("TPacketHelperBase::SendPacket() -> Erreur lors d'un send ("), std::string::npos);
}

TEST(SocketTextsTest, AddressesAndErrors)
{
  sockaddr_storage v4 = {};
  auto& in = reinterpret_cast<sockaddr_in&>(v4);
  in.sin_family = AF_INET;
  in.sin_port = htons(10000);
  inet_pton(AF_INET, "192.0.2.7", &in.sin_addr);
  // IPv4 is printed as "address:port".
  EXPECT_EQ(FormatConnectionInfoWithPeerInfo(v4), estring("192.0.2.7:10000"));
  EXPECT_EQ(FormatConnectionInfoWithPeerInfoWithoutPort(v4), estring("192.0.2.7"));

  sockaddr_storage v6 = {};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(10000);
  in6.sin6_addr = in6addr_loopback;
  // IPv6 uses " : " between address and port.
  EXPECT_EQ(FormatConnectionInfoWithPeerInfo(v6), estring("::1 : 10000"));
  EXPECT_EQ(FormatConnectionInfoWithPeerInfoWithoutPort(v6), estring("::1"));

  sockaddr_storage local = {};
  local.ss_family = AF_UNIX;
  // Families other than IPv4 and IPv6 give this fixed text instead of an address.
  EXPECT_EQ(FormatConnectionInfoWithPeerInfo(local), estring("Unknown (reason : invalid address family)"));

  // The argument is in host order: the most significant byte is printed first.
  EXPECT_EQ(GetIpAsString(0x7F000001u), estring("127.0.0.1"));
  EXPECT_EQ(GetIpAsString(0xC0000207u), estring("192.0.2.7"));
  EXPECT_EQ(GetErrorAsString(ECONNRESET), estring(strerror(ECONNRESET)));

  // An entry with null text expects the system's own text for the error, built at run time from
  // strerror.
  struct TCase { short what; int error; const char* text; };
  // The text starts from the direction flag (reading, writing, or unspecified when neither is set)
  // and continues from the cause flag (EOF, ERROR, TIMEOUT or CONNECTED). When none of these is
  // set it reads "Unknown error.".
  const TCase cases[] = {
    {BEV_EVENT_READING | BEV_EVENT_EOF, 0, "Error during reading. End of file received."},
    {BEV_EVENT_WRITING | BEV_EVENT_ERROR, 0, "Error during writing. Unknown error"},
    {BEV_EVENT_READING | BEV_EVENT_ERROR, ECONNRESET, nullptr},
    {BEV_EVENT_TIMEOUT, 0, "Error of unspecified type. Unwanted timeout."},
    {BEV_EVENT_CONNECTED, 0, "Error of unspecified type. Connected event received while not expected."},
    {0, 0, "Error of unspecified type. Unknown error."},
  };
  for (const TCase& c : cases)
  {
    // LogBufferEventErrors reads errno for BEV_EVENT_ERROR, so it is set before each call: 0 gives
    // "Unknown error", ECONNRESET gives the LibEvent text.
    errno = c.error;
    const estring text = LogBufferEventErrors(nullptr, c.what, 0);
    if (c.text != nullptr)
      EXPECT_EQ(text, estring(c.text));
    else
      EXPECT_EQ(text, estring("Error during reading. LibEvent: ") + strerror(ECONNRESET));
  }
}

TEST(BufferEventSocketTest, TimeoutsAndClose)
{
  std::vector<std::pair<int, std::string>> none;
  TLoggingFn old = Logging;
  SetLoggingFn(RecordLine);
  {
    // Declared in an inner scope, so the manager and its sockets are destroyed before the old
    // logging function is restored.
    TSocketInterfaceManagerForLibEvent manager(false);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SetSocketModeNonBlocking(pair[0]);
    // A plain (non-TLS) socket, created open on pair[0].
    TBufferEventSocket socket(pair[0], &manager);
    EXPECT_FALSE(socket.IsClosed());
    EXPECT_FALSE(socket.IsSsl());
    EXPECT_EQ(socket.GetRealSocket(), pair[0]);
    socket.SetTimeout(3);
    // With a timeout set, a timeout event is reported as unhandled.
    EXPECT_EQ(LogBufferEventErrors(socket.GetBufferEvent(), BEV_EVENT_READING | BEV_EVENT_TIMEOUT, 0), estring("Error during reading. Unhandled timeout."));
    // Each round first sets 3 and then the tested value, so the check shows that 0 and negative
    // values remove the timeout: the event becomes unwanted.
    for (long off : {0L, -5L})
    {
      socket.SetTimeout(3);
      socket.SetTimeout(off);
      EXPECT_EQ(LogBufferEventErrors(socket.GetBufferEvent(), BEV_EVENT_READING | BEV_EVENT_TIMEOUT, 0), estring("Error during reading. Unwanted timeout."));
    }
    socket.Close();
    EXPECT_TRUE(socket.IsClosed());
    EXPECT_EQ(socket.GetRealSocket(), -1);
    // On a closed socket, Peek answers Blocked rather than Error, and Write refuses.
    EXPECT_EQ(socket.Peek(1), SocketPeekResult::Blocked);
    EXPECT_FALSE(socket.Write("a", 1));
    socket.Close();
    // The descriptor was closed with the socket.
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
    close(pair[1]);

    // Without a server context the TLS form stays closed and leaves the descriptor alone.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    TBufferEventSocket tls(other[0], &manager, true);
    EXPECT_TRUE(tls.IsClosed());
    EXPECT_NE(fcntl(other[0], F_GETFD), -1);
    close(other[0]);
    close(other[1]);
  }
  SetLoggingFn(old);
}

TEST(UdpSocketTest, DatagramsBetweenTwoLoopbackSockets)
{
  TSocketInterfaceManager manager;
  // Binds to the loopback address with port 0, so the system picks a free port.
  auto bound = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
  };
  TUdpSocket server(bound(), &manager);
  TUdpSocket client(bound(), &manager);
  sockaddr_storage serverAddress = {};
  socklen_t size = sizeof(serverAddress);
  // getsockname returns the port that was picked, giving the client an address to send to.
  ASSERT_EQ(getsockname(server.GetRealSocket(), reinterpret_cast<sockaddr*>(&serverAddress), &size), 0);

  const char query[] = "getinfos \x01\x02\x03\x04";
  // sizeof(query) - 1 leaves out the terminating NUL, so exactly the visible bytes are sent.
  ASSERT_EQ(client.SendTo(query, sizeof(query) - 1, reinterpret_cast<sockaddr*>(&serverAddress), size), ptrdiff_t(sizeof(query) - 1));
  char buffer[64];
  sockaddr_storage from = {};
  size_t fromSize = sizeof(from);
  // ReceiveFrom fills in the sender's address and rewrites fromSize to that address's length,
  // which is sizeof(sockaddr_in) for an IPv4 sender.
  ASSERT_EQ(server.ReceiveFrom(buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&from), &fromSize), ptrdiff_t(sizeof(query) - 1));
  EXPECT_EQ(std::string(buffer, sizeof(query) - 1), std::string(query, sizeof(query) - 1));
  EXPECT_EQ(fromSize, sizeof(sockaddr_in));
  EXPECT_EQ(FormatConnectionInfoWithPeerInfoWithoutPort(from), estring("127.0.0.1"));

  // The answer goes back to where the query came from.
  ASSERT_EQ(server.SendTo("ok", 2, reinterpret_cast<sockaddr*>(&from), fromSize), 2);
  // The sender's address may be skipped by passing null for both address and size.
  EXPECT_EQ(client.ReceiveFrom(buffer, sizeof(buffer), nullptr, nullptr), 2);

  server.Close();
  EXPECT_TRUE(server.IsClosed());
  EXPECT_EQ(server.GetRealSocket(), -1);
  // A second Close on the closed socket does nothing.
  server.Close();
}

TEST(BufferEventSocketTest, SharedFrameIsHeldByEveryOutputUntilSent)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  SetSocketModeNonBlocking(first[0]);
  SetSocketModeNonBlocking(second[0]);
  {
    TPacketHelperBase helper(4096);
    TBufferEventSocket a(first[0], &manager);
    TBufferEventSocket b(second[0], &manager);
    // The 14 expected bytes below are the whole encoded frame. They are built with an explicit
    // length because they contain a zero byte.
    TSharedFramePtr frame = TPacketHelperBase::EncodeMessageWithDataToSharedFrame(194, uint64_t(0x0102030405060708ull), "dxy", 3);
    ASSERT_TRUE(frame);
    const std::string expected("\x00\x0C\xC2\x01\x02\x03\x04\x05\x06\x07\x08" "dxy", 14);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(frame->Bytes()), frame->Size()), expected);
    // The raw pointer lets the test read the reference count after handing the frame to the
    // outputs.
    TSharedFrame* raw = frame.Get();
    ASSERT_TRUE(helper.SendSharedFrame(&a, frame));
    ASSERT_TRUE(helper.SendSharedFrame(&b, frame));
    // Both outputs refer to the one block instead of holding copies.
    EXPECT_EQ(raw->GetRefCount(), 3u);
    // Each loop run lets libevent write the frames; an output drops its reference once its bytes
    // have left. Twenty rounds bound the wait.
    for (int i = 0; i < 20 && raw->GetRefCount() > 1; ++i)
      manager.ProcessNetworkEvent(5);
    EXPECT_EQ(raw->GetRefCount(), 1u);
    // Each peer receives the frame exactly once and intact.
    for (int fd : {first[1], second[1]})
    {
      char buffer[64];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), expected);
    }
    // Unsent, the reference goes with the socket once libevent has finished it.
    ASSERT_TRUE(helper.SendSharedFrame(&a, frame));
    a.Close();
    // After Close, libevent releases the queued output and with it the frame's reference.
    for (int i = 0; i < 20 && raw->GetRefCount() > 1; ++i)
      manager.ProcessNetworkEvent(5);
    EXPECT_EQ(raw->GetRefCount(), 1u);
    // Sending through a closed socket fails and takes no reference.
    EXPECT_FALSE(helper.SendSharedFrame(&a, frame));
    // A relay longer than the receivers' frame limit is not made.
    EXPECT_FALSE(TPacketHelperBase::EncodeMessageWithDataToSharedFrame(194, uint64_t(1), std::string(4088, 'x').data(), 4088, 4096));
    EXPECT_TRUE(TPacketHelperBase::EncodeMessageWithDataToSharedFrame(194, uint64_t(1), std::string(4087, 'x').data(), 4087, 4096));
  }
  close(first[1]);
  close(second[1]);
}

// Both descriptor sockets enter their manager's books when made and leave them
// once, when closed, whichever of Close and the destructor comes first.
TEST(DescriptorSocketTest, ManagerBooksFollowTheDescriptor)
{
  struct TCountingManager : TSocketInterfaceManager
  {
    // Both overrides only count the calls, so the test sees how often each socket enters and
    // leaves the manager.
    void RegisterSocketInterface(ISocketInterface*) override { ++Registered; }
    void FreeSocketInterface(ISocketInterface*) override { ++Freed; }
    int Registered = 0;
    int Freed = 0;
  };
  TCountingManager manager;
  {
    // Unconnected descriptors are enough, since only registration is counted.
    TNativeSocket native(socket(AF_INET, SOCK_STREAM, 0), &manager);
    TUdpSocket udp(socket(AF_INET, SOCK_DGRAM, 0), &manager);
    EXPECT_EQ(manager.Registered, 2);
    EXPECT_EQ(manager.Freed, 0);
    native.Close();
    udp.Close();
    EXPECT_EQ(manager.Freed, 2);
    EXPECT_EQ(native.GetRealSocket(), -1);
    EXPECT_EQ(udp.GetRealSocket(), -1);
  }
  // The destructors after Close do not free a second time.
  EXPECT_EQ(manager.Freed, 2);
  {
    TUdpSocket udp(socket(AF_INET, SOCK_DGRAM, 0), &manager);
  }
  EXPECT_EQ(manager.Registered, 3);
  // A socket destroyed without Close is freed exactly once by its destructor.
  EXPECT_EQ(manager.Freed, 3);
}

namespace
{
  // Reads what the peer end holds while the loop runs, until parCount bytes came
  // or many rounds passed.
  std::string DrainPeer(TSocketInterfaceManagerForLibEvent& parManager, int parPeer, size_t parCount)
  {
    std::string received;
    char buffer[65536];
    // The 4000-round cap returns a short string rather than hanging, so the caller's size check
    // fails instead.
    for (int round = 0; round < 4000 && received.size() < parCount; ++round)
    {
      // The loop runs before each read, so the socket gets a chance to write kept bytes when its
      // descriptor becomes writable.
      parManager.ProcessNetworkEvent(1);
      const ssize_t n = recv(parPeer, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0)
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
  }

  // Returns the descriptor so the call can wrap a constructor argument.
  int SmallSendBuffer(int parFd)
  {
    int small = 4096;
    setsockopt(parFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return parFd;
  }
}

// Kept bytes leave as soon as the descriptor takes them, with no later write to
// carry them; a peer that never reads gets its socket closed at the cap.
TEST_F(SocketsTest, NativeKeptBytesLeaveWhenWritableAndAreBounded)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  std::string sent;
  {
    TNativeSocket socket(SmallSendBuffer(FPair[0]), &manager);
    for (int i = 0; i < 64 && socket.PendingOutputSize() == 0; ++i)
    {
      const std::string chunk(8192, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(socket.Write(chunk.data(), chunk.size()));
      sent += chunk;
    }
    ASSERT_GT(socket.PendingOutputSize(), 0u);
    // Only the loop runs here; no further Write or flush is made, so the kept bytes must leave on
    // write readiness alone.
    const std::string received = DrainPeer(manager, FPair[1], sent.size());
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(socket.PendingOutputSize(), 0u);
    FPair[0] = -1;  // the socket closes it
  }

  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  SetSocketModeNonBlocking(other[0]);
  // Its peer other[1] is never read, so output can only pile up.
  TNativeSocket socket(SmallSendBuffer(other[0]), &manager);
  const std::string chunk(64 * 1024, 'x');
  bool refused = false;
  size_t written = 0;
  // Enough 64 KiB writes to pass twice the cap, stopping at the first refusal.
  for (size_t i = 0; i < 2 * TNativeSocket::MAX_PENDING_OUTPUT / chunk.size() && !refused; ++i)
  {
    refused = !socket.Write(chunk.data(), chunk.size());
    if (!refused)
      written += chunk.size();
    // Runs the loop without waiting, so whatever the system does take is sent and pending stays
    // within the cap.
    manager.ProcessNetworkEvent(0);
    EXPECT_LE(socket.PendingOutputSize(), TNativeSocket::MAX_PENDING_OUTPUT);
  }
  EXPECT_TRUE(refused);
  // The refusal comes no earlier than one chunk short of the cap: a write is refused only when it
  // would take pending past MAX_PENDING_OUTPUT.
  EXPECT_GE(written, TNativeSocket::MAX_PENDING_OUTPUT - chunk.size());
  EXPECT_TRUE(socket.IsClosed());
  // The refused socket is closed and its kept bytes are dropped.
  EXPECT_EQ(socket.PendingOutputSize(), 0u);
  ASSERT_FALSE(gLines.empty());
  EXPECT_NE(gLines.back().second.find("does not read what it is sent"), std::string::npos) << gLines.back().second;
  close(other[1]);
}

// What the system does not take at once leaves later, after what was written
// before it and before what is written after it, copies and shared frames
// alike; a write callback installed after the writes hears of the drain once.
TEST(BufferEventSocketTest, OutputLeavesWholeAndInOrderPastAFullSocket)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SetSocketModeNonBlocking(pair[0]);
  TBufferEventSocket socket(SmallSendBuffer(pair[0]), &manager);
  std::string sent;
  // Three rounds of 40 chunks, 1000 to 2443 bytes each, with a new letter per chunk. Copied writes
  // and shared frames alternate, so order is checked across both paths.
  for (int round = 0; round < 3; ++round)
  {
    for (int i = 0; i < 40; ++i)
    {
      const std::string chunk(1000 + 37 * i, static_cast<char>('a' + (round * 40 + i) % 26));
      if (i % 2 == 0)
        ASSERT_TRUE(socket.Write(chunk.data(), chunk.size()));
      else
      {
        // The frame goes out of scope at the end of the iteration while its bytes may still be
        // queued, so the output must keep its own reference.
        TSharedFramePtr frame(TSharedFrame::Create(chunk.size()));
        std::memcpy(frame->Bytes(), chunk.data(), chunk.size());
        ASSERT_TRUE(socket.WriteShared(*frame.Get()));
      }
      sent += chunk;
      // Every seventh chunk the loop runs once, so some output leaves mid-sequence and later
      // chunks queue behind the rest.
      if (i % 7 == 0)
        manager.ProcessNetworkEvent(0);
    }
    const std::string received = DrainPeer(manager, pair[1], sent.size());
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(socket.PendingOutputSize(), 0u);
    sent.clear();
  }

  int drained = 0;
  // Written before the callback is set, so only its drain can trigger the callback.
  socket.Write("bye", 3);
  socket.SetDataToGet(&drained);
  socket.SetWriteCallback([](bufferevent*, void* data) { ++*static_cast<int*>(data); });
  // Applies the data pointer and callback set above to the buffered event.
  socket.ActualizeCallbacks();
  EXPECT_EQ(DrainPeer(manager, pair[1], 3), "bye");
  for (int i = 0; i < 5; ++i)
    manager.ProcessNetworkEvent(1);
  // The extra loop runs must not make the callback fire more than once for the one drain.
  EXPECT_EQ(drained, 1);
  socket.Close();
  close(pair[1]);
}

// A group whose bucket runs dry holds the bytes back until it fills again, in
// both directions; nothing is lost or reordered on the way.
TEST(BufferEventSocketTest, ADryRateLimitingBucketDelaysButKeepsTheBytes)
{
  TSocketInterfaceManagerForLibEvent manager(false);
  TRateLimitingGroup group;
  const timeval tick = {0, 10000};
  // Both bucket sizes are 8192 and refill every 10 ms, far less than the 64 KiB sent each way, so
  // the transfer has to wait for refills several times.
  group.ConfigureRateLimiting(&manager, 8192, 8192, &tick);
  ASSERT_NE(group.FGroup, nullptr);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SetSocketModeNonBlocking(pair[0]);
  SetSocketModeNonBlocking(pair[1]);
  TBufferEventSocket socket(pair[0], &manager);
  ASSERT_TRUE(group.AddConnectionToRateLimiting(&socket));

  std::string outgoing, incoming;
  // Different byte patterns in each direction, so a mix-up between them, a loss or a reordering
  // fails the comparisons.
  for (int i = 0; i < 64 * 1024; ++i)
  {
    outgoing.push_back(static_cast<char>(i * 7));
    incoming.push_back(static_cast<char>(i * 13));
  }
  ASSERT_TRUE(socket.Write(outgoing.data(), outgoing.size()));
  size_t offered = 0;
  std::string read;
  std::string received;
  char buffer[65536];
  // Each round offers more incoming bytes without blocking, runs the loop, takes what the socket
  // has read, and reads what reached the peer. The round cap bounds the wait.
  for (int round = 0; round < 3000 && (read.size() < incoming.size() || received.size() < outgoing.size()); ++round)
  {
    if (offered < incoming.size())
    {
      const ssize_t n = send(pair[1], incoming.data() + offered, incoming.size() - offered, MSG_DONTWAIT);
      if (n > 0)
        offered += size_t(n);
    }
    manager.ProcessNetworkEvent(2);
    const size_t got = socket.Read(buffer, sizeof(buffer));
    read.append(buffer, got);
    const ssize_t n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0)
      received.append(buffer, size_t(n));
  }
  EXPECT_TRUE(read == incoming) << read.size();
  EXPECT_TRUE(received == outgoing) << received.size();
  // The socket is removed from its group before it is closed.
  EXPECT_TRUE(group.RemoveConnectionFromRateLimiting(&socket));
  socket.Close();
  close(pair[1]);
}

namespace
{
  enum class TKind
  {
    NativeSocket,          // a descriptor socket with the manager's event
    ClientReadByItself,    // an accepted client, read by its own event
    ClientPastADryBucket,  // an accepted client whose rate-limiting group ran dry
    ConnectedLink,         // a link the process made, read by its buffered event
    RefusedLink,           // the same, its connection refused
    StalledLink,           // the same, timed out while its connection is being made
  };

  // Closes its socket from inside the socket's own read callback (its error
  // callback for a link whose connection fails), after queuing output or before
  // accepting a new connection that takes the descriptor's number.
  struct TCloser
  {
    TSocketInterfaceManagerForLibEvent* FManager = nullptr;
    Testing::TLoopbackListener* FListener = nullptr;
    IStreamInterface* FSocket = nullptr;
    // Checked before the read-side fields below are used; native cases never touch those fields.
    TBufferEventSocket* FBuffered = nullptr;  // null for the native socket
    bool FWaitForHandOver = false;
    bool FQueueOutput = false;
    bool FAcceptReplacement = false;
    bool FCloseOnError = false;
    bool FClosed = false;
    int FEventsLeft = -1;  // watching the closed descriptor, before the callback returns
    // True when FReadEvent was null at Close, meaning reading had passed to the buffered event
    // rather than the socket's own event.
    bool FBufferEventWasReading = false;
    // Bytes the socket read through its own event before handing reading to the buffered event;
    // the pump compares it with what was sent.
    size_t FReadBeforeHandOver = 0;
    std::string FError;
    std::unique_ptr<TBufferEventSocket> FReplacement;
    std::string FReplacementRead;

    // Runs inside a read or error callback, so every check here sees libevent's state before the
    // callback returns.
    void CloseNow()
    {
      if (FQueueOutput)
      {
        // More than the system takes at once: the rest waits for write readiness.
        const std::string big(1024 * 1024, 'o');
        EXPECT_TRUE(FSocket->Write(big.data(), big.size()));
      }
      // Saved before Close, because Close turns GetRealSocket into -1.
      const SOCKET closed = FSocket->GetRealSocket();
      FBufferEventWasReading = FBuffered != nullptr && FBuffered->FReadEvent == nullptr;
      FSocket->Close();
      FClosed = true;
      FEventsLeft = Testing::EventsWatching(FManager->GetEventBase(), closed);
      // Accepting now, while still inside the callback, lets the new connection take the closed
      // number before libevent regains control.
      if (FAcceptReplacement)
        AcceptReplacement(closed);
    }
    void AcceptReplacement(SOCKET parNumber)
    {
      sockaddr_storage peer;
      int fd = FListener->AcceptFd(peer);
      ASSERT_GE(fd, 0);
      // If the system picked another number, dup2 moves the connection onto the closed one so the
      // reuse is certain.
      if (fd != parNumber)
      {
        ASSERT_EQ(dup2(fd, parNumber), parNumber);
        close(fd);
        fd = parNumber;
      }
      SetSocketModeNonBlocking(fd);
      FReplacement.reset(new TBufferEventSocket(fd, FManager));
      FReplacement->SetDataToGet(this);
      FReplacement->SetReadCallback([](bufferevent*, void* data) {
        auto* self = static_cast<TCloser*>(data);
        char bytes[64];
        // Reads until Read returns 0, appending everything to FReplacementRead.
        for (size_t n; (n = self->FReplacement->Read(bytes, sizeof(bytes))) != 0;)
          self->FReplacementRead.append(bytes, n);
      });
      FReplacement->ActualizeCallbacks();
    }

    static void OnRead(bufferevent*, void* data)
    {
      auto* self = static_cast<TCloser*>(data);
      // Past a dry bucket, while the socket still reads through its own event, the input is
      // drained and counted but the socket stays open. Closing waits for the buffered event's
      // first read.
      if (self->FWaitForHandOver && self->FBuffered->FReadEvent != nullptr)
      {
        char buffer[65536];
        for (size_t n; (n = self->FSocket->Read(buffer, sizeof(buffer))) != 0;)
          self->FReadBeforeHandOver += n;
        return;
      }
      self->CloseNow();
    }
    static void OnReadable(int, short, void* data)
    {
      auto* self = static_cast<TCloser*>(data);
      char buffer[16];
      // The byte count is ignored: the read only takes the request before closing.
      self->FSocket->Read(buffer, sizeof(buffer));
      self->CloseNow();
    }
    static void OnError(bufferevent* bev, short what, void* data)
    {
      auto* self = static_cast<TCloser*>(data);
      // A completed connect is not an error here; the link waits for its read callback instead.
      if (what == BEV_EVENT_CONNECTED)
        return;
      self->FError = LogBufferEventErrors(bev, what, 0).c_str();
      // Only refused and stalled links close from here; a connected link records the error so the
      // pump can stop and report it.
      if (self->FCloseOnError)
        self->CloseNow();
    }
  };
}

// A socket closed from inside its own callback leaves libevent nothing
// watching its descriptor once Close returns: not with output still queued
// (libevent would change the interest of the closed descriptor), not while its
// connection is being made, and not when a connection accepted before the
// callback returns gets the same number (it would never be read).
TEST(BufferEventSocketTest, ClosedFromItsOwnCallbackLeavesNothingWatched)
{
  // Ignored for the whole process, so writing queued output to a closed peer gives an error rather
  // than a signal that ends the test.
  signal(SIGPIPE, SIG_IGN);
  Testing::TLogCapture log;
  Testing::TLibEventLogCapture libEventLog;
  // A port on 127.0.0.1 that refuses connections while the socket stays open.
  const int refusing = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 again: the system chooses the port, and BoundPort reads it back.
  sockaddr_in refusingAddress = Testing::LoopbackAddress(0);
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&refusingAddress), sizeof(refusingAddress)), 0);
  const uint16_t refusingPort = Testing::BoundPort(refusing);
  // One that never completes a connection: its queue of one is full.
  const int stalling = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(stalling, reinterpret_cast<sockaddr*>(&refusingAddress), sizeof(refusingAddress)), 0);
  ASSERT_EQ(listen(stalling, 0), 0);
  const uint16_t stallingPort = Testing::BoundPort(stalling);
  // This connection takes the one queue slot, so later connects to the stalling port never
  // complete.
  const int filler = Testing::ConnectLoopback(stallingPort);
  ASSERT_GE(filler, 0);

  struct TCase
  {
    const char* Name;
    TKind Kind;
    bool QueueOutput;
  };
  const TCase cases[] = {
    {"native socket, output queued", TKind::NativeSocket, true},
    {"native socket, number reused", TKind::NativeSocket, false},
    {"client read by itself, output queued", TKind::ClientReadByItself, true},
    {"client read by itself, number reused", TKind::ClientReadByItself, false},
    {"client past a dry bucket, output queued", TKind::ClientPastADryBucket, true},
    {"client past a dry bucket, number reused", TKind::ClientPastADryBucket, false},
    {"connected link, output queued", TKind::ConnectedLink, true},
    {"connected link, number reused", TKind::ConnectedLink, false},
    {"refused link, output queued", TKind::RefusedLink, true},
    {"refused link, number reused", TKind::RefusedLink, false},
    {"stalled link, output queued", TKind::StalledLink, true},
  };
  // A single manager serves every case; each case destroys its own sockets before the next case
  // starts.
  TSocketInterfaceManagerForLibEvent manager(false);
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    Testing::TLoopbackListener listener(manager);
    ASSERT_TRUE(listener.Ready());
    TRateLimitingGroup group;
    TCloser closer;
    closer.FManager = &manager;
    closer.FListener = &listener;
    closer.FQueueOutput = c.QueueOutput;
    // With output queued, a reused number would hide what is done to the closed one.
    closer.FAcceptReplacement = !c.QueueOutput;
    closer.FWaitForHandOver = c.Kind == TKind::ClientPastADryBucket;
    const bool link = c.Kind == TKind::ConnectedLink || c.Kind == TKind::RefusedLink || c.Kind == TKind::StalledLink;
    // The connected link and the clients close from their read callbacks; refused and stalled
    // links close from their error callbacks.
    closer.FCloseOnError = link && c.Kind != TKind::ConnectedLink;

    int peer = -1;
    sockaddr_storage address;
    std::unique_ptr<IStreamInterface> owned;
    if (link)
    {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      SetSocketModeNonBlocking(fd);
      closer.FBuffered = new TBufferEventSocket(fd, &manager);
      // owned takes the socket, while FBuffered keeps a typed pointer for the buffered-event
      // checks.
      owned.reset(closer.FBuffered);
      const uint16_t port = c.Kind == TKind::RefusedLink ? refusingPort : c.Kind == TKind::StalledLink ? stallingPort : listener.Port();
      // Address and port are passed in network order; 0 means the nonblocking connect was started.
      ASSERT_EQ(closer.FBuffered->Connect(AF_INET, htonl(INADDR_LOOPBACK), htons(port)), 0);
      if (c.Kind == TKind::StalledLink)
        closer.FBuffered->SetTimeouts(1, 0);
      if (c.Kind == TKind::ConnectedLink)
        peer = listener.AcceptFd(address);
    }
    else
    {
      // The connect completes against the listener's queue, so the accept just after finds it
      // ready.
      peer = Testing::ConnectLoopback(listener.Port());
      const int fd = listener.AcceptFd(address);
      ASSERT_GE(fd, 0);
      SetSocketModeNonBlocking(fd);
      if (c.Kind == TKind::NativeSocket)
        owned.reset(new TNativeSocket(fd, &manager));
      else
        owned.reset(closer.FBuffered = new TBufferEventSocket(fd, &manager));
    }
    closer.FSocket = owned.get();
    if (c.Kind == TKind::NativeSocket)
      manager.SetCallbackForSocket(closer.FSocket, true, false, -1, &TCloser::OnReadable, &closer);
    else
    {
      closer.FBuffered->SetDataToGet(&closer);
      closer.FBuffered->SetReadCallback(&TCloser::OnRead);
      closer.FBuffered->SetErrorCallback(&TCloser::OnError);
      closer.FBuffered->ActualizeCallbacks();
    }
    const size_t bucket = 4096;
    if (c.Kind == TKind::ClientPastADryBucket)
    {
      const timeval tick = {0, 20000};
      group.ConfigureRateLimiting(&manager, bucket, bucket, &tick);
      // Only this case joins a group; its bucket is the 4096 bytes set above.
      ASSERT_TRUE(group.AddConnectionToRateLimiting(closer.FBuffered));
    }
    // Opened and fed before the close, so the accept inside the callback finds "hello" already
    // waiting for the replacement to read.
    const int second = closer.FAcceptReplacement ? Testing::ConnectLoopback(listener.Port()) : -1;
    if (closer.FAcceptReplacement)
    {
      ASSERT_EQ(send(second, "hello", 5, 0), 5);
    }

    // Past a group, a whole bucket and a little more: the socket's first read
    // empties the bucket, its next finds it dry and hands reading over; the
    // buffered event then reads the rest when the bucket fills, leaving it far
    // from empty. Sent again should the bucket fill before the hand-over.
    const std::string request(c.Kind == TKind::ClientPastADryBucket ? bucket + 16 : 16, 'r');
    size_t sent = 0;
    EXPECT_TRUE(Testing::PumpUntil(
      [&] {
        const bool stillReadingItself = closer.FWaitForHandOver && closer.FBuffered->FReadEvent != nullptr;
        // A request is sent at first, and again only while the socket still reads itself and has
        // read everything sent so far. This retries a bucket that refilled before the hand-over;
        // links without a peer send nothing.
        if (peer >= 0 && !closer.FClosed && closer.FReadBeforeHandOver == sent && (sent == 0 || stillReadingItself))
        {
          EXPECT_EQ(send(peer, request.data(), request.size(), 0), ssize_t(request.size()));
          sent += request.size();
        }
        // Stops once closed, or once an error was recorded by a socket that does not close on
        // error, so the assert below reports that error.
        return closer.FClosed || (!closer.FCloseOnError && !closer.FError.empty());
      },
      {&manager}));
    ASSERT_TRUE(closer.FClosed) << closer.FError;
    EXPECT_EQ(closer.FEventsLeft, 0);
    // Reading has passed to the buffered event for the dry-bucket client and for every link, but
    // not for the native socket or the client that reads by itself.
    EXPECT_EQ(closer.FBufferEventWasReading, c.Kind != TKind::NativeSocket && c.Kind != TKind::ClientReadByItself);
    if (closer.FAcceptReplacement)
    {
      // The replacement's number must be watched afresh; otherwise it would never be read.
      EXPECT_TRUE(Testing::PumpUntil([&] { return closer.FReplacementRead == "hello"; }, {&manager}, std::chrono::milliseconds(2000)))
        << closer.FReplacementRead;
    }
    // Extra loop runs give libevent the chance to log about the closed descriptor before its log
    // is checked.
    for (int i = 0; i < 5; ++i)
      manager.ProcessNetworkEvent(1);
    EXPECT_TRUE(libEventLog.Lines().empty()) << libEventLog.Lines().front();
    libEventLog.Clear();

    // The replacement and the socket are destroyed before the peer descriptors are closed.
    closer.FReplacement.reset();
    owned.reset();
    if (peer >= 0)
      close(peer);
    if (second >= 0)
      close(second);
  }
  close(refusing);
  close(filler);
  close(stalling);
}
