#include "KovCore/Headers/LaunchingModData.h"

#include <atomic>
#include <new>

namespace Kovan
{
  namespace
  {
    alignas(TLaunchingModData) unsigned char sStorage_[sizeof(TLaunchingModData)];
    constinit std::atomic<bool> sStorageInUse_{false};
  }

  void* TLaunchingModData::operator new(size_t parSize)
  {
    if (parSize > sizeof(sStorage_) || sStorageInUse_.exchange(true))
      throw std::bad_alloc();
    return sStorage_;
  }

  void TLaunchingModData::operator delete(void* parPointer) noexcept
  {
    if (parPointer == sStorage_)
      sStorageInUse_.store(false);
  }
}
