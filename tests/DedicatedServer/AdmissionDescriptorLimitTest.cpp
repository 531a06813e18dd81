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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

  // The first line of the text that holds parWhat; empty when none does.
  std::string LineWith_(const std::string& parText, const std::string& parWhat)
  {
    const size_t at = parText.find(parWhat);
    if (at == std::string::npos)
      return "";
    const size_t begin = parText.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return parText.substr(from, parText.find('\n', at) - from);
  }

  // The players log in at once, each from an address of its own (127.0.0.HONEST_
  // on), through the scripted clients; the verdict of each within 40 s, by its
  // name ("p" and its id): "joined", "refused " and the reason, "closed without
  // a reason", or the client's error line. The server's output is read all
  // along (a full pipe would hold the server up).
  template <size_t N>
  std::map<std::string, std::string> LogInAtOnce_(Kovan::Testing::TChildProcess& parClients, Kovan::Testing::TChildProcess& parServer,
                                                  const uint64_t (&parUsers)[N])
  {
    for (size_t i = 0; i < N; ++i)
    {
      const std::string name = "p" + std::to_string(parUsers[i]);
      parClients.Write(R"({"cmd": "connect", "name": ")" + name + R"(", "source": "127.0.0.)" + std::to_string(HONEST_ + int(i)) + "\"}\n");
      parClients.Write(R"({"cmd": "init", "name": ")" + name + R"(", "user": )" + std::to_string(parUsers[i]) + R"(, "ticket": ")" +
                       Kovan::Testing::TicketHex(int(parUsers[i])) + R"(", "version": "1.0"})" + "\n");
    }
    std::map<std::string, std::string> verdicts;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (verdicts.size() < N && std::chrono::steady_clock::now() < deadline)
    {
      while (parServer.ReadLine(line, 2ms))
      {
      }
      while (parClients.ReadLine(line, 5ms))
      {
        const std::string name = JsonField(line, "name");
        if (name.empty() || verdicts.count(name) != 0)
          continue;
        if (line.find("\"channel\": 199") != std::string::npos)
          verdicts[name] = "refused " + JsonField(line, "data");
        else if (line.find("\"event\": \"closed\"") != std::string::npos)
          verdicts[name] = "closed without a reason";
        else if (line.find("\"event\": \"error\"") != std::string::npos)
          verdicts[name] = line;
        else if (line.find("\"message\": 1") != std::string::npos && line.find("\"user_id\": " + name.substr(1) + ",") != std::string::npos)
          verdicts[name] = "joined";
      }
    }
    return verdicts;
  }

  // A connection from that loopback address (host order) to the port, its
  // connect under way; -1 when none could be made.
  int ConnectFrom_(uint32_t parAddress, uint16_t parPort)
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(parAddress);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(parPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS))
    {
      close(fd);
      return -1;
    }
    return fd;
  }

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
            const int fd = ConnectFrom_(0x7F000002u + uint32_t(a), FPort);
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
      std::map<std::string, std::string> verdicts = LogInAtOnce_(*FClients, *FServer, PLAYERS_);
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
    std::string ServerLine(const std::string& parText) const { return LineWith_(FServer->All(), parText); }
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
    TRefusal StartUnder(rlim_t parLimit, const std::vector<std::string>& parFlags = {})
    {
      const rlimit limit = {parLimit, parLimit};
      // Its standard error apart, into a file (the shell holds a few descriptors, then is replaced).
      std::vector<std::string> args = {"sh", "-c", "exec \"$0\" \"$@\" 2> stderr.txt", KOV_SERVER_BINARY, "--port", std::to_string(FServerPort),
                                       "--portmms", std::to_string(Kovan::Testing::FindFreeLowPort()), "--login", "abc", "--key", "k"};
      args.insert(args.end(), parFlags.begin(), parFlags.end());
      Kovan::Testing::TChildProcess server(args, FDir, true, {}, &limit);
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

    // A limit parBeyond over the least the refusal gave. The sanitizers'
    // runtime checks memory through a pipe of its own, and takes a missing
    // descriptor for a fault: a few are left to it.
    static rlim_t RunLimit(const TRefusal& parRefusal, rlim_t parBeyond = 0)
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      return rlim_t(parRefusal.Least) + parBeyond + 4;
#else
      return rlim_t(parRefusal.Least) + parBeyond;
#endif
    }

    using TProcesses = std::vector<std::unique_ptr<Kovan::Testing::TChildProcess>>;

    // The game-reporting endpoint in FEndpoint, and the server flags that post
    // to it followed by parFlags.
    std::vector<std::string> StartEndpoint(const std::vector<std::string>& parFlags)
    {
      FEndpoint = std::make_unique<Kovan::Testing::TChildProcess>(
        std::vector<std::string>{"python3", KOV_SOURCE_DIR "/tools/peers/result_endpoint.py", "--save", FDir});
      std::string port;
      EXPECT_TRUE(FEndpoint->ReadLine(port, 60s)) << FEndpoint->All();
      std::vector<std::string> flags = {"--game_reporting", "http://127.0.0.1:" + port + "/recorddedicatedgame"};
      flags.insert(flags.end(), parFlags.begin(), parFlags.end());
      return flags;
    }
    // Players 101 and 102 playing a game, with these bot options.
    TProcesses TwoBots(const std::vector<std::string>& parOptions)
    {
      TProcesses bots;
      for (uint64_t user : {101, 102})
      {
        std::vector<std::string> args = {"python3", KOV_SOURCE_DIR "/tools/peers/bot.py", "--port", std::to_string(FServerPort), "--user",
                                         std::to_string(user)};
        args.insert(args.end(), parOptions.begin(), parOptions.end());
        bots.push_back(std::make_unique<Kovan::Testing::TChildProcess>(args, FDir));
      }
      return bots;
    }
    // The game ends as it should: its result is posted, both players see its
    // end, its replay is whole; then the server quits cleanly, having never run
    // out of descriptors nor failed to write its replay.
    void ExpectTheGameKept(TProcesses& parBots)
    {
      std::string form, line;
      const auto posted = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < posted && !FEndpoint->ReadLine(form, 20ms))
      {
        while (FServer->ReadLine(line, 1ms))
        {
        }
        while (FClients->ReadLine(line, 1ms))
        {
        }
      }
      EXPECT_EQ(JsonField(form, "path"), "/recorddedicatedgame") << form << "\n" << Log();
      for (auto& bot : parBots)
        EXPECT_TRUE(bot->WaitForLine("\"event\": \"summary\"", 30s)) << bot->All();
      const std::string replay = FDir + "/Replays/lastreplay001.rpl3";
      for (int i = 0; i < 100 && !std::filesystem::exists(replay); ++i)
        FServer->ReadLine(line, 100ms);
      Kovan::Testing::TChildProcess check({"python3", KOV_SOURCE_DIR "/tools/peers/ksav.py", replay, "--replay"});
      const std::string summary = check.ReadLine();
      EXPECT_NE(summary.find("\"valid\": true"), std::string::npos) << summary << "\n" << Log();
      QuitCleanly();
      const std::string log = Log();
      EXPECT_EQ(log.find(OUT_OF_DESCRIPTORS_), std::string::npos) << log;
      EXPECT_EQ(log.find("Failed to write replay file"), std::string::npos) << log;
    }

    // One address pressing on the pending list: the stranger's arguments and
    // whether the match-making server refuses its tickets (or accepts them).
    struct TPress
    {
      std::vector<std::string> Stranger;
      bool TicketsRefused;
    };
    void ExpectOneAddressKeepsNoPlayerOut(rlim_t parLimit, const TPress& parPress)
    {
      FServerDescriptorLimit = {parLimit, parLimit};
      std::vector<std::string> mms;
      if (parPress.TicketsRefused)
        mms = {"--validate-result", "1", "--validate-delay-ms", "100"};
      ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=10\n", "login=600000", mms));
      constexpr uint64_t TRIES_[] = {101, 102, 104, 106, 107, 108, 109, 111};
      std::string accepted;
      for (uint64_t user : TRIES_)
        accepted += std::string(accepted.empty() ? "" : ", ") + "\"" + std::to_string(user) + "\": 0";
      FMms->Write(R"({"cmd": "config", "validate_results": {)" + accepted + "}}\n");
      std::string line;
      auto drain = [&](std::chrono::milliseconds parLimit) {
        const auto until = std::chrono::steady_clock::now() + parLimit;
        while (std::chrono::steady_clock::now() < until)
        {
          FServer->ReadLine(line, 2ms);
          FMms->ReadLine(line, 2ms);
        }
      };
      drain(200ms);
      std::vector<std::string> strangerArgs = {"python3", KOV_SOURCE_DIR "/tools/peers/ticket_stranger.py", "--port", std::to_string(FServerPort),
                                               "--source", "127.0.0.2", "--seconds", "40"};
      strangerArgs.insert(strangerArgs.end(), parPress.Stranger.begin(), parPress.Stranger.end());
      Kovan::Testing::TChildProcess stranger(strangerArgs);
      // The stranger's logins are in flight once the server has refused some.
      const std::string refusedLine = parPress.TicketsRefused ? "Validation for client " : "Rejecting pending client with IP 127.0.0.2:";
      const auto pressing = std::chrono::steady_clock::now() + 20s;
      while (Log().find(refusedLine) == std::string::npos && std::chrono::steady_clock::now() < pressing)
        drain(50ms);
      // Long enough for refusals holding their places to pile up.
      drain(parPress.TicketsRefused ? 500ms : 2000ms);

      // Each try: a connection from 127.0.0.1, its login, the verdict, then it leaves.
      int admitted = 0;
      std::string verdicts;
      for (uint64_t user : TRIES_)
      {
        const std::string name = "p" + std::to_string(user);
        Client(R"({"cmd": "connect", "name": ")" + name + R"("})");
        Init(name, user, R"(, "version": "1.0")");
        std::string verdict = "<nothing in 10 s>";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && verdict[0] == '<')
        {
          drain(5ms);
          while (FClients->ReadLine(line, 5ms))
            if (JsonField(line, "name") != name)
              continue;
            else if (line.find("\"channel\": 199") != std::string::npos)
              verdict = "refused " + JsonField(line, "data");
            else if (line.find("\"event\": \"closed\"") != std::string::npos)
              verdict = "closed without a reason";
            else if (line.find("\"message\": 1") != std::string::npos && line.find("\"user_id\": " + std::to_string(user) + ",") != std::string::npos)
              verdict = "joined";
        }
        admitted += verdict == "joined";
        verdicts += name + ": " + verdict + "\n";
        Client(R"({"cmd": "close", "name": ")" + name + R"("})");
        drain(500ms);
      }
      stranger.Signal(SIGTERM);
      std::string pressed;
      EXPECT_TRUE(stranger.ReadLine(pressed, 10s)) << stranger.All();
      std::printf("limit %llu: %d of %zu tries admitted; the stranger: %s\n%s", (unsigned long long)parLimit, admitted, std::size(TRIES_),
                  pressed.c_str(), verdicts.c_str());
      // Nearly every try; one may meet the list's churn at a bad moment.
      EXPECT_GE(admitted, int(std::size(TRIES_)) - 1) << verdicts << Log().substr(0, 4000);
      const std::string log = Log();
      // It pressed all along: hundreds of its tickets were refused, or dozens
      // of its logins after their statistics reads.
      EXPECT_NE(log.find("with IP 127.0.0.2:"), std::string::npos) << log;
      if (parPress.TicketsRefused)
        EXPECT_NE(log.find("failed (reason : invalid ticket)"), std::string::npos) << log;
      else
        EXPECT_NE(log.find("Rejecting pending client with IP 127.0.0.2:"), std::string::npos) << log;
      EXPECT_GE(std::atoi(JsonField(pressed, "answered").c_str()), parPress.TicketsRefused ? 100 : 20) << pressed;
      EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
      QuitCleanly();
    }

    std::unique_ptr<Kovan::Testing::TChildProcess> FEndpoint;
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

namespace
{
  // Strangers that keep as many connections open as they are allowed, each
  // group from one address to one port: every connection the server closes is
  // opened again, one a group every 50 ms, and none is ever closed by them.
  class THoldingStrangers
  {
  public:
    struct TGroup
    {
      uint32_t Source;  // host order
      uint16_t Port;
      size_t Count;
    };
    explicit THoldingStrangers(std::vector<TGroup> parGroups) : FGroups(std::move(parGroups)), FThread([this] { Run_(); }) {}
    ~THoldingStrangers()
    {
      FStop = true;
      FThread.join();
    }
    int Opened() const { return FOpened; }
    int ClosedByServer() const { return FClosed; }

  private:
    void Run_()
    {
      std::vector<std::vector<int>> open(FGroups.size());
      std::vector<std::chrono::steady_clock::time_point> last(FGroups.size());
      while (!FStop)
      {
        const auto now = std::chrono::steady_clock::now();
        for (size_t g = 0; g < FGroups.size(); ++g)
          if (open[g].size() < FGroups[g].Count && now - last[g] >= 50ms)
          {
            last[g] = now;
            const int fd = ConnectFrom_(FGroups[g].Source, FGroups[g].Port);
            if (fd >= 0)
            {
              open[g].push_back(fd);
              ++FOpened;
            }
          }
        std::vector<pollfd> polled;
        for (const std::vector<int>& fds : open)
          for (int fd : fds)
            polled.push_back({fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), 10) <= 0)
          continue;
        // Only what poll found ready is read: the rest keep their places.
        size_t at = 0;
        for (std::vector<int>& fds : open)
        {
          std::vector<bool> ready(fds.size());
          for (size_t i = 0; i < fds.size(); ++i, ++at)
            ready[i] = polled[at].revents != 0;
          for (size_t i = fds.size(); i-- > 0;)
          {
            if (!ready[i])
              continue;
            char ignored[512];
            const ssize_t got = recv(fds[i], ignored, sizeof(ignored), MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)))
              continue;
            close(fds[i]);
            fds[i] = fds.back();
            fds.pop_back();
            ++FClosed;
          }
        }
      }
      for (const std::vector<int>& fds : open)
        for (int fd : fds)
          close(fd);
    }
    const std::vector<TGroup> FGroups;
    std::atomic<bool> FStop{false};
    std::atomic<int> FOpened{0};
    std::atomic<int> FClosed{0};
    std::thread FThread;
  };
}

namespace
{
  // Strangers holding every place they are handed: idle client connections
  // from four addresses (each holds its quarter of the pending list; the
  // refused ones, which they never close, fill the closings) and four idle
  // console connections from each of four addresses. Returns once the places
  // are held: the server has closed some refused logins and the console's
  // places are taken.
  std::unique_ptr<THoldingStrangers> HoldEveryPlace_(Kovan::Testing::TChildProcess& parServer, uint16_t parClientPort, uint16_t parRconPort)
  {
    std::vector<THoldingStrangers::TGroup> groups;
    for (uint32_t source = 0x7F000002u; source <= 0x7F000005u; ++source)
    {
      groups.push_back({source, parClientPort, 10});
      groups.push_back({source, parRconPort, 4});
    }
    auto strangers = std::make_unique<THoldingStrangers>(groups);
    std::string line;
    const auto held = std::chrono::steady_clock::now() + 20s;
    while ((strangers->Opened() < 60 || strangers->ClosedByServer() < 10) && std::chrono::steady_clock::now() < held)
      parServer.ReadLine(line, 20ms);
    EXPECT_GE(strangers->ClosedByServer(), 10) << "the places are not all held";
    return strangers;
  }
}

// At the least limit the server starts on, with its console, strangers hold
// every place they are given: 16 idle logins from four addresses, refused ones
// they never close (the closings), and 16 idle console connections. Two players still log in and play a game, whose replay is
// written and whose result is posted. One descriptor fewer and the server
// refuses to start.
TEST_F(SmallDescriptorLimitTest, AtTheLeastLimitAStrangerHoldingEveryPlaceKeepsNoGameFromBeingPlayedAndKept)
{
  const uint16_t rconPort = Kovan::Testing::FindFreeLowPort();
  const std::vector<std::string> console = {"--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"};
  const TRefusal refusal = StartUnder(16, console);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  const rlim_t least = rlim_t(refusal.Least);
  const TRefusal oneShort = StartUnder(least - 1, console);
  EXPECT_EQ(oneShort.Status, 1) << oneShort.Out;
  EXPECT_EQ(oneShort.Least, refusal.Least) << oneShort.Out;

  const rlim_t limit = RunLimit(refusal);
  FServerDescriptorLimit = {limit, limit};
  const std::vector<std::string> flags = StartEndpoint(console);
  ASSERT_NO_FATAL_FAILURE(Start("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\nDebriefingTimeMax=10\n",
                                "second=100", {}, "", flags));

  const std::unique_ptr<THoldingStrangers> strangers = HoldEveryPlace_(*FServer, FServerPort, rconPort);
  // The result is posted at the debriefing, while the strangers still press.
  TProcesses bots = TwoBots({"--timeout", "60", "--play-seconds", "3"});
  ExpectTheGameKept(bots);
  std::printf("least %llu, run at %llu; strangers opened %d connections, the server closed %d\n", (unsigned long long)least,
              (unsigned long long)limit, strangers->Opened(), strangers->ClosedByServer());
}

// A stranger on one address keeps its logins in flight while a player from
// another address tries 8 times, twice a second: each login the match-making
// server answers (refused as made up 100 ms later, or accepted) is replaced at
// once. The address holds at most its quarter of the pending list, so the
// player gets in.
// At the least limit the pending list has its floor of 16 places; the stranger
// keeps 16 logins with made-up tickets in flight.
TEST_F(SmallDescriptorLimitTest, AtTheLeastLimitOneAddressWithMadeUpTicketsKeepsNoPlayerOut)
{
  const TRefusal refusal = StartUnder(16);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  ExpectOneAddressKeepsNoPlayerOut(RunLimit(refusal), {{"--count", "16"}, true});
}

// The stranger's tickets are accepted: its 4 logins, as spectators while no game
// is on, are refused after their statistics reads, and it keeps each refused
// connection open 1.5 s. Once the closings are all taken, each refusal keeps
// its pending place while its client is told why: those places count against
// the stranger's address, at the least limit and at 256.
TEST_F(SmallDescriptorLimitTest, AtTheLeastLimitOneAddressWhoseRefusedTicketHoldersLingerKeepsNoPlayerOut)
{
  const TRefusal refusal = StartUnder(16);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  ExpectOneAddressKeepsNoPlayerOut(RunLimit(refusal), {{"--count", "4", "--client-type", "2", "--linger", "1.5"}, false});
}

TEST_F(SmallDescriptorLimitTest, AtALimitOf256OneAddressWhoseRefusedTicketHoldersLingerKeepsNoPlayerOut)
{
  ExpectOneAddressKeepsNoPlayerOut(256, {{"--count", "4", "--client-type", "2", "--linger", "1.5"}, false});
}

// At the least limit the reserve holds a game of two, and 20 descriptors more
// hold a few spectators too. Strangers hold every place they are handed while
// spectators with valid tickets join that game one after the other until one
// is refused: they get no more than the limit holds beyond the strangers'
// places and the game's reserve, and the next is refused as when the
// spectators are full; the game's replay is written and its result posted, and
// no accept runs out of descriptors.
TEST_F(SmallDescriptorLimitTest, AtTheLeastLimitSpectatorsJoiningUntilRefusedLeaveTheGameItsReplayAndResult)
{
  const uint16_t rconPort = Kovan::Testing::FindFreeLowPort();
  const std::vector<std::string> console = {"--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"};
  const TRefusal refusal = StartUnder(16, console);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  // The spectators' statistics: users 300 to 379.
  constexpr uint64_t FIRST_SPECTATOR_ = 300, SPECTATORS_ = 80;
  std::string documents;
  for (uint64_t user = FIRST_SPECTATOR_; user < FIRST_SPECTATOR_ + SPECTATORS_; ++user)
    documents += std::string(documents.empty() ? "" : ", ") + R"({"_id": "u0_)" + std::to_string(user) + R"(", "@name": "Watcher"}, {"_id": "u25_)" +
                 std::to_string(user) + R"(", "@level": "1"})";
  ASSERT_EQ(Kovan::Testing::JsonRequest("POST", sPouch->Url("stats/_bulk_docs"), "{\"docs\": [" + documents + "]}").Status, 201);
  const std::vector<std::string> flags = StartEndpoint(console);

  uint64_t user = FIRST_SPECTATOR_;
  for (const rlim_t beyond : {rlim_t(0), rlim_t(20)})
  {
    const rlim_t limit = RunLimit(refusal, beyond);
    SCOPED_TRACE(limit);
    // Each server its own log and replays.
    std::filesystem::remove_all(FDir + "/Replays");
    std::filesystem::remove(FDir + "/serverlog.txt");
    FServerDescriptorLimit = {limit, limit};
    ASSERT_NO_FATAL_FAILURE(Start("NbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=100\nTimeLimit=0\n"
                                  "DebriefingTimeMax=10\nObserverDelay=0\n",
                                  "second=100", {}, "", flags));
    const std::string bounds = LineWith_(FServer->All(), "Descriptor limit " + std::to_string(limit) + " holds at most ");
    EXPECT_NE(bounds, "") << FServer->All();
    const size_t cap = bounds.empty() ? SPECTATORS_ : std::strtoul(bounds.c_str() + bounds.find(" players, ") + 10, nullptr, 10);
    const std::unique_ptr<THoldingStrangers> strangers = HoldEveryPlace_(*FServer, FServerPort, rconPort);

    const std::string over = FDir + "/over" + std::to_string(limit);
    TProcesses bots = TwoBots({"--timeout", "90", "--play-seconds", "2", "--until-file", over});
    std::string line;
    const auto playing = std::chrono::steady_clock::now() + 60s;
    while (!bots[0]->ReadLine(line, 20ms) || line.find("\"new\": 53") == std::string::npos)
    {
      ASSERT_LT(std::chrono::steady_clock::now(), playing) << bots[0]->All() << Log();
      while (FServer->ReadLine(line, 1ms))
      {
      }
    }

    // Spectators one after the other, each once the last has its verdict.
    size_t admitted = 0;
    std::string refused, verdicts;
    for (; user < FIRST_SPECTATOR_ + SPECTATORS_ && refused.empty(); ++user)
    {
      const std::string name = "o" + std::to_string(user);
      Client(R"({"cmd": "connect", "name": ")" + name + R"("})");
      Init(name, user, R"(, "version": "1.0", "client_type": 2)");
      const std::string added = "Obs added in session (KovNetId : " + std::to_string(user) + ",";
      bool joined = false;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!joined && refused.empty() && std::chrono::steady_clock::now() < deadline)
      {
        while (FServer->ReadLine(line, 2ms))
        {
        }
        while (FClients->ReadLine(line, 5ms))
          if (JsonField(line, "name") == name && line.find("\"channel\": 199") != std::string::npos)
            refused = JsonField(line, "data");
        joined = Log().find(added) != std::string::npos;
      }
      if (!joined && refused.empty())
      {
        verdicts += name + ": no verdict in 10 s\n";
        break;
      }
      admitted += joined;
    }
    std::printf("limit %llu: %zu spectators admitted (at most %zu), then refused with %s\n%s", (unsigned long long)limit, admitted, cap,
                refused.c_str(), verdicts.c_str());
    EXPECT_EQ(refused, "5") << "refused as when the spectators are full\n" << verdicts;
    EXPECT_EQ(admitted, cap);

    // The game ends: its result is posted and its replay written.
    std::ofstream(over) << "over\n";
    ExpectTheGameKept(bots);
  }
}

// At the least limit, strangers on every place, ten players with valid tickets
// log in at once, each from an address of its own: the two the reserve holds
// join, every other one is told the session is full (none is closed without
// its reason), and the statistics reads, over the one connection the limit
// holds, never run the server out of descriptors.
TEST_F(SmallDescriptorLimitTest, AtTheLeastLimitPlayersBeyondTheReserveAreToldTheSessionIsFull)
{
  const uint16_t rconPort = Kovan::Testing::FindFreeLowPort();
  const std::vector<std::string> console = {"--rcon_port", std::to_string(rconPort), "--rcon_password", "pw"};
  const TRefusal refusal = StartUnder(16, console);
  ASSERT_GT(refusal.Least, 16u) << refusal.Out;
  const rlim_t limit = RunLimit(refusal);
  FServerDescriptorLimit = {limit, limit};
  ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=10\n", "login=600000", {}, "", console));
  const std::string bounds = LineWith_(FServer->All(), "Descriptor limit " + std::to_string(limit) + " holds at most ");
  EXPECT_NE(bounds, "") << FServer->All();
  const size_t seats = bounds.empty() ? 2 : std::strtoul(bounds.c_str() + bounds.find(" holds at most ") + 15, nullptr, 10);
  const std::unique_ptr<THoldingStrangers> strangers = HoldEveryPlace_(*FServer, FServerPort, rconPort);

  constexpr uint64_t PLAYERS[] = {101, 102, 104, 106, 107, 108, 109, 110, 111, 112};
  const std::map<std::string, std::string> verdicts = LogInAtOnce_(*FClients, *FServer, PLAYERS);
  size_t joined = 0, full = 0;
  std::string all;
  for (const auto& [name, verdict] : verdicts)
  {
    joined += verdict == "joined";
    full += verdict == "refused 5";
    all += name + ": " + verdict + "\n";
  }
  std::printf("limit %llu, %zu seats: %zu joined, %zu told the session is full\n%s", (unsigned long long)limit, seats, joined, full, all.c_str());
  EXPECT_EQ(seats, 2u) << bounds;
  EXPECT_EQ(joined, seats) << all;
  EXPECT_EQ(joined + full, std::size(PLAYERS)) << all;
  QuitCleanly();
  EXPECT_EQ(Log().find(OUT_OF_DESCRIPTORS_), std::string::npos) << Log();
}

// At 256 descriptors the server holds fewer players than the session's 20
// beside what strangers may take (11 without the console): its information
// answer advertises those it admits.
TEST_F(SmallDescriptorLimitTest, AtALimitOf256TheInformationAnswerAdvertisesThePlayersItAdmits)
{
  FServerDescriptorLimit = {256, 256};
  ASSERT_NO_FATAL_FAILURE(Start("NbMaxPlayer=20\n"));
  const std::string head = "Descriptor limit 256 holds at most ";
  const std::string log = Log();
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const int players = std::atoi(log.c_str() + at + head.size());
  EXPECT_EQ(log.compare(at + head.size(), std::to_string(players).size() + 8, std::to_string(players) + " players"), 0) << log;
  EXPECT_GE(players, 2);
  EXPECT_LT(players, 20);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(FServerPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string query = "getinfos ABCD";
  std::string answer;
  // A datagram may be lost: asked a few times.
  for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt)
  {
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) == 1)
    {
      char buffer[2048];
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got > 0)
        answer.assign(buffer, size_t(got));
    }
  }
  close(fd);
  EXPECT_NE(answer.find("\x01NbMaxPlayer\x01" + std::to_string(players) + "\x01"), std::string::npos) << answer;
  QuitCleanly();
}
