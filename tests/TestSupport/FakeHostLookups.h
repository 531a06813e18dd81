// Name lookups a test decides, installed for the process's transfers while the
// object lives: a name ending in ".silent.test" waits until Release (as a
// lookup does while no name server answers) and then fails, one ending in
// ".gone.test" does not exist, one ending in ".flaky.test" is 127.0.0.1 or
// suffers the outage the test sets, any other name is 127.0.0.1. Each is found
// as itself without its final dot, but a single label, as through the search
// list "flaky.test" (the lookups' only search domain): "stats" is found as
// "stats.flaky.test"; a name opening with "alias." is found as its target,
// "target." and the rest; and one opening with "cdnalias." at a target that
// begins with it, the name and ".cdn.flaky.test". Names have IPv4 addresses
// only: asked for IPv6 alone, a found name has no address.
#pragma once
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "ServerTools/Headers/HostLookup.h"
#include "ServerTools/Headers/HttpRequest.h"

namespace Kovan
{
  namespace Testing
  {
    class TFakeHostLookups
    {
    public:
      explicit TFakeHostLookups(Network::THostLookupSettings parSettings = Network::THostLookupSettings())
      {
        parSettings.SearchDomains = &SearchDomains;
        {
          std::lock_guard<std::mutex> lock(Mutex_());
          Released_() = false;
          Calls_().clear();
          Outage_() = TOutage::None;
          QualifiedOutage_() = TOutage::None;
          HasQualifiedOutage_() = false;
        }
        FLookups = std::make_unique<Network::THostLookups>(parSettings, &Resolve);
        Network::HttpTransfer::SetHostLookups(FLookups.get());
      }
      ~TFakeHostLookups()
      {
        Network::HttpTransfer::SetHostLookups(nullptr);
        FLookups.reset();
        Release();
      }

      Network::THostLookups& Lookups() { return *FLookups; }

      // The silent lookups end (failing); later ones fail at once.
      static void Release()
      {
        {
          std::lock_guard<std::mutex> lock(Mutex_());
          Released_() = true;
        }
        Wake_().notify_all();
      }
      // How many lookups of the name began, of any family or of one.
      static int Calls(const std::string& parHost)
      {
        return Calls(parHost, AF_UNSPEC) + Calls(parHost, AF_INET) + Calls(parHost, AF_INET6);
      }
      static int Calls(const std::string& parHost, int parFamily)
      {
        std::lock_guard<std::mutex> lock(Mutex_());
        auto it = Calls_().find({parHost, parFamily});
        return it == Calls_().end() ? 0 : it->second;
      }

      static void SearchDomains(std::vector<std::string>& outDomains) { outDomains = {"flaky.test"}; }

      enum class TOutage
      {
        None,
        Silent,   // as ".silent.test"
        Failing,  // no name server answers, said at once
        Gone,     // the name no longer exists
        Moved,    // found at 127.0.0.2
        // Its IPv4 query fails while its IPv6 one says it has no address: a
        // lookup of both families says "no address", as glibc reports it.
        FamilyFailing,
      };
      // What lookups of the ".flaky.test" names meet from now on, asked with a
      // final dot or without.
      static void SetOutage(TOutage parOutage)
      {
        std::lock_guard<std::mutex> lock(Mutex_());
        Outage_() = parOutage;
        HasQualifiedOutage_() = false;
      }
      // What those asked with a final dot (through no search list) meet instead.
      static void SetQualifiedOutage(TOutage parOutage)
      {
        std::lock_guard<std::mutex> lock(Mutex_());
        QualifiedOutage_() = parOutage;
        HasQualifiedOutage_() = true;
      }

      static Network::THostResolveOutcome Resolve(const std::string& parHost, int parFamily, std::vector<std::string>& outAddresses,
                                                  std::string& outFoundAs, std::string& outReason)
      {
        std::unique_lock<std::mutex> lock(Mutex_());
        ++Calls_()[{parHost, parFamily}];
        const bool qualified = !parHost.empty() && parHost.back() == '.';
        std::string name = qualified ? parHost.substr(0, parHost.size() - 1) : parHost;
        if (name.find('.') == std::string::npos)
          name += ".flaky.test";
        TOutage outage = TOutage::None;
        if (EndsWith_(name, ".flaky.test"))
          outage = qualified && HasQualifiedOutage_() ? QualifiedOutage_() : Outage_();
        if (EndsWith_(name, ".silent.test") || outage == TOutage::Silent)
        {
          Wake_().wait(lock, [] { return Released_(); });
          outReason = "Temporary failure in name resolution";
          return Network::THostResolveOutcome::Failed;
        }
        if (outage == TOutage::FamilyFailing && parFamily != AF_INET6)
        {
          if (parFamily == AF_INET)
          {
            outReason = "Temporary failure in name resolution";
            return Network::THostResolveOutcome::Failed;
          }
          outReason = "No address associated with hostname";
          return Network::THostResolveOutcome::Gone;
        }
        if (outage == TOutage::Failing)
        {
          outReason = "Temporary failure in name resolution";
          return Network::THostResolveOutcome::Failed;
        }
        if (EndsWith_(name, ".gone.test") || outage == TOutage::Gone)
        {
          outReason = "Name or service not known";
          return Network::THostResolveOutcome::Gone;
        }
        if (parFamily == AF_INET6)
        {
          outReason = "No address associated with hostname";
          return Network::THostResolveOutcome::Gone;
        }
        outAddresses.push_back(outage == TOutage::Moved ? "127.0.0.2" : "127.0.0.1");
        // An alias: found at its target's name.
        if (name.compare(0, 6, "alias.") == 0)
          outFoundAs = "target." + name.substr(6);
        else if (name.compare(0, 9, "cdnalias.") == 0 && !EndsWith_(name, ".cdn.flaky.test"))
          outFoundAs = name + ".cdn.flaky.test";
        else
          outFoundAs = name;
        return Network::THostResolveOutcome::Found;
      }

    private:
      static bool EndsWith_(const std::string& parText, const std::string& parEnd)
      {
        return parText.size() >= parEnd.size() && parText.compare(parText.size() - parEnd.size(), parEnd.size(), parEnd) == 0;
      }
      // Never destroyed: a worker may still be leaving a lookup when the process exits.
      static std::mutex& Mutex_()
      {
        static std::mutex* const mutex = new std::mutex;
        return *mutex;
      }
      static std::condition_variable& Wake_()
      {
        static std::condition_variable* const wake = new std::condition_variable;
        return *wake;
      }
      static bool& Released_()
      {
        static bool released = false;
        return released;
      }
      static TOutage& Outage_()
      {
        static TOutage outage = TOutage::None;
        return outage;
      }
      static TOutage& QualifiedOutage_()
      {
        static TOutage outage = TOutage::None;
        return outage;
      }
      static bool& HasQualifiedOutage_()
      {
        static bool has = false;
        return has;
      }
      static std::map<std::pair<std::string, int>, int>& Calls_()
      {
        static std::map<std::pair<std::string, int>, int> calls;
        return calls;
      }

      std::unique_ptr<Network::THostLookups> FLookups;
    };
  }
}
