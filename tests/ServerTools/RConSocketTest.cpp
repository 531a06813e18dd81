#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/RConSocket.h"
#include "ServerTools/Headers/ToolListener.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::ServerTools;
using Kovan::Testing::TChildProcess;
using Lines = std::vector<std::string>;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  double gNowSeconds = 100.0;
  THighPerformanceCounter FakeClock() { return THighPerformanceCounter(uint64_t(gNowSeconds * 1e9)); }

  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  // The console's commands: echo answers the rest of its line, long a text of
  // many packets, ban repeats the whole line it got.
  struct TCommands : IConsoleCommand
  {
    void ExecuteConsoleCommand(const estring& parCommandLine, IVirtualConsole* parDisplay) override
    {
      const std::string line = Str(parCommandLine);
      if (line.rfind("echo ", 0) == 0)
        parDisplay->OutMessage(estring(line.substr(5).c_str()));
      else if (line == "long")
        parDisplay->OutMessage(estring(LongText().c_str()));
      else
        parDisplay->OutMessage(estring(("banned: " + line).c_str()));
    }
    static std::string LongText()
    {
      std::string text;
      for (int i = 0; text.size() < 10000; ++i)
        text += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\n";
      return text;
    }
  };

  class RConSocketTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      signal(SIGPIPE, SIG_IGN);  // as the server does: a client gone is an error result, not a signal
      gNowSeconds = 100.0;
      FAdmin.SetPassword(estring("s3cret"));
      for (const char* name : {"echo", "long", "ban"})
        FAdmin.AddConsoleCommand(estring(name), &FCommands);
      FRCon.SetClock(&FakeClock);
    }

    void Listen(const TRConSettings& parSettings = TRConSettings())
    {
      FRCon.SetSettings(parSettings);
      // Below the ephemeral range: a port picked there may be another
      // process's outgoing connection by the time it is bound.
      FPort = Kovan::Testing::FindFreeLowPort();
      ASSERT_TRUE(FRCon.InitializeSocket(&FManager, uint16_t(FPort)));
    }

    // Runs the client while the server's loop turns, until it prints DONE (60 s at most).
    Lines RunClient(const std::vector<std::string>& parArgs, const std::vector<std::string>& parEnv = {})
    {
      TChildProcess client(parArgs, std::string(), true, parEnv);
      Lines lines;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline)
      {
        FManager.ProcessNetworkEvent(5);
        std::string line;
        while (client.ReadLine(line, std::chrono::milliseconds(20)))
        {
          if (line == "DONE")
            return lines;
          lines.push_back(line);
        }
      }
      ADD_FAILURE() << "the client did not finish";
      return lines;
    }
    Lines Raw(const std::string& parScenario, const std::string& parPassword = "s3cret")
    {
      return RunClient({"python3", KOV_SOURCE_DIR "/tests/ServerTools/rcon_raw_client.py", std::to_string(FPort), parPassword, parScenario});
    }
    Lines Node(const std::string& parPassword, const std::vector<std::string>& parCommands = {})
    {
      std::vector<std::string> args = {"node", KOV_SOURCE_DIR "/tests/ServerTools/rcon_client.js", std::to_string(FPort), parPassword};
      args.insert(args.end(), parCommands.begin(), parCommands.end());
      return RunClient(args, {"NODE_PATH=" KOV_SOURCE_DIR "/tools/npm/node_modules"});
    }

    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    TCommands FCommands;
    TConsoleAdmin FAdmin;
    TRConSocket FRCon{&FAdmin};
    int FPort = 0;
    Kovan::Testing::TLogCapture FLog;
  };

  // The node client's lines (compact JSON).
  const std::string OK_AUTH = R"({"auth":"ok"})";
  const std::string REFUSED = R"({"auth":"failed: Unable to authenticate"})";
}

TEST_F(RConSocketTest, AuthenticationAnswersByteForByte)
{
  Listen();
  EXPECT_EQ(Raw("auth-bytes"), (Lines{R"({"password_ok": true, "bytes": "0a000000010000000000000000000a00000001000000020000000000"})",
                                      R"({"password_ok": false, "bytes": "0a000000010000000000000000000a000000ffffffff020000000000"})",
                                      R"({"closed": true})", R"({"done": true})"}));
  EXPECT_EQ(FRCon.GetOpenConsoleCount(), 0u);
}

TEST_F(RConSocketTest, CommandsBeforeAuthenticationAndBadSizesClose)
{
  Listen();
  EXPECT_EQ(Raw("exec-before-auth"), (Lines{R"({"closed": true})", R"({"done": true})"}));
  EXPECT_EQ(Raw("bad-size"), (Lines{R"({"size": 9, "closed": true})", R"({"size": 4097, "closed": true})", R"({"done": true})"}));
}

TEST_F(RConSocketTest, SplitAndPipelinedPackets)
{
  Listen();
  const Lines lines = Raw("split-and-pipelined");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"auth": [{"id": 7, "type": 0, "body": "", "size": 10}, {"id": 7, "type": 2, "body": "", "size": 10}]})");
  EXPECT_EQ(lines[1], R"({"answer": {"id": 8, "type": 0, "body": "split", "size": 15}})");
  EXPECT_EQ(lines[2], R"({"answers": [{"id": 10, "type": 0, "body": "Unknown command", "size": 25}, )"
                      R"({"id": 11, "type": 0, "body": "banned: ban 42 cheating", "size": 33}]})");
  EXPECT_EQ(lines[3], R"({"probe": [{"id": 12, "type": 0, "body": "", "size": 10}, {"id": 12, "type": 0, "body": "\u0000\u0001\u0000\u0000", "size": 14}]})");
}

TEST_F(RConSocketTest, RealClientAuthenticatesRunsCommandsAndReassemblesLongAnswers)
{
  Listen();
  EXPECT_EQ(Node("wrong", {"echo never"}), (Lines{REFUSED, R"({"command":"echo never","error":"Already disconnected. Please reauthenticate."})"}));
  const Lines lines = Node("s3cret", {"echo hello there", "nosuch thing", "ban 7"});
  EXPECT_EQ(lines, (Lines{OK_AUTH, R"({"command":"echo hello there","answer":"hello there"})",
                          R"({"command":"nosuch thing","answer":"Unknown command"})", R"({"command":"ban 7","answer":"banned: ban 7"})"}));
  // A long answer comes in several packets that the client puts back together.
  const Lines longAnswer = Node("s3cret", {"long"});
  ASSERT_EQ(longAnswer.size(), 2u);
  std::string expected = "{\"command\":\"long\",\"answer\":\"";
  for (char c : TCommands::LongText())
    expected += c == '\n' ? std::string("\\n") : std::string(1, c);
  expected += "\"}";
  EXPECT_TRUE(longAnswer[1] == expected) << "the long answer came back changed";
}

TEST_F(RConSocketTest, RepeatedWrongPasswordsLockTheAddressOutForAWhile)
{
  TRConSettings settings;
  settings.FreeFailures = 100;  // no slowing here: the lock-out alone
  settings.LockoutFailures = 3;
  settings.LockoutSeconds = 600;
  Listen(settings);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Node("guess" + std::to_string(i)), (Lines{REFUSED})) << i;
  // The address as the listener saw it (IPv4 as such, or mapped into IPv6).
  EXPECT_EQ(std::count_if(FLog.Lines().begin(), FLog.Lines().end(),
                          [](const std::string& l) {
                            return l.rfind("Rcon login refused too often from ", 0) == 0 && l.find("127.0.0.1, locked out for 600 s") != std::string::npos;
                          }),
            1);
  // Locked out: even the right password is turned away at the door.
  const Lines locked = Node("s3cret");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_NE(locked[0], OK_AUTH);
  EXPECT_EQ(locked[0].find("timeout"), std::string::npos);  // turned away, not left waiting
  gNowSeconds += 601;
  EXPECT_EQ(Node("s3cret", {"echo back"}), (Lines{OK_AUTH, R"({"command":"echo back","answer":"back"})"}));
}

TEST_F(RConSocketTest, WrongPasswordsSlowTheNextTry)
{
  TRConSettings settings;
  settings.FreeFailures = 1;
  settings.SlowdownSeconds = 30;
  Listen(settings);
  EXPECT_EQ(Node("guess"), (Lines{REFUSED}));
  EXPECT_EQ(Node("s3cret"), (Lines{REFUSED}));  // within the wait: not even looked at
  gNowSeconds += 30;
  EXPECT_EQ(Node("s3cret"), (Lines{OK_AUTH}));
}

TEST_F(RConSocketTest, EmptyPasswordRefusesEveryLogin)
{
  FAdmin.SetPassword(estring());
  Listen();
  EXPECT_EQ(Node(""), (Lines{REFUSED}));
  EXPECT_EQ(Node("s3cret"), (Lines{REFUSED}));
}

TEST_F(RConSocketTest, UnauthenticatedConnectionsAreCappedAndTimedOut)
{
  TRConSettings settings;
  settings.MaxUnauthenticatedConnections = 2;
  settings.MaxUnauthenticatedPerAddress = 2;  // the third is refused, not given an older one's place
  settings.AuthDeadlineSeconds = 1;
  settings.LoopbackOnly = true;
  Listen(settings);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(FPort));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(fd);
  }
  // Accepted in the order they connected: the third is closed at once.
  char byte;
  const auto accepted = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(FRCon.GetOpenConsoleCount() == 2 && recv(clients[2], &byte, 1, MSG_DONTWAIT) == 0) && std::chrono::steady_clock::now() < accepted)
    FManager.ProcessNetworkEvent(5);
  EXPECT_EQ(FRCon.GetOpenConsoleCount(), 2u);
  EXPECT_EQ(recv(clients[2], &byte, 1, MSG_DONTWAIT), 0);

  // The deadline passes (also for a client that trickles bytes in).
  const char partialSize[2] = {14, 0};
  send(clients[0], partialSize, 2, 0);
  gNowSeconds += 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FRCon.GetOpenConsoleCount() > 0 && std::chrono::steady_clock::now() < until)
    FManager.ProcessNetworkEvent(20);
  EXPECT_EQ(FRCon.GetOpenConsoleCount(), 0u);
  for (int fd : clients)
    close(fd);
}

namespace
{
  sockaddr_storage Peer(const char* parAddress, uint16_t parPort)
  {
    sockaddr_storage peer{};
    if (std::string(parAddress).find(':') == std::string::npos)
    {
      auto& in = reinterpret_cast<sockaddr_in&>(peer);
      in.sin_family = AF_INET;
      in.sin_port = htons(parPort);
      EXPECT_EQ(inet_pton(AF_INET, parAddress, &in.sin_addr), 1) << parAddress;
    }
    else
    {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(parPort);
      EXPECT_EQ(inet_pton(AF_INET6, parAddress, &in6.sin6_addr), 1) << parAddress;
    }
    return peer;
  }
}

// A place is counted per IPv4 address or IPv6 /64, whatever the port.
TEST(RConPlacesTest, SourcesAreIPv4AddressesOrIPv6Prefixes)
{
  struct TCase
  {
    const char* A;
    const char* B;
    bool Same;
  };
  const TCase cases[] = {
    {"127.0.0.2", "127.0.0.2", true},
    {"127.0.0.2", "127.0.0.3", false},
    {"::ffff:127.0.0.2", "127.0.0.2", true},  // as a dual-stack listener sees an IPv4 peer
    {"::ffff:127.0.0.2", "::ffff:127.0.0.3", false},
    {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
    {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
    {"2001:db8:1:2::1", "2001:db8:1:2:0:0:1:0", true},
    {"::1", "::2", true},
    {"::1", "127.0.0.1", false},
    {"1.2.3.4", "102:304::", false},  // the same leading bytes, another family
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RConSourceOf(Peer(c.A, 1000)) == RConSourceOf(Peer(c.B, 2000)), c.Same) << c.A << " " << c.B;
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  EXPECT_EQ(RConSourceOf(unknown), TRConSource());
}

// The newcomer takes the oldest place of the source holding the most; on a
// tie, the oldest of those sources' places.
TEST(RConPlacesTest, TheSourceHoldingTheMostGivesUpItsOldestPlace)
{
  struct TCase
  {
    std::string Places;  // one letter per place, a source each, oldest first
    size_t Chosen;
  };
  const TCase cases[] = {
    {"AABBBC", 2}, {"ABBA", 0}, {"BAAB", 0}, {"CABB", 2}, {"ABC", 0}, {"ABBCCCAAA", 0},
    {"ABCDBCDBCD", 1}, {"A", 0}, {"", 0},
  };
  for (const TCase& c : cases)
  {
    std::vector<TRConSource> places;
    for (char letter : c.Places)
      places.push_back(RConSourceOf(Peer(("10.0.0." + std::to_string(int(letter))).c_str(), 1)));
    EXPECT_EQ(ChooseRConPlaceToFree(places.data(), places.size()), c.Chosen) << c.Places;
  }
}

namespace
{
  // A blocking connection to 127.0.0.1 from the given loopback address.
  int ConnectFrom(const char* parSource, int parPort)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, parSource, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(parPort));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
      ADD_FAILURE() << "cannot connect from " << parSource;
      if (fd >= 0)
        close(fd);
      return -1;
    }
    return fd;
  }

  // Closed by the server: end of file (and nothing else) waits.
  bool ClosedByServer(int parFd)
  {
    char byte;
    return recv(parFd, &byte, 1, MSG_DONTWAIT) == 0;
  }
}

// Over real connections from several addresses: with every place held, each
// newcomer closes the oldest connection of the address holding the most.
TEST_F(RConSocketTest, ANewcomerTakesTheOldestPlaceOfTheAddressHoldingTheMost)
{
  TRConSettings settings;
  settings.MaxUnauthenticatedConnections = 4;
  settings.MaxUnauthenticatedPerAddress = 3;
  Listen(settings);
  std::vector<int> clients;
  auto arrive = [&](const char* parSource, size_t parOpen) {
    clients.push_back(ConnectFrom(parSource, FPort));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FRCon.GetOpenConsoleCount() != parOpen && std::chrono::steady_clock::now() < until)
      FManager.ProcessNetworkEvent(5);
    // The server's close travels to the client too.
    for (int i = 0; i < 20; ++i)
      FManager.ProcessNetworkEvent(5);
    ASSERT_EQ(FRCon.GetOpenConsoleCount(), parOpen);
  };
  auto closed = [&] {
    std::string text;
    for (int fd : clients)
      text += ClosedByServer(fd) ? "x" : ".";
    return text;
  };
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"})
    arrive(source, clients.size() + 1);
  EXPECT_EQ(closed(), "....");
  arrive("127.0.0.9", 4);
  EXPECT_EQ(closed(), "x....");  // 127.0.0.2 held three
  arrive("127.0.0.3", 4);
  EXPECT_EQ(closed(), "xx....");  // still the most, with two
  arrive("127.0.0.2", 4);
  EXPECT_EQ(closed(), "xx.x...");  // 127.0.0.3 had come to hold two
  arrive("127.0.0.4", 4);
  EXPECT_EQ(closed(), "xxxx....");  // and now 127.0.0.2
  arrive("127.0.0.5", 4);           // each holds one: the oldest goes
  EXPECT_EQ(closed(), "xxxxx....");
  // One line in their second, the others counted once it is over.
  EXPECT_EQ(std::count_if(FLog.Lines().begin(), FLog.Lines().end(),
                          [](const std::string& l) { return l.rfind("Rcon connection dropped for a newcomer -> ", 0) == 0; }),
            1);
  FRCon.WriteLogLeftOversIFN();
  EXPECT_FALSE(FLog.Has("Rcon connection dropped for a newcomer: ")) << "not before the second is over";
  gNowSeconds += 1;
  FRCon.WriteLogLeftOversIFN();
  EXPECT_TRUE(FLog.Has("Rcon connection dropped for a newcomer: 4 more left out"));
  for (int fd : clients)
    close(fd);
}

// One call takes a bounded round from the backlog, refusals included, so that a
// peer connecting again as soon as it is refused cannot hold the main loop in
// the listener; the others are taken on later passes.
TEST_F(RConSocketTest, EachCallTakesABoundedRoundFromTheBacklog)
{
  TRConSettings settings;
  settings.MaxUnauthenticatedPerAddress = 2;
  Listen(settings);
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i)
    clients.push_back(ConnectFrom("127.0.0.2", FPort));  // all wait in the backlog
  auto closedCount = [&] { return size_t(std::count_if(clients.begin(), clients.end(), ClosedByServer)); };
  FRCon.OnNewConnection(false);
  EXPECT_EQ(FRCon.GetOpenConsoleCount(), 2u);
  EXPECT_EQ(closedCount(), size_t(ToolListenerAcceptsPerCall) - 2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (closedCount() < 18 && std::chrono::steady_clock::now() < until)
    FManager.ProcessNetworkEvent(5);
  EXPECT_EQ(closedCount(), 18u);
  EXPECT_EQ(FRCon.GetOpenConsoleCount(), 2u);
  for (int fd : clients)
    close(fd);
}
