// Frames through the socket manager on loopback: a client sends a batch of
// frames, the server side reads each with the packet helper and echoes it, and
// the client reads the echoes back, all on one libevent loop. Beside it, a bare
// libevent echo of the same frames (buffered events, frames parsed and moved
// straight between the evbuffers). Items are frames; CPU time per frame is the
// CPU time over the items.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <memory>
#include <string>

#include "BenchCore.h"
#include "BenchReport.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  // Each timed iteration sends this many frames and waits for every echo, so one iteration counts
  // 64 items; ten iterations report 640.
  constexpr int FRAMES_PER_BATCH = 64;

  // Drops every log message; the manager benchmark installs it so logging stays out of the timing.
  void Quiet_(LogSeverity::Type, const char*) {}

  // The length prefix is big-endian and counts the bytes after it: for parBytes = 16 the length is
  // 14, stored as 0x00 then 0x0E, and all other bytes but the third are 'f'. parBytes must be at
  // least 3, since the third byte is written.
  std::string Frame_(size_t parBytes)
  {
    // parBytes on the wire: the 2-byte length, the channel byte and the body.
    const size_t length = parBytes - 2;
    std::string frame(parBytes, 'f');
    frame[0] = static_cast<char>(length >> 8);
    frame[1] = static_cast<char>(length & 0xFF);
    frame[2] = static_cast<char>(194);
    return frame;
  }

  // Reads the bound address back with getsockname, so a socket bound to port 0 can be reached on
  // the port the kernel chose. The port is returned in host order for either an IPv4 or an IPv6
  // address.
  uint16_t BoundPort_(int parFd)
  {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    getsockname(parFd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port) : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

  // ---- Through the manager, the sockets and the packet helper.
  struct TManagerEcho_
  {
    // Every socket below is registered with this manager, and its ProcessNetworkEvent calls run
    // every callback in this struct.
    TSocketInterfaceManagerForLibEvent FManager{false};
    // Both read callbacks use this one helper. They run one at a time on the single loop, and the
    // server callback echoes straight out of the buffer returned by GetBufferForPacket.
    TPacketHelperBase FHelper{4096};
    std::unique_ptr<TNativeSocket> FListen;
    std::unique_ptr<TBufferEventSocket> FServer, FClient;
    // Each end passes its own parse state by reference to ReceivePacket, so a frame half read on
    // one end never mixes with the other end's bytes.
    uint16_t FServerState = 0, FClientState = 0;
    // Counts whole frames read back by the client; it is never reset, and the benchmark compares
    // it with a running total.
    size_t FReceived = 0;

    // Sets up the listener, then connects the client to loopback on the listener's port. It then
    // pumps the loop until OnAccept has created FServer, so both ends exist before the first batch
    // is sent.
    TManagerEcho_()
    {
      FListen.reset(CreateNewListenConnectionSocket(&FManager, "0"));
      FManager.SetCallbackForSocket(FListen.get(), true, false, -1, &OnAccept, this);
      FClient.reset(new TBufferEventSocket(-1, &FManager));
      FManager.SetDataToGetWhenTriggeredForBufferEventSocket(FClient.get(), this);
      FManager.SetDataCallbackForBufferEventSocket(FClient.get(), true, false, &OnClientRead);
      // BoundPort_ gives host order, and Connect is handed the address and port in network order.
      FClient->Connect(AF_INET, htonl(INADDR_LOOPBACK), htons(BoundPort_(FListen->GetRealSocket())));
      // Without this wait the first frames could be sent before the server end has a read
      // callback.
      while (FServer == nullptr)
        FManager.ProcessNetworkEvent(1);
    }
    // Resets the sockets, client first, so all of them are gone before FManager, which is declared
    // earlier, is destroyed.
    ~TManagerEcho_()
    {
      FClient.reset();
      FServer.reset();
      FListen.reset();
    }
    // A failed accept returns with FServer still null, so the constructor keeps pumping the loop.
    // TCP_NODELAY stops Nagle's algorithm from holding back small echoed frames.
    static void OnAccept(int fd, short, void* data)
    {
      TManagerEcho_* self = static_cast<TManagerEcho_*>(data);
      const int client = accept(fd, nullptr, nullptr);
      if (client < 0)
        return;
      SetSocketModeNonBlocking(client);
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      self->FServer.reset(new TBufferEventSocket(client, &self->FManager));
      self->FManager.SetDataToGetWhenTriggeredForBufferEventSocket(self->FServer.get(), self);
      self->FManager.SetDataCallbackForBufferEventSocket(self->FServer.get(), true, false, &OnServerRead);
    }
    // Echoes each complete frame. It stops as soon as the helper returns false or reports a length
    // of zero, and leaves any partial frame for a later call.
    static void OnServerRead(bufferevent*, void* data)
    {
      TManagerEcho_* self = static_cast<TManagerEcho_*>(data);
      uint16_t got = 0;
      while (self->FHelper.ReceivePacket(self->FServer.get(), self->FServerState, got) && got != 0)
        self->FHelper.SendPacket(self->FServer.get(), self->FHelper.GetBufferForPacket(), got);
    }
    // Runs the same loop on the client end, but only counts the frames.
    static void OnClientRead(bufferevent*, void* data)
    {
      TManagerEcho_* self = static_cast<TManagerEcho_*>(data);
      uint16_t got = 0;
      while (self->FHelper.ReceivePacket(self->FClient.get(), self->FClientState, got) && got != 0)
        ++self->FReceived;
    }
  };

  void BM_Frames_KovanSocketManager(benchmark::State& state)
  {
    KovBench::StartStringsOnce();
    // Keeps the current logging function so it can be restored. The inner block destroys the echo
    // before the restore, so teardown messages are silenced too.
    const TLoggingFn old = Logging;
    SetLoggingFn(Quiet_);
    {
      TManagerEcho_ echo;
      // state.range(0) is the whole size of a frame on the wire, length bytes included.
      const std::string frame = Frame_(static_cast<size_t>(state.range(0)));
      size_t expected = 0;
      for (auto _ : state)
      {
        for (int i = 0; i < FRAMES_PER_BATCH; ++i)
          echo.FHelper.SendPacket(echo.FClient.get(), frame.data() + 2, static_cast<uint16_t>(frame.size() - 2));
        // This is a running total across iterations, because FReceived is never reset: after three
        // iterations it is 192.
        expected += FRAMES_PER_BATCH;
        while (echo.FReceived < expected)
          echo.FManager.ProcessNetworkEvent(0);
      }
      // Items are all the frames echoed, so the reported rate is per frame.
      state.SetItemsProcessed(static_cast<int64_t>(expected));
    }
    SetLoggingFn(old);
  }

  // ---- Bare libevent: the same frames echoed between two buffered events.
  struct TBareEcho_
  {
    event_base* FBase = nullptr;
    evconnlistener* FListener = nullptr;
    bufferevent* FServer = nullptr;
    bufferevent* FClient = nullptr;
    size_t FReceived = 0;

    // Binds to loopback on port 0, reads the chosen port back into the same address and connects
    // the client with it. It then loops until OnAccept has set FServer.
    TBareEcho_()
    {
      FBase = event_base_new();
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // LEV_OPT_CLOSE_ON_FREE closes the listening socket when the listener is freed; 128 is the
      // accept backlog.
      FListener = evconnlistener_new_bind(FBase, &OnAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 128, reinterpret_cast<sockaddr*>(&address),
                                          sizeof(address));
      address.sin_port = htons(BoundPort_(evconnlistener_get_fd(FListener)));
      FClient = bufferevent_socket_new(FBase, -1, BEV_OPT_CLOSE_ON_FREE);
      bufferevent_setcb(FClient, &OnClientRead, nullptr, nullptr, this);
      bufferevent_enable(FClient, EV_READ | EV_WRITE);
      bufferevent_socket_connect(FClient, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      while (FServer == nullptr)
        event_base_loop(FBase, EVLOOP_ONCE);
    }
    // Frees the buffered events and the listener before the base they are registered on.
    ~TBareEcho_()
    {
      bufferevent_free(FClient);
      bufferevent_free(FServer);
      evconnlistener_free(FListener);
      event_base_free(FBase);
    }
    static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* data)
    {
      TBareEcho_* self = static_cast<TBareEcho_*>(data);
      const int one = 1;
      // Disables Nagle on the accepted socket, as the manager variant does.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      self->FServer = bufferevent_socket_new(self->FBase, fd, BEV_OPT_CLOSE_ON_FREE);
      bufferevent_setcb(self->FServer, &OnServerRead, nullptr, nullptr, self);
      bufferevent_enable(self->FServer, EV_READ | EV_WRITE);
    }
    // The length of the whole frame waiting at the front of the buffer, or 0.
    static size_t NextFrame(evbuffer* parInput)
    {
      unsigned char length[2];
      if (evbuffer_copyout(parInput, length, 2) != 2)
        return 0;
      // Bytes 0x00 0x0E give a total of 16. With fewer than 2 bytes buffered, or fewer than the
      // total, the result is 0.
      const size_t total = 2 + ((size_t(length[0]) << 8) | length[1]);
      return evbuffer_get_length(parInput) >= total ? total : 0;
    }
    static void OnServerRead(bufferevent* bev, void*)
    {
      evbuffer* input = bufferevent_get_input(bev);
      // Moves each whole frame from input to output between evbuffers without a user-side copy; a
      // partial frame stays in the input.
      for (size_t frame = NextFrame(input); frame != 0; frame = NextFrame(input))
        evbuffer_remove_buffer(input, bufferevent_get_output(bev), frame);
    }
    static void OnClientRead(bufferevent* bev, void* data)
    {
      TBareEcho_* self = static_cast<TBareEcho_*>(data);
      evbuffer* input = bufferevent_get_input(bev);
      for (size_t frame = NextFrame(input); frame != 0; frame = NextFrame(input))
      {
        // Discards the echoed frame unread, so only framing and transport are measured.
        evbuffer_drain(input, frame);
        ++self->FReceived;
      }
    }
  };

  void BM_Frames_LibeventBareEcho(benchmark::State& state)
  {
    TBareEcho_ echo;
    const std::string frame = Frame_(static_cast<size_t>(state.range(0)));
    size_t expected = 0;
    for (auto _ : state)
    {
      for (int i = 0; i < FRAMES_PER_BATCH; ++i)
        bufferevent_write(echo.FClient, frame.data(), frame.size());
      expected += FRAMES_PER_BATCH;
      while (echo.FReceived < expected)
        event_base_loop(echo.FBase, EVLOOP_NONBLOCK);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
  }
}

namespace
{
  // The frame sizes, under the label "bytes", that both echoes run at.
  void FrameSizes_(benchmark::internal::Benchmark* b) { KovBench::Sizes(b, "bytes", {16, 256, 4096}); }
}

BENCHMARK(BM_Frames_KovanSocketManager)->Name("EchoFrames/Kovan::TSocketInterfaceManagerForLibEvent")->Apply(FrameSizes_);
BENCHMARK(BM_Frames_LibeventBareEcho)->Name("EchoFrames/libevent::bufferevent")->Apply(FrameSizes_);
