// Keeps a few main-thread services (a progress display, a message pump) alive
// during long loading work: the loading code calls Tick as often as it likes, and
// the registered listeners are ticked at most once every 0.033 s, only on the main
// thread, never re-entrantly and only while ticking is allowed. Created by the full
// core start-up.
#pragma once
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  class TLoadingTickListener
  {
  public:
    virtual ~TLoadingTickListener() = default;
    virtual void OnLoadingTick() = 0;
  };

  class TLoadingManager : public Meta::TSingleton<TLoadingManager>
  {
  public:
    // The shortest time between the end of one tick and the start of the next.
    static constexpr double TICK_INTERVAL_IN_SEC = 0.033;

    // The clock the interval is measured on; tests give their own.
    using TClock = THighPerformanceCounter (*)();

    explicit TLoadingManager(TClock parClock = &GetHighPerformanceCounter);
    ~TLoadingManager() override;
    TLoadingManager(const TLoadingManager&) = delete;
    TLoadingManager& operator=(const TLoadingManager&) = delete;

    // Not owned. A listener registered twice is ticked twice. Register and
    // unregister on the main thread, outside a tick.
    void RegisterTickListener(TLoadingTickListener* parListener);
    // Removes the first entry of the listener; nothing when it has none.
    void UnregisterTickListener(TLoadingTickListener* parListener);

    void SetTickAllowed(bool parTickAllowed) noexcept { FTickAllowed = parTickAllowed; }
    bool IsTickAllowed() const noexcept { return FTickAllowed; }

    // Ticks every listener in registration order, unless called off the main thread,
    // from inside a tick, while ticking is not allowed, or less than the interval
    // after the previous tick ended (or after construction). A listener's exception
    // passes through; the tick has ended all the same.
    void Tick();

  private:
    evector<TLoadingTickListener*> FTickListeners;
    bool FTickAllowed = true;
    bool FIsInTick = false;
    TClock FClock;
    // The end of the last tick, or the construction: the interval runs from here.
    THighPerformanceCounter FIntervalStart;
  };
}
