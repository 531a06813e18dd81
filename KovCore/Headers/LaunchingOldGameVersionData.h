// TLaunchingOldGameVersionData: the replay or saved game for which an older game
// version is being launched. Created and deleted by the full core start-up and clean-up.
#pragma once
#include <cstddef>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TLaunchingOldGameVersionData : public Meta::TSingleton<TLaunchingOldGameVersionData>
  {
  public:
    TLaunchingOldGameVersionData() = default;
    ~TLaunchingOldGameVersionData() override = default;

    // Static storage of its own, as TLaunchingModData.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    const estring& ReplayFileName() const { return FReplayFileName; }
    const estring& SaveFileName() const { return FSaveFileName; }
    void SetReplayFileName(const estring& parName) { FReplayFileName = parName; }
    void SetSaveFileName(const estring& parName) { FSaveFileName = parName; }
    bool IsLaunchingOldGameVersion() const { return !FReplayFileName.empty() || !FSaveFileName.empty(); }

  private:
    estring FReplayFileName;
    estring FSaveFileName;
  };
}
