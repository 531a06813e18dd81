/*
 * Core heap functions over the C heap. Each block keeps a header in front of the pointer handed
 * out, and the 8 bytes just before that pointer hold the pointer the C heap returned, so free,
 * realloc and freealign can find the real block. memalign builds on these blocks and stores its
 * own back-pointer the same way. An atomic counter sums the deltas given to
 * AddTrackedVirtualAllocMemory.
 */
#include "KovCore/Headers/Allocation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Kovan
{
  namespace
  {
    std::atomic<uint32_t> gTrackedVirtualAllocMemory{0};

    // free, realloc and freealign read this slot without any check, so only pointers made in this
    // file may be passed to them.
    inline void** RawSlotBefore_(void* p) { return static_cast<void**>(p) - 1; }

    // The block header: the handed-out pointer is (raw + 16) rounded down to 16,
    // with the raw C pointer in the 8 bytes before it.
    inline void* PlaceHeader_(void* raw)
    {
      uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + CORE_BLOCK_HEADER_SIZE) & ~uintptr_t(15);
      void* user = reinterpret_cast<void*>(p);
      *RawSlotBefore_(user) = raw;
      return user;
    }

    inline void* CoreMalloc_(size_t size)
    {
      size_t total;
      // A size within the header size of SIZE_MAX would wrap, so such requests return null
      // instead.
      if (__builtin_add_overflow(size, CORE_BLOCK_HEADER_SIZE, &total))
        return nullptr;
      void* raw = std::malloc(total);
      if (raw == nullptr)
        return nullptr;
      return PlaceHeader_(raw);
    }
  }

  void ThrowBadAlloc(size_t) { throw std::bad_alloc(); }

  void* malloc(TAllocationType, size_t size, TMemoryDomain&)
  {
    return CoreMalloc_(size);
  }

  void* malloc(size_t size) { return CoreMalloc_(size); }

  void* malloc_for_kovan_allocator(TAllocationType, size_t size, TMemoryDomain&)
  {
    void* p = CoreMalloc_(size);
    if (p == nullptr)
      ThrowBadAlloc(size);
    return p;
  }

  void* malloc_for_new(TAllocationType, size_t size, bool raise_exception, TMemoryDomain&)
  {
    void* p = CoreMalloc_(size);
    if (p == nullptr && raise_exception)
      ThrowBadAlloc(size);
    return p;
  }

  void* calloc(size_t count, size_t size, TMemoryDomain&)
  {
    size_t bytes;
    // A count times size that overflows size_t returns null rather than a short block.
    if (__builtin_mul_overflow(count, size, &bytes))
      return nullptr;
    void* p = CoreMalloc_(bytes);
    if (p != nullptr)
      std::memset(p, 0, bytes);
    return p;
  }

  char* strdup(const char* s, TMemoryDomain&)
  {
    // s must be a zero-terminated string, and the terminator is copied too.
    size_t len = std::strlen(s);
    char* p = static_cast<char*>(CoreMalloc_(len + 1));
    if (p != nullptr)
      std::memcpy(p, s, len + 1);
    return p;
  }

  void free(TAllocationType, void* p)
  {
    if (p == nullptr)
      return;
    std::free(*RawSlotBefore_(p));
  }

  void free(void* p) { free(MALLOC_TYPE, p); }
  void free_for_delete(TAllocationType type, void* p) { free(type, p); }

  void* realloc(void* p, size_t size, TMemoryDomain&)
  {
    // Size 0 frees p and returns null, and a null p with a nonzero size behaves as malloc. Unlike
    // malloc, a failing resize throws std::bad_alloc.
    if (size == 0)
    {
      free(MALLOC_TYPE, p);
      return nullptr;
    }
    if (p == nullptr)
      return CoreMalloc_(size);

    void* raw = *RawSlotBefore_(p);
    // The offset is where the payload sat inside the raw block, and std::realloc keeps the bytes
    // at that same offset in the new block.
    size_t offset = static_cast<size_t>(static_cast<char*>(p) - static_cast<char*>(raw));
    size_t total;
    if (__builtin_add_overflow(size, offset + CORE_BLOCK_HEADER_SIZE, &total))
      ThrowBadAlloc(size);
    void* newRaw = std::realloc(raw, total);
    if (newRaw == nullptr)
      ThrowBadAlloc(size);
    char* oldPlace = static_cast<char*>(newRaw) + offset;
    uintptr_t q = (reinterpret_cast<uintptr_t>(newRaw) + CORE_BLOCK_HEADER_SIZE) & ~uintptr_t(15);
    void* user = reinterpret_cast<void*>(q);
    // The C heap kept the payload at the old offset; the new alignment may want it elsewhere.
    if (user != oldPlace)
      std::memmove(user, oldPlace, size);
    *RawSlotBefore_(user) = newRaw;
    return user;
  }

  void* realloc(void* p, size_t size) { return realloc(p, size, Domain::TMemoryDomainTag::Domain); }

  void* memalign(size_t alignment, size_t size, TMemoryDomain& domain)
  {
    // Alignments under 8 become 8, and non-powers of two throw. The core block is 16-aligned, so
    // alignment 8 or 16 puts the user pointer exactly that many bytes in: size 100 at 16 gives
    // total 116 and user = block + 16. Larger alignments land at least 16 bytes in, so the
    // back-pointer slot always lies inside the block.
    size_t a = alignment < 8 ? 8 : alignment;
    if ((a & (a - 1)) != 0)
      ThrowBadAlloc(size);
    size_t total;
    if (__builtin_add_overflow(size, a, &total))
      ThrowBadAlloc(size);
    void* block = malloc_for_kovan_allocator(MEMALIGN_TYPE, total, domain);
    uintptr_t r = (reinterpret_cast<uintptr_t>(block) + a) & ~uintptr_t(a - 1);
    void* user = reinterpret_cast<void*>(r);
    *RawSlotBefore_(user) = block;
    return user;
  }

  void freealign(void* p)
  {
    if (p == nullptr)
      return;
    void* block = *RawSlotBefore_(p);
    if (block == nullptr)
      return;
    free(MEMALIGN_TYPE, block);
  }

  void* direct_malloc_for_fake_heap(size_t size) { return CoreMalloc_(size); }
  void direct_free_for_fake_heap(void* p) { free(MALLOC_TYPE, p); }
  void* direct_realloc_for_fake_heap(void* p, size_t size) { return realloc(p, size); }

  void* malloc_gard(void* ptr, size_t size)
  {
    char* base = static_cast<char*>(ptr);
    const uint64_t size64 = size;
    // The layout is an 8-byte size, the guard word twice, the payload, then the guard word again,
    // so ptr needs size + 20 bytes. The caller gets ptr + 16.
    const uint32_t guard = 0xDEADBEEFu;
    std::memcpy(base, &size64, 8);
    std::memcpy(base + 8, &guard, 4);
    std::memcpy(base + 12, &guard, 4);
    std::memcpy(base + 16 + size, &guard, 4);
    return base + 16;
  }

  uint32_t TrackedVirtualAllocMemory() { return gTrackedVirtualAllocMemory.load(std::memory_order_relaxed); }

  void AddTrackedVirtualAllocMemory(long parDelta)
  {
    // A negative delta wraps in the cast, so adding it subtracts modulo 2^32: -4096 adds
    // 4294963200, which lowers the total by 4096.
    gTrackedVirtualAllocMemory.fetch_add(static_cast<uint32_t>(parDelta), std::memory_order_seq_cst);
  }

  void TAllocCallstackHelper::SetAllocCallStackLogging(bool) {}
  void TAllocCallstackHelper::FlushAllocCallStackLog() {}
  bool TAllocCallstackHelper::IsAllocCallStackLoggingEnabled() { return false; }

  void FlushMainThreadDeferredDesalloc() {}
}
