/*
 * Tests that the match-making messages encode to exact bytes and decode from them. Expected bytes
 * are written as spaced hex, turned into raw bytes by Hex_. Encode_ and Decode_ run a message
 * through a fixed-buffer writer or reader, and the tests compare bytes or fields. A body cut short
 * must fail to decode, and the result enum's names are checked last.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/GoldenBytes.h"

using namespace Kovan;
using namespace Kovan::MMS;
using Kovan::Testing::BytesMatchGolden;

namespace
{
  // Registered during static initialization, so the core is set up at the Strings level before any
  // test runs.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  std::string Hex_(std::string_view parHex)
  {
    std::string out;
    // Reads two hex digits at a time and skips spaces; the i + 1 bound drops a trailing lone digit
    // instead of reading past the end.
    for (size_t i = 0; i + 1 < parHex.size();)
    {
      if (parHex[i] == ' ')
      {
        ++i;
        continue;
      }
      out.push_back(static_cast<char>(std::stoi(std::string(parHex.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
    return out;
  }

  template <class T>
  std::string Encode_(const T& parMessage)
  {
    char buffer[4096];
    Network::TFixedBufferWriter writer(buffer, sizeof(buffer));
    // EXPECT rather than ASSERT, so a failed encode still returns the bytes written so far for the
    // golden comparison.
    EXPECT_EQ(Network::EncodeMessage(writer, parMessage), 0);
    return std::string(buffer, writer.Used());
  }

  template <class T>
  bool Decode_(const std::string& parBytes, T& outMessage)
  {
    Network::TFixedBufferReader reader(parBytes.data(), parBytes.size());
    // Returns only the decoder's verdict; whether every byte was consumed is not checked here.
    return Network::DecodeMessage(reader, outMessage);
  }
}

TEST(DedicatedMmsMessagesTest, InitMessageCarriesPortAndAddressByteSwapped)
{
  TDedicatedMmsInitConnectionMessage init;
  init.DedicatedPort = 0x1027;              // 10000 held in network order
  init.GameId = 25;
  init.RequestedDedicatedIp = 0x0100007F;   // 127.0.0.1 held in network order
  init.IsSlave = false;
  init.DedicatedLogin = "abc";
  const std::string bytes = Encode_(init);
  // The 22 bytes hold the port as 10 27, the game id 25 as 00 00 00 19, the address as 01 00 00
  // 7F, the slave flag 00, the login as length 00 00 00 03 then "abc", and an empty key as a zero
  // length.
  EXPECT_TRUE(BytesMatchGolden("mms-init", bytes,
                               Hex_("10 27 00 00 00 19 01 00 00 7F 00 00 00 00 03 61 62 63 00 00 00 00")));

  TDedicatedMmsInitConnectionMessage back;
  ASSERT_TRUE(Decode_(bytes, back));
  EXPECT_EQ(back.DedicatedPort, 0x1027);
  EXPECT_EQ(back.RequestedDedicatedIp, 0x0100007Fu);
  EXPECT_EQ(back.DedicatedLogin, estring("abc"));
  EXPECT_TRUE(back.DedicatedKey.empty());
}

TEST(DedicatedMmsMessagesTest, InitAnswerDecodesOnlyWhenWhole)
{
  // 15 bytes: result 00, length 00 00 00 02 and "{}", then the 8-byte id ending in 2A (42); the
  // first 7 bytes hold everything but the id.
  const std::string bytes = Hex_("00 00 00 00 02 7B 7D 00 00 00 00 00 00 00 2A");
  TDedicatedMmsAnswerInitConnectionMessage answer;
  ASSERT_TRUE(Decode_(bytes, answer));
  EXPECT_EQ(answer.Result, TDedicatedMmsInitConnectionResult::Success);
  EXPECT_EQ(answer.GameInfo, estring("{}"));
  EXPECT_EQ(answer.DedicatedId, 42u);
  EXPECT_EQ(Encode_(answer), bytes);

  TDedicatedMmsAnswerInitConnectionMessage cut;
  EXPECT_FALSE(Decode_(bytes.substr(0, 7), cut));
}

TEST(DedicatedMmsMessagesTest, SmallMessagesRoundTrip)
{
  TDedicatedMmsRequestValidatePlayer request;
  request.UserId = 0x0102030405060708ull;
  for (uint32_t i = 0; i < TDedicatedMmsRequestValidatePlayer::TICKET_SIZE; ++i)
    request.Ticket[i] = static_cast<uint8_t>(i);
  const std::string requestBytes = Encode_(request);
  // 136 = 8-byte user id + 128 ticket bytes, so the ninth byte is Ticket[0] = 0; cutting one byte
  // must fail.
  ASSERT_EQ(requestBytes.size(), 136u);
  EXPECT_EQ(requestBytes.substr(0, 9), Hex_("01 02 03 04 05 06 07 08 00"));
  TDedicatedMmsRequestValidatePlayer requestBack;
  ASSERT_TRUE(Decode_(requestBytes, requestBack));
  EXPECT_EQ(requestBack.Ticket[127], 127);
  EXPECT_FALSE(Decode_(requestBytes.substr(0, 135), requestBack));

  TDedicatedMmsConfirmValidatePlayer confirm;
  ASSERT_TRUE(Decode_(Hex_("00 00 00 00 00 00 00 4D 01"), confirm));
  EXPECT_EQ(confirm.UserId, 77u);
  EXPECT_EQ(confirm.Result, TDedicatedMmsValidatePlayerConnectionResult::InvalidTicket);

  TDedicatedMmsSetAvailable available;
  available.IsAvailable = true;
  EXPECT_EQ(Encode_(available), Hex_("01"));

  TDedicatedMmsWaitHostPlayer wait;
  // An 8-byte host id (5) then a 4-byte count (4); 11 bytes leave the count one byte short.
  ASSERT_TRUE(Decode_(Hex_("00 00 00 00 00 00 00 05 00 00 00 04"), wait));
  EXPECT_EQ(wait.ClientHostId, 5u);
  EXPECT_EQ(wait.NbMaxPlayer, 4u);
  EXPECT_FALSE(Decode_(Hex_("00 00 00 00 00 00 00 05 00 00 00"), wait));

  TDedicatedMmsUpdateGameInfoMessage update;
  ASSERT_TRUE(Decode_(Hex_("00 00 00 02 7B 7D"), update));
  EXPECT_EQ(update.GameInfo, estring("{}"));
  // The length says 3 but only 2 characters follow.
  EXPECT_FALSE(Decode_(Hex_("00 00 00 03 7B 7D"), update));

  uint8_t keepAlive = 0;
  // A bare uint8_t encodes as its single byte.
  EXPECT_EQ(Encode_(keepAlive), Hex_("00"));
}

TEST(DedicatedMmsMessagesTest, ResultTexts)
{
  EXPECT_STREQ(TDedicatedMmsInitConnectionResult::ToString(4), "InvalidDedicatedLoginOrKey");
  EXPECT_STREQ(TDedicatedMmsInitConnectionResult::ToString(12), "InvalidInitPacketReceived");
  // 13 is one past the last value shown, so it gets the fallback text.
  EXPECT_STREQ(TDedicatedMmsInitConnectionResult::ToString(13), "Unknown");
}
