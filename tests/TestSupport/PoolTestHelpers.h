// Helpers shared by the memory-pool tests: the page layout a pool grew, and
// filling whole pages so that the next allocation has to add one.
#pragma once
#include <cstddef>
#include <vector>

#include "KovCore/Headers/KovPool.h"

namespace Kovan::Testing
{
  // The chunk count of each page, in the order the pool took them.
  template <class Pool>
  std::vector<size_t> PageSizes(const Pool& parPool)
  {
    std::vector<size_t> sizes;
    for (const TRawMemoryPoolPage& page : parPool.Pages())
      sizes.push_back(page.SizeInChunks);
    return sizes;
  }

  // Allocates every chunk of the first parPageCount pages; returns them in order.
  template <class Pool>
  std::vector<void*> FillPages(Pool& parPool, size_t parPageCount)
  {
    std::vector<void*> chunks;
    while (parPool.Pages().size() < parPageCount || parPool.GetNextPointerForExclusiveAccess() != nullptr)
      chunks.push_back(parPool.malloc());
    return chunks;
  }
}
