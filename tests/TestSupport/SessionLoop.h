// The server's main loop in miniature for tests that drive a session in
// process: a socket manager's network pass and the session's processing, in
// turns, for a while.
#pragma once
#include <chrono>

#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan::Testing
{
  // Turns of a network pass (waiting up to parNetworkWaitMs) and a session pass,
  // at least one, until the time is up.
  template <class TSession>
  void RunSessionFor(Network::TSocketInterfaceManagerForLibEvent& parManager, TSession& parSession, std::chrono::milliseconds parFor,
                     unsigned parNetworkWaitMs)
  {
    const auto end = std::chrono::steady_clock::now() + parFor;
    do
    {
      parManager.ProcessNetworkEvent(parNetworkWaitMs);
      parSession.Process();
    } while (std::chrono::steady_clock::now() < end);
  }
}
