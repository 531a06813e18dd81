// A socket manager's listening socket on a free loopback port, and the server's
// end of each connection made to it, for tests that link connections into a
// session in process as the admission code would.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/LoopbackPeer.h"

namespace Kovan::Testing
{
  class TLoopbackListener
  {
  public:
    explicit TLoopbackListener(Network::TSocketInterfaceManagerForLibEvent& parManager)
      : FManager(parManager), FListen(Network::CreateNewListenConnectionSocket(&parManager, "0"))
    {
      if (FListen != nullptr)
        FPort = BoundPort(int(FListen->GetRealSocket()));
    }
    ~TLoopbackListener() { delete FListen; }
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    bool Ready() const { return FListen != nullptr && FPort != 0; }
    uint16_t Port() const { return FPort; }

    // The server's end of a connection already made to the port, within a second;
    // -1 if none came. The peer's address in outPeer.
    int AcceptFd(sockaddr_storage& outPeer)
    {
      socklen_t size = sizeof(outPeer);
      int fd = -1;
      for (int i = 0; i < 200 && fd < 0 && FListen != nullptr; ++i)
      {
        fd = accept(int(FListen->GetRealSocket()), reinterpret_cast<sockaddr*>(&outPeer), &size);
        if (fd < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return fd;
    }

    // The same, made non-blocking and wrapped as the manager's socket (owned by
    // the caller); a send buffer of that size first when one is given.
    Network::TBufferEventSocket* Accept(sockaddr_storage& outPeer, int parSendBuffer = 0)
    {
      const int fd = AcceptFd(outPeer);
      if (fd < 0)
        return nullptr;
      if (parSendBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &parSendBuffer, sizeof(parSendBuffer));
      Network::SetSocketModeNonBlocking(fd);
      return new Network::TBufferEventSocket(fd, &FManager);
    }

  private:
    Network::TSocketInterfaceManagerForLibEvent& FManager;
    Network::TNativeSocket* FListen = nullptr;
    uint16_t FPort = 0;
  };
}
