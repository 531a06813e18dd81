// The session the server runs until the game's own session is part of the
// program: it registers with the match-making server through the main task,
// answers server-information queries (no properties yet), and turns joining
// clients away, since there is no game for them to join. main creates it; the
// game session replaces it there.
#pragma once
#include "DedicatedServer/Headers/DedicatedSessionInterface.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedSessionServerInfoReporting;

    class TLinkOnlySession : public IDedicatedSession
    {
    public:
      static constexpr uint32_t GAME_ID = 25;

      TLinkOnlySession() = default;
      ~TLinkOnlySession() override;

      uint32_t GetGameId() const override { return GAME_ID; }
      void Init() override;
      void Process() override {}
      bool IsOKToQuit() const override { return true; }
      void OnConnectToMmsStatusChanged(bool parIsReady) override;
      void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer&) override {}
      void OnNewGameInfoReceived() override {}
      void RequestWaitClientInSlaveMode(const Network::TKovNetId&, uint32_t) override {}
      void AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress) override;
      void VirtualExecuteRConCommand(const estring&, ServerTools::IVirtualConsole*) override {}
      bool RequestChangePropertyFromServer(const estring&, const estring&) override { return false; }
      void PrepareDestroySession() override {}

    private:
      TDedicatedSessionServerInfoReporting* FReporting = nullptr;
    };
  }
}
