// TLaunchingModData: the modifications the launcher asked for (to load, to upload,
// or none at all). Created and deleted by the full core start-up and clean-up.
#pragma once
#include <cstddef>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TLaunchingModData : public Meta::TSingleton<TLaunchingModData>
  {
  public:
    TLaunchingModData() = default;
    ~TLaunchingModData() override = default;

    // The one instance lives in static storage: new hands out that storage (and throws
    // std::bad_alloc while an instance lives there), delete only gives it back.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    const evector<estring>& ModList() const { return FModList; }
    // Duplicates are kept.
    void AddModToLaunch(const estring& parMod) { FModList.push_back(parMod); }
    const estring& ModToUpload() const { return FModToUpload; }
    void SetModToUpload(const estring& parMod) { FModToUpload = parMod; }
    void SetNoMod(bool parNoMod) { FNoMod = parNoMod; }
    bool IsNoMod() const { return FNoMod; }

  private:
    evector<estring> FModList;
    estring FModToUpload;
    bool FNoMod = false;
  };
}
