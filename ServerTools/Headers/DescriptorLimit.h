// The process's limit on open descriptors (RLIMIT_NOFILE). A server holds a
// descriptor per connection, and the usual soft limit (1024 for services and
// login shells) is far below what the kernel allows it: at start a server
// raises its soft limit to the hard one and plans its places on what it got.
#pragma once
#include <cstdint>

namespace Kovan
{
  namespace ServerTools
  {
    struct TDescriptorLimit
    {
      uint64_t Before = 0;  // the soft limit the process started with
      uint64_t Soft = 0;    // the soft limit now: what the process may open
      uint64_t Hard = 0;    // UINT64_MAX when unlimited
      bool Known = false;   // false when the limit could not be read (the others then 0)
    };

    // Raises the soft limit to the hard one where it is lower; on failure the
    // soft limit stays as it was, which the result says.
    TDescriptorLimit RaiseDescriptorLimit() noexcept;
  }
}
