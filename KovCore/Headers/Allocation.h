// The core allocation entry points. Every general-purpose block of the core
// library comes from here: the C heap with a 16-byte header that keeps the raw
// C pointer, so every block is 16-byte aligned. Blocks must be freed here too.
#pragma once
#include <cstddef>
#include <cstdint>
#include "KovBase/MemoryDomain.h"

namespace Kovan
{
  // 0 selects the C heap, the only allocator behind the entry points.
  inline constexpr int USE_WHICH_ALLOCATOR = 0;

  // Bytes added in front of every core block.
  inline constexpr size_t CORE_BLOCK_HEADER_SIZE = 16;

  [[noreturn]] void ThrowBadAlloc(size_t size);

  // Null-returning forms.
  void* malloc(TAllocationType type, size_t size, TMemoryDomain& domain);
  void* malloc(size_t size);
  void* calloc(size_t count, size_t size, TMemoryDomain& domain = Domain::TMemoryDomainTag::Domain);
  char* strdup(const char* s, TMemoryDomain& domain = Domain::TMemoryDomainTag::Domain);

  // Throws std::bad_alloc when the C heap fails.
  void* malloc_for_kovan_allocator(TAllocationType type, size_t size, TMemoryDomain& domain);
  // Throws when raise_exception, else returns null.
  void* malloc_for_new(TAllocationType type, size_t size, bool raise_exception, TMemoryDomain& domain);

  void free(TAllocationType type, void* p);
  void free(void* p);
  void free_for_delete(TAllocationType type, void* p);

  // size 0 frees and returns null; null p allocates (null on failure);
  // a real resize that fails throws and leaves the old block valid.
  void* realloc(void* p, size_t size, TMemoryDomain& domain);
  void* realloc(void* p, size_t size);

  // alignment must be a power of two; the result is aligned to max(alignment, 8). Throws on failure.
  void* memalign(size_t alignment, size_t size, TMemoryDomain& domain = Domain::TMemoryDomainTag::Domain);
  void freealign(void* p);

  // The paths of the heap implementation.
  void* direct_malloc_for_fake_heap(size_t size);
  void direct_free_for_fake_heap(void* p);
  void* direct_realloc_for_fake_heap(void* p, size_t size);

  // Writes: u64 size, two 0xDEADBEEF words, the payload, a trailing 0xDEADBEEF. Returns ptr + 16.
  // The caller provides at least size + 20 bytes.
  void* malloc_gard(void* ptr, size_t size);

  uint32_t TrackedVirtualAllocMemory();
  void AddTrackedVirtualAllocMemory(long parDelta);

  struct TAllocCallstackHelper
  {
    static void SetAllocCallStackLogging(bool enable);
    static void FlushAllocCallStackLog();
    static bool IsAllocCallStackLoggingEnabled();
  };

  void FlushMainThreadDeferredDesalloc();

  // n * elementSize, throwing std::bad_alloc when the product does not fit.
  inline size_t CheckedArrayBytes(size_t n, size_t elementSize)
  {
    size_t bytes;
    if (__builtin_mul_overflow(n, elementSize, &bytes))
      ThrowBadAlloc(SIZE_MAX);
    return bytes;
  }
}
