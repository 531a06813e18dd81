// The process-wide clock of a running game as the simulation and the renderer see
// it: frame counters, dates in seconds set by the simulation, the wall-clock start
// and the game speed with the listeners told when it changes. Created by the full
// core start-up; everything but the speed belongs to the simulation's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  using TDateInFrames = int32_t;
  using TDateInSeconds = double;

  // Told the new speed each time the game speed changes. A listener removes itself
  // with RemoveGameSpeedChangedListener before it dies.
  class TGameSpeedChangedListener
  {
  public:
    virtual ~TGameSpeedChangedListener() = default;
    virtual void OnGameSpeedChanged(float parNewGameSpeed) = 0;
  };

  class TGlobalTimeManager : public Meta::TSingleton<TGlobalTimeManager>
  {
  public:
    TGlobalTimeManager();
    ~TGlobalTimeManager() override;
    TGlobalTimeManager(const TGlobalTimeManager&) = delete;
    TGlobalTimeManager& operator=(const TGlobalTimeManager&) = delete;

    // The one instance lives in static storage: there is room for one only.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    // The speed of step m: m + 1 from step 0 up, 1 / (1 - m) below (..., 1/3, 1/2, 1, 2, 3, ...).
    static float SpeedOfStep(int parStep) noexcept;

    time_t GameStartDate() const noexcept { return FGameStartDate; }
    TDateInFrames GameDate() const noexcept { return FGameDate; }
    TDateInFrames NonPausableGameDate() const noexcept { return FNonPausableGameDate; }
    TDateInFrames RenderDate() const noexcept { return FRenderDate; }
    TDateInFrames RenderDateAllowFromAnyThread() const noexcept { return FRenderDate; }
    TDateInSeconds RenderDateInSec() const noexcept { return FRenderDateInSec; }
    TDateInSeconds PrevRenderDateInSec() const noexcept { return FPrevRenderDateInSec; }
    TDateInFrames RenderModeDate() const noexcept { return FRenderModeDate; }
    TDateInFrames MapDate() const noexcept { return FMapDate; }
    TDateInFrames PresentDate() const noexcept { return FPresentDate; }
    TDateInSeconds OldDateEnSecondes() const noexcept { return FOldDateEnSecondes; }
    TDateInSeconds DateEnSecondes() const noexcept { return FDateEnSecondes; }
    TDateInSeconds DateEnSecondesAllowFromAnyThread() const noexcept { return FDateEnSecondes; }
    TDateInSeconds DateEnSecondesForIA() const noexcept { return FDateEnSecondes; }
    TDateInSeconds DateReelleEnSecondes() const noexcept { return FDateReelleEnSecondes; }
    TDateInSeconds DateEnSecondesNonPausable() const noexcept { return FDateEnSecondesNonPausable; }
    float GameSpeed() const noexcept { return FGameSpeed.load(); }
    // The speed step that IncreaseGameSpeed and DecreaseGameSpeed move.
    int GameSpeedMultiplier() const noexcept { return FMultiplierGameSpeed; }

    // Seconds since construction.
    TDateInSeconds GetTimeSinceStartGame() const noexcept;

    // One simulation frame: the game date stands still while paused.
    void _IncDates(bool parPause) noexcept;
    void _IncRenderDate() noexcept { ++FRenderDate; }
    void _IncRenderModeDate() noexcept { ++FRenderModeDate; }
    // Keeps the previous game date in seconds, then takes the three dates.
    void _SetTimeValues(double parDateInSeconds, double parRealDateInSeconds, double parDateInSecondsNonPausable) noexcept;
    // A presented frame: the render dates in seconds move on, the present date counts it.
    void SetPresent() noexcept;

    // The speed of the step, the step itself unchanged; listeners are told when the speed changed.
    void SetGameSpeedMultiplier(int parMultiplieur);
    // Listeners are told unless the speed already was this one. The step is unchanged.
    void SetGameSpeed(float parGameSpeed);
    // One step up while the speed is below 100, one step down while it is above
    // 0.01; listeners are told when the speed changed.
    void IncreaseGameSpeed();
    void DecreaseGameSpeed();
    // Step 0, speed 1.
    void ResetGameSpeed();

    // A listener added twice is told twice.
    void AddGameSpeedChangedListener(TGameSpeedChangedListener* parListener);
    // Removes every entry of the listener, keeping the others' order.
    void RemoveGameSpeedChangedListener(TGameSpeedChangedListener* parListener);

  private:
    // Stores the speed and tells the listeners when it differs from the old one (a NaN always differs).
    void StoreSpeed_(float parGameSpeed);
    void NotifyListeners_();

    TDateInFrames FGameDate = 0;
    TDateInFrames FNonPausableGameDate = 0;
    TDateInFrames FRenderDate = 1;
    TDateInFrames FRenderModeDate = 0;
    TDateInFrames FMapDate = 0;
    TDateInFrames FPresentDate = 0;
    TDateInSeconds FDateEnSecondes = 0;
    TDateInSeconds FDateReelleEnSecondes = 0;
    TDateInSeconds FDateEnSecondesNonPausable = 0;
    THighPerformanceCounter FStartTime;
    TDateInSeconds FRenderDateInSec = 0;
    TDateInSeconds FPrevRenderDateInSec = 0;
    TDateInSeconds FOldDateEnSecondes = 0;
    time_t FGameStartDate = 0;
    atomic_float FGameSpeed{0.0f};
    int32_t FMultiplierGameSpeed = 0;
    evector<safeptr<TGameSpeedChangedListener>> FGameSpeedChangedListener;
  };
}
