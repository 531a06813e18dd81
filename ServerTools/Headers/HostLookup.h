// Host-name lookups kept off the main loop. The system's resolver (getaddrinfo)
// may wait many seconds on a name server that does not answer, so each name is
// looked up on one of a few worker threads of its own, and the main loop asks
// again on its next pass until the answer is there. One lookup per name runs at
// a time, whoever asks; a lookup that nobody waits for any more finishes on its
// thread and answers the next ask. The threads are few and fixed, so a long
// outage with many askers runs no more threads, nor descriptors, than that.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kovan
{
  namespace Network
  {
    // A lookup as a worker runs it: the host's addresses as numeric texts, or
    // false with the reason. Called on a worker thread, never on the main loop.
    using THostResolveFunction = bool (*)(const std::string& parHost, std::vector<std::string>& outAddresses, std::string& outReason);

    struct THostLookupSettings
    {
      // Each holds a name server's socket (or the hosts file) while it looks up:
      // two threads hold no more than the resolver pairs of the two transfers
      // the descriptor budget counts at its least.
      uint32_t Threads = 2;
      // Names waiting for a thread or being looked up; more at once are refused.
      uint32_t MaxNames = 32;
      // Found addresses answer this long (libcurl's own cache time).
      uint32_t KeepMs = 60000;
      // A failure answers every ask for this long, so that every request that
      // waited for the lookup hears it on its next pass; a later ask looks up again.
      uint32_t FailureKeepMs = 2000;
      // Milliseconds on a steady clock; tests move it by hand.
      uint64_t (*NowMs)() = nullptr;
    };

    class THostLookups
    {
    public:
      enum class TState
      {
        Found,
        Pending,
        Failed,
      };
      struct TAnswer
      {
        TState State = TState::Pending;
        std::vector<std::string> Addresses;  // when Found: at least one
        std::string Reason;                  // when Failed
      };

      explicit THostLookups(const THostLookupSettings& parSettings = THostLookupSettings(), THostResolveFunction parResolve = &SystemResolve);
      // Never waits for a lookup: a thread still inside one ends on its own after it.
      ~THostLookups();

      THostLookups(const THostLookups&) = delete;
      THostLookups& operator=(const THostLookups&) = delete;

      // The host's addresses when known; otherwise starts its lookup (unless one
      // runs) and answers Pending. Never blocks on a lookup.
      TAnswer Find(const std::string& parHost);

      // Worker threads started (they stay for later lookups) and lookups under way.
      uint32_t GetThreadCount() const;
      uint32_t GetRunningCount() const;

      // getaddrinfo, for stream sockets of the families the machine has configured;
      // at most 16 addresses, each once.
      static bool SystemResolve(const std::string& parHost, std::vector<std::string>& outAddresses, std::string& outReason);
      // A literal IPv4 or IPv6 address (without brackets) needs no lookup.
      static bool IsNumericAddress(const std::string& parHost);

    private:
      struct TShared_;
      std::shared_ptr<TShared_> FShared;
    };

    // The process's lookups, made on first use and never destroyed: a worker may
    // still be inside the system's resolver when the process exits.
    THostLookups& ProcessHostLookups();
  }
}
