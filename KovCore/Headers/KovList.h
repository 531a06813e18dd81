// elist: the library's doubly linked list. Nodes never move, so iterators and
// pointers to elements stay valid until that element is unlinked; use it where
// elements are inserted and removed in the middle while others are held.
// The allocator is the general core allocator unless a pooled one is named
// (singleton_pool_allocator for lists whose nodes come and go often).
#pragma once
#include <list>

#include "KovCore/Headers/Allocators.h"

namespace Kovan
{
  template <class T, class Alloc = allocator<T>>
  using elist = std::list<T, Alloc>;
}
