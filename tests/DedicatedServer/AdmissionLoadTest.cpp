// A full list of pending logins on the real server program: 1000 connections
// that never log in (16 from each of many 127/8 addresses, as many as one
// address may hold) are held while an admitted player's commands keep being
// answered, and each newcomer takes the place of the oldest of them from an
// address holding the most. Players who log in at once therefore always get
// in, and a login already sent on for validation keeps its place. Prints the
// player's command round trip without and with the load (median of a few).
// And a burst of logins against a statistics database that answers every read
// late (tools/peers/stats_database.py): the oldest logins still get in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/LimitedLog.h"
#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;
using Kovan::Testing::JsonField;
using Kovan::Testing::LoggedEvents;

namespace
{
  constexpr int PENDING_ = 1000;
  constexpr int PER_ADDRESS_ = 16;
  constexpr int ROUND_TRIPS_ = 15;
  // Strangers come from 127.0.0.2 on (Linux routes all of 127/8 to the
  // loopback), honest players from here.
  constexpr const char* HONEST_ = "127.0.0.200";

  uint32_t StrangerAddress_(int parIndex) { return 0x7F000002u + uint32_t(parIndex / PER_ADDRESS_); }

  std::string AddressText_(uint32_t parAddress)
  {
    in_addr in = {};
    in.s_addr = htonl(parAddress);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
  }

  class AdmissionLoadTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    void SetUp() override
    {
      ServerWithPeersTest::SetUp();
      // This process and the server (which inherits the limit) each hold a descriptor per connection.
      rlimit limit = {};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      if (limit.rlim_cur < 4096)
      {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      ASSERT_GE(limit.rlim_cur, rlim_t(PENDING_ + 200)) << "the descriptor limit is too low for this test";
    }
    void TearDown() override
    {
      ServerWithPeersTest::TearDown();
      for (const TIdle& idle : FIdle)
        if (idle.Fd >= 0)
          close(idle.Fd);
    }

    // A stranger's connection from that address, which never sends a byte.
    struct TIdle
    {
      int Fd;
      uint32_t Address;
      std::string Peer;  // as the server's log lines print it
    };
    void OpenIdle(uint32_t parAddress)
    {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ++FConnections;
      FIdle.push_back({fd, parAddress, ""});
      sockaddr_in from = {};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(parAddress);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << AddressText_(parAddress);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(FServerPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << AddressText_(parAddress);
      socklen_t size = sizeof(from);
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&from), &size), 0);
      FIdle.back().Peer = AddressText_(parAddress) + ":" + std::to_string(ntohs(from.sin_port));
    }
    // Reads the server's output (which also keeps it flowing) until its lines
    // tell of that many events: a line a second of each kind, with the count
    // of those left out.
    bool WaitForEvents(const std::string& parEventText, const std::string& parKind, size_t parCount)
    {
      std::string line;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (LoggedEvents(FServer->All(), parEventText, parKind) < parCount && std::chrono::steady_clock::now() < deadline)
        FServer->ReadLine(line, 1s);
      return LoggedEvents(FServer->All(), parEventText, parKind) >= parCount;
    }
    // Waits until the server has accepted every connection made so far.
    void WaitStrangersAccepted()
    {
      ASSERT_TRUE(WaitForEvents("New client trying to connect from IP ", "New client trying to connect", FConnections)) << FServer->All();
    }
    // The places filled with strangers' connections, 16 from each address, oldest first.
    void FillWithStrangers(int parCount, int parFirstIndex = 0)
    {
      for (int i = parFirstIndex; i < parFirstIndex + parCount; ++i)
        ASSERT_NO_FATAL_FAILURE(OpenIdle(StrangerAddress_(i)));
      ASSERT_NO_FATAL_FAILURE(WaitStrangersAccepted());
    }
    // The strangers' connections the server has told something (their
    // rejection) or closed, waiting up to the limit for the first.
    std::vector<size_t> Told(std::chrono::milliseconds parLimit)
    {
      std::vector<pollfd> fds;
      for (const TIdle& idle : FIdle)
        fds.push_back({idle.Fd, POLLIN, 0});
      std::vector<size_t> told;
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      do
      {
        if (poll(fds.data(), fds.size(), 50) > 0)
          for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0)
              told.push_back(i);
      } while (told.empty() && std::chrono::steady_clock::now() < deadline);
      return told;
    }
    // A login from the honest address sending its init message at once: "joined",
    // or the reason code it was refused with.
    std::string HonestLogIn(const std::string& parName, uint64_t parUser)
    {
      ++FConnections;
      Client(R"({"cmd": "connect", "name": ")" + parName + R"(", "source": ")" + HONEST_ + "\"}");
      Init(parName, parUser, R"(, "version": "1.0")");
      const std::string name = "\"name\": \"" + parName + "\"";
      std::string line;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline)
      {
        if (!FClients->ReadLine(line, 1s) || line.find(name) == std::string::npos)
          continue;
        if (line.find("\"channel\": 199") != std::string::npos)
          return JsonField(line, "data");
        if (line.find("\"message\": 1") != std::string::npos && line.find("\"user_id\": " + std::to_string(parUser) + ",") != std::string::npos)
          return "joined";
      }
      return "<nothing>";
    }

    // Median microseconds from a player's command to the change it brings back.
    double MedianRoundTripUs()
    {
      std::vector<double> times;
      for (int i = 0; i < ROUND_TRIPS_; ++i)
      {
        // Each command changes the value, so each brings a change back.
        const std::string value = std::to_string(++FToggles % 2);
        const auto begin = std::chrono::steady_clock::now();
        Command("a", "setpvar 101 PlayerReady " + value);
        if (Until({"\"key\": \"PlayerReady\", \"name\": \"a\"", "\"value\": \"" + value + "\""}, 30s).empty())
          return -1;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
      }
      std::sort(times.begin(), times.end());
      return times[times.size() / 2];
    }
    int FToggles = 0;
    std::vector<TIdle> FIdle;
    // Connections made to the server's client port.
    size_t FConnections = 0;
  };
}

TEST_F(AdmissionLoadTest, ThousandPendingLoginsWhileAPlayerPlays)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "login=600000"));
  ++FConnections;
  Join("a", 101);
  Command("a", "setpvar 101 PlayerReady 0");  // the first toggle then changes the value
  Until({"\"key\": \"PlayerReady\", \"name\": \"a\"", "\"value\": \"0\""});
  const double idle = MedianRoundTripUs();

  ASSERT_NO_FATAL_FAILURE(FillWithStrangers(PENDING_));
  // The 1001st takes the place of the oldest: every address holds 16 but the last.
  ++FConnections;
  Connect("extra");
  EXPECT_TRUE(FServer->WaitForLine("Rejecting pending client with IP " + FIdle[0].Peer + " (reason : PendingClientListFull)", 30s))
    << FServer->All();
  const double loaded = MedianRoundTripUs();
  EXPECT_GT(idle, 0);
  EXPECT_GT(loaded, 0);
  std::printf("player command round trip, median of %d: %.0f us idle, %.0f us with %d pending logins\n", ROUND_TRIPS_, idle, loaded, PENDING_);
  RecordProperty("round_trip_idle_us", std::to_string(int(idle)));
  RecordProperty("round_trip_loaded_us", std::to_string(int(loaded)));
  QuitCleanly();
}

TEST_F(AdmissionLoadTest, StrangersHoldingEveryPlaceNeverKeepAPlayerOut)
{
  ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=10\n", "login=600000"));
  ASSERT_NO_FATAL_FAILURE(FillWithStrangers(PENDING_));
  const uint64_t players[] = {101, 102, 104, 106, 107, 108, 109, 111};
  int admitted = 0;
  size_t yields = 0;
  for (uint64_t user : players)
  {
    const std::string name = "p" + std::to_string(user);
    const std::string verdict = HonestLogIn(name, user);
    EXPECT_EQ(verdict, "joined") << name;
    admitted += verdict == "joined";
    // The stranger that yielded its place was told so; it comes back at once,
    // from the same address, and the places are all held again.
    const std::vector<size_t> told = Told(30s);
    ASSERT_EQ(told.size(), 1u) << name;
    TIdle& yielded = FIdle[told[0]];
    EXPECT_EQ(yielded.Address, StrangerAddress_(0)) << "the first address, the oldest of those holding 16: " << yielded.Peer;
    EXPECT_TRUE(WaitForEvents("(reason : PendingClientListFull)", "Rejecting pending client (reason : PendingClientListFull)", ++yields))
      << FServer->All();
    close(yielded.Fd);
    yielded.Fd = -1;
    const uint32_t address = yielded.Address;
    FIdle.erase(FIdle.begin() + long(told[0]));
    ASSERT_NO_FATAL_FAILURE(OpenIdle(address));
    ASSERT_NO_FATAL_FAILURE(WaitStrangersAccepted());
  }
  EXPECT_EQ(admitted, int(std::size(players)));
  QuitCleanly();
}

TEST_F(AdmissionLoadTest, ALoginWaitingForItsVerdictKeepsItsPlace)
{
  ASSERT_NO_FATAL_FAILURE(Start("", "login=600000", {"--validate-mode", "manual"}));
  // The oldest login, from the first strangers' address, has sent its init message.
  ++FConnections;
  Client(R"({"cmd": "connect", "name": "waiting", "source": ")" + AddressText_(StrangerAddress_(0)) + "\"}");
  ASSERT_FALSE(Until({"\"event\": \"connected\"", "\"name\": \"waiting\""}).empty());
  Init("waiting", 101, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"user\": 101", 30s)) << FMms->All();
  ASSERT_NO_FATAL_FAILURE(WaitStrangersAccepted());
  ASSERT_NO_FATAL_FAILURE(FillWithStrangers(PENDING_ - 1, 1));

  // The newcomer is sent on for validation: the oldest idle one of that address made room.
  ++FConnections;
  Client(R"({"cmd": "connect", "name": "p", "source": ")" + std::string(HONEST_) + "\"}");
  Init("p", 102, R"(, "version": "1.0")");
  ASSERT_TRUE(FMms->WaitForLine("\"user\": 102", 30s)) << FMms->All();
  const std::vector<size_t> told = Told(30s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], 0u) << FIdle[told[0]].Peer;
  // Both verdicts reach their logins.
  FMms->Write(R"({"cmd": "validate", "user": 101, "result": 0})" "\n");
  Until({"\"message\": 1", "\"user_id\": 101,", "\"name\": \"waiting\""});
  FMms->Write(R"({"cmd": "validate", "user": 102, "result": 0})" "\n");
  Until({"\"message\": 1", "\"user_id\": 102,", "\"name\": \"p\""});
  QuitCleanly();
}

namespace
{
  // Twice as many logins at once as the database has connections (20), each from
  // an address of its own, and every read answered this late against a login
  // limit 2.5 times as long: as a database 12 s late with the 30 s limit. It can
  // answer both reads of 20 logins in time, not of 40.
  constexpr int BURST_ = 40;
  constexpr const char* READ_DELAY_S_ = "2";
  constexpr const char* LOGIN_LIMIT_ = "login=5000";
  constexpr uint64_t FIRST_USER_ = 1001;

  class SlowDatabaseAdmissionTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // This suite's database is its own peer, not pouchdb-server.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}

    void SetUp() override
    {
      FServerPort = Kovan::Testing::FindFreeLowPort();
      ASSERT_NE(FServerPort, 0);
      std::vector<std::string> database = {"python3", KOV_SOURCE_DIR "/tools/peers/stats_database.py", "--delay", READ_DELAY_S_};
      for (int i = 0; i < BURST_; ++i)
      {
        const std::string user = std::to_string(FIRST_USER_ + uint64_t(i));
        database.insert(database.end(), {"--doc", "u0_" + user + R"(={"@name": "P)" + user + "\"}", "--doc", "u25_" + user + R"(={"@level": "1"})"});
      }
      FStats = std::make_unique<Kovan::Testing::TChildProcess>(database);
      std::string line;
      ASSERT_TRUE(FStats->WaitForLine("\"listening\"", 40s, &line)) << FStats->All();
      FStatsUrl = "http://127.0.0.1:" + JsonField(line, "port") + "/stats/";
    }
    void TearDown() override
    {
      ServerWithPeersTest::TearDown();
      FStats.reset();
    }

    std::unique_ptr<Kovan::Testing::TChildProcess> FStats;
  };
}

TEST_F(SlowDatabaseAdmissionTest, ABurstOfLoginsGetsTheOldestInThoughTheDatabaseIsLate)
{
  ASSERT_NO_FATAL_FAILURE(Start("", LOGIN_LIMIT_));
  // Sent in this order, login i from 127.0.1.(i + 1).
  for (int i = 0; i < BURST_; ++i)
  {
    const std::string name = "p" + std::to_string(i);
    Client(R"({"cmd": "connect", "name": ")" + name + R"(", "source": "127.0.1.)" + std::to_string(i + 1) + "\"}");
    Init(name, FIRST_USER_ + uint64_t(i), R"(, "version": "1.0")");
  }
  // Each login's verdict: "joined", or the reason code it was refused with.
  std::vector<std::string> verdicts(BURST_);
  int decided = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (decided < BURST_ && std::chrono::steady_clock::now() < deadline)
  {
    while (FServer->ReadLine(line, 1ms))  // keeps the server's output flowing
    {
    }
    if (!FClients->ReadLine(line, 100ms) || line.find("\"name\": \"p") == std::string::npos)
      continue;
    const int i = std::atoi(JsonField(line, "name").c_str() + 1);
    if (i < 0 || i >= BURST_ || !verdicts[size_t(i)].empty())
      continue;
    const std::string user = std::to_string(FIRST_USER_ + uint64_t(i));
    if (line.find("\"channel\": 199") != std::string::npos)
      verdicts[size_t(i)] = JsonField(line, "data");
    else if (line.find("\"message\": 1") != std::string::npos && line.find("\"user_id\": " + user + ",") != std::string::npos)
      verdicts[size_t(i)] = "joined";
    else if (line.find("\"event\": \"closed\"") != std::string::npos)
      verdicts[size_t(i)] = "closed";
    decided += !verdicts[size_t(i)].empty();
  }
  int admitted = 0;
  int firstAdmitted = 0;  // of the 20 sent first
  std::string summary;
  for (int i = 0; i < BURST_; ++i)
  {
    admitted += verdicts[size_t(i)] == "joined";
    firstAdmitted += i < 20 && verdicts[size_t(i)] == "joined";
    summary += " " + std::to_string(i) + ":" + (verdicts[size_t(i)].empty() ? "-" : verdicts[size_t(i)]);
  }
  std::printf("%d logins, reads %s s late, login limit %s ms: %d admitted, %d of the first 20\n", BURST_, READ_DELAY_S_, LOGIN_LIMIT_ + 6, admitted, firstAdmitted);
  RecordProperty("admitted", std::to_string(admitted));
  // The session holds 20 players; the database answers 20 logins in time.
  EXPECT_GE(firstAdmitted, 18) << summary;
  EXPECT_LE(admitted, 20) << summary;
  EXPECT_EQ(decided, BURST_) << summary;
  QuitCleanly();
}
