#include "KovCore/Headers/LoadingManager.h"

#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  TLoadingManager::TLoadingManager() : FTimer(true) {}

  TLoadingManager::~TLoadingManager() { FTickListeners.Clear_ReleaseMemory(); }

  void TLoadingManager::RegisterTickListener(TLoadingTickListener* parListener) { FTickListeners.push_back(parListener); }

  void TLoadingManager::UnregisterTickListener(TLoadingTickListener* parListener)
  {
    for (size_t i = 0; i < FTickListeners.size(); ++i)
    {
      if (FTickListeners[i] == parListener)
      {
        FTickListeners.erase(i);
        return;
      }
    }
  }

  void TLoadingManager::Tick()
  {
    if (GetCurrentThreadIdFromTls() != SMainThreadId || !FTickAllowed || FIsInTick)
      return;
    if (FTimer.IsRunning() && FTimer.GetCurrentTimeInSec() < TICK_INTERVAL_IN_SEC)
      return;
    FTimer.StopIFN();
    FIsInTick = true;
    // By index: the list is not meant to change during a tick, but a listener that
    // does change it must not make the loop read past its end.
    for (size_t i = 0; i < FTickListeners.size(); ++i)
      FTickListeners[i]->OnLoadingTick();
    FIsInTick = false;
    // From the end of the tick, so the listeners' own time does not count.
    FTimer.Restart();
  }
}
