// TCheckDatapackIntegrity: how thoroughly data packs and files are checked when
// read. Created and deleted by the full core start-up and clean-up.
#pragma once
#include <cstddef>

#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  class TCheckDatapackIntegrity : public Meta::TSingleton<TCheckDatapackIntegrity>
  {
  public:
    TCheckDatapackIntegrity() = default;
    ~TCheckDatapackIntegrity() override = default;

    // Static storage of its own, as TLaunchingModData.
    static void* operator new(size_t parSize);
    static void operator delete(void* parPointer) noexcept;

    // A pack's table is always checked; files only under full integrity. The size
    // does not change the answer.
    bool CheckDatapackFAT(unsigned long) const { return true; }
    bool CheckMemoryFiles(unsigned long) const { return FCheckFullIntegrity; }
    bool CheckNativeFiles(unsigned long) const { return FCheckFullIntegrity; }
    bool CheckHandleFiles(unsigned long) const { return FCheckFullIntegrity; }
    void SetFullIntegrity(bool parFull) { FCheckFullIntegrity = parFull; }

  private:
    bool FCheckFullIntegrity = false;
  };
}
