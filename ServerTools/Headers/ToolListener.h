// The listening side that the monitoring channel and the remote console share:
// accepting every waiting connection as a buffered-event socket. What a
// connection may be refused for, and what becomes of an accepted one, stays
// with each of them.
#pragma once
#include <sys/socket.h>

#include <functional>

namespace Kovan
{
  namespace Network
  {
    class TNativeSocket;
    class TBufferEventSocket;
    class TSocketInterfaceManagerForLibEvent;
  }

  namespace ServerTools
  {
    // Accepts until nothing waits. parRefuse sees each peer first (true: its
    // descriptor is closed unaccepted); a socket that cannot be made is closed
    // too; parAccepted takes every other one, non-blocking and plain or TLS as
    // parSsl says. An accept failure other than "nothing waits" logs
    // parAcceptFailure as a warning and ends the round.
    void AcceptToolConnections(Network::TNativeSocket* parListener, Network::TSocketInterfaceManagerForLibEvent* parManager, bool parSsl,
                               const char* parAcceptFailure, const std::function<bool(const sockaddr_storage&)>& parRefuse,
                               const std::function<void(Network::TBufferEventSocket*, const sockaddr_storage&)>& parAccepted);
  }
}
