#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"

#include <cstdint>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/ArithmeticUtility.h"

namespace Kovan
{
  const size_t gSpaceNeededForAllocatorOverhead = 16;

  // Small blocks double while they stay within 240 bytes; larger ones grow by
  // half and are rounded to a power-of-two byte size less the allocator's
  // overhead, so block plus overhead fills a power-of-two size class.
  size_t ContiguousVectorWithInSituStorage_NextCapacityForGrow(size_t parCapacity, size_t parSizeOfValueType)
  {
    const size_t overhead = gSpaceNeededForAllocatorOverhead;
    if (parCapacity == 0)
      return parSizeOfValueType <= 256 ? 4 : 1;

    size_t bytes;
    if (__builtin_mul_overflow(parCapacity, parSizeOfValueType, &bytes))
      ThrowBadAlloc(SIZE_MAX);
    if (bytes <= (256 - overhead) / 2)
      return 2 * parCapacity;

    size_t grown;
    if (__builtin_add_overflow(bytes, bytes / 2, &grown))
      ThrowBadAlloc(SIZE_MAX);
    const uint64_t pow2 = Pow2SuperieurOuEgal_AssumeNotZero(grown);
    if (pow2 == 0)
      ThrowBadAlloc(SIZE_MAX);
    const size_t candidate = (pow2 - overhead) / parSizeOfValueType;
    if (candidate > parCapacity)
      return candidate;
    if (parCapacity == SIZE_MAX)
      ThrowBadAlloc(SIZE_MAX);
    return parCapacity + 1;
  }
}
