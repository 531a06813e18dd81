// Bulk copies: to memory that is written once and not read back soon (streaming
// stores that bypass the cache), plain system-to-system copies, and widening
// 16-bit indices to 32 bits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  // Streaming copy when the size is a multiple of 4 and the source 16-byte aligned,
  // a plain copy otherwise. Ends with a full memory fence. Ranges must not overlap.
  void CopyMemoryFromSystemToVideo(void* parPtrDst, const void* parPtrSrc, size_t parSizeInBytes);
  void CopyMemoryFromSystemToSystem(void* parPtrDst, const void* parPtrSrc, size_t parSizeInBytes);
  // outIndex32Bits[i] = parIndex16bits[i] zero-extended; the ranges must not overlap.
  void CopyIndex16bitsFromSystemToIndex32bitsInMemory(uint32_t* outIndex32Bits, const uint16_t* parIndex16bits, uint32_t parIndexCount);
}
