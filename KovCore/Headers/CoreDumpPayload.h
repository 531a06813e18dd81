// A few facts about the running game for a crash report to carry: how many AI
// players, human players and observers take part, whether the game is multiplayer
// or desynchronised, and which maps are loaded. Game code writes them as they
// change, from any thread; a crash handler reads them. Created by the full core start-up.
#pragma once
#include <cstddef>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/GUID.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TCoreDumpPayload : public Meta::TSingleton<TCoreDumpPayload>
  {
  public:
    TCoreDumpPayload();
    ~TCoreDumpPayload() override;
    TCoreDumpPayload(const TCoreDumpPayload&) = delete;
    TCoreDumpPayload& operator=(const TCoreDumpPayload&) = delete;

    // The one instance lives in static storage: there is room for one only.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    // Whole copies, so a reader never sees half of an identifier.
    TGUID Map() const;
    TGUID OutgameMap() const;
    void SetMap(const TGUID& parMap);
    void SetOutgameMap(const TGUID& parMap);

    atomic_u32 FNbIA{0};
    atomic_u32 FNbPlayer{0};
    atomic_u32 FNbObs{0};
    atomic_bool FIsMultiplayer{false};
    atomic_bool FIsDesynchronized{false};

  private:
    mutable CSHandle::TCriticalSection FCriticalSection;
    TGUID FMap;
    TGUID FOutgameMap;
  };
}
