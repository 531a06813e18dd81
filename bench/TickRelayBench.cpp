// The tick relay under a game's load: 20 players on loopback, each sending its
// actions every tick, at 10 ticks a second, for a fixed number of ticks; every
// closed tick sends each player's tick packet to every player (400 messages).
// The server runs in a child process so that its CPU time and memory are its
// own; the time column is the server's CPU time per relayed message, beside a
// bare libevent relay of the same traffic written here (one bufferevent per
// player, one copy per receiver). Counters: the server's resident memory at the
// end (rss_kB) and at its peak (hwm_kB), and the messages the clients received.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStates.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace
{
  constexpr int PLAYERS = 20;
  constexpr int TICKS = 30;
  constexpr int TICK_MS = 100;
  constexpr size_t ACTION_BYTES = 32;

  struct TServerReport
  {
    double CpuSeconds = 0;  // from the first closed tick to the last
    long RssKb = 0;
    long HwmKb = 0;
  };

  double ProcessCpuSeconds()
  {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }

  long StatusKb(const char* parKey)
  {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
      return 0;
    char line[256];
    long value = 0;
    const size_t keyLength = std::strlen(parKey);
    while (std::fgets(line, sizeof(line), f) != nullptr)
      if (std::strncmp(line, parKey, keyLength) == 0)
        value = std::strtol(line + keyLength, nullptr, 10);
    std::fclose(f);
    return value;
  }

  int ListenLoopback()
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0)
      return -1;
    return fd;
  }

  uint16_t PortOf(int parFd)
  {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(parFd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // ----------------------------------------------------------------- ours

  void NoLog_(Kovan::Network::LogSeverity::Type, const char*) {}

  TServerReport RunKovanServer(int parListenFd)
  {
    using namespace Kovan;
    KovCore_StartupLight();
    Network::SetLoggingFn(&NoLog_);
    TServerReport report;
    {
      Network::TSocketInterfaceManagerForLibEvent manager(false);
      Network::TPacketHelperBase helper(4096);
      Dedicated::TSpecificDedicatedSession session(25);
      Dedicated::TDedicatedSessionServices services;
      services.PacketHelperForUsers = &helper;
      session.SetServices(services);
      // No countdown ends and no player is ever late while the relay is measured.
      Dedicated::TDedicatedSessionSettings settings;
      settings.SecondLengthMs = 1000000000u;
      session.SetSettings(settings);
      session.SetIniFileNames("/nonexistent/variables.ini", "/nonexistent/admins.ini");
      session.Init();
      for (int i = 0; i < PLAYERS; ++i)
      {
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        const int fd = accept(parListenFd, reinterpret_cast<sockaddr*>(&peer), &size);
        Network::SetSocketModeNonBlocking(fd);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto* socket = new Network::TBufferEventSocket(fd, &manager);
        session.LinkAdmittedPlayer(socket, peer, Network::TKovNetId(uint64_t(1000 + i)), estring("0"), Dedicated::TUserStatistics());
      }
      Dedicated::TDedicatedSessionStateEngine* engine = session.GetStateEngine();
      engine->SetNextState(new Dedicated::TSpecificDedicatedSessionStateCommandPhase(engine, evector<uint64_t>()));
      session.Process();  // starts the tick clock and closes tick 0
      const double start = ProcessCpuSeconds();
      // The main loop's pass: the event loop for up to 25 ms, then the session.
      while (session.GetCurrentTick() <= uint32_t(TICKS))
      {
        manager.ProcessNetworkEvent(25);
        session.Process();
      }
      // Let the last ticks leave.
      for (int i = 0; i < 8; ++i)
        manager.ProcessNetworkEvent(25);
      report.CpuSeconds = ProcessCpuSeconds() - start;
      report.RssKb = StatusKb("VmRSS:");
      report.HwmKb = StatusKb("VmHWM:");
      session.PrepareDestroySession();
    }
    return report;
  }

  // ----------------------------------------------------------------- bare libevent

  struct TBarePlayer
  {
    bufferevent* Event = nullptr;
    uint64_t Id = 0;
    std::string Actions;
    uint32_t Count = 0;
  };

  struct TBareRelay
  {
    event_base* Base = nullptr;
    std::vector<TBarePlayer> Players;
    uint32_t Tick = 0;
  };

  void BareRead_(bufferevent* parEvent, void* parPlayer)
  {
    TBarePlayer* player = static_cast<TBarePlayer*>(parPlayer);
    evbuffer* input = bufferevent_get_input(parEvent);
    for (;;)
    {
      unsigned char head[2];
      if (evbuffer_copyout(input, head, 2) != 2)
        return;
      const size_t length = (size_t(head[0]) << 8) | head[1];
      if (evbuffer_get_length(input) < length + 2)
        return;
      std::string frame(length + 2, '\0');
      evbuffer_remove(input, frame.data(), length + 2);
      // 194: target (4), inner channel, payload.
      if (length > 6 && uint8_t(frame[2]) == 194 && frame[7] == 'd' && player->Actions.size() + (length - 6) <= 4063)
      {
        player->Actions.append(frame, 8, length - 6);
        ++player->Count;
      }
    }
  }

  void BareTick_(evutil_socket_t, short, void* parRelay)
  {
    TBareRelay* relay = static_cast<TBareRelay*>(parRelay);
    for (TBarePlayer& owner : relay->Players)
    {
      const size_t body = 1 + 8 + 1 + 14 + owner.Actions.size();
      std::string frame;
      frame.reserve(body + 2);
      frame.push_back(char(body >> 8));
      frame.push_back(char(body));
      frame.push_back(char(194));
      for (int i = 7; i >= 0; --i)
        frame.push_back(char(owner.Id >> (8 * i)));
      frame.push_back('d');
      const uint32_t header[3] = {relay->Tick, uint32_t(&owner - relay->Players.data()), owner.Count};
      frame.append(reinterpret_cast<const char*>(header), sizeof(header));
      const uint16_t size = uint16_t(owner.Actions.size());
      frame.append(reinterpret_cast<const char*>(&size), 2);
      frame.append(owner.Actions);
      for (TBarePlayer& receiver : relay->Players)
        bufferevent_write(receiver.Event, frame.data(), frame.size());
      owner.Actions.clear();
      owner.Count = 0;
    }
    if (++relay->Tick > uint32_t(TICKS) + 1)
      event_base_loopexit(relay->Base, nullptr);
  }

  TServerReport RunBareRelay(int parListenFd)
  {
    TBareRelay relay;
    relay.Base = event_base_new();
    relay.Players.resize(PLAYERS);
    for (int i = 0; i < PLAYERS; ++i)
    {
      const int fd = accept(parListenFd, nullptr, nullptr);
      evutil_make_socket_nonblocking(fd);
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      relay.Players[size_t(i)].Id = uint64_t(1000 + i);
      relay.Players[size_t(i)].Event = bufferevent_socket_new(relay.Base, fd, BEV_OPT_CLOSE_ON_FREE);
      bufferevent_setcb(relay.Players[size_t(i)].Event, &BareRead_, nullptr, nullptr, &relay.Players[size_t(i)]);
      bufferevent_enable(relay.Players[size_t(i)].Event, EV_READ | EV_WRITE);
    }
    event* timer = event_new(relay.Base, -1, EV_PERSIST, &BareTick_, &relay);
    const timeval period{0, TICK_MS * 1000};
    const double start = ProcessCpuSeconds();
    BareTick_(-1, 0, &relay);  // tick 0 at once, as the session does
    event_add(timer, &period);
    event_base_dispatch(relay.Base);
    // Let the last ticks leave.
    const timeval drain{0, 200000};
    event_base_loopexit(relay.Base, &drain);
    event_base_dispatch(relay.Base);
    TServerReport report;
    report.CpuSeconds = ProcessCpuSeconds() - start;
    report.RssKb = StatusKb("VmRSS:");
    report.HwmKb = StatusKb("VmHWM:");
    event_free(timer);
    for (TBarePlayer& player : relay.Players)
      bufferevent_free(player.Event);
    event_base_free(relay.Base);
    return report;
  }

  // ----------------------------------------------------------------- the players

  // Connects the players, sends each one's actions every tick, counts the tick
  // packets received until the server stops. Returns the count.
  long PlayAgainst(uint16_t parPort, int parReportFd, TServerReport& outReport)
  {
    std::vector<int> fds;
    for (int i = 0; i < PLAYERS; ++i)
    {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(parPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return -1;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      fds.push_back(fd);
    }
    std::string actions;
    const size_t body = 1 + 4 + 1 + ACTION_BYTES;
    actions.push_back(char(body >> 8));
    actions.push_back(char(body));
    actions.push_back(char(194));
    actions.append("\xFF\xFF\xFF\xFF", 4);
    actions.push_back('d');
    actions.append(ACTION_BYTES, 'a');

    std::vector<std::string> pending(fds.size());
    long received = 0;
    auto nextSend = std::chrono::steady_clock::now();
    std::vector<pollfd> polls;
    for (int fd : fds)
      polls.push_back({fd, POLLIN, 0});
    polls.push_back({parReportFd, POLLIN, 0});
    for (;;)
    {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextSend)
      {
        for (int fd : fds)
          (void)!send(fd, actions.data(), actions.size(), MSG_NOSIGNAL);
        nextSend += std::chrono::milliseconds(TICK_MS);
      }
      const int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - now).count());
      if (poll(polls.data(), polls.size(), wait < 0 ? 0 : wait) < 0)
        break;
      if (polls.back().revents != 0)
      {
        const ssize_t n = read(parReportFd, &outReport, sizeof(outReport));
        if (n == ssize_t(sizeof(outReport)) || n <= 0)
          break;
      }
      for (size_t i = 0; i < fds.size(); ++i)
      {
        if ((polls[i].revents & POLLIN) == 0)
          continue;
        char buffer[65536];
        const ssize_t n = recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
          continue;
        std::string& bytes = pending[i];
        bytes.append(buffer, size_t(n));
        size_t at = 0;
        while (bytes.size() - at >= 2)
        {
          const size_t length = (size_t(uint8_t(bytes[at])) << 8) | uint8_t(bytes[at + 1]);
          if (bytes.size() - at < length + 2)
            break;
          if (uint8_t(bytes[at + 2]) == 194 && bytes[at + 11] == 'd')
            ++received;
          at += length + 2;
        }
        bytes.erase(0, at);
      }
    }
    for (int fd : fds)
      close(fd);
    return received;
  }

  template <TServerReport (*Server)(int)>
  void BM_Relay(benchmark::State& state)
  {
    for (auto _ : state)
    {
      const int listenFd = ListenLoopback();
      int reportPipe[2];
      if (listenFd < 0 || pipe(reportPipe) != 0)
      {
        state.SkipWithError("no loopback socket");
        return;
      }
      const pid_t child = fork();
      if (child == 0)
      {
        close(reportPipe[0]);
        const TServerReport report = Server(listenFd);
        (void)!write(reportPipe[1], &report, sizeof(report));
        _exit(0);
      }
      close(reportPipe[1]);
      TServerReport report;
      const long received = PlayAgainst(PortOf(listenFd), reportPipe[0], report);
      int status = 0;
      waitpid(child, &status, 0);
      close(reportPipe[0]);
      close(listenFd);
      const long messages = long(TICKS) * PLAYERS * PLAYERS;
      if (report.CpuSeconds <= 0 || received < messages)
      {
        state.SkipWithError(("the relay did not complete: " + std::to_string(received) + " messages").c_str());
        return;
      }
      state.SetIterationTime(report.CpuSeconds / double(messages));
      state.counters["rss_kB"] = double(report.RssKb);
      state.counters["hwm_kB"] = double(report.HwmKb);
      state.counters["received"] = double(received);
    }
  }

  void Sizes(benchmark::internal::Benchmark* b)
  {
    b->ArgNames({"players", "ticks"})->Args({PLAYERS, TICKS})->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
  }
}

BENCHMARK(BM_Relay<&RunKovanServer>)->Name("Relay/Kovan::TDedicatedSession")->Apply(Sizes);
BENCHMARK(BM_Relay<&RunBareRelay>)->Name("Relay/libevent::bufferevent")->Apply(Sizes);
