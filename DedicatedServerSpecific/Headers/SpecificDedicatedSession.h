// This game's session: its 32 session properties with their defaults and rights,
// its value rules, the rule that small maps hold at most 8 players, who may
// change an alliance or an AI level, the choices made for every new player or
// AI (alliance, deck and level, readiness), and the remote console's commands.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServerSpecific/Headers/SpecificIAParamsManager.h"
#include "KovCore/Headers/KovPtr.h"

namespace Kovan
{
  namespace Dedicated
  {
    // The two maps that may hold more than 8 players.
    inline constexpr const char* bigMaps[] = {"_3x2_Quennaroc", "_5x2_10v10_Ostravel"};

    class TSpecificDedicatedSession : public TDedicatedSession
    {
    public:
      explicit TSpecificDedicatedSession(uint32_t parGameId);
      ~TSpecificDedicatedSession() override;

      bool AllowNewPropertyValue(const estring& parVarName, const estring& parNewValue) const override;
      // Only with decks for both factions.
      bool AreIAAllowed() const override { return FIADeckManager->HasDeckForAllFactions(); }
      void VirtualUpdateIAProperties() override;
      TDedicatedSessionAbstractState* CreateInitialState(TDedicatedSessionStateEngine* parStateEngine) override;
      bool IsInitialState(uint32_t parStateType) const override;
      void VirtualExecuteRConCommand(const estring& parParams, ServerTools::IVirtualConsole* parDisplay) override;
      void VirtualInitSessionProperties() override;
      TDedicatedUser* CreateDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                          TDedicatedSession* parDedicatedSession, Network::TBufferEventSocket* parSocket,
                                          const sockaddr_storage& parPeerConnectionInfo, const TUserStatistics& parStats) override;
      void ChooseGameSpecificParametersForNewClient(TDedicatedUser* parNewClient) override;
      void VirtualOnGamePropertyChanged(const estring& parVarKey, const estring& parVarValue) override;
      bool CanClientChangeProperty(TDedicatedUser* parClientToChangeVar, const estring& parVariableToChange,
                                   const estring& parValueOfVariable) const override;

      bool CanClientChangeAlliance(TDedicatedUser* parClient, const estring& parRequestedAllianceValue) const;
      TSpecificIAParamsManager& GetIADeckManager() const noexcept { return *FIADeckManager; }

    private:
      scopedptr<TSpecificIAParamsManager> FIADeckManager;
    };
  }
}
