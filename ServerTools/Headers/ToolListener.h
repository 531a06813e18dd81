// The listening side that the monitoring channel and the remote console share:
// accepting every waiting connection as a buffered-event socket. What a
// connection may be refused for, and what becomes of an accepted one, stays
// with each of them.
#pragma once
#include <sys/socket.h>

#include <functional>

#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan
{
  namespace Network
  {
    class TNativeSocket;
    class TBufferEventSocket;
  }

  namespace ServerTools
  {
    // At most this many connections are taken in one call: the listener stays
    // readable and is called again on the next pass, so a client that connects
    // again as soon as it is refused cannot hold the main loop here, and the
    // connections just accepted are read between rounds.
    constexpr int ToolListenerAcceptsPerCall = 8;

    // Accepts until nothing waits, ToolListenerAcceptsPerCall at most (refused
    // ones included). parRefuse sees each peer first (true: its descriptor is
    // closed unaccepted); a socket that cannot be made is closed too;
    // parAccepted takes every other one, non-blocking and plain or TLS as
    // parSsl says. An accept failure other than "nothing waits" logs
    // parAcceptFailure as a warning and ends the round. Returns true when accept
    // failed for want of descriptors or memory: the waiting connections keep the
    // listener readable, so the caller rests it (RestToolListener) rather than
    // failing again on every pass.
    bool AcceptToolConnections(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager, bool parSsl,
                               const char* parAcceptFailure, const std::function<bool(const sockaddr_storage&)>& parRefuse,
                               const std::function<void(Network::TBufferEventSocket*, const sockaddr_storage&)>& parAccepted);

    constexpr int ToolListenerRestSeconds = 1;
    // Stops listening for ToolListenerRestSeconds: parCallback is then called
    // with the time-out bit alone, and resumes with ResumeToolListener.
    void RestToolListener(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager,
                          Network::TEventCallback parCallback, void* parData);
    void ResumeToolListener(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager,
                            Network::TEventCallback parCallback, void* parData);
  }
}
