/*
 * Routes the class-level new and delete of TCheckDatapackIntegrity to one static single-instance
 * storage instead of the general heap.
 */
#include "KovCore/Headers/CheckDatapackIntegrity.h"

#include "KovCore/Headers/SingleInstanceStorage.h"

namespace Kovan
{
  namespace
  {
    constinit TSingleInstanceStorage<TCheckDatapackIntegrity> sStorage_;
  }

  void* TCheckDatapackIntegrity::operator new(size_t parSize) { return sStorage_.Allocate(parSize); }

  void TCheckDatapackIntegrity::operator delete(void* parPointer) noexcept { sStorage_.Deallocate(parPointer); }
}
