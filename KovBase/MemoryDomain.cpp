/*
 * Defines the single accounting domain, with zeroed counters and tracking on, and the empty domain
 * list.
 */
#include "KovBase/MemoryDomain.h"

namespace Kovan
{
  namespace Domain
  {
    constinit TMemoryDomain gloPrivateMemoryDomainTag{0, 0, 0, "AllDomain", true};
    TMemoryDomain& TMemoryDomainTag::Domain = gloPrivateMemoryDomainTag;
  }

  TMemoryDomain** EachMemoryDomain(size_t& outCount)
  {
    outCount = 0;
    return nullptr;
  }
}
