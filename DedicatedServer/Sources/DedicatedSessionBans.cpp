// The session's side of bans: the list (TBanList) keeps them and their file;
// here a banned user still in the session is disconnected.
#include <algorithm>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    // Refresh gives the ids to act on. Every user in session whose MMS id is among them is
    // gathered once, and the kicks run only after both loops end, on those
    // ForEachUserStillInSession still finds in the session.
    void TDedicatedSession::UpdateClientBannedList()
    {
      evector<TDedicatedUser*> toDisconnect;
      // The find check keeps a user listed once even when its id comes back more than once.
      for (const Network::TKovNetId& id : FBans.Refresh())
        for (TDedicatedUser* user : FUserInSession)
          if (user->GetMmsUserId() == id && std::find(toDisconnect.begin(), toDisconnect.end(), user) == toDisconnect.end())
            toDisconnect.push_back(user);
      ForEachUserStillInSession(toDisconnect,
                                [this](TDedicatedUser* parUser) { KickUser(parUser, MMS::OperationResult::BannedFromDedicatedServer); });
    }

    // A ban the list refuses (Ban returns false) kicks nobody. Otherwise a connected user with
    // that id is kicked at once as banned, and one not connected is only recorded in the list.
    void TDedicatedSession::RequestBanClient(const Network::TKovNetId& parClientId, uint64_t parDeltaTimeInHour)
    {
      if (!FBans.Ban(parClientId, parDeltaTimeInHour))
        return;
      if (TDedicatedUser* user = GetDedicatedClient(parClientId))
        KickUser(user, MMS::OperationResult::BannedFromDedicatedServer);
    }

    // Same path as RequestBanClient, but the list records the ban through BanForNextGame.
    void TDedicatedSession::RequestBanClientForNextGame(const Network::TKovNetId& parClientId)
    {
      if (!FBans.BanForNextGame(parClientId))
        return;
      if (TDedicatedUser* user = GetDedicatedClient(parClientId))
        KickUser(user, MMS::OperationResult::BannedFromDedicatedServer);
    }
  }
}
