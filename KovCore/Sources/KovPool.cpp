#include "KovCore/Headers/KovPool.h"
#include <algorithm>
#include <new>
#include "KovCore/Headers/Sorting3.h"

namespace Kovan
{
  namespace
  {
    // Room in place for 64 pages of 64 free chunks before any heap is touched.
    using TFreeChunkList_ = TContiguousVectorWithInSituStorage<void*, 64, allocator<void*>>;
    using TFreeChunksPerPage_ = TContiguousVectorWithInSituStorage<TFreeChunkList_, 64, allocator<TFreeChunkList_>>;

    void* ReadLink_(const void* parChunk) { return *static_cast<void* const*>(parChunk); }
    void WriteLink_(void* parChunk, void* parNext) { *static_cast<void**>(parChunk) = parNext; }
  }

  size_t PoolHelpers::RoundChunkSize(size_t parChunkSize)
  {
    if (parChunkSize > SIZE_MAX - 7)
      ThrowBadAlloc(parChunkSize);
    const size_t size = parChunkSize < 8 ? 8 : parChunkSize;
    return (size + 7) & ~size_t(7);
  }

  size_t PoolHelpers::InitialPageSize(size_t parSetting, size_t parChunkSize)
  {
    size_t pageSize = parSetting == size_t(-1) ? DEFAULT_PAGE_SIZE : parSetting;
    // A page without chunks could never feed the free list.
    if (pageSize == 0)
      pageSize = 1;
    size_t bytes;
    if (__builtin_mul_overflow(pageSize, parChunkSize, &bytes) || bytes >= PAGE_BYTES_FOR_SMALL_FIRST_PAGE)
      pageSize = parChunkSize <= PAGE_BYTES_FOR_SMALL_FIRST_PAGE ? PAGE_BYTES_FOR_SMALL_FIRST_PAGE / parChunkSize : 1;
    return pageSize;
  }

  size_t PoolHelpers::NextPageSize(size_t parPageSize, size_t parChunkSize)
  {
    if (parPageSize >= PAGE_GROWTH_STOP_IN_CHUNKS)
      return parPageSize;
    const size_t next = (5 * parPageSize + 5) / 4;
    size_t bytes;
    if (__builtin_mul_overflow(next, parChunkSize, &bytes) || bytes > MAX_BYTES_FOR_PAGE_GROWTH)
      return parPageSize;
    return next;
  }

  void PoolHelpers::ChainChunks(void* parPage, size_t parCount, size_t parChunkSize)
  {
    char* chunk = static_cast<char*>(parPage);
    for (size_t i = 1; i < parCount; ++i, chunk += parChunkSize)
      WriteLink_(chunk, chunk + parChunkSize);
    WriteLink_(chunk, nullptr);
  }

  size_t PoolHelpers::FreeListLength(const void* parHead)
  {
    size_t count = 0;
    for (const void* chunk = parHead; chunk != nullptr; chunk = ReadLink_(chunk))
      ++count;
    return count;
  }

  void* PoolHelpers::SortFreeListByPage(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                                        TPageVisitor parOnPage, void* parContext)
  {
    TFreeChunksPerPage_ freeBlocksPerPage;
    freeBlocksPerPage.resize(parPageCount);

    // Consecutive free chunks mostly share a page: test the last page found first.
    size_t mruPage = 0;
    for (void* chunk = parFreeHead; chunk != nullptr; chunk = ReadLink_(chunk))
    {
      if (parPageCount == 0)
        break;
      size_t page = mruPage;
      if (!PageContains(parPages[page], chunk, parChunkSize))
      {
        page = parPageCount;
        for (size_t i = 0; i < parPageCount; ++i)
          if (PageContains(parPages[i], chunk, parChunkSize))
          {
            page = i;
            break;
          }
        if (page == parPageCount)
          continue;
      }
      freeBlocksPerPage[page].push_back(chunk);
      mruPage = page;
    }

    void* endOfPageLink = nullptr;
    lesspred lessAddress;
    for (size_t i = 0; i < parPageCount; ++i)
    {
      TFreeChunkList_& freeChunks = freeBlocksPerPage[i];
      const size_t count = freeChunks.size();
      if (count == parPages[i].SizeInChunks)
      {
        parOnPage(parPages[i], true, parContext);
        continue;
      }
      parOnPage(parPages[i], false, parContext);
      if (count == 0)
        continue;
      // Free chunks are distinct addresses.
      SortHelpers::SortImpl<true>(freeChunks.begin(), freeChunks.end(), lessAddress);
      for (size_t j = 0; j + 1 < count; ++j)
        WriteLink_(freeChunks[j], freeChunks[j + 1]);
      WriteLink_(freeChunks[count - 1], endOfPageLink);
      endOfPageLink = freeChunks[0];
    }
    return endOfPageLink;
  }

  void PoolHelpers::IterateOnEachBlock(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                                       TRawMemoryPoolBlockIterator parIt, void* parData)
  {
    evector<evector<void*>> freeBlocksPerPage;
    freeBlocksPerPage.resize(parPageCount);
    lesspred lessAddress;
    for (void* chunk = parFreeHead; chunk != nullptr; chunk = ReadLink_(chunk))
      for (size_t i = 0; i < parPageCount; ++i)
        if (PageContains(parPages[i], chunk, parChunkSize))
        {
          freeBlocksPerPage[i].push_back(chunk);
          break;
        }

    for (size_t i = 0; i < parPageCount; ++i)
    {
      evector<void*>& freeChunks = freeBlocksPerPage[i];
      if (freeChunks.size() >= 2)
        SortHelpers::SortImpl<true>(freeChunks.begin(), freeChunks.end(), lessAddress);
      char* chunk = static_cast<char*>(parPages[i].Pointer);
      for (size_t j = 0; j < parPages[i].SizeInChunks; ++j, chunk += parChunkSize)
      {
        auto found = std::lower_bound(freeChunks.begin(), freeChunks.end(), static_cast<void*>(chunk));
        if (found == freeChunks.end() || *found != chunk)
          parIt(chunk, parData);
      }
    }
  }
}

