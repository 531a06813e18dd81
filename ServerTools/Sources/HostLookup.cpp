#include "ServerTools/Headers/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      constexpr size_t MAX_ADDRESSES_ = 16;

      uint64_t SteadyNowMs_()
      {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
      }

      // libcurl asks for both families only where an IPv6 socket can be opened.
      bool CanOpenIPv6Socket_()
      {
        static const bool works = [] {
          const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (fd < 0)
            return false;
          close(fd);
          return true;
        }();
        return works;
      }

      std::string WithoutFinalDot_(const std::string& parName)
      {
        return !parName.empty() && parName.back() == '.' ? parName.substr(0, parName.size() - 1) : parName;
      }

      // Whether parFoundAs is parAsked itself or parAsked completed by one of the
      // resolver's search domains ("stats" found as "stats.b.example"), rather
      // than an alias's target, which may begin with the asked name too
      // ("db.example" pointing at "db.example.cdn.test").
      bool IsNameOrSearchCompletion_(const std::string& parFoundAs, const std::string& parAsked, const std::vector<std::string>& parDomains)
      {
        const std::string found = WithoutFinalDot_(parFoundAs);
        const std::string asked = WithoutFinalDot_(parAsked);
        if (strcasecmp(found.c_str(), asked.c_str()) == 0)
          return true;
        if (found.size() <= asked.size() + 1 || strncasecmp(found.c_str(), asked.c_str(), asked.size()) != 0 || found[asked.size()] != '.')
          return false;
        const char* rest = found.c_str() + asked.size() + 1;
        for (const std::string& domain : parDomains)
        {
          const std::string name = WithoutFinalDot_(domain);
          if (!name.empty() && strcasecmp(rest, name.c_str()) == 0)
            return true;
        }
        return false;
      }

      // libcurl's answer for "localhost": ::1 where IPv6 works, then 127.0.0.1.
      std::vector<std::string> LoopbackAddresses_()
      {
        std::vector<std::string> addresses;
        if (CanOpenIPv6Socket_())
          addresses.emplace_back("::1");
        addresses.emplace_back("127.0.0.1");
        return addresses;
      }
    }

    // What the owner and its workers share. Held by each worker too, so that a
    // worker left inside a lookup when the owner goes still has it to write to.
    struct THostLookups::TShared_
    {
      enum class TPhase_
      {
        Idle,
        Queued,
        Running,
      };
      struct TLookupEntry_
      {
        TPhase_ Phase = TPhase_::Idle;
        bool HasAnswer = false;
        std::vector<std::string> Addresses;
        std::string FoundAs;     // the name they were found under, when known
        uint64_t FoundAtMs = 0;  // the last lookup that found the addresses
        bool HasFailure = false;
        std::string Reason;
        uint64_t FailedAtMs = 0;  // the last lookup that found none
        uint64_t AskedAtMs = 0;
      };

      THostLookupSettings Settings;
      THostResolveFunction Resolve = nullptr;
      mutable std::mutex Mutex;
      std::condition_variable Wake;
      std::map<std::string, TLookupEntry_> Entries;
      std::deque<std::string> Queue;
      uint32_t Threads = 0;
      uint32_t Idle = 0;
      uint32_t Running = 0;
      uint32_t InFlight = 0;  // entries queued or running
      bool Closing = false;

      uint64_t Now() const { return Settings.NowMs != nullptr ? Settings.NowMs() : SteadyNowMs_(); }

      static void Work(const std::shared_ptr<TShared_>& parShared)
      {
        TShared_& shared = *parShared;
        std::unique_lock<std::mutex> lock(shared.Mutex);
        for (;;)
        {
          ++shared.Idle;
          shared.Wake.wait(lock, [&] { return shared.Closing || !shared.Queue.empty(); });
          --shared.Idle;
          if (shared.Closing)
          {
            --shared.Threads;
            return;
          }
          const std::string host = shared.Queue.front();
          shared.Queue.pop_front();
          ++shared.Running;
          shared.Entries[host].Phase = TPhase_::Running;
          lock.unlock();
          TResolved_ resolved = Resolve_(shared.Resolve, host, AF_UNSPEC);
          lock.lock();
          // The entry stays while it runs: only idle ones are dropped.
          TLookupEntry_& entry = shared.Entries[host];
          if (resolved.Outcome == THostResolveOutcome::Gone && entry.HasAnswer)
          {
            const std::string foundAs = entry.FoundAs;
            lock.unlock();
            resolved = Confirm_(shared, host, foundAs, std::move(resolved));
            lock.lock();
          }
          --shared.Running;
          --shared.InFlight;
          entry.Phase = TPhase_::Idle;
          const uint64_t now = shared.Now();
          if (resolved.Outcome == THostResolveOutcome::Found)
          {
            entry.HasAnswer = true;
            entry.Addresses = std::move(resolved.Addresses);
            entry.FoundAs = std::move(resolved.FoundAs);
            entry.FoundAtMs = now;
            entry.HasFailure = false;
            entry.Reason.clear();
            continue;
          }
          // Only a lookup that says the name is gone ends a kept answer.
          if (resolved.Outcome == THostResolveOutcome::Gone)
          {
            entry.HasAnswer = false;
            entry.Addresses.clear();
            entry.FoundAs.clear();
          }
          entry.HasFailure = true;
          entry.Reason = std::move(resolved.Reason);
          entry.FailedAtMs = now;
        }
      }

      struct TResolved_
      {
        THostResolveOutcome Outcome = THostResolveOutcome::Failed;
        std::vector<std::string> Addresses;
        std::string FoundAs;
        std::string Reason;
      };
      // One lookup, its answer held to what the table keeps.
      static TResolved_ Resolve_(THostResolveFunction parResolve, const std::string& parHost, int parFamily)
      {
        TResolved_ resolved;
        resolved.Outcome = parResolve(parHost, parFamily, resolved.Addresses, resolved.FoundAs, resolved.Reason);
        if (resolved.Outcome == THostResolveOutcome::Found && resolved.Addresses.empty())
          resolved.Outcome = THostResolveOutcome::Gone;
        if (resolved.Addresses.size() > MAX_ADDRESSES_)
          resolved.Addresses.resize(MAX_ADDRESSES_);
        if (resolved.Outcome != THostResolveOutcome::Found)
        {
          resolved.Addresses.clear();
          resolved.FoundAs.clear();
          if (resolved.Reason.empty())
            resolved.Reason = "no address";
        }
        return resolved;
      }

      // A refresh of a kept answer said the name is gone; what it says may be
      // of neither the name nor every family. Asked without a final dot, the
      // name may have gone through the search list, and the resolver reports a
      // search in which one name of the list has no address as "no address"
      // even when the servers failed for the rest: the name the answer was
      // found under is asked with a final dot (also when that is the name as
      // asked: with "options ndots" above its dots, the name as is is the
      // search's last try). And a lookup of both families reports one that
      // has no address as "no address" even when the other's query failed (an
      // IPv4-only name whose A query meets a server failure while its empty
      // AAAA answer is still cached): each family is asked on its own. Only
      // when every family says gone does the answer end; addresses found are
      // the answer unless found at an alias's target; any failure keeps the
      // answer as after any failed refresh.
      static TResolved_ Confirm_(const TShared_& parShared, const std::string& parHost, const std::string& parFoundAs, TResolved_ parGone)
      {
        const bool qualified = !parHost.empty() && parHost.back() == '.';
        const std::string name = qualified || parFoundAs.empty() ? parHost : WithoutFinalDot_(parFoundAs) + ".";
        TResolved_ found;
        found.Outcome = THostResolveOutcome::Gone;
        TResolved_ failed;
        bool anyFailed = false;
        for (const int family : {AF_INET, AF_INET6})
        {
          if (family == AF_INET6 && !CanOpenIPv6Socket_())
            continue;
          TResolved_ one = Resolve_(parShared.Resolve, name, family);
          if (one.Outcome == THostResolveOutcome::Found)
          {
            found.Outcome = THostResolveOutcome::Found;
            if (found.FoundAs.empty())
              found.FoundAs = one.FoundAs;
            for (std::string& address : one.Addresses)
              if (found.Addresses.size() < MAX_ADDRESSES_ && std::find(found.Addresses.begin(), found.Addresses.end(), address) == found.Addresses.end())
                found.Addresses.push_back(std::move(address));
          }
          else if (one.Outcome == THostResolveOutcome::Failed && !anyFailed)
          {
            anyFailed = true;
            failed = std::move(one);
          }
        }
        if (found.Outcome == THostResolveOutcome::Found)
        {
          if (found.FoundAs.empty())
            found.FoundAs = WithoutFinalDot_(name);
          if (qualified || parFoundAs.empty())
            return found;
          std::vector<std::string> domains;
          if (parShared.Settings.SearchDomains != nullptr)
            parShared.Settings.SearchDomains(domains);
          if (IsNameOrSearchCompletion_(parFoundAs, parHost, domains))
            return found;
          // Found at the end of an alias the name itself may have lost: the
          // answer is kept as through a failed refresh, so that it still ends
          // once a day has passed without the name found as asked.
          failed = TResolved_();
          failed.Reason = parGone.Reason;
          return failed;
        }
        return anyFailed ? failed : parGone;
      }

      // Starts a worker when every one is busy and the queue holds more than
      // the idle ones take. False when no thread could be had at all.
      bool StartWorkerIFN(const std::shared_ptr<TShared_>& parSelf)
      {
        if (Queue.size() <= Idle || Threads >= Settings.Threads)
          return Threads > 0;
        try
        {
          std::thread(&TShared_::Work, parSelf).detach();
          ++Threads;
        }
        catch (const std::system_error&)
        {
        }
        return Threads > 0;
      }

      // Queues the entry's lookup; false (nothing queued) when too many run or
      // no thread could be had.
      bool Queue_(const std::shared_ptr<TShared_>& parSelf, const std::string& parHost, TLookupEntry_& parEntry, std::string& outReason)
      {
        if (InFlight >= Settings.MaxNames)
        {
          outReason = "too many names being looked up at once";
          return false;
        }
        parEntry.Phase = TPhase_::Queued;
        ++InFlight;
        Queue.push_back(parHost);
        if (!StartWorkerIFN(parSelf))
        {
          Queue.pop_back();
          --InFlight;
          parEntry.Phase = TPhase_::Idle;
          outReason = "no thread for name lookups";
          return false;
        }
        return true;
      }

      // Keeps the table bounded: when full, drops the idle name asked for least
      // recently (kept answers included: a name nobody asks for needs none).
      void Prune()
      {
        const size_t most = size_t(Settings.MaxNames) * 4;
        while (Entries.size() >= most)
        {
          auto oldest = Entries.end();
          for (auto it = Entries.begin(); it != Entries.end(); ++it)
            if (it->second.Phase == TPhase_::Idle && (oldest == Entries.end() || it->second.AskedAtMs < oldest->second.AskedAtMs))
              oldest = it;
          if (oldest == Entries.end())
            return;
          Entries.erase(oldest);
        }
      }
    };

    THostLookups::THostLookups(const THostLookupSettings& parSettings, THostResolveFunction parResolve) : FShared(std::make_shared<TShared_>())
    {
      FShared->Settings = parSettings;
      FShared->Settings.Threads = std::max<uint32_t>(1, parSettings.Threads);
      FShared->Settings.MaxNames = std::max<uint32_t>(1, parSettings.MaxNames);
      FShared->Resolve = parResolve != nullptr ? parResolve : &SystemResolve;
    }

    THostLookups::~THostLookups()
    {
      {
        std::lock_guard<std::mutex> lock(FShared->Mutex);
        FShared->Closing = true;
      }
      FShared->Wake.notify_all();
    }

    THostLookups::TAnswer THostLookups::Find(const std::string& parHost)
    {
      using TPhase_ = TShared_::TPhase_;
      using TLookupEntry_ = TShared_::TLookupEntry_;
      TAnswer answer;
      if (IsNumericAddress(parHost))
      {
        answer.State = TState::Found;
        answer.Addresses.push_back(parHost);
        return answer;
      }
      if (IsAnsweredByLibcurl(parHost))
      {
        answer.State = TState::Found;
        answer.Addresses = LoopbackAddresses_();
        return answer;
      }
      TShared_& shared = *FShared;
      std::unique_lock<std::mutex> lock(shared.Mutex);
      const uint64_t now = shared.Now();
      auto it = shared.Entries.find(parHost);
      if (it == shared.Entries.end())
      {
        shared.Prune();
        it = shared.Entries.emplace(parHost, TLookupEntry_()).first;
      }
      TLookupEntry_& entry = it->second;
      entry.AskedAtMs = now;
      if (entry.HasAnswer && now - entry.FoundAtMs >= shared.Settings.StaleLimitMs)
        entry.HasAnswer = false;
      const bool failedLately = entry.HasFailure && now - entry.FailedAtMs < shared.Settings.FailureKeepMs;
      bool queued = false;
      if (entry.HasAnswer)
      {
        // Refreshed in the background: the kept addresses answer meanwhile.
        if (entry.Phase == TPhase_::Idle && now - entry.FoundAtMs >= shared.Settings.KeepMs && !failedLately)
        {
          std::string ignored;
          queued = shared.Queue_(FShared, parHost, entry, ignored);
        }
        answer.State = TState::Found;
        answer.Addresses = entry.Addresses;
      }
      else if (entry.Phase != TPhase_::Idle)
        return answer;
      else if (failedLately)
      {
        answer.State = TState::Failed;
        answer.Reason = entry.Reason;
      }
      else if (shared.Queue_(FShared, parHost, entry, answer.Reason))
        queued = true;
      else
        answer.State = TState::Failed;
      lock.unlock();
      if (queued)
        shared.Wake.notify_one();
      return answer;
    }

    uint32_t THostLookups::GetThreadCount() const
    {
      std::lock_guard<std::mutex> lock(FShared->Mutex);
      return FShared->Threads;
    }

    uint32_t THostLookups::GetRunningCount() const
    {
      std::lock_guard<std::mutex> lock(FShared->Mutex);
      return FShared->Running;
    }

    void THostLookups::SetKeepMs(uint32_t parKeepMs)
    {
      std::lock_guard<std::mutex> lock(FShared->Mutex);
      FShared->Settings.KeepMs = parKeepMs;
    }

    THostResolveOutcome THostLookups::SystemResolve(const std::string& parHost, int parFamily, std::vector<std::string>& outAddresses,
                                                    std::string& outFoundAs, std::string& outReason)
    {
      addrinfo hints{};
      hints.ai_family = parFamily != AF_UNSPEC ? parFamily : CanOpenIPv6Socket_() ? AF_UNSPEC : AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_CANONNAME;
      addrinfo* results = nullptr;
      const int error = getaddrinfo(parHost.c_str(), nullptr, &hints, &results);
      if (error != 0)
      {
        outReason = error == EAI_SYSTEM ? std::string(gai_strerror(error)) + ": " + std::strerror(errno) : std::string(gai_strerror(error));
        // The name server said the name has no address: any other failure
        // (no answer, a server failure, no memory) says nothing of the name.
        const bool gone = error == EAI_NONAME
#ifdef EAI_NODATA
                          || error == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
                          || error == EAI_ADDRFAMILY
#endif
          ;
        return gone ? THostResolveOutcome::Gone : THostResolveOutcome::Failed;
      }
      for (const addrinfo* it = results; it != nullptr && outAddresses.size() < MAX_ADDRESSES_; it = it->ai_next)
      {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in))
          address = &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
        else if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(sockaddr_in6))
          address = &reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr;
        if (address == nullptr || inet_ntop(it->ai_family, address, text, sizeof(text)) == nullptr)
          continue;
        if (std::find(outAddresses.begin(), outAddresses.end(), text) == outAddresses.end())
          outAddresses.emplace_back(text);
      }
      // getaddrinfo sets it on the first result only.
      if (results != nullptr && results->ai_canonname != nullptr)
        outFoundAs = results->ai_canonname;
      freeaddrinfo(results);
      if (outAddresses.empty())
      {
        outReason = "no address";
        return THostResolveOutcome::Gone;
      }
      return THostResolveOutcome::Found;
    }

    bool THostLookups::IsNumericAddress(const std::string& parHost)
    {
      unsigned char bytes[sizeof(in6_addr)];
      return inet_pton(AF_INET, parHost.c_str(), bytes) == 1 || inet_pton(AF_INET6, parHost.c_str(), bytes) == 1;
    }

    bool THostLookups::IsAnsweredByLibcurl(const std::string& parHost)
    {
      if (IsNumericAddress(parHost))
        return true;
      static const char localhost[] = "localhost";
      static const char subdomain[] = ".localhost";
      const size_t n = parHost.size();
      return strcasecmp(parHost.c_str(), localhost) == 0 ||
             (n > sizeof(subdomain) - 1 && strcasecmp(parHost.c_str() + n - (sizeof(subdomain) - 1), subdomain) == 0);
    }

    namespace
    {
      // A list of names separated by spaces and tabs, up to a line's end.
      void AddWords_(const std::string& parText, std::vector<std::string>& ioWords)
      {
        const size_t end = std::min(parText.find('\n'), parText.size());
        size_t at = 0;
        while (at < end)
        {
          const size_t stop = std::min(parText.find_first_of(" \t\n", at), end);
          ioWords.push_back(parText.substr(at, stop - at));
          at = parText.find_first_not_of(" \t", stop);
          if (at == std::string::npos)
            break;
        }
      }

      // A line naming the keyword, then a space or a tab; its rest, blanks
      // skipped, when it holds any.
      bool KeywordLine_(const std::string& parLine, const char* parKeyword, std::string& outRest)
      {
        const size_t n = std::strlen(parKeyword);
        if (parLine.compare(0, n, parKeyword) != 0 || parLine.size() <= n || (parLine[n] != ' ' && parLine[n] != '\t'))
          return false;
        const size_t at = parLine.find_first_not_of(" \t", n);
        if (at == std::string::npos || parLine[at] == '\n')
          return false;
        outRest = parLine.substr(at);
        return true;
      }
    }

    void ReadSearchDomains(const std::string& parResolvConf, const char* parLocalDomain, const std::string& parHostName,
                           std::vector<std::string>& outDomains)
    {
      std::vector<std::string> domains;
      // Set, even empty, it stands for the file and the host name.
      if (parLocalDomain != nullptr)
      {
        const std::string text = parLocalDomain;
        AddWords_(text.substr(std::min(text.find_first_not_of(" \t"), text.size())), domains);
      }
      else
      {
        std::istringstream file(parResolvConf);
        std::string line, rest;
        while (std::getline(file, line))
        {
          line.erase(std::min(line.find('\0'), line.size()));
          if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
          if (KeywordLine_(line, "domain", rest))
            domains.assign(1, rest.substr(0, rest.find_first_of(" \t")));
          else if (KeywordLine_(line, "search", rest))
          {
            domains.clear();
            AddWords_(rest, domains);
          }
        }
        const size_t dot = parHostName.find('.');
        if (domains.empty() && dot != std::string::npos)
          domains.push_back(parHostName.substr(dot + 1));
      }
      outDomains.clear();
      for (std::string& domain : domains)
      {
        // The search joins a domain to the name without one leading dot, so
        // that ".b.example" completes "stats" as "stats.b.example"; "." alone
        // is the root, the name as asked, which needs no domain.
        if (!domain.empty() && domain[0] == '.')
          domain.erase(0, 1);
        if (!domain.empty())
          outDomains.push_back(std::move(domain));
      }
    }

    void SystemSearchDomains(std::vector<std::string>& outDomains)
    {
      std::ifstream file("/etc/resolv.conf");
      std::ostringstream text;
      text << file.rdbuf();
      char host[256] = {};
      if (gethostname(host, sizeof(host) - 1) != 0)
        host[0] = '\0';
      ReadSearchDomains(text.str(), std::getenv("LOCALDOMAIN"), host, outDomains);
    }

    THostLookups& ProcessHostLookups()
    {
      static THostLookups* const lookups = new THostLookups();
      return *lookups;
    }
  }
}
