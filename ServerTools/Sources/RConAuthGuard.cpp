/*
 * Tracks failed RCon logins at three levels, so repeated wrong passwords earn growing waits and
 * then lock-outs. RConSourceOf reduces a peer to an IPv4 address or an IPv6 /64 prefix, and
 * RConNetworkOf widens that to a /24 or a /48. RecordFailure charges the source's book first. Only
 * when that book is full and has no record for the source does the charge go to the network book,
 * and when that is full too, to one shared record plus a two-generation bit filter of the networks
 * that fed it. MayTry and IsLockedOut read all three levels, while RecordSuccess clears only the
 * source's record.
 */
#include "ServerTools/Headers/RConAuthGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      double GuardSeconds_(const THighPerformanceCounter& parFrom, const THighPerformanceCounter& parTo)
      {
        return GetHighPerformanceDeltaTimeInSec(parFrom, parTo);
      }

      uint64_t Mix_(uint64_t x)
      {
        // The 64-bit finaliser of MurmurHash3: every input bit reaches the low bits.
        x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
        x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
        return x ^ (x >> 33);
      }

      // Drawn once per process from std::random_device on first call, so hash_value, and with it
      // the mark probes, land differently in each run.
      uint64_t SecretKey_()
      {
        static const uint64_t key = [] {
          std::random_device entropy;
          return (uint64_t(entropy()) << 32) ^ entropy();
        }();
        return key;
      }
    }

    // -------------------------------------------------------------- sources

    TRConSource RConSourceOf(const sockaddr_storage& parPeer)
    {
      TRConSource source;
      if (parPeer.ss_family == AF_INET)
      {
        const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(parPeer);
        source.Family = AF_INET;
        std::memcpy(source.Bytes, &in.sin_addr, 4);
      }
      else if (parPeer.ss_family == AF_INET6)
      {
        const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(parPeer);
        // An IPv4-mapped IPv6 peer counts as its IPv4 address, so a dual-stack listener charges
        // the same record as a plain IPv4 connection.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        {
          source.Family = AF_INET;
          std::memcpy(source.Bytes, in6.sin6_addr.s6_addr + 12, 4);
        }
        else
        {
          source.Family = AF_INET6;
          // Only the first 8 bytes, the /64 prefix, are kept, so every address in one /64 shares a
          // record; any family other than these two returns a default-constructed source.
          std::memcpy(source.Bytes, in6.sin6_addr.s6_addr, 8);
        }
      }
      return source;
    }

    TRConSource RConNetworkOf(const TRConSource& parSource)
    {
      TRConSource network = parSource;
      if (network.Family == AF_INET)
        network.Bytes[3] = 0;
      else if (network.Family == AF_INET6)
        network.Bytes[6] = network.Bytes[7] = 0;
      return network;
    }

    estring FormatRConNetwork(const TRConSource& parNetwork)
    {
      char text[INET6_ADDRSTRLEN + 8] = {};
      if (parNetwork.Family == AF_INET)
      {
        inet_ntop(AF_INET, parNetwork.Bytes, text, INET6_ADDRSTRLEN);
        return estring(text) + "/24";
      }
      if (parNetwork.Family == AF_INET6)
      {
        uint8_t address[16] = {};
        // Only the 6 network bytes are copied and the rest of the 16 stay zero, so inet_ntop
        // prints just the /48 prefix.
        std::memcpy(address, parNetwork.Bytes, 6);
        inet_ntop(AF_INET6, address, text, INET6_ADDRSTRLEN);
        return estring(text) + "/48";
      }
      return estring("an unknown family");
    }

    // Reads all 8 bytes of Bytes for either family and mixes in the per-process key plus the
    // family before the finaliser.
    size_t hash_value(const TRConSource& parSource) noexcept
    {
      uint64_t x;
      std::memcpy(&x, parSource.Bytes, sizeof x);
      return size_t(Mix_(x ^ (SecretKey_() + parSource.Family)));
    }

    // ---------------------------------------------------------------- book

    namespace
    {
      bool IsLocked_(const THighPerformanceCounter& parLockedUntil, const THighPerformanceCounter& parNow) { return parNow < parLockedUntil; }

      // Zero until parFailures reaches parFree, then SlowdownSeconds doubled for each failure
      // beyond that, with the exponent capped at 30; e.g. free 3 and slowdown 2 s: 3 failures wait
      // 2 s, 4 wait 4 s, 6 wait 16 s.
      double WaitAfter_(uint32_t parFailures, uint32_t parFree, const TRConGuardSettings& parSettings)
      {
        if (parFailures < parFree)
          return 0;
        return parSettings.SlowdownSeconds * std::ldexp(1.0, int(std::min<uint32_t>(parFailures - parFree, 30)));
      }
    }

    // At the parLockout-th failure the count restarts at zero and LockedUntil is set
    // LockoutSeconds ahead; only that failure returns true. With lockout 5, the fifth failure
    // locks, and the first failure after the lock counts as one again.
    bool TRConAuthGuard::Fail_(TRecord& ioRecord, uint32_t parLockout, const TRConGuardSettings& parSettings, const THighPerformanceCounter& parNow)
    {
      ioRecord.LastFailure = parNow;
      if (++ioRecord.Failures < parLockout)
        return false;
      ioRecord.Failures = 0;
      ioRecord.LockedUntil = parNow + GetHighPerformanceFromSec(parSettings.LockoutSeconds);
      return true;
    }

    // FEntries maps a key to its node in FOrder, so a lookup reaches the record and its place in
    // the order without a search.
    const TRConAuthGuard::TRecord* TRConAuthGuard::TBook::Find(const TRConSource& parKey) const
    {
      const TList::iterator* found = FEntries.GetIFP(parKey);
      return found != nullptr ? &(*found)->Record : nullptr;
    }

    // The map entry is erased first because its key is read from the list node, which erasing the
    // node frees.
    void TRConAuthGuard::TBook::Forget_(TList::iterator parEntry)
    {
      FEntries.erase(parEntry->Key);
      FOrder.erase(parEntry);
    }

    void TRConAuthGuard::TBook::Forget(const TRConSource& parKey)
    {
      if (TList::iterator* found = FEntries.GetIFP(parKey))
        Forget_(*found);
    }

    void TRConAuthGuard::TBook::ForgetExpired(const TLimits& parLimits, const TRConGuardSettings& parSettings, const THighPerformanceCounter& parNow)
    {
      // In last-failure order, and a lock-out starts at its record's last
      // failure: the first record still remembered ends the walk.
      while (!FOrder.empty())
      {
        const TRecord& oldest = FOrder.front().Record;
        const double since = GuardSeconds_(oldest.LastFailure, parNow);
        // A record goes only when its lock, the lock-out period after its last failure and its own
        // wait are all over, so forgetting never cuts a penalty short.
        if (IsLocked_(oldest.LockedUntil, parNow) || since < parSettings.LockoutSeconds || since < WaitAfter_(oldest.Failures, parLimits.Free, parSettings))
          return;
        Forget_(FOrder.begin());
      }
    }

    // Held is false only when the key is absent and the book is full, which sends the charge a
    // level up. A failure on a locked record is dropped but still Held, so a locked source never
    // charges its network. Locked is true only when this failure started a lock-out.
    TRConAuthGuard::TBook::TCharge TRConAuthGuard::TBook::Charge(const TRConSource& parKey, const TLimits& parLimits, const TRConGuardSettings& parSettings,
                                                                 const THighPerformanceCounter& parNow)
    {
      TCharge charge;
      TList::iterator entry;
      if (TList::iterator* found = FEntries.GetIFP(parKey))
      {
        entry = *found;
        charge.Held = true;
        if (IsLocked_(entry->Record.LockedUntil, parNow))
          return charge;  // nothing to add to a lock-out
        FOrder.splice(FOrder.end(), FOrder, entry);  // now the latest
      }
      else
      {
        // A full book forgets nothing to make room, not even records without
        // a penalty: the newcomer's failure goes up at once instead. Were the
        // oldest record forgotten and its failures charged up later, an
        // attacker's sources would enter the book unpaid while the charges
        // fell on networks already locked out.
        if (FOrder.size() >= std::max<size_t>(parLimits.Max, 1))
          return charge;
        charge.Held = true;
        entry = FOrder.emplace(FOrder.end());
        entry->Key = parKey;
        FEntries[parKey] = entry;
      }
      charge.Locked = Fail_(entry->Record, parLimits.Lockout, parSettings, parNow);
      return charge;
    }

    // --------------------------------------------------------------- guard

    TRConAuthGuard::TRConAuthGuard(const TRConGuardSettings& parSettings) : FSettings(parSettings) {}

    TRConAuthGuard::~TRConAuthGuard() = default;

    TRConAuthGuard::TLimits TRConAuthGuard::SourceLimits_() const
    {
      return {FSettings.FreeFailures, FSettings.LockoutFailures, FSettings.MaxGuardedSources};
    }

    TRConAuthGuard::TLimits TRConAuthGuard::NetworkLimits_() const
    {
      return {FSettings.NetworkFreeFailures, FSettings.NetworkLockoutFailures, FSettings.MaxGuardedNetworks};
    }

    namespace
    {
      // Where the probes of a network fall in a generation of the marks.
      template <class TVisit>
      bool ForEachProbe_(const TRConSource& parNetwork, size_t parBits, unsigned parProbes, TVisit parVisit)
      {
        // Double hashing: probe i lands at first + i*step, masked by parBits - 1, so parBits must
        // be a power of two. Because step is odd, the probes hit distinct bits. A visitor
        // returning false stops the walk and makes the result false.
        const uint64_t first = hash_value(parNetwork);
        const uint64_t step = Mix_(first ^ 0x9E3779B97F4A7C15ull) | 1;
        for (unsigned i = 0; i < parProbes; ++i)
          if (!parVisit((first + i * step) & (parBits - 1)))
            return false;
        return true;
      }
    }

    // Marked means every probe bit is set in one generation younger than 2*MarkSeconds. Other
    // networks' bits can make an unmarked network look marked, but a marked one is not missed
    // while its generation is still young enough.
    bool TRConAuthGuard::IsMarked_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow) const
    {
      for (unsigned g = 0; g < 2; ++g)
      {
        const evector<uint64_t>& bits = FMarks[g];
        if (bits.size() == 0 || GuardSeconds_(FMarksSince[g], parNow) >= 2 * FSettings.MarkSeconds)
          continue;
        if (ForEachProbe_(parNetwork, MARK_BITS_, MARK_PROBES_, [&bits](uint64_t parBit) { return (bits[size_t(parBit / 64)] >> (parBit % 64) & 1) != 0; }))
          return true;
      }
      return false;
    }

    void TRConAuthGuard::Mark_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow)
    {
      // Both generations are allocated on the first mark; until then IsMarked_ sees empty vectors
      // and reports nothing.
      if (FMarks[0].size() == 0)
      {
        FMarks[0].resize(MARK_BITS_ / 64);
        FMarks[1].resize(MARK_BITS_ / 64);
        FMarksSince[FCurrentMarks] = parNow;
      }
      const double age = GuardSeconds_(FMarksSince[FCurrentMarks], parNow);
      // Example with MarkSeconds 60: a mark 70 s into the current generation rotates it to be the
      // older one; at 130 s both are cleared.
      if (age >= FSettings.MarkSeconds)
      {
        // The older generation goes; the current one stays beside the new
        // one, unless it is too old itself.
        FCurrentMarks ^= 1;
        std::fill(FMarks[FCurrentMarks].Pointer(), FMarks[FCurrentMarks].Pointer() + FMarks[FCurrentMarks].size(), uint64_t(0));
        FMarksSince[FCurrentMarks] = parNow;
        if (age >= 2 * FSettings.MarkSeconds)
        {
          evector<uint64_t>& other = FMarks[FCurrentMarks ^ 1];
          std::fill(other.Pointer(), other.Pointer() + other.size(), uint64_t(0));
        }
      }
      evector<uint64_t>& bits = FMarks[FCurrentMarks];
      ForEachProbe_(parNetwork, MARK_BITS_, MARK_PROBES_, [&bits](uint64_t parBit) {
        bits[size_t(parBit / 64)] |= uint64_t(1) << (parBit % 64);
        return true;
      });
    }

    // The shared lock-out applies only to networks the filter marks, so sources whose failures
    // never reached the shared level are not shut out by it.
    bool TRConAuthGuard::IsLockedOut(const TRConSource& parSource, const THighPerformanceCounter& parNow) const
    {
      const TRConSource network = RConNetworkOf(parSource);
      for (const TRecord* record : {FSources.Find(parSource), FNetworks.Find(network)})
        if (record != nullptr && IsLocked_(record->LockedUntil, parNow))
          return true;
      return IsLocked_(FShared.LockedUntil, parNow) && IsMarked_(network, parNow);
    }

    // Unlike IsLockedOut, this also refuses during the growing wait after the free failures at
    // each level; the shared record uses the network free count.
    bool TRConAuthGuard::MayTry(const TRConSource& parSource, const THighPerformanceCounter& parNow) const
    {
      auto penalised = [this, &parNow](const TRecord& parRecord, uint32_t parFree) {
        return IsLocked_(parRecord.LockedUntil, parNow) ||
               (parRecord.Failures >= parFree && GuardSeconds_(parRecord.LastFailure, parNow) < WaitAfter_(parRecord.Failures, parFree, FSettings));
      };
      const TRConSource network = RConNetworkOf(parSource);
      if (const TRecord* own = FSources.Find(parSource); own != nullptr && penalised(*own, FSettings.FreeFailures))
        return false;
      if (const TRecord* its = FNetworks.Find(network); its != nullptr && penalised(*its, FSettings.NetworkFreeFailures))
        return false;
      return !(penalised(FShared, FSettings.NetworkFreeFailures) && IsMarked_(network, parNow));
    }

    // Expired records are dropped first, so room they free is usable by this very failure. Returns
    // the lock-outs this failure began.
    TRConLockouts TRConAuthGuard::RecordFailure(const TRConSource& parSource, const THighPerformanceCounter& parNow)
    {
      TRConLockouts lockouts;
      FSources.ForgetExpired(SourceLimits_(), FSettings, parNow);
      FNetworks.ForgetExpired(NetworkLimits_(), FSettings, parNow);
      const TBook::TCharge charge = FSources.Charge(parSource, SourceLimits_(), FSettings, parNow);
      lockouts.Source = charge.Locked;
      if (!charge.Held)
        ChargeNetwork_(RConNetworkOf(parSource), parNow, lockouts);
      return lockouts;
    }

    void TRConAuthGuard::ChargeNetwork_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow, TRConLockouts& outLockouts)
    {
      const TBook::TCharge charge = FNetworks.Charge(parNetwork, NetworkLimits_(), FSettings, parNow);
      if (charge.Locked)
      {
        outLockouts.Network = true;
        outLockouts.LockedNetwork = parNetwork;
      }
      if (!charge.Held)
        ChargeShared_(parNetwork, parNow, outLockouts);
    }

    // The network is marked on every shared charge, even during a shared lock-out, so it is
    // refused for the rest of that lock-out.
    void TRConAuthGuard::ChargeShared_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow, TRConLockouts& outLockouts)
    {
      Mark_(parNetwork, parNow);
      if (IsLocked_(FShared.LockedUntil, parNow))
        return;
      const double since = GuardSeconds_(FShared.LastFailure, parNow);
      if (since >= FSettings.LockoutSeconds && since >= WaitAfter_(FShared.Failures, FSettings.NetworkFreeFailures, FSettings))
        FShared = TRecord();  // its failures are forgotten, as a book's
      outLockouts.Shared = Fail_(FShared, FSettings.NetworkLockoutFailures, FSettings, parNow);
    }

    // Only the source's record is cleared; its network and the shared record keep their counts.
    void TRConAuthGuard::RecordSuccess(const TRConSource& parSource) { FSources.Forget(parSource); }
  }
}
