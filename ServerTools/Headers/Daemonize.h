// Turns the calling process into a system service: it detaches from the
// terminal, takes "/var/run/<service>.pid" as a lock so that one instance runs
// per service name, drops to a user and group, and reports through the system
// log. Call it first, while the process has one thread and before it opens any
// socket or file: every descriptor is closed. A server log made without
// standard output then writes to the system log opened here.
#pragma once
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace ServerTools
  {
    struct TDaemonSettings
    {
      // Changing ids makes the process undumpable; this makes it dumpable again.
      bool KeepCoreDumps = false;
    };

    // Returns only in the daemon, after every step succeeded. The calling
    // process ends with status 0; any failure ends the daemon with status 1
    // (reported on standard error before the system log is open, there after).
    void Daemonize(const estring& parUserName, const estring& parGroupName, const estring& parServiceName,
                   const TDaemonSettings& parSettings = TDaemonSettings());
  }
}
