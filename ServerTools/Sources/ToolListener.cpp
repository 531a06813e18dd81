#include "ServerTools/Headers/ToolListener.h"

#include <unistd.h>

#include <cerrno>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace ServerTools
  {
    void AcceptToolConnections(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager, bool parSsl,
                               const char* parAcceptFailure, const std::function<bool(const sockaddr_storage&)>& parRefuse,
                               const std::function<void(Network::TBufferEventSocket*, const sockaddr_storage&)>& parAccepted)
    {
      for (;;)
      {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept(parListener->GetRealSocket(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (fd < 0)
        {
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            Network::NetworkLog(Network::LogSeverity::warn, parAcceptFailure);
          return;
        }
        if (parRefuse(peer))
        {
          ::close(fd);
          continue;
        }
        auto* socket = parSsl ? new Network::TBufferEventSocket(fd, parManager, true) : new Network::TBufferEventSocket(fd, parManager);
        if (socket->IsClosed())
        {
          delete socket;
          ::close(fd);
          continue;
        }
        Network::SetSocketModeNonBlocking(fd);
        parAccepted(socket, peer);
      }
    }
  }
}
