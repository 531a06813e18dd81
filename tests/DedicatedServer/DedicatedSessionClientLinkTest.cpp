// Client data and the ping cycle on the generic session, over real loopback
// connections: actions, digests and chat dispatched, relayed and logged, the
// frames that are dropped with the player going on, the flood limit that kicks,
// and every player pinged and told everybody's last ping.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "DedicatedServer/Headers/ClientFloodLimits.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/TwoPlayerGameFixture.h"
#include "TestSupport/WireBytes.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using Testing::Be32Bytes;
  using Testing::Le32Bytes;
  using TClient = Testing::TSessionClient;

  class DedicatedSessionClientLinkTest : public Testing::TTwoPlayerGameFixture
  {
  protected:
    DedicatedSessionClientLinkTest() : TTwoPlayerGameFixture("clientlink") {}
  };
}

TEST_F(DedicatedSessionClientLinkTest, ClientDataDispatchChatRelaysAndDrops)
{
  // Two seconds pass between any two frames: each case is logged and relayed
  // alone, below every flood limit.
  struct TSlowFloodClock
  {
    static THighPerformanceCounter Next()
    {
      static double sSeconds = 1000.0;
      sSeconds += 2.0;
      return GetHighPerformanceFromSec(sSeconds);
    }
    TSlowFloodClock() { Dedicated::TClientFloodLimits::Clock = &Next; }
    ~TSlowFloodClock() { Dedicated::TClientFloodLimits::Clock = &GetHighPerformanceCounter; }
  } slowClock;
  StartGame();
  TClient* a = FA;
  TClient* b = FB;
  // Chat goes to the chat log and to every player, or to the one target.
  a->Chat("hello all");
  EXPECT_EQ(Next(b, "194 101 e", {a, b}), "194 101 e hello all");
  EXPECT_EQ(Next(a, "194 101 e", {a, b}), "194 101 e hello all");
  a->Chat("psst", 2);
  a->Chat("line\nforged");
  EXPECT_EQ(Next(b, "194 101 e", {a, b}), "194 101 e psst");
  EXPECT_EQ(Next(a, "194 101 e", {a, b}), "194 101 e line\nforged");  // the peer gets the bytes as sent
  a->Data('e', "??");  // too short: logged with an empty text, relayed all the same
  a->Chat("to nobody", 77);
  EXPECT_EQ(Next(a, "194 101 e", {a, b}), "194 101 e 2");
  EXPECT_EQ(Next(b, "194 101 e", {a, b}), "194 101 e line\nforged");
  EXPECT_EQ(Next(b, "194 101 e", {a, b}), "194 101 e 2");
  Play(50ms, {a, b});
  // Peers' text is escaped in the log: a line cannot forge the next one.
  EXPECT_EQ(ChatLog(), "101: hello all\n101: psst\n101: line\\x0Aforged\n101: \n101: to nobody\n");

  // A short 194, an unknown inner channel, a wrong channel, bad system messages.
  a->Send(194, Be32Bytes(0xFFFFFFFFu) + "d");
  a->Data('z', "ignored");
  a->Send(193, "x");
  a->Send(197, "\x00");
  a->Send(197, std::string("\x05\x00\x00\x00\x01", 5));
  a->Digest(0, 'A');
  a->Data('g', Le32Bytes(1) + std::string(19, 'B'));  // 23 bytes: relayed, not read
  EXPECT_EQ(Next(b, "194 101 g 23", {b}), "194 101 g 23");
  EXPECT_TRUE(FLog.Has("Invalid client packet data received from 101"));
  EXPECT_TRUE(FLog.Has("Drop packet received from client 101 (reason : invalid channel, channel 193)"));
  EXPECT_TRUE(FLog.Has("Drop packet received from client 101(reason : decode packet failed, channel : NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG)"));
  EXPECT_TRUE(FLog.Has("Drop packet received from client 101 (reason : invalid system command 5)"));

  // A frame whose relay would pass 4096 bytes is dropped alone; the player goes on.
  a->Send(194, Be32Bytes(0xFFFFFFFFu) + "e" + std::string(4087, 'x'));  // 4093 bytes with the channel
  a->Chat("still here");
  EXPECT_EQ(Next(b, "194 101 e", {a, b}), "194 101 e still here");
  EXPECT_TRUE(FLog.Has("Drop packet received from client 101 (reason : relayed data would exceed the frame limit, size 4093)"));
  a->Send(194, Be32Bytes(0xFFFFFFFFu) + "e" + std::string(4086, 'x'));  // 4092: relayed as a 4096-byte frame
  EXPECT_EQ(Next(b, "194 101 e", {a, b}).size(), std::string("194 101 e ").size() + 4086 - 6);

  // Actions: 4063 bytes in one tick are accepted ...
  a->SendRaw(Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "d" + std::string(4000, 'p')) +
             Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "d" + std::string(63, 'q')));
  std::string tick;
  do
    tick = NextTick(b, {a, b});
  while (!tick.empty() && (tick.find("194 101 d") != 0 || tick.find(" 0 0 ") != std::string::npos));
  EXPECT_NE(tick.find(" 2 " + std::string(4000, 'p') + std::string(63, 'q')), std::string::npos) << tick.substr(0, 40);
  // ... one more byte is flooding: the sender is kicked, and what it sent after
  // that in the same burst is not dispatched.
  const std::string burst = Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "d" + std::string(4000, 'p')) +
                            Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "d" + std::string(64, 'q')) +
                            Testing::Frame(194, Be32Bytes(0xFFFFFFFFu) + "e" + "????" + std::string("\x05\x00", 2) + "after");
  a->SendRaw(burst);
  ASSERT_TRUE(WaitFor(a, "199 0 " + std::to_string(MMS::OperationResult::Kicked)));
  EXPECT_TRUE(FLog.Has("Dropping user action packet, flooding (client 101)"));
  EXPECT_TRUE(FLog.Has("Disconnecting client 101"));
  EXPECT_EQ(ChatLog().find("after"), std::string::npos);
  EXPECT_EQ(FSession->GetUsers().size(), 1u);
}

TEST_F(DedicatedSessionClientLinkTest, PingCycleReportsLastPings)
{
  StartSession();
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  a->FKeepPings = true;
  b->FKeepPings = true;
  // Every cycle pings each player with the next id and reports every player's last ping.
  std::string ping = Next(a, "197 1 ");
  ASSERT_FALSE(ping.empty());
  const uint32_t id = uint32_t(std::stoul(ping.substr(6)));
  a->Send(197, std::string("\x00", 1) + Be32Bytes(id));
  std::string reportA, reportB;
  for (int i = 0; i < 3 && (reportA.empty() || reportB.empty()); ++i)
  {
    Next(a, "197 1 ");
    for (std::string r = Next(a, "208 "); !r.empty() && r.rfind("208 102", 0) != 0; r = Next(a, "208 "))
      if (r.rfind("208 101 ", 0) == 0 && r != "208 101 0" && r != "208 101 9999")
        reportA = r;
    reportB = "";
    for (std::string r = Next(b, "208 102"); !r.empty(); r = "")
      reportB = r;
  }
  ASSERT_FALSE(reportA.empty());
  EXPECT_LT(std::stoul(reportA.substr(8)), 9999u);
  // B never answers: it is reported at 9999.
  EXPECT_EQ(Next(b, "208 102 9999"), "208 102 9999");
}
