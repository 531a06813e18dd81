// TSteamIntegration: what the launcher reported about the distribution platform's
// client. Both flags only ever go from false to true.
#pragma once

#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TSteamIntegration : public Meta::TSingleton<TSteamIntegration>
  {
  public:
    TSteamIntegration() = default;
    ~TSteamIntegration() override = default;

    void SetRunning() { FIsRunning = true; }
    void SetConnect() { FIsConnected = true; }
    bool IsRunning() const { return FIsRunning; }
    bool IsConnectedWithGame() const { return FIsConnected; }

  private:
    bool FIsConnected = false;
    bool FIsRunning = false;
  };
}
