// Host-name lookups kept off the main loop. The system's resolver (getaddrinfo)
// may wait many seconds on a name server that does not answer, so each name is
// looked up on one of a few worker threads of its own, and the main loop asks
// again on its next pass until the answer is there. One lookup per name runs at
// a time, whoever asks; a lookup that nobody waits for any more finishes on its
// thread and answers the next ask. The threads are few and fixed, so a long
// outage with many askers runs no more threads, nor descriptors, than that.
//
// A name once found keeps answering with its last addresses: past its refresh
// time it is looked up again in the background while the kept addresses go on
// answering, so no ask ever waits for a name that has an answer, and a name
// server outage (silent, failing, refusing) does not lose it. A kept answer
// ends only when the name is said not to exist or to have no address, when it
// has gone a day without a lookup finding it, or when the table's bound drops
// the name asked for least recently.
//
// "Said not to exist" must be said of the name the addresses were found under,
// by every address family on its own. glibc (2.36) reports a search through
// the resolver's search list in which one name has no address as "no address"
// even when the name servers failed for the rest, the name found before among
// them; and it reports a lookup of both families in which one has no address
// as "no address" even when the other's query failed (an IPv4-only name whose
// A query meets a server failure while its empty AAAA answer is still cached).
// So when a refresh of a kept answer says the name is gone, the name its
// answer was found under is asked again, with a final dot so that no search
// list applies (also when that is the name as asked: with "options ndots"
// above its dots, the name as is is the search's last try), once for IPv4 and
// once for IPv6 (where the machine can open an IPv6 socket, as the transfer
// asks for both only then). Only if each family says gone does the answer end;
// if one finds addresses, they are the answer; if one fails, the answer stays
// as after any failed refresh. A name asked with a final dot, or whose
// found-as name is not known, is asked again as is, each family on its own.
// Where the found-as name is neither the name asked nor the name asked
// completed by one of the resolver's own search domains (an alias's target,
// which may live on after the alias is removed, and may even begin with the
// asked name: "db.example" pointing at "db.example.cdn.test"), addresses found
// there are not taken: the answer stays as after a failed refresh, so that it
// ends after a day unless the name is found as asked again. glibc names the
// name found through a search, or the alias's target, as the canonical name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kovan
{
  namespace Network
  {
    enum class THostResolveOutcome
    {
      Found,   // at least one address
      Failed,  // no answer now (no name server answered, a server failure): a kept answer stays
      Gone,    // the name does not exist or has no address: a kept answer ends (confirmed as above)
    };
    // A lookup as a worker runs it: the host's addresses as numeric texts and,
    // when found, the fully qualified name they were found under (a search
    // list's hit "stats" may be "stats.b.example"; empty when not known), or the
    // reason it found none. parFamily is AF_UNSPEC for a lookup as a transfer
    // asks it, AF_INET or AF_INET6 for that family alone. Called on a worker
    // thread, never on the main loop.
    using THostResolveFunction = THostResolveOutcome (*)(const std::string& parHost, int parFamily, std::vector<std::string>& outAddresses,
                                                          std::string& outFoundAs, std::string& outReason);

    // The search domains as glibc's resolver (2.26 and later) reads them, every
    // one it searches, with no limit on their count or length: LOCALDOMAIN's
    // words when it is set; else resolv.conf's last "search" or "domain" line
    // (a "domain" line names one); else the host name's domain, after its
    // first dot. Each as the search joins it to a name, without one leading
    // dot; empty names (the root among them) are left out.
    void ReadSearchDomains(const std::string& parResolvConf, const char* parLocalDomain, const std::string& parHostName,
                           std::vector<std::string>& outDomains);
    // The same read from /etc/resolv.conf, the environment and the host name.
    void SystemSearchDomains(std::vector<std::string>& outDomains);

    struct THostLookupSettings
    {
      // Each holds a name server's socket (or the hosts file) while it looks up:
      // two threads hold no more than the resolver pairs of the two transfers
      // the descriptor budget counts at its least.
      uint32_t Threads = 2;
      // Names waiting for a thread or being looked up; more at once are not looked
      // up (a new name is refused, a kept answer waits for its refresh).
      uint32_t MaxNames = 32;
      // Found addresses are looked up again after this long (libcurl's own cache
      // time); they answer meanwhile and after, as long as the name is not gone.
      uint32_t KeepMs = 60000;
      // A failure answers every ask for a name with no kept answer for this
      // long, so that every request that waited for the lookup hears it on its
      // next pass; a later ask looks up again. A failed refresh of a kept answer
      // is not tried again before this either.
      uint32_t FailureKeepMs = 2000;
      // A kept answer that no lookup has confirmed for this long ends.
      uint64_t StaleLimitMs = uint64_t(24) * 3600 * 1000;
      // Milliseconds on a steady clock; tests move it by hand.
      uint64_t (*NowMs)() = nullptr;
      // The search domains that may complete a name asked (read when needed:
      // resolv.conf may change while the server runs).
      void (*SearchDomains)(std::vector<std::string>& outDomains) = &SystemSearchDomains;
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

      // The host's addresses when known (starting their refresh when due);
      // otherwise starts its lookup (unless one runs) and answers Pending.
      // Never blocks on a lookup.
      TAnswer Find(const std::string& parHost);

      // Worker threads started (they stay for later lookups) and lookups under way.
      uint32_t GetThreadCount() const;
      uint32_t GetRunningCount() const;

      // getaddrinfo asked as libcurl asks it (stream sockets, both families when
      // the machine can open an IPv6 socket) or for the family given, and for
      // the canonical name, which is the found-as name; at most 16 addresses,
      // each once.
      static THostResolveOutcome SystemResolve(const std::string& parHost, int parFamily, std::vector<std::string>& outAddresses,
                                               std::string& outFoundAs, std::string& outReason);
      // A literal IPv4 or IPv6 address (without brackets) needs no lookup.
      static bool IsNumericAddress(const std::string& parHost);
      // Names libcurl answers itself, without a lookup: literal addresses,
      // "localhost" and the names under ".localhost".
      static bool IsAnsweredByLibcurl(const std::string& parHost);

      // Changes the refresh time of the process's lookups (a test setting).
      void SetKeepMs(uint32_t parKeepMs);

    private:
      struct TShared_;
      std::shared_ptr<TShared_> FShared;
    };

    // The process's lookups, made on first use and never destroyed: a worker may
    // still be inside the system's resolver when the process exits.
    THostLookups& ProcessHostLookups();
  }
}
