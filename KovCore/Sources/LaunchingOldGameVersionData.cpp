#include "KovCore/Headers/LaunchingOldGameVersionData.h"

#include <atomic>
#include <new>

namespace Kovan
{
  namespace
  {
    alignas(TLaunchingOldGameVersionData) unsigned char sStorage_[sizeof(TLaunchingOldGameVersionData)];
    constinit std::atomic<bool> sStorageInUse_{false};
  }

  void* TLaunchingOldGameVersionData::operator new(size_t parSize)
  {
    if (parSize > sizeof(sStorage_) || sStorageInUse_.exchange(true))
      throw std::bad_alloc();
    return sStorage_;
  }

  void TLaunchingOldGameVersionData::operator delete(void* parPointer) noexcept
  {
    if (parPointer == sStorage_)
      sStorageInUse_.store(false);
  }
}
