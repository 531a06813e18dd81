/*
 * Copies bytes between buffers and widens 16-bit indices to 32-bit. With SSE2, the system-to-video
 * copy uses aligned loads and, when the destination is 16-byte aligned, non-temporal streaming
 * stores that bypass the cache, followed by a full fence. Index widening zero-extends eight
 * indices per step. Without SSE2, both functions use plain memcpy or loops.
 */
#include "KovCore/Headers/CopyMemory.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace Kovan
{
  namespace
  {
    inline bool IsAligned_(const void* p, uintptr_t parAlignment) { return (reinterpret_cast<uintptr_t>(p) & (parAlignment - 1)) == 0; }
  }

  void CopyMemoryFromSystemToSystem(void* parPtrDst, const void* parPtrSrc, size_t parSizeInBytes)
  {
    // Zero-length calls never reach memcpy, whose pointers must be valid even for zero bytes, so
    // callers may pass null in that case.
    if (parSizeInBytes != 0)
      std::memcpy(parPtrDst, parPtrSrc, parSizeInBytes);
  }

#if defined(__SSE2__)
  void CopyMemoryFromSystemToVideo(void* parPtrDst, const void* parPtrSrc, size_t parSizeInBytes)
  {
    if (parSizeInBytes == 0)
      return;
    // The fast path needs a 16-byte aligned source for the aligned loads, and a size that is a
    // multiple of 4 for the word tail. For example, 100 bytes become one 64-byte block, two
    // 16-byte stores and one 4-byte word.
    if ((parSizeInBytes & 3) != 0 || !IsAligned_(parPtrSrc, 16))
    {
      std::memcpy(parPtrDst, parPtrSrc, parSizeInBytes);
      return;
    }
    const char* src = static_cast<const char*>(parPtrSrc);
    char* dst = static_cast<char*>(parPtrDst);
    const bool dstAligned = IsAligned_(dst, 16);
    auto store = [dstAligned](char* d, __m128i v) {
      if (dstAligned)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), v);
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    };

    size_t left = parSizeInBytes;
    for (; left >= 64; left -= 64, src += 64, dst += 64)
    {
      // Prefetch never faults, so reading ahead past the end is harmless.
      _mm_prefetch(src + 128, _MM_HINT_NTA);
      __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(src));
      __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(src + 16));
      __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(src + 32));
      __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(src + 48));
      store(dst, a);
      store(dst + 16, b);
      store(dst + 32, c);
      store(dst + 48, d);
    }
    for (; left >= 16; left -= 16, src += 16, dst += 16)
      store(dst, _mm_load_si128(reinterpret_cast<const __m128i*>(src)));
    // Tail words are read through memcpy, and streamed only when the destination is 4-byte
    // aligned.
    for (; left >= 4; left -= 4, src += 4, dst += 4)
    {
      int word;
      std::memcpy(&word, src, 4);
      if (IsAligned_(dst, 4))
        _mm_stream_si32(reinterpret_cast<int*>(dst), word);
      else
        std::memcpy(dst, &word, 4);
    }
    // Orders the streamed stores before any later load or store by this thread.
    _mm_mfence();
  }

  void CopyIndex16bitsFromSystemToIndex32bitsInMemory(uint32_t* outIndex32Bits, const uint16_t* parIndex16bits, uint32_t parIndexCount)
  {
    uint32_t i = 0;
    // Copies one index at a time until the destination reaches 16-byte alignment, which the vector
    // stores below require; the source is read unaligned.
    for (; i < parIndexCount && !IsAligned_(outIndex32Bits + i, 16); ++i)
      outIndex32Bits[i] = parIndex16bits[i];
    const __m128i zero = _mm_setzero_si128();
    for (; parIndexCount - i >= 8; i += 8)
    {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(parIndex16bits + i));
      // Interleaving with zero zero-extends each 16-bit index, so 0xFFFF becomes 0x0000FFFF; the
      // low four indices are stored first, then the high four.
      _mm_store_si128(reinterpret_cast<__m128i*>(outIndex32Bits + i), _mm_unpacklo_epi16(v, zero));
      _mm_store_si128(reinterpret_cast<__m128i*>(outIndex32Bits + i + 4), _mm_unpackhi_epi16(v, zero));
    }
    for (; i < parIndexCount; ++i)
      outIndex32Bits[i] = parIndex16bits[i];
  }
#else
  void CopyMemoryFromSystemToVideo(void* parPtrDst, const void* parPtrSrc, size_t parSizeInBytes)
  {
    if (parSizeInBytes != 0)
      std::memcpy(parPtrDst, parPtrSrc, parSizeInBytes);
    // The full fence keeps the same ordering the SSE2 version gives after its streamed copy.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }

  void CopyIndex16bitsFromSystemToIndex32bitsInMemory(uint32_t* outIndex32Bits, const uint16_t* parIndex16bits, uint32_t parIndexCount)
  {
    for (uint32_t i = 0; i < parIndexCount; ++i)
      outIndex32Bits[i] = parIndex16bits[i];
  }
#endif
}
