/*
 * Keeps the game's clocks and speed. The owning loop advances the dates through _IncDates,
 * _SetTimeValues and SetPresent, and render time is measured from the high-performance counter
 * read at construction. Game speed is an atomic float, set directly or by an integer step through
 * SpeedOfStep; each change of value notifies every registered listener. The one instance lives in
 * static storage handed out by its own operator new.
 */
#include "KovCore/Headers/GlobalTimeManager.h"

namespace Kovan
{
  namespace
  {
    alignas(TGlobalTimeManager) unsigned char sGlobalTimeManagerStorage_[sizeof(TGlobalTimeManager)];
  }

  // Every new returns the same storage, so at most one instance may exist at a time, and delete
  // releases nothing.
  void* TGlobalTimeManager::operator new(size_t) { return sGlobalTimeManagerStorage_; }
  void TGlobalTimeManager::operator delete(void*) noexcept {}

  float TGlobalTimeManager::SpeedOfStep(int parStep) noexcept
  {
    // Steps form a scale around 1: step 2 gives 3.0, step 0 gives 1.0, and step -2 gives 1/(1+2),
    // about 0.333.
    if (parStep >= 0)
      return float(parStep) + 1.0f;
    return 1.0f / (1.0f - float(parStep));
  }

  TGlobalTimeManager::TGlobalTimeManager() : FStartTime(GetHighPerformanceCounter()), FGameStartDate(time(nullptr))
  {
    FGameSpeed.exchange(1.0f);
  }

  TGlobalTimeManager::~TGlobalTimeManager() { FGameSpeedChangedListener.Clear_ReleaseMemory(); }

  TDateInSeconds TGlobalTimeManager::GetTimeSinceStartGame() const noexcept
  {
    return GetHighPerformanceDeltaTimeInSec(FStartTime, GetHighPerformanceCounter());
  }

  void TGlobalTimeManager::_IncDates(bool parPause) noexcept
  {
    // A paused frame advances only the non-pausable date.
    if (!parPause)
      ++FGameDate;
    ++FNonPausableGameDate;
  }

  void TGlobalTimeManager::_SetTimeValues(double parDateInSeconds, double parRealDateInSeconds, double parDateInSecondsNonPausable) noexcept
  {
    FOldDateEnSecondes = FDateEnSecondes;
    FDateEnSecondes = parDateInSeconds;
    FDateReelleEnSecondes = parRealDateInSeconds;
    FDateEnSecondesNonPausable = parDateInSecondsNonPausable;
  }

  void TGlobalTimeManager::SetPresent() noexcept
  {
    FPrevRenderDateInSec = FRenderDateInSec;
    FRenderDateInSec = GetHighPerformanceDeltaTimeInSec(FStartTime, GetHighPerformanceCounter());
    ++FPresentDate;
  }

  void TGlobalTimeManager::NotifyListeners_()
  {
    // By index, the speed read again for each: a listener may add or remove listeners.
    for (size_t i = 0; i < FGameSpeedChangedListener.size(); ++i)
    {
      TGameSpeedChangedListener* listener = FGameSpeedChangedListener[i].get();
      if (listener != nullptr)
        listener->OnGameSpeedChanged(FGameSpeed.load());
    }
  }

  void TGlobalTimeManager::StoreSpeed_(float parGameSpeed)
  {
    const float old = FGameSpeed.exchange(parGameSpeed);
    // Listeners hear only of real changes; storing the same speed again is silent.
    if (!(old == parGameSpeed))
      NotifyListeners_();
  }

  void TGlobalTimeManager::SetGameSpeedMultiplier(int parMultiplieur) { StoreSpeed_(SpeedOfStep(parMultiplieur)); }

  // Leaves FMultiplierGameSpeed as it is, so a later Increase or Decrease steps from the stored
  // step and not from this speed.
  void TGlobalTimeManager::SetGameSpeed(float parGameSpeed)
  {
    if (parGameSpeed == FGameSpeed.load())
      return;
    FGameSpeed.exchange(parGameSpeed);
    NotifyListeners_();
  }

  void TGlobalTimeManager::IncreaseGameSpeed()
  {
    // Stepping up stops once speed reaches 100, which step 99 gives exactly.
    if (!(FGameSpeed.load() < 100.0f))
      return;
    ++FMultiplierGameSpeed;
    StoreSpeed_(SpeedOfStep(FMultiplierGameSpeed));
  }

  void TGlobalTimeManager::DecreaseGameSpeed()
  {
    // Stepping down stops at 0.01 or less, which step -99 gives as 1/100.
    if (!(FGameSpeed.load() > 0.01f))
      return;
    --FMultiplierGameSpeed;
    StoreSpeed_(SpeedOfStep(FMultiplierGameSpeed));
  }

  void TGlobalTimeManager::ResetGameSpeed()
  {
    FMultiplierGameSpeed = 0;
    StoreSpeed_(1.0f);
  }

  void TGlobalTimeManager::AddGameSpeedChangedListener(TGameSpeedChangedListener* parListener)
  {
    FGameSpeedChangedListener.push_back(safeptr<TGameSpeedChangedListener>(parListener));
  }

  void TGlobalTimeManager::RemoveGameSpeedChangedListener(TGameSpeedChangedListener* parListener)
  {
    // Compacts in place and keeps order. Every entry equal to the pointer is removed, duplicates
    // included.
    size_t kept = 0;
    for (size_t i = 0; i < FGameSpeedChangedListener.size(); ++i)
    {
      if (FGameSpeedChangedListener[i].get() != parListener)
        FGameSpeedChangedListener[kept++] = FGameSpeedChangedListener[i];
    }
    while (FGameSpeedChangedListener.size() > kept)
      FGameSpeedChangedListener.pop_back();
  }
}
