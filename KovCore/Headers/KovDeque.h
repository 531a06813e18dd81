// edeque: the library's double-ended queue, for queues that one thread fills and
// drains at both ends (pending requests, work lists). Elements lie in 512-byte
// blocks taken from the owning thread's heap, so pushing at either end never moves
// the elements already there.
#pragma once
#include <deque>

#include "KovCore/Headers/StackBasedAllocator.h"

// The block size is the standard library's own: a block holds 512 / sizeof(T)
// elements (one when an element is larger).
#if defined(_GLIBCXX_DEQUE_BUF_SIZE)
static_assert(_GLIBCXX_DEQUE_BUF_SIZE == 512, "edeque blocks are 512 bytes");
#endif

namespace Kovan
{
  template <class T>
  using edeque = std::deque<T, thread_local_allocator_without_stacklocal<T>>;
}
