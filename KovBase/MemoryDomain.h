// The accounting record every core allocation carries. There is one domain,
// "AllDomain"; it never changes how memory is served.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  // Request kind passed to the core entry points; no entry point behaves differently by it.
  enum TAllocationType
  {
    MALLOC_TYPE = 0,
    NEW_TYPE = 1,
    NEW_ARRAY_TYPE = 2,
    MEMALIGN_TYPE = 3,
  };

  struct TMemoryDomain
  {
    std::atomic<uint32_t> FNbBytes{0};
    std::atomic<uint32_t> FMaxNbBytes{0};
    std::atomic<uint32_t> FNbBlocks{0};
    const char* FName = nullptr;
    bool FAllocTrackingEnabled = false;
  };

  namespace Domain
  {
    // Constant-initialised, so it is valid before any dynamic initialiser runs.
    extern TMemoryDomain gloPrivateMemoryDomainTag;

    struct TMemoryDomainTag
    {
      static TMemoryDomain& Domain;
    };
  }

  // The list of domains is not kept: sets outCount to 0 and returns null.
  TMemoryDomain** EachMemoryDomain(size_t& outCount);
}
