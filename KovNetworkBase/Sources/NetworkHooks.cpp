#include "KovNetworkBase/Headers/NetworkHooks.h"

#include "KovCore/Headers/Allocation.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      void* DefaultMalloc_(size_t parSize) { return Kovan::malloc(parSize); }
      void* DefaultRealloc_(void* parBlock, size_t parSize) { return Kovan::realloc(parBlock, parSize); }
      void DefaultFree_(void* parBlock) { Kovan::free(parBlock); }
    }

    void* (*Malloc)(size_t) = DefaultMalloc_;
    void* (*Realloc)(void*, size_t) = DefaultRealloc_;
    void (*Free)(void*) = DefaultFree_;
  }
}
