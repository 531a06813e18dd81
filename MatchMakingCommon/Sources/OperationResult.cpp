/*
 * Turns a reason code into the name that log lines print, for codes held as plain numbers.
 */
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace MMS
  {
    namespace OperationResult
    {
      const char* ToString(uint32_t parValue) noexcept
      {
        // The switch takes any 32-bit value, not only enumerators, so a caller can pass a number
        // without casting it first.
        switch (parValue)
        {
        case Success: return "Success";
        case Refused: return "Refused";
        case ConnectionLost: return "ConnectionLost";
        case NotAvailable: return "NotAvailable";
        case TimeOut: return "TimeOut";
        case Full: return "Full";
        case PendingClientListFull: return "PendingClientListFull";
        case AlreadyInSession: return "AlreadyInSession";
        case InvalidUserName: return "InvalidUserName";
        case InvalidSessionInfo: return "InvalidSessionInfo";
        case IdReclaimed: return "IdReclaimed";
        case IncorrectIdentification: return "IncorrectIdentification";
        case IncorrectVersion: return "IncorrectVersion";
        case DatabaseError: return "DatabaseError";
        case UserDiconnectRequest: return "UserDiconnectRequest";
        case Kicked: return "Kicked";
        case InvalidLobbyType: return "InvalidLobbyType";
        case AutoMatchNbPlayerChanged: return "AutoMatchNbPlayerChanged";
        case InvalidTicket: return "InvalidTicket";
        case Failed: return "Failed";
        case KickedAtEndGame: return "KickedAtEndGame";
        case KickedDueToBadPerf: return "KickedDueToBadPerf";
        case BannedFromMultiplayer: return "BannedFromMultiplayer";
        case BannedFromDedicatedServer: return "BannedFromDedicatedServer";
        case DedicatedServerNeedPassword: return "DedicatedServerNeedPassword";
        case DedicatedServerInvalidPassword: return "DedicatedServerInvalidPassword";
        case BannedFromSession: return "BannedFromSession";
        case NoDedicatedServerAvailable: return "NoDedicatedServerAvailable";
        case CannotJoinWhilePlaying: return "CannotJoinWhilePlaying";
        // Numbers with no enumerator land here: 19, 28 and 29 each give "Unspecified", and so does
        // anything above 31. Every branch returns a string literal, so the pointer stays valid for
        // the whole program and must not be freed.
        default: return "Unspecified";
        }
      }
    }
  }
}
