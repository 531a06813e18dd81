/*
 * Checks the wire layout of the dedicated server's messages: each message is encoded into a fixed
 * stack buffer, compared with golden bytes, and decoded back. Encode and Decode wrap EncodeMessage
 * and DecodeMessage. ExpectEveryPrefixFails feeds every shorter cut of a body to the decoder. The
 * message bodies put multi-byte fields most-significant byte first, while the tick packet from
 * TActionsInOneTick puts its header least-significant byte first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/GoldenBytes.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace Kovan::Network;

namespace
{
  // The environment is registered during static initialisation, before any test runs; the pointer
  // itself is never read.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using Testing::Bytes;

  template <class T>
  std::string Encode(const T& parMessage)
  {
    // The largest body encoded here is 154 bytes, well inside this 4096-byte area.
    char area[4096];
    TFixedBufferWriter writer(area, sizeof(area));
    // EncodeMessage signals success with 0; a failure is recorded, but whatever was written is
    // still returned.
    EXPECT_EQ(0, EncodeMessage(writer, parMessage));
    // Used() is the count of bytes written, so the string holds exactly the body and nothing of
    // the rest of the area.
    return std::string(area, writer.Used());
  }

  template <class T>
  bool Decode(const std::string& parBody, T& outMessage)
  {
    // The reader spans the string's own bytes, so the string must outlive the read, which it does
    // here.
    TFixedBufferReader reader(parBody.data(), parBody.size());
    return DecodeMessage(reader, outMessage);
  }

  // Every proper prefix of a body must fail to decode (the decoder needs all fields).
  template <class T>
  void ExpectEveryPrefixFails(const std::string& parBody)
  {
    // n stops one short of the size, so the whole body is never tried, and n = 0 covers the empty
    // body.
    for (size_t n = 0; n < parBody.size(); ++n)
    {
      // Each prefix gets a fresh message, so fields left by an earlier partial decode cannot make
      // a later one look right.
      T message;
      EXPECT_FALSE(Decode(parBody.substr(0, n), message)) << "prefix of " << n << " bytes decoded";
    }
  }
}

TEST(DedicatedServerMessages, GoldenBytesOfTheDescribedExamples)
{
  // The command takes one byte, then the 32-bit value: 42 becomes 00 00 00 2A after the 0x01.
  TDedicatedSystemMessage ping{TDedicatedToClientCommand::Ping, 42};
  EXPECT_TRUE(Testing::BytesMatchGolden("system-ping", Encode(ping), Bytes({0x01, 0x00, 0x00, 0x00, 0x2A})));

  TDedicatedPlayerEventMessage left;
  left.Message = TDedicatedToClientPlayerEvent::PlayerLeft;
  // The top byte is 3 and the bottom byte is 7, so the expected 03 … 07 shows the 64-bit id
  // written high byte first.
  left.UserId = (uint64_t(3) << 56) | 7;
  left.UserSessionId = 5;
  EXPECT_TRUE(Testing::BytesMatchGolden("player-left", Encode(left),
                                        Bytes({0x02, 0x03, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x05})));

  TDedicatedStartGameMessage empty;
  // With no entries, only the 32-bit count of zero is written.
  EXPECT_TRUE(Testing::BytesMatchGolden("start-empty", Encode(empty), Bytes({0, 0, 0, 0})));
  TDedicatedStartGameMessage decodedEmpty;
  ASSERT_TRUE(Decode(Bytes({0, 0, 0, 0}), decodedEmpty));
  EXPECT_EQ(0u, decodedEmpty.PlayerSessionIdToIngameId.size());

  TDedicatedStartGameMessage two;
  two.PlayerSessionIdToIngameId.push_back({3, 0});
  two.PlayerSessionIdToIngameId.push_back({1, 1});
  // This is the count 2, then each pair as two 32-bit values: (3, 0) and (1, 1), in insertion
  // order.
  const std::string twoBytes = Bytes({0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_TRUE(Testing::BytesMatchGolden("start-two", Encode(two), twoBytes));
  TDedicatedStartGameMessage decodedTwo;
  ASSERT_TRUE(Decode(twoBytes, decodedTwo));
  ASSERT_EQ(2u, decodedTwo.PlayerSessionIdToIngameId.size());
  EXPECT_EQ(3u, decodedTwo.PlayerSessionIdToIngameId[0].first);
  EXPECT_EQ(1u, decodedTwo.PlayerSessionIdToIngameId[1].second);
}

TEST(DedicatedServerMessages, GoldenBytesOfTheOtherMessages)
{
  TDedicatedFinalizeConnectionMessage finalize{7, 51};
  EXPECT_TRUE(Testing::BytesMatchGolden("finalize", Encode(finalize), Bytes({0, 0, 0, 7, 0, 0, 0, 51})));

  TDedicatedRequestUpdateClientSideGameProperty game;
  // Strings go out as a 32-bit length followed by the characters, with no terminator: "Map"
  // becomes 00 00 00 03 'M' 'a' 'p'.
  game.PropertyUpdate.VarKey = "Map";
  game.PropertyUpdate.VarValue = "ab";
  EXPECT_TRUE(Testing::BytesMatchGolden("game-property", Encode(game),
                                        Bytes({0, 0, 0, 3, 'M', 'a', 'p', 0, 0, 0, 2, 'a', 'b'})));

  TDedicatedRequestUpdateClientSidePlayerProperty player;
  player.UserSessionId = 2;
  player.PropertyUpdate.VarKey = "K";
  // The unset VarValue still costs a zero length field.
  EXPECT_TRUE(Testing::BytesMatchGolden("player-property", Encode(player),
                                        Bytes({0, 0, 0, 2, 0, 0, 0, 1, 'K', 0, 0, 0, 0})));

  // 0xFFFFFFFF checks that the top of the unsigned 32-bit range passes through unchanged.
  TDedicatedStateWillChangeMessage will{0, 0xFFFFFFFFu, 9};
  EXPECT_TRUE(Testing::BytesMatchGolden("will-change", Encode(will),
                                        Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9})));
  TDedicatedStateChangedMessage changed{0xFFFFFFFFu, 51, 1};
  EXPECT_TRUE(Testing::BytesMatchGolden("changed", Encode(changed),
                                        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 51, 0, 0, 0, 1})));
  // 9999 is 0x270F, hence the trailing 27 0F.
  TDedicatedUpdateClientPingValueMessage pingValue{0x0100000000000002ull, 9999};
  EXPECT_TRUE(Testing::BytesMatchGolden("ping-value", Encode(pingValue),
                                        Bytes({1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0x27, 0x0F})));
  TSpectatorEventMessage spectator{TDedicatedSpectatorEventMessage::WaitingForStreamingToStart, 120};
  EXPECT_TRUE(Testing::BytesMatchGolden("spectator", Encode(spectator), Bytes({1, 0, 0, 0, 120})));
  TDedicatedPlayerCommand command{estring("launch")};
  EXPECT_TRUE(Testing::BytesMatchGolden("command", Encode(command), Bytes({0, 0, 0, 6, 'l', 'a', 'u', 'n', 'c', 'h'})));
  TWaitedUserListMessage waited;
  waited.WaitedUsers.push_back({0x0100000000000005ull, 1});
  EXPECT_TRUE(Testing::BytesMatchGolden("waited", Encode(waited),
                                        Bytes({0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1})));
  // A void message has an empty body in both directions.
  EXPECT_EQ("", Encode(TDedicatedVoidMessage{}));
  TDedicatedVoidMessage voidMessage;
  EXPECT_TRUE(Decode("", voidMessage));
}

TEST(DedicatedServerMessages, InitConnectionRoundTripAndTruncation)
{
  TDedicatedServerInitConnectionMessage init;
  init.UserId = 0x0100000000000009ull;
  for (uint32_t i = 0; i < TDedicatedServerInitConnectionMessage::TICKET_SIZE; ++i)
    init.UserTicket[i] = static_cast<uint8_t>(i * 3);
  init.UserGameVersion = "1.0.42";
  init.MustBeWaitedHost = true;
  init.ClientType = TClientType::Obs;
  init.Password = "pw";
  const std::string body = Encode(init);
  // 8 + 128 + (4 + 6) + 1 + 1 + (4 + 2)
  ASSERT_EQ(154u, body.size());
  EXPECT_EQ(Bytes({1, 0, 0, 0, 0, 0, 0, 9}), body.substr(0, 8));
  EXPECT_EQ(1, body[8 + 128 + 10]);  // the bool, after the ticket and the version
  // The client type follows the bool as a single byte.
  EXPECT_EQ(2, body[8 + 128 + 11]);

  TDedicatedServerInitConnectionMessage back;
  ASSERT_TRUE(Decode(body, back));
  EXPECT_EQ(init.UserId, back.UserId);
  EXPECT_EQ(0, std::memcmp(init.UserTicket, back.UserTicket, sizeof(init.UserTicket)));
  EXPECT_EQ(std::string("1.0.42"), back.UserGameVersion.c_str());
  EXPECT_TRUE(back.MustBeWaitedHost);
  EXPECT_EQ(TClientType::Obs, back.ClientType);
  EXPECT_EQ(std::string("pw"), back.Password.c_str());

  // A body that ends inside the ticket (or anywhere before the last byte) fails.
  ExpectEveryPrefixFails<TDedicatedServerInitConnectionMessage>(body);
}

TEST(DedicatedServerMessages, DecodersNeedEveryField)
{
  TDedicatedRequestUpdateClientSidePlayerProperty player;
  player.UserSessionId = 4;
  player.PropertyUpdate.VarKey = "PlayerReady";
  player.PropertyUpdate.VarValue = "1";
  const std::string playerBody = Encode(player);
  ExpectEveryPrefixFails<TDedicatedRequestUpdateClientSidePlayerProperty>(playerBody);
  TDedicatedRequestUpdateClientSidePlayerProperty back;
  ASSERT_TRUE(Decode(playerBody, back));
  EXPECT_EQ(4u, back.UserSessionId);
  EXPECT_EQ(std::string("PlayerReady"), back.PropertyUpdate.VarKey.c_str());
  EXPECT_EQ(std::string("1"), back.PropertyUpdate.VarValue.c_str());

  // Default-constructed messages still encode every fixed field, so each prefix loop has bytes to
  // cut.
  ExpectEveryPrefixFails<TDedicatedPlayerEventMessage>(Encode(TDedicatedPlayerEventMessage{}));
  ExpectEveryPrefixFails<TDedicatedStateWillChangeMessage>(Encode(TDedicatedStateWillChangeMessage{}));
  ExpectEveryPrefixFails<TDedicatedStatePlayerCommand>(Encode(TDedicatedStatePlayerCommand{52}));
  ExpectEveryPrefixFails<TDedicatedPlayerCommand>(Encode(TDedicatedPlayerCommand{estring("setsvar ServerName Foo")}));

  // A list keeps the elements read before the body ran out.
  TDedicatedStartGameMessage start;
  // This body announces 3 pairs but holds one whole pair (3, 0) and only the first half of a
  // second.
  const std::string truncated = Bytes({0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_FALSE(Decode(truncated, start));
  ASSERT_EQ(1u, start.PlayerSessionIdToIngameId.size());
  EXPECT_EQ(3u, start.PlayerSessionIdToIngameId[0].first);
  // A huge announced count on a short body fails without trying to hold it.
  TWaitedUserListMessage waited;
  // The count 0xFFFFFFFF arrives with no elements after it.
  EXPECT_FALSE(Decode(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), waited));
  EXPECT_EQ(0u, waited.WaitedUsers.size());
}

TEST(ActionsInOneTick, TickPacketInHostOrderAndEmptiesTheBuffer)
{
  TActionsInOneTick actions;
  // Two rounds show that generating a packet resets the count and the stream, so the second empty
  // packet matches the first.
  for (int round = 0; round < 2; ++round)
  {
    TNetworkPacketPtr packet = actions.GeneratePacketForTick(7, 2);
    ASSERT_TRUE(packet);
    EXPECT_EQ(NETWORK_CHANNEL_USER_MESSAGE, packet->Channel);
    const std::string payload(reinterpret_cast<const char*>(packet->Data()), packet->DataSize);
    // The header is the tick, sender and count as little-endian 32-bit values, then a 16-bit
    // little-endian byte count of the actions.
    EXPECT_TRUE(Testing::BytesMatchGolden("tick-empty", payload, Bytes({7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(0u, actions.ActionsCount);
    EXPECT_EQ(0u, actions.ActionsStream.Size());
  }

  actions.AddAction("ab", 2);
  actions.AddAction("xyz", 3);
  // 0x01020304 is read back as 04 03 02 01, which makes the byte order visible; the actions follow
  // back to back with no per-action lengths.
  TNetworkPacketPtr packet = actions.GeneratePacketForTick(0x01020304, 1);
  ASSERT_TRUE(packet);
  const std::string payload(reinterpret_cast<const char*>(packet->Data()), packet->DataSize);
  EXPECT_TRUE(Testing::BytesMatchGolden("tick-two-actions", payload,
                                        Bytes({4, 3, 2, 1, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 'a', 'b', 'x', 'y', 'z'})));

  TActionsInOneTick back;
  uint32_t tick = 0, sender = 0;
  // Tick and sender come back through the pointers; the actions land in the reader's own count and
  // stream.
  ASSERT_TRUE(back.ReadActionsFromPacket(packet, &tick, &sender));
  EXPECT_EQ(0x01020304u, tick);
  EXPECT_EQ(1u, sender);
  EXPECT_EQ(2u, back.ActionsCount);
  ASSERT_EQ(5u, back.ActionsStream.Size());
  EXPECT_EQ(0, std::memcmp(back.ActionsStream.Pointer(), "abxyz", 5));

  // A packet whose size field promises more bytes than it holds is refused.
  const std::string shortPayload = payload.substr(0, payload.size() - 1);
  // With the last byte cut off, the size field still says 5 while only 4 action bytes remain.
  TNetworkPacketPtr cut = TNetworkPacket::FromData(shortPayload.data(), static_cast<uint16_t>(shortPayload.size()));
  TActionsInOneTick other;
  EXPECT_FALSE(other.ReadActionsFromPacket(cut, &tick, &sender));
}
