/*
 * Routes new and delete of TLaunchingOldGameVersionData through one file-local
 * TSingleInstanceStorage, constant-initialised so it exists before any dynamic initialiser runs.
 */
#include "KovCore/Headers/LaunchingOldGameVersionData.h"

#include "KovCore/Headers/SingleInstanceStorage.h"

namespace Kovan
{
  namespace
  {
    constinit TSingleInstanceStorage<TLaunchingOldGameVersionData> sStorage_;
  }

  void* TLaunchingOldGameVersionData::operator new(size_t parSize) { return sStorage_.Allocate(parSize); }

  void TLaunchingOldGameVersionData::operator delete(void* parPointer) noexcept { sStorage_.Deallocate(parPointer); }
}
