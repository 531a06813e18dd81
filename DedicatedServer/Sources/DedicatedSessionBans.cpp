// The session's bans: timed or permanent ones kept in "banned_clients.ini" so
// that they survive a restart, and bans for the next game kept in memory only.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    using Network::NetworkLog;

    namespace
    {
      void Info_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::info, parLine.c_str()); }

      uint64_t SystemUnixTime_() { return static_cast<uint64_t>(std::time(nullptr)); }

      // The longer of two ban ends; for ever (0) wins over any date.
      uint64_t LongerBan_(uint64_t parA, uint64_t parB) { return parA == 0 || parB == 0 ? 0 : std::max(parA, parB); }

      Network::TKovNetId IdOfKey_(const char* parKey) { return Network::TKovNetId(parKey, std::strlen(parKey)); }

      // Every line of the file that names one identity, in whichever section.
      struct TBanLinesOf_
      {
        Network::TKovNetId Id;
        bool Found = false;
        uint64_t LongestEnd = 0;
        evector<KovPair<estring, estring>> SectionAndKey;
      };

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
        for (const KovPair<estring, estring>& line : lines.SectionAndKey)
          ini_puts(line.first.c_str(), line.second.c_str(), nullptr, parFileName.c_str());
      }
    }

    int CallbackBannedClientRead(const char*, const char* parKey, const char* parValue, const void* parUserData)
    {
      static_cast<TDedicatedSession*>(const_cast<void*>(parUserData))->OnBannedClientReadFromIniFile(estring(parKey), estring(parValue));
      return 1;
    }

    void TDedicatedSession::SetUnixClock(TUnixClock parClock) { FUnixClock = parClock != nullptr ? parClock : &SystemUnixTime_; }

    void TDedicatedSession::OnBannedClientReadFromIniFile(const estring& parBannedUserId, const estring& parEndBanTimeStamp)
    {
      const Network::TKovNetId id = IdOfKey_(parBannedUserId.c_str());
      if (!id.IsValid() || !Network::IsUser(id))
        return;
      // Not a number: for ever.
      const uint64_t end = std::strtoul(parEndBanTimeStamp.c_str(), nullptr, 10);
      if (uint64_t* stored = FBannedClientListToEndBanTimeStamp.GetIFP(id))
        *stored = LongerBan_(*stored, end);
      else
        FBannedClientListToEndBanTimeStamp.Insert_OverwriteIFN(id, end);
    }

    void TDedicatedSession::UpdateClientBannedList()
    {
      Info_(estring("Updating clients banned list"));
      FBannedClientListForNextGameOnly.clear();
      ini_browse(&CallbackBannedClientRead, this, FBannedClientsIniFileName.c_str());
      const uint64_t now = FUnixClock();
      evector<Network::TKovNetId> expired;
      evector<TDedicatedUser*> toDisconnect;
      for (const auto& entry : FBannedClientListToEndBanTimeStamp)
      {
        if (entry.second != 0 && entry.second < now)
        {
          expired.push_back(entry.first);
          continue;
        }
        for (TDedicatedUser* user : FUserInSession)
          if (user->FMmsUserId == entry.first && std::find(toDisconnect.begin(), toDisconnect.end(), user) == toDisconnect.end())
            toDisconnect.push_back(user);
      }
      for (TDedicatedUser* user : toDisconnect)
        if (std::find(FUserInSession.begin(), FUserInSession.end(), user) != FUserInSession.end())
          KickUser(user, MMS::OperationResult::BannedFromDedicatedServer);
      for (const Network::TKovNetId& id : expired)
      {
        FBannedClientListToEndBanTimeStamp.erase(id);
        DeleteBanLines_(FBannedClientsIniFileName, id);
      }
      for (const auto& entry : FBannedClientListToEndBanTimeStamp)
        ini_puts("", entry.first.ConvertToString().c_str(), Format("%1", entry.second).c_str(), FBannedClientsIniFileName.c_str());
    }

    void TDedicatedSession::RequestBanClient(const Network::TKovNetId& parClientId, uint64_t parDeltaTimeInHour)
    {
      if (!parClientId.IsValid() || !Network::IsUser(parClientId))
        return;
      const estring id = parClientId.ConvertToString();
      if (parDeltaTimeInHour != 0)
        Info_("Client " + id + " has been banned during " + Format("%1", parDeltaTimeInHour) + " hours");
      else
        Info_("Client " + id + " has been banned forever");
      uint64_t end = 0;
      if (parDeltaTimeInHour != 0)
      {
        const uint64_t now = FUnixClock();
        // Beyond what the clock can count the ban simply never ends by date.
        end = parDeltaTimeInHour > (~uint64_t(0) - now) / 3600 ? ~uint64_t(0) : now + parDeltaTimeInHour * 3600;
      }
      FBannedClientListToEndBanTimeStamp.Insert_OverwriteIFN(parClientId, end);
      // On disk at once, so that a restart before the next lobby keeps it; a
      // longer ban the file holds wins, as it would at the next merge.
      const TBanLinesOf_ lines = FindBanLines_(FBannedClientsIniFileName, parClientId);
      const uint64_t toWrite = lines.Found ? LongerBan_(lines.LongestEnd, end) : end;
      ini_puts("", id.c_str(), Format("%1", toWrite).c_str(), FBannedClientsIniFileName.c_str());
      if (TDedicatedUser* user = GetDedicatedClient(parClientId))
        KickUser(user, MMS::OperationResult::BannedFromDedicatedServer);
    }

    void TDedicatedSession::RequestBanClientForNextGame(const Network::TKovNetId& parClientId)
    {
      if (!parClientId.IsValid() || !Network::IsUser(parClientId))
        return;
      Info_("Client " + parClientId.ConvertToString() + " has been banned for next game");
      FBannedClientListForNextGameOnly.insert(parClientId);
      if (TDedicatedUser* user = GetDedicatedClient(parClientId))
        KickUser(user, MMS::OperationResult::BannedFromDedicatedServer);
    }

    void TDedicatedSession::RequestUnbanClient(const Network::TKovNetId& parClientId)
    {
      if (!parClientId.IsValid() || !Network::IsUser(parClientId))
        return;
      Info_("Client " + parClientId.ConvertToString() + " has been unbanned");
      FBannedClientListToEndBanTimeStamp.erase(parClientId);
      FBannedClientListForNextGameOnly.Erase_ReturnWasInContainer(parClientId);
      DeleteBanLines_(FBannedClientsIniFileName, parClientId);
    }

    bool TDedicatedSession::IsClientBanned(const Network::TKovNetId& parClientId)
    {
      if (const uint64_t* end = FBannedClientListToEndBanTimeStamp.GetIFP(parClientId))
      {
        if (*end == 0 || *end >= FUnixClock())
          return true;
        FBannedClientListToEndBanTimeStamp.erase(parClientId);
      }
      return FBannedClientListForNextGameOnly.find(parClientId) != FBannedClientListForNextGameOnly.end();
    }
  }
}
