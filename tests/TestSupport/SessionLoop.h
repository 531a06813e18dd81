// The server's main loop in miniature for tests that drive a session in
// process: a socket manager's network pass, the operations' pass when there is
// a manager of them, and the session's processing, in turns, for a while.
#pragma once
#include <chrono>

#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan::Testing
{
  // Turns of a network pass (waiting up to parNetworkWaitMs), an operations'
  // pass (time-outs) and a session pass, at least one, until the time is up.
  template <class TSession>
  void RunSessionFor(Network::TSocketInterfaceManagerForLibEvent& parManager, TSession& parSession, std::chrono::milliseconds parFor,
                     unsigned parNetworkWaitMs, Network::TNetworkOperationManager* parOperations = nullptr)
  {
    const auto end = std::chrono::steady_clock::now() + parFor;
    do
    {
      parManager.ProcessNetworkEvent(parNetworkWaitMs);
      if (parOperations != nullptr)
        parOperations->ProcessOperations();
      parSession.Process();
    } while (std::chrono::steady_clock::now() < end);
  }
}
