// The pending-login defences on the real server program under the usual
// descriptor limit of 1024. Strangers on 100 addresses keep 1200 idle
// connections open, more than the limit; they ignore their rejections, so the
// server keeps each refused one until its closing gives up, and open a new one
// as soon as the server closes one. Meanwhile 8 honest players log in at once.
// Under a soft limit of 1024 the server raises it to the hard one; under a hard
// limit of 1024 it shrinks its pending list and closes refused strangers at
// once when too many are closing, and says so. Either way accept never runs out
// of descriptors and the players get in. Prints each case's churn.
// Under a small hard limit: below what the server needs to run at all it
// refuses to start, and at just that much a player gets in and refused logins
// are told why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;
using Kovan::Testing::JsonField;

namespace
{
  constexpr int ADDRESSES_ = 100;
  constexpr int PER_ADDRESS_ = 12;
  // The churn stops by itself after this many connections or this long.
  constexpr int MAX_OPENED_ = 40000;
  constexpr auto CHURN_LIMIT_ = 60s;
  constexpr rlim_t LIMIT_ = 1024;
  // Strangers come from 127.0.0.2 on (Linux routes all of 127/8 to the
  // loopback), honest players each from an address of their own from here on.
  constexpr int HONEST_ = 200;
  constexpr uint64_t PLAYERS_[] = {101, 102, 104, 106, 107, 108, 109, 111};
  constexpr const char* OUT_OF_DESCRIPTORS_ = "Too many open files";

  // The strangers, on a thread of their own: each address keeps PER_ADDRESS_
  // connections that send nothing and ignore what they are told; one the
  // server closes is replaced at once. At most CONNECTING_ connect at a time,
  // as many as the listen backlog takes: beyond, the kernel drops the
  // handshakes and the strangers would wait on retries instead of pressing.
  class TStrangers
  {
  public:
    static constexpr int CONNECTING_ = 128;

    explicit TStrangers(uint16_t parPort) : FPort(parPort), FThread([this] { Run_(); }) {}
    ~TStrangers() { Stop(); }
    void Stop()
    {
      FStop = true;
      if (FThread.joinable())
        FThread.join();
    }
    int Opened() const { return FOpened; }
    int Connected() const { return FConnected; }
    // Connections the server closed.
    int Closed() const { return FClosed; }
    // Of those, the ones closed without a word.
    int ClosedUntold() const { return FClosedUntold; }

  private:
    void Run_()
    {
      std::vector<pollfd> fds;  // POLLOUT while connecting, POLLIN once connected
      std::vector<int> addressOf;
      std::vector<bool> told;  // the server sent something
      std::vector<int> held(ADDRESSES_, 0);
      int connecting = 0;
      const auto deadline = std::chrono::steady_clock::now() + CHURN_LIMIT_;
      while (!FStop && std::chrono::steady_clock::now() < deadline)
      {
        for (int a = 0; a < ADDRESSES_; ++a)
          while (held[a] < PER_ADDRESS_ && FOpened < MAX_OPENED_ && connecting < CONNECTING_)
          {
            const int fd = Open_(0x7F000002u + uint32_t(a));
            if (fd < 0)
              break;
            fds.push_back({fd, POLLOUT, 0});
            addressOf.push_back(a);
            told.push_back(false);
            ++held[a];
            ++FOpened;
            ++connecting;
          }
        if (poll(fds.data(), fds.size(), 20) <= 0)
          continue;
        for (size_t i = fds.size(); i-- > 0;)
        {
          if (fds[i].revents == 0)
            continue;
          if (fds[i].events == POLLOUT)
          {
            --connecting;
            int error = 0;
            socklen_t size = sizeof(error);
            if ((fds[i].revents & POLLOUT) != 0 && getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            {
              fds[i].events = POLLIN;
              ++FConnected;
              continue;
            }
          }
          else
          {
            // The rejection is read and ignored: only the server's close ends it.
            char ignored[512];
            const ssize_t got = recv(fds[i].fd, ignored, sizeof(ignored), MSG_DONTWAIT);
            if (got > 0)
              told[i] = true;
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
              continue;
            --FConnected;
            ++FClosed;
            FClosedUntold += !told[i];
          }
          close(fds[i].fd);
          --held[addressOf[i]];
          fds[i] = fds.back();
          fds.pop_back();
          addressOf[i] = addressOf.back();
          addressOf.pop_back();
          told[i] = told.back();
          told.pop_back();
        }
      }
      for (const pollfd& p : fds)
        close(p.fd);
    }
    // A connection from that address, its connect under way; -1 when none could be made.
    int Open_(uint32_t parAddress) const
    {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0)
        return -1;
      sockaddr_in from = {};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(parAddress);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(FPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS))
      {
        close(fd);
        return -1;
      }
      return fd;
    }

    const uint16_t FPort;
    std::atomic<bool> FStop{false};
    std::atomic<int> FOpened{0};
    std::atomic<int> FConnected{0};
    std::atomic<int> FClosed{0};
    std::atomic<int> FClosedUntold{0};
    std::thread FThread;
  };

  class AdmissionDescriptorLimitTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    void SetUp() override
    {
      ServerWithPeersTest::SetUp();
      // The strangers' connections are this process's descriptors too.
      rlimit limit = {};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      FOwnHardLimit = limit.rlim_max;
      if (limit.rlim_cur < rlim_t(ADDRESSES_ * PER_ADDRESS_ + 300))
        GTEST_SKIP() << "this test holds " << ADDRESSES_ * PER_ADDRESS_ << " connections: raise the hard descriptor limit (ulimit -Hn) to "
                     << ADDRESSES_ * PER_ADDRESS_ + 300 << " at least; it is " << limit.rlim_cur;
    }

    // Every honest player connects and sends its login at once while the
    // strangers churn; returns how many joined, with the server's output read
    // all along (a full pipe would hold the server up).
    int HonestPlayersJoinWhileStrangersChurn()
    {
      TStrangers strangers(FServerPort);
      // The players come once the strangers have held more than the limit and
      // a thousand of them have been evicted (or after 15 s, whatever the
      // server made of them).
      const auto built = std::chrono::steady_clock::now() + 15s;
      while ((strangers.Opened() < ADDRESSES_ * PER_ADDRESS_ + 1000 || strangers.Closed() < 1000) && std::chrono::steady_clock::now() < built)
        DrainServer(20ms);
      for (size_t i = 0; i < std::size(PLAYERS_); ++i)
      {
        const uint64_t user = PLAYERS_[i];
        const std::string name = "p" + std::to_string(user);
        Client(R"({"cmd": "connect", "name": ")" + name + R"(", "source": "127.0.0.)" + std::to_string(HONEST_ + int(i)) + "\"}");
        Init(name, user, R"(, "version": "1.0")");
      }
      std::map<std::string, std::string> verdicts;
      const auto deadline = std::chrono::steady_clock::now() + 40s;
      std::string line;
      while (verdicts.size() < std::size(PLAYERS_) && std::chrono::steady_clock::now() < deadline)
      {
        DrainServer(5ms);
        while (FClients->ReadLine(line, 5ms))
        {
          const std::string name = JsonField(line, "name");
          if (name.empty() || verdicts.count(name) != 0)
            continue;
          if (line.find("\"channel\": 199") != std::string::npos)
            verdicts[name] = "refused " + JsonField(line, "data");
          else if (line.find("\"event\": \"error\"") != std::string::npos)
            verdicts[name] = line;
          else if (line.find("\"message\": 1") != std::string::npos &&
                   line.find("\"user_id\": " + name.substr(1) + ",") != std::string::npos)
            verdicts[name] = "joined";
        }
      }
      strangers.Stop();
      int joined = 0;
      for (uint64_t user : PLAYERS_)
      {
        const std::string name = "p" + std::to_string(user);
        const std::string verdict = verdicts.count(name) != 0 ? verdicts[name] : "<nothing in 40 s>";
        joined += verdict == "joined";
        if (verdict != "joined")
          std::printf("%s: %s\n", name.c_str(), verdict.c_str());
      }
      std::printf("%d of %zu players joined; strangers opened %d connections, the server closed %d (%d without a word)\n", joined,
                  std::size(PLAYERS_), strangers.Opened(), strangers.Closed(), strangers.ClosedUntold());
      return joined;
    }
    void DrainServer(std::chrono::milliseconds parLimit)
    {
      std::string line;
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      while (std::chrono::steady_clock::now() < deadline)
        FServer->ReadLine(line, 5ms);
    }
    // The server's first line so far that holds the text; empty when none does.
    std::string ServerLine(const std::string& parText) const
    {
      const std::string& all = FServer->All();
      const size_t at = all.find(parText);
      if (at == std::string::npos)
        return "";
      const size_t begin = all.rfind('\n', at);
      const size_t from = begin == std::string::npos ? 0 : begin + 1;
      return all.substr(from, all.find('\n', at) - from);
    }
    size_t Count(const std::string& parText) const
    {
      size_t count = 0;
      for (size_t at = FServer->All().find(parText); at != std::string::npos; at = FServer->All().find(parText, at + 1))
        ++count;
      return count;
    }

    rlim_t FOwnHardLimit = 0;
  };
}

TEST_F(AdmissionDescriptorLimitTest, UnderASoftLimitOf1024TheServerRaisesItAndPlayersGetIn)
{
  FServerDescriptorLimit = {LIMIT_, FOwnHardLimit};
  ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=10\n", "login=600000"));
  const std::string hard = FOwnHardLimit == RLIM_INFINITY ? "unlimited" : std::to_string(FOwnHardLimit);
  EXPECT_NE(ServerLine("Descriptor limit " + hard + " (started with 1024, hard limit " + hard + ")"), "") << FServer->All();
  if (FOwnHardLimit >= 4096)
  {
    EXPECT_EQ(ServerLine(" is short of the "), "");
  }
  // All 8 are expected; one may lose its handshake to the strangers' (the
  // listen backlog is theirs too) and wait on retries past the limit.
  EXPECT_GE(HonestPlayersJoinWhileStrangersChurn(), 7);
  QuitCleanly();
  EXPECT_EQ(Count(OUT_OF_DESCRIPTORS_), 0u);
}

TEST_F(AdmissionDescriptorLimitTest, UnderAHardLimitOf1024ThePendingListShrinksAndPlayersGetIn)
{
  FServerDescriptorLimit = {LIMIT_, LIMIT_};
  ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=10\n", "login=600000"));
  EXPECT_NE(ServerLine("Descriptor limit 1024 (started with 1024, hard limit 1024)"), "") << FServer->All();
  const std::string shrunk = ServerLine("Descriptor limit 1024 is short of the ");
  EXPECT_NE(shrunk.find(" pending logins (instead of 1000)"), std::string::npos) << FServer->All();
  std::printf("%s\n", shrunk.c_str());
  EXPECT_GE(HonestPlayersJoinWhileStrangersChurn(), 7);
  QuitCleanly();
  EXPECT_EQ(Count(OUT_OF_DESCRIPTORS_), 0u);
}

namespace
{
  class SmallDescriptorLimitTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    struct TRefusal
    {
      int Status = -1;
      std::string Out, Err, Log;
      uint64_t Least = 0;  // what the refusal says the server needs
    };
    // The server under this hard limit, expected to refuse to start.
    TRefusal StartUnder(rlim_t parLimit)
    {
      const rlimit limit = {parLimit, parLimit};
      // Its standard error apart, into a file (the shell holds a few descriptors, then is replaced).
      Kovan::Testing::TChildProcess server({"sh", "-c", "exec \"$0\" \"$@\" 2> stderr.txt", KOV_SERVER_BINARY, "--port", std::to_string(FServerPort),
                                            "--portmms", std::to_string(Kovan::Testing::FindFreeLowPort()), "--login", "abc", "--key", "k"},
                                           FDir, true, {}, &limit);
      TRefusal refusal;
      std::string line;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline && server.Pid() > 0)
      {
        while (server.ReadLine(line, 50ms))
        {
        }
        refusal.Status = server.WaitExit(10ms);
      }
      while (server.ReadLine(line, 50ms))
      {
      }
      refusal.Out = server.All();
      refusal.Err = FScratch.Read("stderr.txt");
      refusal.Log = Log();
      const std::string head = "Descriptor limit " + std::to_string(parLimit) + " is below the ";
      const size_t at = refusal.Out.find(head);
      if (at != std::string::npos)
        refusal.Least = std::strtoull(refusal.Out.c_str() + at + head.size(), nullptr, 10);
      return refusal;
    }
  };
}

TEST_F(SmallDescriptorLimitTest, BelowWhatItNeedsToRunTheServerRefusesToStart)
{
  const TRefusal refusal = StartUnder(16);
  EXPECT_EQ(refusal.Status, 1) << refusal.Out << refusal.Err;
  const std::string text = " the server needs to run at all, it will not start; raise the hard limit (ulimit -Hn, LimitNOFILE)\n";
  const std::string line = "Descriptor limit 16 is below the " + std::to_string(refusal.Least) + text;
  EXPECT_GT(refusal.Least, 16u) << refusal.Out;
  EXPECT_NE(refusal.Out.find("Descriptor limit 16 (started with 16, hard limit 16)\n" + line), std::string::npos) << refusal.Out;
  EXPECT_EQ(refusal.Err, line);
  EXPECT_EQ(refusal.Log, refusal.Out);
  // It went no further: no client port, no link.
  EXPECT_EQ(refusal.Log.find("match making server"), std::string::npos) << refusal.Log;
}

TEST_F(SmallDescriptorLimitTest, AtWhatItNeedsAPlayerGetsInAndRefusedLoginsAreToldWhy)
{
  const TRefusal refusal = StartUnder(16);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  const rlim_t least = rlim_t(refusal.Least);
  FServerDescriptorLimit = {least, least};
  ASSERT_NO_FATAL_FAILURE(Start(""));
  EXPECT_NE(Log().find("Descriptor limit " + std::to_string(least) + " is short of the "), std::string::npos) << Log();
  // Without a game, a spectator is refused; the first player fixes the version.
  LogIn("obs", 108, R"(, "version": "1.0", "client_type": 2)");
  EXPECT_EQ(Rejection("obs"), "3");
  Join("a", 101);
  LogIn("otherversion", 102, R"(, "version": "2.0")");
  EXPECT_EQ(Rejection("otherversion"), "12");
  QuitCleanly();
  EXPECT_EQ(Log().find("Too many open files"), std::string::npos) << Log();
}
