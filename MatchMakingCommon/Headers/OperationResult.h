// Reason codes of the server's rejections and disconnections of clients. A client
// sees the code in its disconnect message; log lines print its name after
// " (reason : ".
#pragma once
#include <cstdint>

namespace Kovan
{
  namespace MMS
  {
    namespace OperationResult
    {
      enum Type : uint32_t
      {
        Success = 0,
        Refused = 1,
        ConnectionLost = 2,
        NotAvailable = 3,
        TimeOut = 4,
        Full = 5,
        PendingClientListFull = 6,
        AlreadyInSession = 7,
        InvalidUserName = 8,
        InvalidSessionInfo = 9,
        IdReclaimed = 10,
        IncorrectIdentification = 11,
        IncorrectVersion = 12,
        DatabaseError = 13,
        UserDiconnectRequest = 14,
        Kicked = 15,
        InvalidLobbyType = 16,
        AutoMatchNbPlayerChanged = 17,
        InvalidTicket = 18,
        Failed = 20,
        KickedAtEndGame = 21,
        KickedDueToBadPerf = 22,
        BannedFromMultiplayer = 23,
        BannedFromDedicatedServer = 24,
        DedicatedServerNeedPassword = 25,
        DedicatedServerInvalidPassword = 26,
        BannedFromSession = 27,
        NoDedicatedServerAvailable = 30,
        CannotJoinWhilePlaying = 31,
      };

      // The name as log lines print it; "Unspecified" for a value without one.
      const char* ToString(uint32_t parValue) noexcept;
    }
  }
}
