// One pass of the server's loop with many pending logins: the socket manager's
// event pass over the idle client connections, then the session's pass (the
// login time-out check over every pending login, the state engine). Beside it,
// a bare libevent pass over the same number of idle buffered events plus a scan
// of their start times, the least any server holding them must do.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchCore.h"
#include "BenchReport.h"
#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

using namespace Kovan;

namespace
{
  void Quiet_(Network::LogSeverity::Type, const char*) {}

  void PendingCounts_(benchmark::internal::Benchmark* parBench) { KovBench::Sizes(parBench, "pending", {0, 1000}); }

  // A listening loopback socket and client connections to it, each accepted:
  // the server-side descriptors are returned, the client ones kept open here.
  // Each client comes from its own 127/8 address, as many players would, so
  // the per-address cap on pending logins does not refuse them.
  struct TConnections_
  {
    std::vector<int> FClients;
    std::vector<int> FAccepted;
    std::vector<sockaddr_storage> FPeers;

    explicit TConnections_(int parCount)
    {
      const int listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      listen(listener, 128);
      socklen_t size = sizeof(address);
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
      for (int i = 0; i < parCount; ++i)
      {
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F020000u | (uint32_t(i / 250) << 8) | uint32_t(i % 250 + 1));
        bind(client, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        FClients.push_back(client);
        sockaddr_storage peer = {};
        socklen_t peerSize = sizeof(peer);
        FAccepted.push_back(accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize));
        FPeers.push_back(peer);
      }
      close(listener);
    }
    ~TConnections_()
    {
      for (int fd : FClients)
        close(fd);
    }
  };

  void LoopPass_Kovan(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    Network::SetLoggingFn(&Quiet_);
    const std::string dir = std::filesystem::temp_directory_path().string() + "/kov-bench-login";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/variables.ini") << "";
    std::ofstream(dir + "/admins.ini") << "";
    {
      Network::TSocketInterfaceManagerForLibEvent manager(false);
      Network::TPacketHelperBase helper(4096);
      auto session = std::make_unique<Dedicated::TSpecificDedicatedSession>(25);
      Dedicated::TDedicatedSessionServices services;
      services.PacketHelperForUsers = &helper;
      session->SetServices(services);
      session->SetIniFileNames((dir + "/variables.ini").c_str(), (dir + "/admins.ini").c_str());
      session->Init();
      TConnections_ connections(static_cast<int>(state.range(0)));
      for (size_t i = 0; i < connections.FAccepted.size(); ++i)
      {
        Network::SetSocketModeNonBlocking(connections.FAccepted[i]);
        session->AddNewUserPendingConnection(new Network::TBufferEventSocket(connections.FAccepted[i], &manager), connections.FPeers[i]);
      }
      if (session->GetAdmission().GetNbPendingClients() != connections.FAccepted.size())
        state.SkipWithError("not every connection is pending");
      for (auto _ : state)
      {
        manager.ProcessNetworkEvent(0);
        session->Process();
      }
      session->PrepareDestroySession();
    }
    std::filesystem::remove_all(dir);
    Network::SetLoggingFn(&Network::DefaultLogging);
  }

  void LoopPass_libevent(benchmark::State& state)
  {
    event_base* base = event_base_new();
    TConnections_ connections(static_cast<int>(state.range(0)));
    std::vector<bufferevent*> events;
    std::vector<std::chrono::steady_clock::time_point> starts;
    for (int fd : connections.FAccepted)
    {
      evutil_make_socket_nonblocking(fd);
      bufferevent* event = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
      bufferevent_setcb(event, [](bufferevent*, void*) {}, nullptr, [](bufferevent*, short, void*) {}, nullptr);
      bufferevent_enable(event, EV_READ);
      events.push_back(event);
      starts.push_back(std::chrono::steady_clock::now());
    }
    size_t expired = 0;
    for (auto _ : state)
    {
      event_base_loop(base, EVLOOP_NONBLOCK);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& start : starts)
        expired += now - start > std::chrono::seconds(30) ? 1 : 0;
      benchmark::DoNotOptimize(expired);
    }
    for (bufferevent* event : events)
      bufferevent_free(event);
    event_base_free(base);
  }
}

BENCHMARK(LoopPass_Kovan)->Name("LoopPass/Kovan::TDedicatedSession")->Apply(PendingCounts_);
BENCHMARK(LoopPass_libevent)->Name("LoopPass/libevent::event_base_loop")->Apply(PendingCounts_);
