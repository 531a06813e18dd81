/*
 * Accepts connections on a tool listener and pauses or resumes its watch. AcceptToolConnections
 * takes at most ToolListenerAcceptsPerCall connections per call, closes those parRefuse rejects,
 * and wraps the rest in a TBufferEventSocket for parAccepted. It returns true only when accept ran
 * out of descriptors or memory; the log line then announces a new attempt in
 * ToolListenerRestSeconds, which RestToolListener passes to the manager, while ResumeToolListener
 * registers the listener again with 0.
 */
#include "ServerTools/Headers/ToolListener.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace ServerTools
  {
    bool AcceptToolConnections(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager, bool parSsl,
                               const char* parAcceptFailure, const std::function<bool(const sockaddr_storage&)>& parRefuse,
                               const std::function<void(Network::TBufferEventSocket*, const sockaddr_storage&)>& parAccepted)
    {
      // The cap stops one call from looping while clients keep arriving; the rest wait for a later
      // call.
      for (int taken = 0; taken < ToolListenerAcceptsPerCall; ++taken)
      {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept(parListener->GetRealSocket(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (fd < 0)
        {
          const int error = errno;
          // The pending connection stays queued, so true lets the caller rest the listener instead
          // of being woken again at once.
          if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
          {
            Network::NetworkLog(Network::LogSeverity::warn, (estring(parAcceptFailure) + " (error : " + Network::GetErrorAsString(error) +
                                                             "), accepting again in " + estring(std::to_string(ToolListenerRestSeconds).c_str()) + " s")
                                                              .c_str());
            return true;
          }
          // EAGAIN or EWOULDBLOCK means the queue is empty and is not logged; both paths return
          // false.
          if (error != EAGAIN && error != EWOULDBLOCK)
            Network::NetworkLog(Network::LogSeverity::warn, parAcceptFailure);
          return false;
        }
        // A refused peer's descriptor is closed before any socket object exists.
        if (parRefuse(peer))
        {
          ::close(fd);
          continue;
        }
        auto* socket = parSsl ? new Network::TBufferEventSocket(fd, parManager, true) : new Network::TBufferEventSocket(fd, parManager);
        // A socket that comes out closed is deleted and its descriptor closed; the next connection
        // is tried.
        if (socket->IsClosed())
        {
          delete socket;
          ::close(fd);
          continue;
        }
        Network::SetSocketModeNonBlocking(fd);
        parAccepted(socket, peer);
      }
      // Reaching the cap also returns false; what is left goes to the next call.
      return false;
    }

    void RestToolListener(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager,
                          Network::TEventCallback parCallback, void* parData)
    {
      parManager->SetCallbackForSocket(parListener, false, false, ToolListenerRestSeconds, parCallback, parData);
    }

    void ResumeToolListener(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager,
                            Network::TEventCallback parCallback, void* parData)
    {
      parManager->SetCallbackForSocket(parListener, true, false, 0, parCallback, parData);
    }
  }
}
