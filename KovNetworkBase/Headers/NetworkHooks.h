// Allocation hooks of the network library: packets and packet buffers get
// their blocks through these function pointers, which default to the core
// allocation entry points and may be redirected by the program.
#pragma once
#include <cstddef>

namespace Kovan
{
  namespace Network
  {
    // Null when the heap is exhausted.
    extern void* (*Malloc)(size_t parSize);
    extern void* (*Realloc)(void* parBlock, size_t parSize);
    extern void (*Free)(void* parBlock);
  }
}
