// The session's seats: how many human players it takes ("NbMaxPlayer"), how
// many AI players it holds ("NbIA") and the counts derived from them. It keeps
// both in line with the session properties, creates and removes AIs when "NbIA"
// changes, kicks the humans a lowered capacity no longer seats, and keeps the
// AI count true when an AI is kicked. It reaches the session only through
// ISeatsOwner, which calls UpdateNumberOfIA whenever "NbIA" changes.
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
    class TDedicatedUser;

    // What the seats use of the session. Users are only handed back to it.
    class ISeatsOwner
    {
    public:
      virtual ~ISeatsOwner() = default;

      // Null for an unknown property.
      virtual const estring* GetPropertyValue(const estring& parName) const = 0;
      // Whether the property exists and this requester may change it.
      virtual bool IsSessionPropertyChangePermitted(const estring& parName, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin,
                                                    bool parIsFromServer) const = 0;
      // Through the session's value rule and rights; a change of "NbIA" comes
      // back as UpdateNumberOfIA before this returns.
      virtual void RequestChangeSessionProperty(const estring& parName, const estring& parValue, bool parIsFromUser, bool parIsFromHost,
                                                bool parIsFromAdmin, bool parIsFromServer) = 0;
      virtual bool AreIAAllowed() const = 0;
      // The users in the session, in the order they joined.
      virtual const evector<TDedicatedUser*>& GetUsers() const = 0;
      virtual TDedicatedUser* GetDedicatedClient(const Network::TKovNetId& parClientId) const = 0;
      virtual bool IsUserIA(const TDedicatedUser* parUser) const = 0;
      // Takes the user out of the session at once; it must not be used afterwards.
      virtual void DisconnectUserFromSeat(TDedicatedUser* parUser, uint32_t parReason) = 0;
      // Seats a new AI with that identity and introduces it to the players; the
      // player variables are taken from the map (left empty) once the AI has its
      // game parameters.
      virtual void AddAIUser(const Network::TKovNetId& parId, TFastHashMap<estring, estring>& ioVariables) = 0;
    };

    class TSeats
    {
    public:
      // Players and AIs together.
      static constexpr uint32_t NbMaxUserInSession = 20;

      explicit TSeats(ISeatsOwner& parOwner) : FOwner(parOwner) {}
      TSeats(const TSeats&) = delete;
      TSeats& operator=(const TSeats&) = delete;

      // Once the properties are read at start: the capacity, "NeedPassword", the
      // AI clamp and the capacity again if the clamp changed the AI count.
      void InitFromProperties();
      // 0, or a value that leaves no room for the AIs, means as many as fit; no
      // more than the humans the descriptors hold. The humans seated beyond the
      // new capacity are kicked.
      void UpdateNbMaxPlayers(uint32_t parNewNbMaxPlayer, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer);
      void UpdateNeedPassword();
      uint32_t ComputeNbMaxPlayersFromSessionProperties() const;
      uint32_t ComputeNbIAFromSessionProperties() const;
      // No AI where the game allows none, and room for one player at least.
      void CheckNbIAIsValidAndUpdateItIFN();
      // "NbPlayersAndIA" := the users in the session.
      void UpdateNbPlayers();
      // Creates or removes AIs until there are as many as "NbIA" says (or the
      // session is full, and "NbIA" comes down to what was created).
      void UpdateNumberOfIA();
      void RequestAddAI(TFastHashMap<estring, estring>& parIaProperties_WillSteelContent);
      void RequestRemoveAI(const Network::TKovNetId& parIAId);
      void KickUser(TDedicatedUser* parUser, uint32_t parReason);

      // The value rule of "NbIA": the AIs and the capacity fit the session.
      bool AllowsNbIA(uint32_t parValue) const;
      // A seat free under the capacity and under the humans the descriptor limit holds.
      bool CanAcceptNewPlayer() const;
      // The most humans the process's descriptors hold, set before the capacity
      // is taken from the properties, which it then bounds.
      void SetHumanPlaces(uint32_t parPlaces) noexcept { FHumanPlaces = parPlaces; }
      uint32_t GetNbRealPlayers() const;
      uint32_t GetNbMaxPlayers() const noexcept { return FNbMaxPlayers; }
      uint32_t GetNbIAs() const noexcept { return FNbIAs; }

    private:
      uint32_t GetPropertyValueAsU32_(const char* parName) const;
      void RequestChangeFromServer_(const char* parName, const estring& parValue);
      void CountOneAILess_();

      ISeatsOwner& FOwner;
      uint32_t FNbMaxPlayers = 0;
      uint32_t FNbIAs = 0;
      uint32_t FHumanPlaces = UINT32_MAX;
      uint32_t FNextIAKovNetId = 1;
      // The player variables of the AI RequestAddAI is adding.
      TFastHashMap<estring, estring> FNextIAToAddProperties;
    };
  }
}
