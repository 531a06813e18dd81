// The session's bans: timed or permanent ones kept in "banned_clients.ini"
// (USER_ID=END, the end in Unix seconds, 0 for ever) so that they survive a
// restart, and bans for the next game kept in memory only. The list owns the
// file and its clock; disconnecting a banned user is the session's business.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Dedicated
  {
    // The clock of bans: Unix time in seconds. Tests give their own.
    using TUnixClock = uint64_t (*)();

    class TBanList
    {
    public:
      // "banned_clients.ini" in the working directory, the system clock.
      TBanList();

      void SetFileName(const char* parFileName) { FFileName = parFileName; }
      // Null gives back the system clock.
      void SetClock(TUnixClock parClock);
      uint64_t Now() const { return FClock(); }

      // Merges the file into memory (the longer ban wins), drops expired bans
      // from both, writes the rest back and ends the next-game bans. Returns the
      // timed bans that still hold, for the session to disconnect their users.
      evector<Network::TKovNetId> Refresh();
      // One line of the file: a user identity and its end; anything else is skipped.
      void OnBanRead(const estring& parBannedUserId, const estring& parEndBanTimeStamp);
      // For that many hours, 0 for ever; written to the file at once, where a
      // longer ban already there is kept. False, and nothing done, for what is
      // not a user identity.
      bool Ban(const Network::TKovNetId& parClientId, uint64_t parDeltaTimeInHour);
      bool BanForNextGame(const Network::TKovNetId& parClientId);
      // Lifts both kinds of ban, in memory and in the file; false for what is
      // not a user identity.
      bool Unban(const Network::TKovNetId& parClientId);
      // Whether admission must refuse this identity; an expired timed ban is erased.
      bool IsBanned(const Network::TKovNetId& parClientId);

      const TFastHashMap<Network::TKovNetId, uint64_t>& GetTimedBans() const noexcept { return FTimedBans; }
      const TFastHashSet<Network::TKovNetId>& GetNextGameBans() const noexcept { return FNextGameBans; }

    private:
      TFastHashMap<Network::TKovNetId, uint64_t> FTimedBans;  // end in Unix seconds, 0 for ever
      TFastHashSet<Network::TKovNetId> FNextGameBans;
      TUnixClock FClock;
      estring FFileName;
    };
  }
}
