// The tick relay under a game's load: 20 players on loopback, each sending its
// actions every tick, at 10 ticks a second, for a fixed number of ticks; every
// closed tick sends each player's tick packet to every player (400 messages).
// The server runs in a child process so that its CPU time and memory are its
// own; the time column is the server's CPU time per relayed message, beside two
// bare libevent relays of the same traffic written here: one with a bufferevent
// per player and one copy per receiver, and one with the fewest system calls
// libevent allows (a persistent read event per player reading into a fixed
// buffer, one block per tick written at once while the socket takes it, write
// interest only for what it does not take). The last peer is that relay woken
// as our loop is, at least every 25 ms: on a virtual machine each wake-up from
// sleep costs far more than the calls around it, so it shows how much of our
// time is the loop's step rather than the relay.
// Counters: the server's resident memory at the end (rss_kB) and at its peak
// (hwm_kB); its system calls per player and tick (calls_per_player_tick, and
// by kind: waits, epoll_ctl, reads, writes, ioctl), counted by the kernel's
// system-call tracepoint when the machine lets the process open it (-1 when
// not); how late the ticks reach the players against their ideal grid
// (jitter_median_ms, jitter_p99_ms), and how late the server's loop came to
// each tick against its own clock (close_late_median_ms, close_late_p99_ms),
// which the players' own scheduling does not blur; and the messages the
// players received.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/MainServerTask.h"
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
  constexpr size_t ACTION_BYTES = 64;

  // The system calls counted, by kind; the total counts every call.
  enum TCallKind
  {
    CALLS_ALL,
    CALLS_WAIT,
    CALLS_CTL,
    CALLS_READ,
    CALLS_WRITE,
    CALLS_IOCTL,
    CALL_KINDS
  };
  const char* const CALL_COUNTER_NAMES[CALL_KINDS] = {"calls_per_player_tick", "waits_per_player_tick", "epoll_ctl_per_player_tick",
                                                      "reads_per_player_tick", "writes_per_player_tick", "ioctl_per_player_tick"};

  struct TServerReport
  {
    double CpuSeconds = 0;  // from the first closed tick to the last
    long RssKb = 0;
    long HwmKb = 0;
    long long Calls[CALL_KINDS] = {-1, -1, -1, -1, -1, -1};  // -1: not counted
    double CloseLateMedianMs = -1;
    double CloseLateP99Ms = -1;
  };

  // The median and the 99th percentile of how late the loop came to each tick.
  void CloseLateness_(std::vector<double> parLateMs, TServerReport& outReport)
  {
    if (parLateMs.empty())
      return;
    std::sort(parLateMs.begin(), parLateMs.end());
    outReport.CloseLateMedianMs = parLateMs[parLateMs.size() / 2];
    outReport.CloseLateP99Ms = parLateMs[size_t(double(parLateMs.size() - 1) * 0.99)];
  }

  // The kernel's count of this process's system calls, total and by kind, from
  // its tracepoints (what `perf stat -e raw_syscalls:sys_enter` reads).
  class TSyscallCounters
  {
  public:
    TSyscallCounters()
    {
      static const std::vector<std::pair<TCallKind, const char*>> points = {
        {CALLS_ALL, "raw_syscalls/sys_enter"},       {CALLS_WAIT, "syscalls/sys_enter_epoll_wait"},
        {CALLS_WAIT, "syscalls/sys_enter_epoll_pwait"}, {CALLS_WAIT, "syscalls/sys_enter_epoll_pwait2"},
        {CALLS_CTL, "syscalls/sys_enter_epoll_ctl"},  {CALLS_READ, "syscalls/sys_enter_read"},
        {CALLS_READ, "syscalls/sys_enter_readv"},     {CALLS_READ, "syscalls/sys_enter_recvfrom"},
        {CALLS_READ, "syscalls/sys_enter_recvmsg"},   {CALLS_WRITE, "syscalls/sys_enter_write"},
        {CALLS_WRITE, "syscalls/sys_enter_writev"},   {CALLS_WRITE, "syscalls/sys_enter_sendto"},
        {CALLS_WRITE, "syscalls/sys_enter_sendmsg"},  {CALLS_IOCTL, "syscalls/sys_enter_ioctl"}};
      for (const auto& [kind, point] : points)
      {
        const long id = TracepointId_(point);
        if (id < 0)
          continue;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof(attr);
        attr.config = uint64_t(id);
        attr.disabled = 1;
        const int fd = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
        if (fd >= 0)
          FCounters.push_back({kind, fd});
      }
    }
    ~TSyscallCounters()
    {
      for (const auto& counter : FCounters)
        close(counter.second);
    }
    void Start()
    {
      for (const auto& counter : FCounters)
      {
        ioctl(counter.second, PERF_EVENT_IOC_RESET, 0);
        ioctl(counter.second, PERF_EVENT_IOC_ENABLE, 0);
      }
    }
    void Stop(TServerReport& outReport)
    {
      for (const auto& counter : FCounters)
        ioctl(counter.second, PERF_EVENT_IOC_DISABLE, 0);
      for (const auto& [kind, fd] : FCounters)
      {
        uint64_t count = 0;
        if (read(fd, &count, sizeof(count)) != ssize_t(sizeof(count)))
          continue;
        outReport.Calls[kind] = std::max(outReport.Calls[kind], 0LL) + (long long)count;
      }
    }

  private:
    static long TracepointId_(const char* parPoint)
    {
      for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"})
      {
        FILE* f = std::fopen((std::string(root) + parPoint + "/id").c_str(), "r");
        if (f == nullptr)
          continue;
        long id = -1;
        if (std::fscanf(f, "%ld", &id) != 1)
          id = -1;
        std::fclose(f);
        return id;
      }
      return -1;
    }
    std::vector<std::pair<TCallKind, int>> FCounters;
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
      TSyscallCounters calls;
      session.Process();  // starts the tick clock and closes tick 0
      calls.Start();
      const double start = ProcessCpuSeconds();
      // The main loop's pass: the event loop until the next tick is due (at
      // most 25 ms), then the session.
      std::vector<double> lateMs;
      while (session.GetCurrentTick() <= uint32_t(TICKS))
      {
        manager.ProcessNetworkEvent(Dedicated::TMainServerTask::NetworkStepMs(session.GetMsUntilNextTick()));
        const double untilTick = session.GetMsUntilNextTick();
        const uint32_t tick = session.GetCurrentTick();
        session.Process();
        if (session.GetCurrentTick() != tick)
          lateMs.push_back(-untilTick);
      }
      // Let the last ticks leave.
      for (int i = 0; i < 8; ++i)
        manager.ProcessNetworkEvent(25);
      report.CpuSeconds = ProcessCpuSeconds() - start;
      calls.Stop(report);
      report.RssKb = StatusKb("VmRSS:");
      report.HwmKb = StatusKb("VmHWM:");
      CloseLateness_(lateMs, report);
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

  // A bare relay's tick, noting how late its timer came against the ideal grid.
  struct TTimedTick
  {
    event_callback_fn Tick = nullptr;
    void* Relay = nullptr;
    std::chrono::steady_clock::time_point Start;
    int Count = 0;
    std::vector<double> LateMs;
  };

  void TimedTick_(evutil_socket_t parFd, short parWhat, void* parClock)
  {
    TTimedTick* clock = static_cast<TTimedTick*>(parClock);
    ++clock->Count;
    clock->LateMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clock->Start).count() -
                            double(clock->Count) * TICK_MS);
    clock->Tick(parFd, parWhat, clock->Relay);
  }

  // Runs a bare relay's loop: tick 0 at once, as the session does, then a tick
  // every TICK_MS until the game ends, and a short drain; measures the loop.
  // With parStepMs, the loop also wakes at least that often, doing nothing.
  TServerReport RunBareLoop_(event_base* parBase, event_callback_fn parTick, void* parRelay, int parStepMs = 0)
  {
    TTimedTick clock;
    clock.Tick = parTick;
    clock.Relay = parRelay;
    event* timer = event_new(parBase, -1, EV_PERSIST, &TimedTick_, &clock);
    const timeval period{0, TICK_MS * 1000};
    event* step = event_new(parBase, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    const timeval stepPeriod{0, parStepMs * 1000};
    TSyscallCounters calls;
    TServerReport report;
    clock.Start = std::chrono::steady_clock::now();
    parTick(-1, 0, parRelay);
    event_add(timer, &period);
    if (parStepMs > 0)
      event_add(step, &stepPeriod);
    calls.Start();
    const double start = ProcessCpuSeconds();
    event_base_dispatch(parBase);
    // Let the last ticks leave.
    const timeval drain{0, 200000};
    event_base_loopexit(parBase, &drain);
    event_base_dispatch(parBase);
    report.CpuSeconds = ProcessCpuSeconds() - start;
    calls.Stop(report);
    report.RssKb = StatusKb("VmRSS:");
    report.HwmKb = StatusKb("VmHWM:");
    CloseLateness_(clock.LateMs, report);
    event_free(step);
    event_free(timer);
    return report;
  }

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
    if (++relay->Tick > uint32_t(TICKS))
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
    const TServerReport report = RunBareLoop_(relay.Base, &BareTick_, &relay);
    for (TBarePlayer& player : relay.Players)
      bufferevent_free(player.Event);
    event_base_free(relay.Base);
    return report;
  }

  // ----------------------------------------------------------------- bare libevent, fewest calls

  struct TMinimalRelay;

  struct TMinimalPlayer
  {
    TMinimalRelay* Relay = nullptr;
    int Fd = -1;
    uint64_t Id = 0;
    event* Readable = nullptr;
    event* Writable = nullptr;
    std::string Input;   // the start of a frame a read cut
    std::string Output;  // what the socket did not take
    std::string Actions;
    uint32_t Count = 0;
  };

  struct TMinimalRelay
  {
    event_base* Base = nullptr;
    std::vector<TMinimalPlayer> Players;
    uint32_t Tick = 0;
    std::string Block;
  };

  char gMinimalChunk[16384];

  void MinimalRead_(evutil_socket_t parFd, short, void* parPlayer)
  {
    TMinimalPlayer* player = static_cast<TMinimalPlayer*>(parPlayer);
    const ssize_t n = recv(parFd, gMinimalChunk, sizeof(gMinimalChunk), 0);
    if (n <= 0)
    {
      if (n == 0 || (errno != EAGAIN && errno != EINTR))
        event_del(player->Readable);
      return;
    }
    std::string& input = player->Input;
    input.append(gMinimalChunk, size_t(n));
    size_t at = 0;
    while (input.size() - at >= 2)
    {
      const size_t length = (size_t(uint8_t(input[at])) << 8) | uint8_t(input[at + 1]);
      if (input.size() - at < length + 2)
        break;
      // 194: target (4), inner channel, payload.
      if (length > 6 && uint8_t(input[at + 2]) == 194 && input[at + 7] == 'd' && player->Actions.size() + (length - 6) <= 4063)
      {
        player->Actions.append(input, at + 8, length - 6);
        ++player->Count;
      }
      at += length + 2;
    }
    input.erase(0, at);
  }

  void MinimalWritable_(evutil_socket_t parFd, short, void* parPlayer)
  {
    TMinimalPlayer* player = static_cast<TMinimalPlayer*>(parPlayer);
    const ssize_t n = send(parFd, player->Output.data(), player->Output.size(), MSG_NOSIGNAL);
    if (n > 0)
      player->Output.erase(0, size_t(n));
    if (!player->Output.empty() && (n > 0 || errno == EAGAIN || errno == EINTR))
      event_add(player->Writable, nullptr);
  }

  // At once while the socket takes it; write interest only for the rest.
  void MinimalSend_(TMinimalPlayer& parReceiver, const std::string& parBlock)
  {
    if (!parReceiver.Output.empty())
    {
      parReceiver.Output += parBlock;
      return;
    }
    const ssize_t n = send(parReceiver.Fd, parBlock.data(), parBlock.size(), MSG_NOSIGNAL);
    const size_t sent = n > 0 ? size_t(n) : 0;
    if (sent == parBlock.size())
      return;
    parReceiver.Output.assign(parBlock, sent, std::string::npos);
    event_add(parReceiver.Writable, nullptr);
  }

  void MinimalTick_(evutil_socket_t, short, void* parRelay)
  {
    TMinimalRelay* relay = static_cast<TMinimalRelay*>(parRelay);
    std::string& block = relay->Block;
    block.clear();
    for (TMinimalPlayer& owner : relay->Players)
    {
      const size_t body = 1 + 8 + 1 + 14 + owner.Actions.size();
      block.push_back(char(body >> 8));
      block.push_back(char(body));
      block.push_back(char(194));
      for (int i = 7; i >= 0; --i)
        block.push_back(char(owner.Id >> (8 * i)));
      block.push_back('d');
      const uint32_t header[3] = {relay->Tick, uint32_t(&owner - relay->Players.data()), owner.Count};
      block.append(reinterpret_cast<const char*>(header), sizeof(header));
      const uint16_t size = uint16_t(owner.Actions.size());
      block.append(reinterpret_cast<const char*>(&size), 2);
      block.append(owner.Actions);
      owner.Actions.clear();
      owner.Count = 0;
    }
    for (TMinimalPlayer& receiver : relay->Players)
      MinimalSend_(receiver, block);
    if (++relay->Tick > uint32_t(TICKS))
      event_base_loopexit(relay->Base, nullptr);
  }

  TServerReport RunMinimalRelay(int parListenFd, int parStepMs)
  {
    TMinimalRelay relay;
    relay.Base = event_base_new();
    relay.Players.resize(PLAYERS);
    for (int i = 0; i < PLAYERS; ++i)
    {
      TMinimalPlayer& player = relay.Players[size_t(i)];
      player.Fd = accept(parListenFd, nullptr, nullptr);
      evutil_make_socket_nonblocking(player.Fd);
      const int on = 1;
      setsockopt(player.Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      player.Relay = &relay;
      player.Id = uint64_t(1000 + i);
      player.Readable = event_new(relay.Base, player.Fd, EV_READ | EV_PERSIST, &MinimalRead_, &player);
      player.Writable = event_new(relay.Base, player.Fd, EV_WRITE, &MinimalWritable_, &player);
      event_add(player.Readable, nullptr);
    }
    const TServerReport report = RunBareLoop_(relay.Base, &MinimalTick_, &relay, parStepMs);
    for (TMinimalPlayer& player : relay.Players)
    {
      event_free(player.Readable);
      event_free(player.Writable);
      close(player.Fd);
    }
    event_base_free(relay.Base);
    return report;
  }

  TServerReport RunMinimalRelayAlone(int parListenFd) { return RunMinimalRelay(parListenFd, 0); }
  TServerReport RunMinimalRelayWithStep(int parListenFd) { return RunMinimalRelay(parListenFd, int(Kovan::Dedicated::TMainServerTask::NETWORK_STEP_MS)); }

  // ----------------------------------------------------------------- the players

  struct TPlayersReport
  {
    long Received = 0;
    double JitterMedianMs = 0;
    double JitterP99Ms = 0;
  };

  // How late each tick reached each player against that player's ideal grid (a
  // tick every TICK_MS, placed at the earliest arrival): the median and the
  // 99th percentile over every player and tick.
  void TickJitter_(const std::vector<std::map<uint32_t, double>>& parArrivals, TPlayersReport& outReport)
  {
    std::vector<double> lateness;
    for (const auto& arrivals : parArrivals)
    {
      double earliest = 1e300;
      for (const auto& [tick, ms] : arrivals)
        earliest = std::min(earliest, ms - double(tick) * TICK_MS);
      for (const auto& [tick, ms] : arrivals)
        lateness.push_back(ms - double(tick) * TICK_MS - earliest);
    }
    if (lateness.empty())
      return;
    std::sort(lateness.begin(), lateness.end());
    outReport.JitterMedianMs = lateness[lateness.size() / 2];
    outReport.JitterP99Ms = lateness[size_t(double(lateness.size() - 1) * 0.99)];
  }

  // Connects the players, sends each one's actions every tick, counts the tick
  // packets received until the server stops and notes when each tick arrived.
  TPlayersReport PlayAgainst(uint16_t parPort, int parReportFd, TServerReport& outReport)
  {
    TPlayersReport players;
    std::vector<int> fds;
    for (int i = 0; i < PLAYERS; ++i)
    {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(parPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      {
        players.Received = -1;
        return players;
      }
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
    std::vector<std::map<uint32_t, double>> arrivals(fds.size());
    const auto origin = std::chrono::steady_clock::now();
    auto nextSend = origin;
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
        const double arrivedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin).count();
        std::string& bytes = pending[i];
        bytes.append(buffer, size_t(n));
        size_t at = 0;
        while (bytes.size() - at >= 2)
        {
          const size_t length = (size_t(uint8_t(bytes[at])) << 8) | uint8_t(bytes[at + 1]);
          if (bytes.size() - at < length + 2)
            break;
          if (length >= 14 && uint8_t(bytes[at + 2]) == 194 && bytes[at + 11] == 'd')
          {
            ++players.Received;
            uint32_t tick = 0;
            std::memcpy(&tick, bytes.data() + at + 12, 4);
            arrivals[i].emplace(tick, arrivedMs);  // the first frame of the tick
          }
          at += length + 2;
        }
        bytes.erase(0, at);
      }
    }
    for (int fd : fds)
      close(fd);
    TickJitter_(arrivals, players);
    return players;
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
      const TPlayersReport players = PlayAgainst(PortOf(listenFd), reportPipe[0], report);
      const long received = players.Received;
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
      state.counters["jitter_median_ms"] = players.JitterMedianMs;
      state.counters["jitter_p99_ms"] = players.JitterP99Ms;
      state.counters["close_late_median_ms"] = report.CloseLateMedianMs;
      state.counters["close_late_p99_ms"] = report.CloseLateP99Ms;
      for (int kind = 0; kind < CALL_KINDS; ++kind)
        state.counters[CALL_COUNTER_NAMES[kind]] = report.Calls[kind] < 0 ? -1.0 : double(report.Calls[kind]) / (double(TICKS) * PLAYERS);
    }
  }

  void Sizes(benchmark::internal::Benchmark* b)
  {
    b->ArgNames({"players", "ticks"})->Args({PLAYERS, TICKS})->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
  }
}

BENCHMARK(BM_Relay<&RunKovanServer>)->Name("Relay/Kovan::TDedicatedSession")->Apply(Sizes);
BENCHMARK(BM_Relay<&RunBareRelay>)->Name("Relay/libevent::bufferevent")->Apply(Sizes);
BENCHMARK(BM_Relay<&RunMinimalRelayAlone>)->Name("Relay/libevent::event")->Apply(Sizes);
BENCHMARK(BM_Relay<&RunMinimalRelayWithStep>)->Name("Relay/libevent::event+step")->Apply(Sizes);
