// Allocation and debugging hooks handed to outside C libraries: a counting heap
// for the scripting library, the core allocator for the audio codecs, and debug
// output entry points. Global names with C linkage.
#pragma once
#include <cstdarg>
#include <cstddef>
#include "KovCore/Headers/HeapAllocator.h"

namespace Kovan::KovGlobal
{
  // Static storage of the scripting library's heap, built and destroyed in place.
  alignas(THeap) extern unsigned char sKov_Python_HeapStorage[sizeof(THeap)];
  // Points into that storage while the heap exists, null otherwise.
  extern THeap* sKov_Python_Heap;
}

extern "C"
{
  void Create_Kov_Python_SpecificHeap();
  void Destroy_Kov_Python_SpecificHeap();
  // Failures throw std::bad_alloc, as the heap does.
  void* Kov_Python_Malloc(size_t size);
  void* Kov_Python_Realloc(void* p, size_t size);
  void Kov_Python_Free(void* p);
  // A copy of s with its terminator, from the scripting library's heap.
  char* Kov_StrDup(const char* s);

  // Core allocator blocks; null on failure.
  void* Kov_OggVorbis_Malloc(size_t size);
  void* Kov_OggVorbis_Calloc(size_t count, size_t size);
  void* Kov_OggVorbis_Realloc(void* p, size_t size);
  void Kov_OggVorbis_Free(void* p);

  // Debug output of the libraries; prints nothing.
  void KovDebugForLibraries(int parWindow, int parOutputDebugString, const char* parFormat, ...);
  void KovDebugForLibrariesV(int parWindow, int parOutputDebugString, const char* parFormat, va_list parArgs);
}
