/*
 * Routes new and delete of TLaunchingModData through one file-local TSingleInstanceStorage,
 * constant-initialised so it exists before any dynamic initialiser runs.
 */
#include "KovCore/Headers/LaunchingModData.h"

#include "KovCore/Headers/SingleInstanceStorage.h"

namespace Kovan
{
  namespace
  {
    constinit TSingleInstanceStorage<TLaunchingModData> sStorage_;
  }

  void* TLaunchingModData::operator new(size_t parSize) { return sStorage_.Allocate(parSize); }

  void TLaunchingModData::operator delete(void* parPointer) noexcept { sStorage_.Deallocate(parPointer); }
}
