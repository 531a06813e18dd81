// The server-information answer over a real UDP socket on loopback: the exact
// bytes off and on, name order, refused values, malformed queries, the size
// limit and the property changes that would pass it, and the per-address token
// bucket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LoopbackPeer.h"

using namespace Kovan;
using Dedicated::TDedicatedSessionServerInfoReporting;
using Dedicated::TQueryRateLimiter;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  uint16_t FreeUdpPort_()
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const uint16_t port = Testing::BoundPort(fd);
    close(fd);
    return port;
  }

  class ReportingTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      FManager = new Network::TSocketInterfaceManagerForLibEvent(false);
      FPort = FreeUdpPort_();
      FReporting = new TDedicatedSessionServerInfoReporting(FManager, htons(FPort));
      FClient = socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override
    {
      close(FClient);
      delete FReporting;
      delete FManager;
    }

    // Sends the datagram and pumps the server for a while; the answer or "<none>".
    std::string Ask(const std::string& parDatagram, int parPumpMs = 150)
    {
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(FPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sendto(FClient, parDatagram.data(), parDatagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      std::string answer = "<none>";
      Testing::PumpUntil(
        [&] {
          char buffer[4096];
          const ssize_t n = recv(FClient, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (n >= 0)
            answer.assign(buffer, static_cast<size_t>(n));
          return n >= 0;
        },
        {FManager}, std::chrono::milliseconds(parPumpMs));
      return answer;
    }

    Network::TSocketInterfaceManagerForLibEvent* FManager = nullptr;
    TDedicatedSessionServerInfoReporting* FReporting = nullptr;
    uint16_t FPort = 0;
    int FClient = -1;
  };
}

TEST_F(ReportingTest, AnswersOffThenOnInNameOrder)
{
  ASSERT_TRUE(FReporting->SetProperty(estring("ServerName"), estring("Foo")));
  ASSERT_TRUE(FReporting->SetProperty(estring("Map"), estring("Hill")));
  ASSERT_TRUE(FReporting->SetProperty(estring("MapSize"), estring("2")));
  ASSERT_TRUE(FReporting->SetProperty(estring("map"), estring("lower")));
  EXPECT_EQ(Ask("getinfos ABCD"), std::string("ABCD\x01", 5));
  // Switching on drops the cached "off" block at once.
  FReporting->StartReporting();
  EXPECT_EQ(Ask("getinfos ABCD"), "ABCD\x01Map\x01Hill\x01MapSize\x01" "2\x01ServerName\x01" "Foo\x01map\x01lower\x01");
  // A change is seen by the next query; the echoed bytes are raw.
  FReporting->SetProperty(estring("Map"), estring("Lake"));
  EXPECT_EQ(Ask(std::string("getinfos \x00\xff\x01\x02", 13)),
            std::string("\x00\xff\x01\x02", 4) + "\x01Map\x01Lake\x01MapSize\x01" "2\x01ServerName\x01" "Foo\x01map\x01lower\x01");
  FReporting->StopReporting();
  EXPECT_EQ(Ask("getinfos WXYZ"), "WXYZ\x01");
}

// A server going away answers nothing, not even "off", whatever is asked of it after.
TEST_F(ReportingTest, OnceItStopsAnsweringNoQueryIsAnswered)
{
  FReporting->StartReporting();
  ASSERT_TRUE(FReporting->SetProperty(estring("ServerName"), estring("Foo")));
  EXPECT_EQ(Ask("getinfos ABCD"), "ABCD\x01ServerName\x01" "Foo\x01");
  FReporting->StopAnswering();
  EXPECT_FALSE(FReporting->IsReporting());
  EXPECT_EQ(Ask("getinfos ABCD", 300), "<none>");
  FReporting->StartReporting();
  EXPECT_EQ(Ask("getinfos ABCD", 300), "<none>");
}

TEST_F(ReportingTest, OnWithoutPropertiesIsTheEchoAlone)
{
  FReporting->StartReporting();
  EXPECT_EQ(Ask("getinfos WXYZ"), "WXYZ");
}

TEST_F(ReportingTest, RefusedValuesKeepThePreviousOne)
{
  FReporting->StartReporting();
  ASSERT_TRUE(FReporting->SetProperty(estring("ServerName"), estring("Plain")));
  EXPECT_FALSE(FReporting->SetProperty(estring("ServerName"), estring("Caf\xc3\xa9")));
  EXPECT_FALSE(FReporting->SetProperty(estring("ServerName"), estring("two\nlines")));
  EXPECT_FALSE(FReporting->SetProperty(estring("Bad\x01Name"), estring("x")));
  EXPECT_TRUE(FReporting->SetProperty(estring("Tilde"), estring("~\x7f")));
  EXPECT_EQ(Ask("getinfos 0000"), "0000\x01ServerName\x01Plain\x01Tilde\x01~\x7f\x01");
  FReporting->DelProperty(estring("Tilde"));
  EXPECT_EQ(Ask("getinfos 0000"), "0000\x01ServerName\x01Plain\x01");
}

TEST_F(ReportingTest, MalformedAndOversizeQueriesGetNoAnswer)
{
  const std::string malformed[] = {"getinfos 123", "getinfos 12345", "getinfos", "getinfosX1234", "GETINFOS 1234", ""};
  for (const std::string& datagram : malformed)
    EXPECT_EQ(Ask(datagram, 100), "<none>") << datagram;
  // A well-formed query after them is still answered.
  EXPECT_EQ(Ask("getinfos ok!!"), "ok!!\x01");
  FReporting->StartReporting();
  FReporting->SetProperty(estring("Long"), estring(std::string(2040, 'x').c_str()));
  EXPECT_EQ(Ask("getinfos big!", 100), "<none>");
  FReporting->SetProperty(estring("Long"), estring(std::string(2030, 'x').c_str()));
  EXPECT_EQ(Ask("getinfos big!").size(), 4u + 1 + 4 + 1 + 2030 + 1);
}

// Changes through the property table never make the answer too long to send: a
// peer's change leaves room for the server's own values, the server's may take
// it, and a change that does not lengthen the answer always passes.
TEST_F(ReportingTest, PropertyChangesKeepTheAnswerInOneDatagram)
{
  using Dedicated::TDedicatedVariable;
  namespace TPropertyChangeResult = Dedicated::TPropertyChangeResult;
  TDedicatedSessionServerInfoReporting* reporting = FReporting;
  FReporting = nullptr;  // the table owns it
  Dedicated::TDedicatedSessionProperties properties({}, reporting);
  for (const char* name : {"A", "B", "Secret"})
    properties.AddDefaultProperties(estring(name), new TDedicatedVariable(estring(""), false, true, true, estring(name) == "Secret"));
  reporting->StartReporting();
  // The echo, 0x01, then "A" and "B" with their two 0x01 each.
  ASSERT_EQ(reporting->GetAnswerSize(), 11u);
  const size_t peerLimit = TDedicatedSessionServerInfoReporting::MAX_ANSWER_SIZE - Dedicated::TDedicatedSessionProperties::ANSWER_ROOM_FOR_SERVER_VALUES;
  const size_t withFullA = 11 + TDedicatedVariable::MAX_VALUE_LENGTH;
  struct TCase
  {
    const char* name;
    std::string value;
    bool fromServer;
    TPropertyChangeResult::Type result;
    size_t answerSize;  // after the change
  };
  const TCase cases[] = {
    {"A", std::string(TDedicatedVariable::MAX_VALUE_LENGTH, 'a'), false, TPropertyChangeResult::Changed, withFullA},
    {"B", std::string(peerLimit - withFullA, 'b'), false, TPropertyChangeResult::Changed, peerLimit},
    {"B", std::string(peerLimit - withFullA + 1, 'b'), false, TPropertyChangeResult::InvalidValue, peerLimit},
    {"B", std::string(2047 - withFullA, 'b'), true, TPropertyChangeResult::Changed, 2047},
    {"B", std::string(2047 - withFullA + 1, 'b'), true, TPropertyChangeResult::InvalidValue, 2047},
    // Over the peers' limit now: shorter passes, longer again does not.
    {"B", std::string(2047 - withFullA - 10, 'c'), false, TPropertyChangeResult::Changed, 2037},
    {"B", std::string(2047 - withFullA - 9, 'c'), false, TPropertyChangeResult::InvalidValue, 2037},
    // Values the answer does not carry leave its size as it is.
    {"Secret", std::string(TDedicatedVariable::MAX_VALUE_LENGTH, 's'), false, TPropertyChangeResult::Changed, 2037},
    {"A", std::string(TDedicatedVariable::MAX_VALUE_LENGTH / 2, 'a') + "\xC3\xA9", false, TPropertyChangeResult::Changed, 2037},
  };
  for (const TCase& c : cases)
  {
    EXPECT_EQ(properties.RequestChangeProperties(estring(c.name), estring(c.value.c_str()), false, true, false, c.fromServer), c.result)
      << c.name << " of " << c.value.size() << (c.fromServer ? " from the server" : " from the host");
    EXPECT_EQ(reporting->GetAnswerSize(), c.answerSize) << c.name << " of " << c.value.size();
  }
  EXPECT_EQ(Ask("getinfos full").size(), 2037u);
}

TEST(QueryRateLimiterTest, BucketPerAddress)
{
  TQueryRateLimiter limiter;
  sockaddr_storage first = {}, second = {};
  first.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(first).sin_addr.s_addr = htonl(0x7F000001);
  second.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in&>(second).sin_addr.s_addr = htonl(0x7F000002);
  int allowed = 0;
  for (int i = 0; i < 50; ++i)
    allowed += limiter.Allow(first, 1000.0) ? 1 : 0;
  EXPECT_EQ(allowed, static_cast<int>(TQueryRateLimiter::BURST));
  EXPECT_TRUE(limiter.Allow(second, 1000.0));  // another address has its own bucket
  EXPECT_FALSE(limiter.Allow(first, 1100.0));
  EXPECT_TRUE(limiter.Allow(first, 1000.0 + 1000.0 / TQueryRateLimiter::RATE_PER_SECOND + 1));
  // A browser polling once a second is never refused.
  for (int second2 = 10; second2 < 100; ++second2)
    EXPECT_TRUE(limiter.Allow(first, second2 * 1000.0));
}

TEST_F(ReportingTest, AFloodFromOneAddressIsCut)
{
  int answered = 0;
  for (int i = 0; i < 30; ++i)
    answered += Ask("getinfos 1234", 40) != "<none>" ? 1 : 0;
  EXPECT_GE(answered, static_cast<int>(TQueryRateLimiter::BURST));
  EXPECT_LT(answered, 20);
}
