#include "KovCore/Headers/LoadingManager.h"

#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  TLoadingManager::TLoadingManager(TClock parClock) : FClock(parClock), FIntervalStart(parClock()) {}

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
    if (GetHighPerformanceDeltaTimeInSec(FIntervalStart, FClock()) < TICK_INTERVAL_IN_SEC)
      return;
    FIsInTick = true;
    // Also when a listener throws: otherwise every later tick would be taken for a nested one.
    struct TEndTick_
    {
      TLoadingManager& FManager;
      ~TEndTick_()
      {
        FManager.FIsInTick = false;
        // From the end of the tick, so the listeners' own time does not count.
        FManager.FIntervalStart = FManager.FClock();
      }
    } endTick{*this};
    // By index: the list is not meant to change during a tick, but a listener that
    // does change it must not make the loop read past its end.
    for (size_t i = 0; i < FTickListeners.size(); ++i)
      FTickListeners[i]->OnLoadingTick();
  }
}
