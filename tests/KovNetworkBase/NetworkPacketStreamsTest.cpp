/*
 * Exercises the writers and readers that wrap a shared network packet. A writer grows its block as
 * data is appended. Packet then hands the block over as a packet with a channel and leaves the
 * writer empty. A reader takes its own reference on that packet and reads it back in host byte
 * order. The string helper reads a 16-bit length and then that many bytes, and leaves the target
 * untouched when it fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/NetworkPacketStreams.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  // Registers the core environment at the strings level once for the whole test binary, since
  // estring is used below.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);
}

TEST(NetworkPacketStreamsTest, WriterGrowsAndHandsOverItsBlock)
{
  TNetworkPacketWriter writer(10);
  // A requested size of 10 becomes a 16-byte block, and appending 20 bytes grows it to 32.
  EXPECT_EQ(writer.BlockSize(), 16u);
  const std::string twenty(20, 'x');
  EXPECT_TRUE(writer.AppendImpl(twenty.data(), 20));
  EXPECT_EQ(writer.BlockSize(), 32u);
  EXPECT_TRUE(writer.Append(uint32_t(0x01020304)));
  TNetworkPacketPtr packet = writer.Packet(100);
  EXPECT_EQ(writer.FDataBeg, nullptr);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Channel, 100);
  // 20 text bytes plus a 4-byte integer make 24; the writer's pointer is null because the block
  // now belongs to the packet.
  EXPECT_EQ(packet->DataSize, 24);
  EXPECT_EQ(packet->Refcnt, 1);

  TNetworkPacketReader reader(packet);
  // The reader holds its own reference, raising the count from 1 to 2.
  EXPECT_EQ(packet->Refcnt, 2);
  char back[20];
  EXPECT_TRUE(reader.ReadImpl(back, 20));
  EXPECT_EQ(std::string(back, 20), twenty);
  uint32_t value = 0;
  EXPECT_TRUE(reader.Read(value));
  EXPECT_EQ(value, 0x01020304u);  // host order
  EXPECT_FALSE(reader.CanRead(1));
  EXPECT_FALSE(reader.Read(value));

  // A payload never passes 65535 bytes; what fits still goes in.
  TNetworkPacketWriter big(0);
  const std::string block(65535, 'b');
  EXPECT_TRUE(big.AppendImpl(block.data(), 65534));
  // With 65534 bytes in, two more would pass 65535 and are refused whole, but a single byte still
  // fits exactly.
  EXPECT_FALSE(big.AppendImpl("ab", 2));
  EXPECT_TRUE(big.AppendImpl("a", 1));
  EXPECT_FALSE(big.AppendImpl("a", 1));
  EXPECT_EQ(big.Packet(1)->DataSize, 65535);
  // After handing over, the writer starts afresh.
  EXPECT_TRUE(big.AppendImpl("xy", 2));
  EXPECT_EQ(big.Packet(2)->DataSize, 2);
}

TEST(NetworkPacketStreamsTest, StreamWriterAndReaderAndStrings)
{
  TMemoryStream stream;
  TNetworkPacketWriterIntoStream writer(stream);
  const uint16_t length = 5;
  EXPECT_TRUE(writer.Append(length));
  EXPECT_TRUE(writer.AppendImpl("hello", 5));
  TNetworkPacketPtr packet = writer.Packet(7);
  // The stream stays empty, yet Packet hands back 7 bytes, the 2-byte length plus "hello".
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_EQ(packet->DataSize, 7);
  EXPECT_EQ(packet->Channel, 7);

  TNetworkPacketReader reader(packet);
  estring text("before");
  EXPECT_TRUE(TNetworkPacketHelper<estring>::Read(reader, text));
  EXPECT_EQ(text, estring("hello"));
  // Nothing is left to read, so the second read fails and the string keeps "hello".
  EXPECT_FALSE(TNetworkPacketHelper<estring>::Read(reader, text));
  EXPECT_EQ(text, estring("hello"));

  // A length longer than what remains leaves the string unchanged.
  TMemoryStream shortStream;
  const uint16_t tooLong = 50;
  // The length is written in host order, the order in which the reader takes it back.
  shortStream.Write(&tooLong, 2);
  shortStream.Write("abc", 3);
  shortStream.Seek(0);
  TNetworkPacketReaderFromStream streamReader(shortStream);
  EXPECT_FALSE(TNetworkPacketHelper<estring>::Read(streamReader, text));
  EXPECT_EQ(text, estring("hello"));

  // Texts longer than the stack stage go through scratch memory.
  TMemoryStream longStream;
  const uint16_t longLength = 20000;
  const std::string longText(longLength, 'L');
  longStream.Write(&longLength, 2);
  longStream.Write(longText.data(), longLength);
  longStream.Seek(0);
  TNetworkPacketReaderFromStream longReader(longStream);
  EXPECT_TRUE(TNetworkPacketHelper<estring>::Read(longReader, text));
  EXPECT_EQ(text.size(), 20000u);
}
