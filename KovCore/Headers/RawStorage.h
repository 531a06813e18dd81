// An uninitialised byte block with its capacity, over one allocator. The owner
// decides when to take and give back the block; this only keeps the pair together.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  template <class Alloc>
  class TRawStorageTmpl
  {
  public:
    using allocator_type = Alloc;

    size_t Capacity() const noexcept { return FSize; }
    uint8_t* Data() const noexcept { return FData; }
    void Set(uint8_t* parData, size_t parCapacity) noexcept
    {
      FData = parData;
      FSize = parData != nullptr ? parCapacity : 0;
    }

    size_t FSize = 0;         // capacity in bytes
    uint8_t* FData = nullptr; // null while the capacity is 0
  };
}
