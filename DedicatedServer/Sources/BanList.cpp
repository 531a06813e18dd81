/*
 * Keeps the server's bans in memory and in an INI file read and written through minIni. Timed bans
 * map a user id to a Unix end time, where 0 means for ever; next-game bans are a separate set that
 * lasts only until the next Refresh. Refresh merges the file into memory, drops expired ids from
 * both, rewrites the rest into the unnamed section and returns the ids still held. Ban and Unban
 * write to the file at once, and SetClock replaces the time source used for every end time and
 * expiry test.
 */
#include "DedicatedServer/Headers/BanList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Info_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::info, parLine.c_str()); }

      // Seconds since the Unix epoch; this is the default clock and also the fallback when
      // SetClock is given null.
      uint64_t SystemUnixTime_() { return static_cast<uint64_t>(std::time(nullptr)); }

      // The longer of two ban ends; for ever (0) wins over any date.
      uint64_t LongerBan_(uint64_t parA, uint64_t parB) { return parA == 0 || parB == 0 ? 0 : std::max(parA, parB); }

      // Keys are matched as parsed ids, not as text.
      Network::TKovNetId IdOfKey_(const char* parKey) { return Network::TKovNetId(parKey, std::strlen(parKey)); }

      // Only valid user ids take part; OnBanRead, Ban, BanForNextGame and Unban all reject any
      // other id.
      bool IsUserId_(const Network::TKovNetId& parId) { return parId.IsValid() && Network::IsUser(parId); }

      // Every line of the file that names one identity, in whichever section.
      struct TBanLinesOf_
      {
        Network::TKovNetId Id;
        bool Found = false;
        uint64_t LongestEnd = 0;
        evector<KovPair<estring, estring>> SectionAndKey;
      };

      // minIni calls this for every key of the file, and returning 1 keeps the browse going so
      // that matches in every section are collected. The first match takes its end as is, and
      // later ones merge through LongerBan_: ends 500 and 0 give 0, ends 500 and 700 give 700.
      int CallbackFindBanLines_(const char* parSection, const char* parKey, const char* parValue, const void* parUserData)
      {
        TBanLinesOf_& lines = *static_cast<TBanLinesOf_*>(const_cast<void*>(parUserData));
        if (IdOfKey_(parKey) != lines.Id)
          return 1;
        const uint64_t end = std::strtoul(parValue, nullptr, 10);
        lines.LongestEnd = lines.Found ? LongerBan_(lines.LongestEnd, end) : end;
        lines.Found = true;
        lines.SectionAndKey.push_back(KovPair<estring, estring>(estring(parSection), estring(parKey)));
        return 1;
      }

      TBanLinesOf_ FindBanLines_(const estring& parFileName, const Network::TKovNetId& parId)
      {
        TBanLinesOf_ lines;
        lines.Id = parId;
        ini_browse(&CallbackFindBanLines_, &lines, parFileName.c_str());
        return lines;
      }

      // Deletes every line of the identity, so that no merge brings it back.
      void DeleteBanLines_(const estring& parFileName, const Network::TKovNetId& parId)
      {
        const TBanLinesOf_ lines = FindBanLines_(parFileName, parId);
        // ini_puts with a null value removes the key, one call for each section and key found.
        for (const KovPair<estring, estring>& line : lines.SectionAndKey)
          ini_puts(line.first.c_str(), line.second.c_str(), nullptr, parFileName.c_str());
      }

      // Every line, any section.
      int CallbackBannedClientRead_(const char*, const char* parKey, const char* parValue, const void* parUserData)
      {
        // Keys that are not user ids are skipped inside OnBanRead, not here.
        static_cast<TBanList*>(const_cast<void*>(parUserData))->OnBanRead(estring(parKey), estring(parValue));
        return 1;
      }
    }

    // A relative file name, so the file is looked up from the working directory.
    TBanList::TBanList() : FClock(&SystemUnixTime_), FFileName("banned_clients.ini") {}

    void TBanList::SetClock(TUnixClock parClock) { FClock = parClock != nullptr ? parClock : &SystemUnixTime_; }

    void TBanList::OnBanRead(const estring& parBannedUserId, const estring& parEndBanTimeStamp)
    {
      const Network::TKovNetId id = IdOfKey_(parBannedUserId.c_str());
      if (!IsUserId_(id))
        return;
      // Not a number: for ever.
      const uint64_t end = std::strtoul(parEndBanTimeStamp.c_str(), nullptr, 10);
      // Repeated ids, in the file or already in memory from Ban, keep the longer ban: stored 800
      // and read 900 give 900, and any 0 gives 0.
      if (uint64_t* stored = FTimedBans.GetIFP(id))
        *stored = LongerBan_(*stored, end);
      else
        FTimedBans.Insert_OverwriteIFN(id, end);
    }

    evector<Network::TKovNetId> TBanList::Refresh()
    {
      Info_(estring("Updating clients banned list"));
      // Next-game bans last only until this call.
      FNextGameBans.clear();
      // Merges into FTimedBans without clearing it, so bans made since the last Refresh stay even
      // if the file no longer holds them.
      ini_browse(&CallbackBannedClientRead_, this, FFileName.c_str());
      const uint64_t now = FClock();
      evector<Network::TKovNetId> expired;
      evector<Network::TKovNetId> holding;
      for (const auto& entry : FTimedBans)
        (entry.second != 0 && entry.second < now ? expired : holding).push_back(entry.first);
      // Erasing is kept out of the loop over FTimedBans so that the iteration is not disturbed.
      for (const Network::TKovNetId& id : expired)
      {
        FTimedBans.erase(id);
        DeleteBanLines_(FFileName, id);
      }
      // Every held ban is written back to the unnamed section, one key per id.
      for (const auto& entry : FTimedBans)
        ini_puts("", entry.first.ConvertToString().c_str(), Format("%1", entry.second).c_str(), FFileName.c_str());
      // Includes for-ever bans; next-game bans are not in it.
      return holding;
    }

    bool TBanList::Ban(const Network::TKovNetId& parClientId, uint64_t parDeltaTimeInHour)
    {
      if (!IsUserId_(parClientId))
        return false;
      const estring id = parClientId.ConvertToString();
      if (parDeltaTimeInHour != 0)
        Info_("Client " + id + " has been banned during " + Format("%1", parDeltaTimeInHour) + " hours");
      else
        Info_("Client " + id + " has been banned forever");
      // For example, two hours at now 1000 gives an end of 1000 + 2 * 3600 = 8200, while 0 hours
      // stores 0, which means for ever.
      uint64_t end = 0;
      if (parDeltaTimeInHour != 0)
      {
        const uint64_t now = FClock();
        // Beyond what the clock can count the ban simply never ends by date.
        end = parDeltaTimeInHour > (~uint64_t(0) - now) / 3600 ? ~uint64_t(0) : now + parDeltaTimeInHour * 3600;
      }
      // Replaces any in-memory end, even a longer one; the file keeps the longer end, and the next
      // Refresh merges it back.
      FTimedBans.Insert_OverwriteIFN(parClientId, end);
      // On disk at once, so that a restart before the next lobby keeps it; a
      // longer ban the file holds wins, as it would at the next merge.
      const TBanLinesOf_ lines = FindBanLines_(FFileName, parClientId);
      const uint64_t toWrite = lines.Found ? LongerBan_(lines.LongestEnd, end) : end;
      ini_puts("", id.c_str(), Format("%1", toWrite).c_str(), FFileName.c_str());
      return true;
    }

    bool TBanList::BanForNextGame(const Network::TKovNetId& parClientId)
    {
      if (!IsUserId_(parClientId))
        return false;
      Info_("Client " + parClientId.ConvertToString() + " has been banned for next game");
      FNextGameBans.insert(parClientId);
      return true;
    }

    bool TBanList::Unban(const Network::TKovNetId& parClientId)
    {
      if (!IsUserId_(parClientId))
        return false;
      Info_("Client " + parClientId.ConvertToString() + " has been unbanned");
      FTimedBans.erase(parClientId);
      // The result is ignored, so unbanning an id that was not banned still returns true.
      FNextGameBans.Erase_ReturnWasInContainer(parClientId);
      DeleteBanLines_(FFileName, parClientId);
      return true;
    }

    bool TBanList::IsBanned(const Network::TKovNetId& parClientId)
    {
      // A timed ban found expired is dropped from memory here, but its file line stays until
      // Refresh removes it.
      if (const uint64_t* end = FTimedBans.GetIFP(parClientId))
      {
        if (*end == 0 || *end >= FClock())
          return true;
        FTimedBans.erase(parClientId);
      }
      // An id with no live timed ban can still be held by a next-game ban.
      return FNextGameBans.find(parClientId) != FNextGameBans.end();
    }
  }
}
