// The player's data frames (channel 194) and their inner payloads: the bytes a
// client writes for a broadcast chat line and a tick digest, and the decoders'
// refusals of short or lying bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DedicatedServerCommon/Headers/ClientDataFrames.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/GoldenBytes.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using Testing::Bytes;

  template <class TEncode>
  std::string Written(TEncode parEncode)
  {
    char area[256];
    Network::TFixedBufferWriter writer(area, sizeof(area));
    EXPECT_EQ(0, parEncode(writer));
    return std::string(area, writer.Used());
  }

  const uint8_t* U8(const std::string& parBytes) { return reinterpret_cast<const uint8_t*>(parBytes.data()); }
}

TEST(ClientDataFrames, GoldenBytesOfAChatLineAndADigest)
{
  TClientChatLine chat;
  chat.Text = "hi";
  const std::string chatPayload = Written([&](Network::IBufferWriter& w) { return EncodeClientChatLine(w, chat); });
  const std::string chatBody = Written([&](Network::IBufferWriter& w) {
    return EncodeClientDataEnvelope(w, TClientDataEnvelope::EVERY_PLAYER, Network::NETWORK_CHANNEL_USER_CHAT, chatPayload.data(), chatPayload.size());
  });
  EXPECT_TRUE(Testing::BytesMatchGolden("client-chat", chatBody, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0, 0, 0, 0, 0x02, 0x00, 'h', 'i'})));

  TClientTickDigest digest;
  digest.Tick = 0x01020304;
  for (size_t i = 0; i < 16; ++i)
    digest.Digest.Bytes[i] = static_cast<md5_byte_t>(0xA0 + i);
  const std::string digestPayload = Written([&](Network::IBufferWriter& w) { return EncodeClientTickDigest(w, digest); });
  const std::string digestBody = Written([&](Network::IBufferWriter& w) {
    return EncodeClientDataEnvelope(w, 7, Network::NETWORK_CHANNEL_USER_CHECKSUM, digestPayload.data(), digestPayload.size());
  });
  EXPECT_TRUE(Testing::BytesMatchGolden(
    "client-digest", digestBody,
    Bytes({0, 0, 0, 7, 0x67, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
           0xAD, 0xAE, 0xAF})));

  // And back.
  TClientDataEnvelope envelope;
  ASSERT_TRUE(DecodeClientDataEnvelope(U8(digestBody), digestBody.size(), envelope));
  EXPECT_EQ(envelope.TargetSessionPlayerId, 7u);
  EXPECT_EQ(envelope.InnerChannel, Network::NETWORK_CHANNEL_USER_CHECKSUM);
  EXPECT_EQ(envelope.Payload, U8(digestBody) + 5);
  EXPECT_EQ(envelope.PayloadSize, 24u);
  TClientTickDigest read;
  ASSERT_TRUE(DecodeClientTickDigest(envelope.Payload, envelope.PayloadSize, read));
  EXPECT_EQ(read.Tick, 0x01020304u);
  EXPECT_EQ(std::memcmp(read.Digest.Bytes, digest.Digest.Bytes, 16), 0);
  ASSERT_TRUE(DecodeClientDataEnvelope(U8(chatBody), chatBody.size(), envelope));
  TClientChatLine line;
  ASSERT_TRUE(DecodeClientChatLine(envelope.Payload, envelope.PayloadSize, line));
  EXPECT_EQ(std::string(line.Text.c_str()), "hi");
}

TEST(ClientDataFrames, ShortAndLyingBodiesAreRefused)
{
  // The envelope wants its five header bytes and one payload byte.
  TClientDataEnvelope envelope;
  EXPECT_FALSE(DecodeClientDataEnvelope(U8(Bytes({0, 0, 0, 1, 100})), 5, envelope));
  EXPECT_TRUE(DecodeClientDataEnvelope(U8(Bytes({0, 0, 0, 1, 100, 9})), 6, envelope));
  EXPECT_EQ(envelope.PayloadSize, 1u);

  // A digest wants 24 bytes; what follows them is not read.
  const std::string digest(24, '\x01');
  TClientTickDigest read;
  EXPECT_FALSE(DecodeClientTickDigest(U8(digest), 23, read));
  EXPECT_TRUE(DecodeClientTickDigest(U8(digest + "more"), 28, read));
  EXPECT_EQ(read.Tick, 0x01010101u);

  // A chat line whose length runs past the payload, or without its header,
  // leaves the text empty; one that ends early keeps what follows unread.
  struct Case
  {
    std::string payload;
    bool decoded;
    std::string text;
  } cases[] = {
    {Bytes({0, 0, 0, 0, 3, 0, 'a', 'b'}), false, ""},
    {Bytes({0, 0, 0, 0, 0}), false, ""},
    {Bytes({0, 0, 0, 0, 0, 0}), true, ""},
    {Bytes({9, 9, 9, 9, 2, 0, 'a', 'b', 'c'}), true, "ab"},
    {Bytes({0, 0, 0, 0, 0, 1}), false, ""},  // 256 bytes announced
  };
  for (const Case& c : cases)
  {
    TClientChatLine line;
    line.Text = "stale";
    EXPECT_EQ(DecodeClientChatLine(U8(c.payload), c.payload.size(), line), c.decoded) << c.payload.size();
    EXPECT_EQ(std::string(line.Text.c_str(), line.Text.size()), c.text);
  }
  // A text a u16 cannot count is not written.
  TClientChatLine tooLong;
  tooLong.Text = estring(std::string(65536, 'x').c_str());
  char area[8];
  Network::TFixedBufferWriter writer(area, sizeof(area));
  EXPECT_EQ(EncodeClientChatLine(writer, tooLong), -1);
  EXPECT_EQ(writer.Used(), 0u);
}
