// The remote console's guard against password guessing. Wrong passwords are
// counted per source (an IPv4 address, an IPv6 /64) in a bounded book; once it
// is full, the failures of sources it does not hold are charged to their
// network (an IPv4 /24, an IPv6 /48) in a second bounded book, and past that
// one to a slow-down shared by the networks neither book could hold. A record
// is forgotten only when its penalty is over and its failures are old, never
// to make room, so a flood of fresh sources cannot wash a lock-out away, and
// memory stays bounded whatever the flood.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovList.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  namespace ServerTools
  {
    // Each record, source or network, runs the same course: its first free
    // failures cost nothing, each further one a wait that doubles from
    // SlowdownSeconds, and the one that reaches the lock-out count locks it out
    // for LockoutSeconds. A record is kept until its wait or lock-out is over
    // and LockoutSeconds have passed since its last failure.
    struct TRConGuardSettings
    {
      uint32_t FreeFailures = 3;               // wrong passwords from one source before it is slowed
      double SlowdownSeconds = 2.0;            // first wait after those, doubling with each further one
      uint32_t LockoutFailures = 10;           // wrong passwords that lock the source out
      double LockoutSeconds = 600.0;           // also how long a source's wrong passwords are remembered
      size_t MaxGuardedSources = 8192;         // past it, failures are charged to the source's network
      uint32_t NetworkFreeFailures = 10;       // the same for a network, and for the shared slow-down
      uint32_t NetworkLockoutFailures = 17;
      size_t MaxGuardedNetworks = 4096;        // past it, failures go to the shared slow-down
      double MarkSeconds = 3600.0;             // least time a network is under the shared slow-down after its last failure there
    };

    // Where a connection comes from, as the guard and the places count it: an
    // IPv4 address, or the /64 prefix of an IPv6 one, since one host may use
    // every address of its /64. An IPv4-mapped IPv6 address is its IPv4 address.
    struct TRConSource
    {
      uint8_t Family = 0;     // AF_INET or AF_INET6; 0 for any other family, all one source
      uint8_t Bytes[8] = {};  // the IPv4 address (4 bytes) or the IPv6 prefix (8), network order

      friend bool operator==(const TRConSource&, const TRConSource&) = default;
    };
    TRConSource RConSourceOf(const sockaddr_storage& parPeer);
    // The network of a source: the /24 of an IPv4 address, the /48 of an IPv6 one.
    TRConSource RConNetworkOf(const TRConSource& parSource);
    // A network as log lines show it: "10.1.2.0/24", "2001:db8:5::/48".
    estring FormatRConNetwork(const TRConSource& parNetwork);
    // Keyed with a secret drawn once per process: strangers choose their
    // sources, and must not be able to choose colliding ones.
    size_t hash_value(const TRConSource& parSource) noexcept;

    // What one wrong password locked out.
    struct TRConLockouts
    {
      bool Source = false;   // the source that sent it
      bool Network = false;  // a network, named below
      bool Shared = false;   // the networks neither book could hold
      TRConSource LockedNetwork;

      explicit operator bool() const { return Source || Network || Shared; }
    };

    // Wrong passwords per source, per network past the sources' bound, and in
    // one shared record past the networks' bound. A source is refused while its
    // own record, its network's record, or (when its network is marked as one
    // the books could not hold) the shared record is in a wait or locked out.
    // So an administrator whose source has no failures is turned away only
    // when sources of its own network failed while the sources' book was full
    // (NetworkFreeFailures times before the first wait), or when the marks
    // take its network for a marked one (a false positive; see MARK_BITS_).
    class TRConAuthGuard
    {
    public:
      explicit TRConAuthGuard(const TRConGuardSettings& parSettings);
      ~TRConAuthGuard();
      TRConAuthGuard(const TRConAuthGuard&) = delete;
      TRConAuthGuard& operator=(const TRConAuthGuard&) = delete;

      bool IsLockedOut(const TRConSource& parSource, const THighPerformanceCounter& parNow) const;
      // Not locked out, and not within a wait of any record that covers it.
      bool MayTry(const TRConSource& parSource, const THighPerformanceCounter& parNow) const;
      TRConLockouts RecordFailure(const TRConSource& parSource, const THighPerformanceCounter& parNow);
      // Clears the source's own record; its network's and the shared one stay.
      void RecordSuccess(const TRConSource& parSource);
      size_t GetTrackedCount() const { return FSources.Size(); }
      size_t GetTrackedNetworkCount() const { return FNetworks.Size(); }

    private:
      struct TRecord
      {
        uint32_t Failures = 0;
        THighPerformanceCounter LastFailure;
        THighPerformanceCounter LockedUntil;  // zero until locked out
      };
      struct TLimits
      {
        uint32_t Free;
        uint32_t Lockout;
        size_t Max;
      };

      // True when this failure locks the record out.
      static bool Fail_(TRecord& ioRecord, uint32_t parLockout, const TRConGuardSettings& parSettings, const THighPerformanceCounter& parNow);

      // A bounded book of records, kept in the order of their last failure so
      // that expiry costs the same whatever the book holds.
      class TBook
      {
      public:
        struct TCharge
        {
          bool Held = false;    // the failure is on the key's record; else the book is full
          bool Locked = false;  // and it locked the record out
        };

        const TRecord* Find(const TRConSource& parKey) const;
        TCharge Charge(const TRConSource& parKey, const TLimits& parLimits, const TRConGuardSettings& parSettings, const THighPerformanceCounter& parNow);
        void Forget(const TRConSource& parKey);
        // Forgets, from the front, the records whose penalty is over and whose
        // last failure is LockoutSeconds old.
        void ForgetExpired(const TLimits& parLimits, const TRConGuardSettings& parSettings, const THighPerformanceCounter& parNow);
        size_t Size() const { return FOrder.size(); }

      private:
        struct TEntry
        {
          TRConSource Key;
          TRecord Record;
        };
        using TList = elist<TEntry>;

        void Forget_(TList::iterator parEntry);

        TList FOrder;  // oldest last failure first
        TFastHashMap<TRConSource, TList::iterator> FEntries;
      };

      TLimits SourceLimits_() const;
      TLimits NetworkLimits_() const;
      bool IsMarked_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow) const;
      void Mark_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow);
      // Charges the failure of a source the sources' book cannot hold.
      void ChargeNetwork_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow, TRConLockouts& outLockouts);
      // Charges the failure of a network the networks' book cannot hold, and marks it.
      void ChargeShared_(const TRConSource& parNetwork, const THighPerformanceCounter& parNow, TRConLockouts& outLockouts);

      // The marks: a Bloom filter of the networks charged to the shared record,
      // in two generations of MarkSeconds each, so that a mark lasts between
      // one and two of them. With 150,000 networks marked, a network never
      // marked is taken for a marked one about once in 10,000; with 500,000,
      // once in 28.
      static constexpr size_t MARK_BITS_ = size_t(1) << 22;  // per generation: 512 KiB
      static constexpr unsigned MARK_PROBES_ = 6;

      const TRConGuardSettings& FSettings;
      TBook FSources;
      TBook FNetworks;
      TRecord FShared;
      evector<uint64_t> FMarks[2];  // empty until the first mark
      THighPerformanceCounter FMarksSince[2];
      unsigned FCurrentMarks = 0;
    };
  }
}
