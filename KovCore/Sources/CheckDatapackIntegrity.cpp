#include "KovCore/Headers/CheckDatapackIntegrity.h"

#include <atomic>
#include <new>

namespace Kovan
{
  namespace
  {
    alignas(TCheckDatapackIntegrity) unsigned char sStorage_[sizeof(TCheckDatapackIntegrity)];
    constinit std::atomic<bool> sStorageInUse_{false};
  }

  void* TCheckDatapackIntegrity::operator new(size_t parSize)
  {
    if (parSize > sizeof(sStorage_) || sStorageInUse_.exchange(true))
      throw std::bad_alloc();
    return sStorage_;
  }

  void TCheckDatapackIntegrity::operator delete(void* parPointer) noexcept
  {
    if (parPointer == sStorage_)
      sStorageInUse_.store(false);
  }
}
