/*
 * Checks the console protocol's packet layer. It covers the exact bytes of a packet, the reader
 * taking packets from a stream one byte at a time and refusing bad size fields, and long answers
 * split into packets without cutting a UTF-8 character. Both builders write into a byte vector;
 * answers are read back through an in-memory stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/SocketInterface.h"
#include "ServerTools/Headers/RConPacket.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/MemoryStreamSocket.h"

using namespace Kovan;
using namespace Kovan::ServerTools;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  std::string Packet(uint32_t parId, uint32_t parType, const std::string& parBody)
  {
    evector<char> bytes;
    AppendRConPacket(bytes, parId, parType, parBody.data(), parBody.size());
    // A packet always has at least its 14 header and terminator bytes, so the first element
    // exists.
    return std::string(&bytes[0], bytes.size());
  }

  // Every packet of an answer: (size field, id, type, body).
  std::vector<std::string> AnswerBodies(const estring& parText, uint32_t parId)
  {
    evector<char> bytes;
    AppendRConAnswer(bytes, parId, parText);
    Testing::TMemoryStreamSocket stream;
    stream.Arrive(std::string(&bytes[0], bytes.size()));
    TRConPacketReader reader;
    TRConPacket packet;
    std::vector<std::string> bodies;
    // Reads until the reader stops returning a whole packet, which here means the bytes are used
    // up.
    while (reader.ReadNext(stream, packet) == TRConPacketReader::Result::Packet)
    {
      EXPECT_EQ(packet.Id, parId);
      EXPECT_EQ(packet.Type, 0u);
      bodies.emplace_back(packet.Body.c_str(), packet.Body.size());
    }
    return bodies;
  }
}

TEST(RConPacketTest, PacketBytesAreLittleEndianWithTwoTerminators)
{
  // The size field counts id, type, body and two zero bytes: 4 + 4 + 0 + 2 = 10; with the size
  // field itself, 14 bytes.
  EXPECT_EQ(Packet(1, 2, ""), std::string("\x0A\0\0\0\x01\0\0\0\x02\0\0\0\0\0", 14));
  EXPECT_EQ(Packet(0xFFFFFFFFu, 0, "ab"), std::string("\x0C\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0ab\0\0", 16));
}

TEST(RConPacketTest, ReaderWaitsForWholePacketsAndRefusesBadSizes)
{
  Testing::TMemoryStreamSocket stream;
  TRConPacketReader reader;
  TRConPacket packet;
  // The first packet is 4 + 10 + 4 = 18 bytes. The second body holds a zero byte in the middle.
  const std::string bytes = Packet(7, 3, "pass") + Packet(8, 2, std::string("cmd\0junk", 8));
  // Up to 13 of the first packet's 18 bytes, the reader must keep asking for more.
  for (size_t i = 0; i < 13; ++i)
  {
    EXPECT_EQ(reader.ReadNext(stream, packet), TRConPacketReader::Result::NeedMore) << i;
    stream.Arrive(bytes.substr(i, 1));
  }
  stream.Arrive(bytes.substr(13));
  ASSERT_EQ(reader.ReadNext(stream, packet), TRConPacketReader::Result::Packet);
  EXPECT_EQ(packet.Id, 7u);
  EXPECT_EQ(packet.Type, 3u);
  EXPECT_STREQ(packet.Body.c_str(), "pass");
  ASSERT_EQ(reader.ReadNext(stream, packet), TRConPacketReader::Result::Packet);
  EXPECT_EQ(packet.Id, 8u);
  EXPECT_EQ(std::string(packet.Body.c_str(), packet.Body.size()), "cmd");  // up to the first zero byte
  EXPECT_EQ(reader.ReadNext(stream, packet), TRConPacketReader::Result::NeedMore);

  // The size field alone, in host order, is enough to refuse a packet: 0 and 9 are below the
  // 10-byte minimum, and 4097 is one past the largest.
  for (uint32_t size : {0u, 9u, 4097u, 0xFFFFFFFFu})
  {
    Testing::TMemoryStreamSocket bad;
    TRConPacketReader fresh;
    bad.Arrive(std::string(reinterpret_cast<const char*>(&size), 4));
    EXPECT_EQ(fresh.ReadNext(bad, packet), TRConPacketReader::Result::Invalid) << size;
  }
  Testing::TMemoryStreamSocket largest;
  TRConPacketReader fresh;
  // 4086 + 10 = 4096, the largest size accepted.
  largest.Arrive(Packet(1, 0, std::string(4086, 'x')));
  ASSERT_EQ(fresh.ReadNext(largest, packet), TRConPacketReader::Result::Packet);
  EXPECT_EQ(packet.Body.size(), 4086u);
  // Without its zero terminators the body still stops before the last two bytes.
  std::string unterminated = Packet(1, 0, std::string(4086, 'x'));
  // The two terminators are overwritten, but the body is still taken as size minus 10 bytes.
  unterminated.replace(unterminated.size() - 2, 2, "yy");
  largest.Arrive(unterminated);
  ASSERT_EQ(fresh.ReadNext(largest, packet), TRConPacketReader::Result::Packet);
  EXPECT_EQ(std::string(packet.Body.c_str(), packet.Body.size()), std::string(4086, 'x'));
}

TEST(RConPacketTest, LongAnswersSplitBetweenCharacters)
{
  // Even an empty answer sends one empty packet.
  EXPECT_EQ(AnswerBodies(estring(""), 3), (std::vector<std::string>{""}));
  const std::string full(RCON_MAX_BODY_SIZE, 'a');
  EXPECT_EQ(AnswerBodies(estring(full.c_str()), 3), (std::vector<std::string>{full}));
  // One byte over the limit starts a second packet.
  EXPECT_EQ(AnswerBodies(estring((full + "b").c_str()), 3), (std::vector<std::string>{full, "b"}));
  // A two-byte character straddling the limit moves whole into the next packet.
  const std::string straddle = std::string(RCON_MAX_BODY_SIZE - 1, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(AnswerBodies(estring(straddle.c_str()), 3),
            (std::vector<std::string>{std::string(RCON_MAX_BODY_SIZE - 1, 'a'), "\xC3\xA9z"}));
  std::string joined;
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 5000; ++i)
      t += "\xE2\x82\xAC";  // three bytes each
    return t;
  }();
  for (const std::string& body : AnswerBodies(estring(text.c_str()), 9))
  {
    EXPECT_LE(body.size(), RCON_MAX_BODY_SIZE);
    // A length divisible by 3 shows that no packet ends inside a character.
    EXPECT_EQ(body.size() % 3, 0u);
    joined += body;
  }
  EXPECT_EQ(joined, text);
}
