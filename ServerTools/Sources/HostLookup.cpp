#include "ServerTools/Headers/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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
    }

    // What the owner and its workers share. Held by each worker too, so that a
    // worker left inside a lookup when the owner goes still has it to write to.
    struct THostLookups::TShared_
    {
      enum class TPhase_
      {
        Queued,
        Running,
        Done,
      };
      struct TLookupEntry_
      {
        TPhase_ Phase = TPhase_::Queued;
        bool Found = false;
        std::vector<std::string> Addresses;
        std::string Reason;
        uint64_t DoneAtMs = 0;
      };

      THostLookupSettings Settings;
      THostResolveFunction Resolve = nullptr;
      std::mutex Mutex;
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
          std::vector<std::string> addresses;
          std::string reason;
          bool found = shared.Resolve(host, addresses, reason) && !addresses.empty();
          if (found && addresses.size() > MAX_ADDRESSES_)
            addresses.resize(MAX_ADDRESSES_);
          if (!found && reason.empty())
            reason = "no address";
          lock.lock();
          --shared.Running;
          --shared.InFlight;
          TLookupEntry_& entry = shared.Entries[host];
          entry.Phase = TPhase_::Done;
          entry.Found = found;
          entry.Addresses = found ? std::move(addresses) : std::vector<std::string>();
          entry.Reason = found ? std::string() : std::move(reason);
          entry.DoneAtMs = shared.Now();
        }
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

      // Forgets answers past their time so that the table stays bounded; as a
      // last resort (many fresh names), the oldest answers.
      void Prune(uint64_t parNow)
      {
        const size_t most = size_t(Settings.MaxNames) * 4;
        if (Entries.size() < most)
          return;
        const uint64_t keep = std::max(Settings.KeepMs, Settings.FailureKeepMs);
        for (auto it = Entries.begin(); it != Entries.end();)
        {
          if (it->second.Phase == TPhase_::Done && parNow - it->second.DoneAtMs >= keep)
            it = Entries.erase(it);
          else
            ++it;
        }
        while (Entries.size() >= most)
        {
          auto oldest = Entries.end();
          for (auto it = Entries.begin(); it != Entries.end(); ++it)
            if (it->second.Phase == TPhase_::Done && (oldest == Entries.end() || it->second.DoneAtMs < oldest->second.DoneAtMs))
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
      TShared_& shared = *FShared;
      std::unique_lock<std::mutex> lock(shared.Mutex);
      const uint64_t now = shared.Now();
      auto it = shared.Entries.find(parHost);
      if (it != shared.Entries.end())
      {
        TLookupEntry_& entry = it->second;
        if (entry.Phase != TPhase_::Done)
          return answer;
        const uint64_t age = now - entry.DoneAtMs;
        if (entry.Found && age < shared.Settings.KeepMs)
        {
          answer.State = TState::Found;
          answer.Addresses = entry.Addresses;
          return answer;
        }
        if (!entry.Found && age < shared.Settings.FailureKeepMs)
        {
          answer.State = TState::Failed;
          answer.Reason = entry.Reason;
          return answer;
        }
      }
      if (shared.InFlight >= shared.Settings.MaxNames)
      {
        answer.State = TState::Failed;
        answer.Reason = "too many names being looked up at once";
        return answer;
      }
      if (it == shared.Entries.end())
      {
        shared.Prune(now);
        it = shared.Entries.emplace(parHost, TLookupEntry_()).first;
      }
      it->second = TLookupEntry_();
      ++shared.InFlight;
      shared.Queue.push_back(parHost);
      if (!shared.StartWorkerIFN(FShared))
      {
        // No thread to run it: the name cannot be looked up now.
        shared.Queue.pop_back();
        --shared.InFlight;
        it->second.Phase = TPhase_::Done;
        it->second.Reason = "no thread for name lookups";
        it->second.DoneAtMs = now;
        answer.State = TState::Failed;
        answer.Reason = it->second.Reason;
        return answer;
      }
      lock.unlock();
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

    bool THostLookups::SystemResolve(const std::string& parHost, std::vector<std::string>& outAddresses, std::string& outReason)
    {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* results = nullptr;
      const int error = getaddrinfo(parHost.c_str(), nullptr, &hints, &results);
      if (error != 0)
      {
        outReason = gai_strerror(error);
        return false;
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
      freeaddrinfo(results);
      if (outAddresses.empty())
        outReason = "no address";
      return !outAddresses.empty();
    }

    bool THostLookups::IsNumericAddress(const std::string& parHost)
    {
      unsigned char bytes[sizeof(in6_addr)];
      return inet_pton(AF_INET, parHost.c_str(), bytes) == 1 || inet_pton(AF_INET6, parHost.c_str(), bytes) == 1;
    }

    THostLookups& ProcessHostLookups()
    {
      static THostLookups* const lookups = new THostLookups();
      return *lookups;
    }
  }
}
