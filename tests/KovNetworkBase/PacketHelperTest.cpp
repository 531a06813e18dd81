/*
 * Checks TPacketHelperBase against an in-memory socket. Each send goes out as one write: a
 * two-byte big-endian length, then the payload. ReceivePacket rebuilds such frames over several
 * calls, keeping its progress in the caller's toRead variable. The constructor argument caps the
 * payload of encoded messages when sending and of every frame when receiving, while frames with
 * trailing data are capped only by the 16-bit length. Sends to null or closed sockets, and
 * oversize frames, return false, log a warning and write nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/MemoryStreamSocket.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::TMemoryStreamSocket;

namespace
{
  // Kept only so the registration call runs at static initialisation; [[maybe_unused]] silences
  // the unused pointer.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Each int is cast to one char, so byte values above 127 such as 0xC1 can be written as plain
  // numbers in the expectations.
  std::string Str(const std::vector<int>& bytes)
  {
    std::string s;
    for (int b : bytes)
      s += static_cast<char>(b);
    return s;
  }

  // A message type whose encoder writes as many bytes as asked, for the size limits.
  struct TBlob
  {
    size_t Size;
  };
  // Writes Size copies of 'x' and passes on the writer's result, so a TBlob encodes to exactly
  // Size bytes after the channel byte.
  int EncodeMessage(IBufferWriter& writer, const TBlob& blob)
  {
    const std::string bytes(blob.Size, 'x');
    return writer.write(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
}

TEST(PacketHelperTest, SendsEachFrameInOneWrite)
{
  TPacketHelperBase helper(4096);
  TMemoryStreamSocket socket;
  const char packet[] = {char(0xC1), 0x00, 0x01};
  EXPECT_TRUE(helper.SendPacket(&socket, packet, 3));
  EXPECT_TRUE(helper.EncodeAndSendMessageTo(&socket, 227, uint8_t(0)));
  EXPECT_TRUE(helper.EncodeAndSendMessageWithDataTo(&socket, 194, uint64_t(0x0102030405060708ull), "ab", 2));
  EXPECT_TRUE(helper.EncodeAndSendMessageWithDataTo(&socket, 207, uint32_t(9), nullptr, 0));
  EXPECT_TRUE(helper.SendEncodedDataTo(&socket, 200, "hi", 2));
  // Each of the five calls makes exactly one write, length prefix included.
  ASSERT_EQ(socket.FWrites.size(), 5u);
  // A raw packet is framed as it is: length 3, then its three bytes.
  EXPECT_EQ(socket.FWrites[0], Str({0x00, 0x03, 0xC1, 0x00, 0x01}));
  // Channel 227 is the first payload byte, then the one-byte message: 1 + 1 = length 2.
  EXPECT_EQ(socket.FWrites[1], Str({0x00, 0x02, 0xE3, 0x00}));
  // Channel, the uint64 in big-endian order, then the two data bytes: 1 + 8 + 2 = 11.
  EXPECT_EQ(socket.FWrites[2], Str({0x00, 0x0B, 194, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b'}));
  // A null pointer with zero length adds no data: 1 + 4 = 5, the uint32 in big-endian order.
  EXPECT_EQ(socket.FWrites[3], Str({0x00, 0x05, 207, 0, 0, 0, 9}));
  // Already-encoded data follows the channel byte directly: 1 + 2 = 3.
  EXPECT_EQ(socket.FWrites[4], Str({0x00, 0x03, 200, 'h', 'i'}));

  // A refused write is reported and leaves nothing half-sent.
  socket.FRefuseWrites = true;
  EXPECT_FALSE(helper.SendPacket(&socket, packet, 3));
  EXPECT_FALSE(helper.EncodeAndSendMessageTo(&socket, 227, uint8_t(0)));
  EXPECT_EQ(socket.FWrites.size(), 5u);
}

TEST(PacketHelperTest, RefusesNullClosedAndOversizeSends)
{
  // Captures log lines so the warnings' texts and severities can be checked.
  Testing::TLogCapture log;
  // A 16-byte payload limit keeps the oversize case small.
  TPacketHelperBase helper(16);
  TMemoryStreamSocket socket;
  // Baseline of the global warning counter; each of the four refusals below adds one.
  const int32_t warnings = globNetworkLogWarn;

  EXPECT_FALSE(helper.EncodeAndSendMessageTo(nullptr, 200, uint8_t(1)));
  EXPECT_FALSE(helper.EncodeAndSendMessageWithDataTo(nullptr, 194, uint64_t(1), "a", 1));
  socket.Close();
  EXPECT_FALSE(helper.EncodeAndSendMessageTo(&socket, 200, uint8_t(1)));
  EXPECT_FALSE(helper.EncodeAndSendMessageWithDataTo(&socket, 207, uint32_t(1), "a", 1));
  EXPECT_TRUE(socket.FWrites.empty());
  // One line per refused call, in call order, each naming its channel.
  ASSERT_EQ(log.Lines().size(), 4u);
  EXPECT_EQ(log.Lines()[0], "Trying to send a packet to null socket in channel 200");
  EXPECT_EQ(log.Severity(0), LogSeverity::warn);
  EXPECT_EQ(log.Lines()[1], "Trying to send a packet with data to null socket in channel 194");
  EXPECT_EQ(log.Lines()[2], "Trying to send a packet to a closed socket in channel 200");
  EXPECT_EQ(log.Lines()[3], "Trying to send a packet with data to a closed socket in channel 207");
  EXPECT_EQ(globNetworkLogWarn, warnings + 4);

  // The frame holds the channel and 15 bytes at most: 15 fit, 16 are refused, not cut.
  TMemoryStreamSocket open;
  // Channel byte plus 15 blob bytes is a 16-byte payload, exactly the limit.
  EXPECT_TRUE(helper.EncodeAndSendMessageTo(&open, 201, TBlob{15}));
  // 1 + 16 = 17 bytes exceeds the limit.
  EXPECT_FALSE(helper.EncodeAndSendMessageTo(&open, 201, TBlob{16}));
  ASSERT_EQ(open.FWrites.size(), 1u);
  // Two length bytes plus the 16-byte payload.
  EXPECT_EQ(open.FWrites[0].size(), 2u + 16u);
  EXPECT_EQ(log.Severity(log.Lines().size() - 1), LogSeverity::warn);
  EXPECT_NE(log.Lines().back().find("channel 201"), std::string::npos);

  // Data frames are bounded by the 16-bit length alone.
  std::string data(65535 - 9, 'd');
  // 65526 data bytes + 1 channel + 8 for the uint64 = 65535, the largest 16-bit length, far above
  // the helper's limit of 16.
  EXPECT_TRUE(helper.EncodeAndSendMessageWithDataTo(&open, 194, uint64_t(1), data.data(), static_cast<unsigned>(data.size())));
  // 65535 payload bytes plus the two-byte prefix.
  EXPECT_EQ(open.FWrites.back().size(), 65537u);
  data.push_back('d');
  // One more data byte makes 65536, which no longer fits the length field.
  EXPECT_FALSE(helper.EncodeAndSendMessageWithDataTo(&open, 194, uint64_t(1), data.data(), static_cast<unsigned>(data.size())));
  // 1 channel byte + 65535 data bytes is 65536 here as well.
  EXPECT_FALSE(helper.SendEncodedDataTo(&open, 200, data.data(), 65535));
  // Only the 18-byte and the 65537-byte frames were written.
  EXPECT_EQ(open.FWrites.size(), 2u);
}

TEST(PacketHelperTest, ReceiveStateMachine)
{
  TPacketHelperBase helper(4096);
  TMemoryStreamSocket socket;
  uint16_t toRead = 0, got = 0;

  // A lone first length byte: nothing is consumed until both length bytes are there.
  socket.Arrive({0x00});
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(socket.Unread(), 1u);

  // Both length bytes are there now. The length 5 is taken and kept in toRead, but the two payload
  // bytes stay unread until all five have arrived.
  socket.Arrive({0x05, 0xC1, 0xAA});
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(toRead, 5);
  EXPECT_EQ(socket.Unread(), 2u);

  socket.Arrive({1, 2, 3});
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  // With 2 + 3 bytes the frame is delivered, and toRead goes back to 0 for the next header.
  EXPECT_EQ(got, 5);
  EXPECT_EQ(toRead, 0);
  EXPECT_EQ(std::string(helper.GetBufferForPacket(), got), Str({0xC1, 0xAA, 1, 2, 3}));

  // Empty frames carry nothing and never hide the frames behind them.
  socket.Arrive({0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC5, 0x07, 0x00, 0x01, 0xC6});
  // Both empty frames are passed over within this one call, and the two-byte frame behind them is
  // delivered.
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(std::string(helper.GetBufferForPacket(), got), Str({0xC5, 0x07}));
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(std::string(helper.GetBufferForPacket(), got), Str({0xC6}));
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  // Nothing left: got 0 means no frame, with no error.
  EXPECT_EQ(got, 0);
  socket.Arrive({0x00, 0x00});
  // A lone empty frame is consumed and leaves the state at waiting for a header.
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(toRead, 0);

  // The maximum is accepted, one more is refused without reading further.
  std::string frame = Str({0x10, 0x00});
  // Length 0x1000 = 4096, exactly the helper's limit.
  frame.resize(2 + 4096, char(0xC1));
  socket.Arrive(frame);
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(got, 4096);
  socket.Arrive({0x10, 0x01, 0xC1});
  // 0x1001 = 4097 fails once its header is read.
  EXPECT_FALSE(helper.ReceivePacket(&socket, toRead, got));
  EXPECT_EQ(socket.Unread(), 1u);

  TMemoryStreamSocket failed;
  failed.FFailed = true;
  uint16_t state = 0;
  // A failed socket makes the call fail even while waiting for a header.
  EXPECT_FALSE(helper.ReceivePacket(&failed, state, got));
}

TEST(PacketHelperTest, TrafficLoggerAndSendDate)
{
  struct TCounter : TNetworkTrafficLoggingBaseInterface
  {
    // Both counters sum the byte counts the helper reports for each direction.
    void OnBytesReceived(IStreamInterface*, size_t n) override { FIn += n; }
    void OnBytesSent(IStreamInterface*, size_t n) override { FOut += n; }
    size_t FIn = 0, FOut = 0;
  } counter;
  TPacketHelperBase helper(4096);
  // counter is declared before helper, so it outlives every use the helper makes of it.
  helper.SetTrafficLogger(&counter);
  TMemoryStreamSocket socket;
  const THighPerformanceCounter before = helper.GetDateLastSend();
  EXPECT_TRUE(helper.SendPacket(&socket, "\xC1\x01", 2));
  // GE allows an unchanged value when the counter has not moved between the two readings.
  EXPECT_GE(helper.GetDateLastSend(), before);
  // Two length bytes plus the two payload bytes.
  EXPECT_EQ(counter.FOut, 4u);
  socket.Arrive({0x00, 0x02, 0xC1, 0x01});
  uint16_t toRead = 0, got = 0;
  EXPECT_TRUE(helper.ReceivePacket(&socket, toRead, got));
  // Received bytes are counted with their prefix as well: 2 + 2.
  EXPECT_EQ(counter.FIn, 4u);
}
