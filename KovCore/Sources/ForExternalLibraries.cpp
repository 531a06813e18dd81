/*
 * Routes memory requests of embedded C libraries into the engine's allocators through unmangled C
 * entry points. The Python side uses one dedicated THeap built in static storage, so
 * Create_Kov_Python_SpecificHeap must run before its malloc, realloc, free or string copy, and
 * Destroy must run after the last of them. The Ogg Vorbis side uses the general Kovan allocation
 * functions. Both sides pass the same memory domain.
 */
#include "KovCore/Headers/ForExternalLibraries.h"

#include <cstring>
#include <new>
#include "KovCore/Headers/Allocation.h"

namespace Kovan::KovGlobal
{
  alignas(THeap) unsigned char sKov_Python_HeapStorage[sizeof(THeap)];
  THeap* sKov_Python_Heap = nullptr;
}

using namespace Kovan;

namespace
{
  TMemoryDomain& Domain_() { return Domain::TMemoryDomainTag::Domain; }
}

extern "C"
{
  void Create_Kov_Python_SpecificHeap()
  {
    // This is a placement new into static storage, so nothing comes from the free store. The heap
    // lives until Destroy runs its destructor by hand, and Create expects no live heap when it is
    // called.
    KovGlobal::sKov_Python_Heap = new (KovGlobal::sKov_Python_HeapStorage) THeap(true);
  }

  void Destroy_Kov_Python_SpecificHeap()
  {
    // A second Destroy, or a Destroy without a Create, does nothing.
    if (KovGlobal::sKov_Python_Heap == nullptr)
      return;
    KovGlobal::sKov_Python_Heap->~THeap();
    KovGlobal::sKov_Python_Heap = nullptr;
  }

  void* Kov_Python_Malloc(size_t size) { return KovGlobal::sKov_Python_Heap->Alloc(size, Domain_()); }
  void* Kov_Python_Realloc(void* p, size_t size) { return KovGlobal::sKov_Python_Heap->Realloc(p, size, Domain_()); }
  void Kov_Python_Free(void* p) { KovGlobal::sKov_Python_Heap->Free(p); }

  char* Kov_StrDup(const char* s)
  {
    const size_t length = std::strlen(s);
    auto* copy = static_cast<char*>(KovGlobal::sKov_Python_Heap->Alloc(length + 1, Domain_()));
    // Copies length + 1 bytes so the terminating NUL is included.
    std::memcpy(copy, s, length + 1);
    return copy;
  }

  void* Kov_OggVorbis_Malloc(size_t size) { return Kovan::malloc(MALLOC_TYPE, size, Domain_()); }
  void* Kov_OggVorbis_Calloc(size_t count, size_t size) { return Kovan::calloc(count, size, Domain_()); }
  void* Kov_OggVorbis_Realloc(void* p, size_t size) { return Kovan::realloc(p, size, Domain_()); }
  void Kov_OggVorbis_Free(void* p) { Kovan::free(MALLOC_TYPE, p); }

  // These debug hooks discard every message.
  void KovDebugForLibraries(int, int, const char*, ...) {}
  void KovDebugForLibrariesV(int, int, const char*, va_list) {}
}
