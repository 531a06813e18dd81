/*
 * Each frame lives in one malloc block: the TSharedFrame header is placement-constructed at its
 * start, the payload follows it, and the block is freed by hand when the count reaches zero.
 */
#include "KovNetworkBase/Headers/SharedFrame.h"

#include <cstdlib>
#include <new>

namespace Kovan
{
  namespace Network
  {
    TSharedFrame* TSharedFrame::Create(size_t parSize)
    {
      if (parSize > 0xFFFFFFFFu)
        throw std::bad_alloc();
      void* block = std::malloc(sizeof(TSharedFrame) + parSize);
      if (block == nullptr)
        throw std::bad_alloc();
      TSharedFrame* frame = new (block) TSharedFrame();
      frame->FSize = static_cast<uint32_t>(parSize);
      return frame;
    }

    void TSharedFrame::Release() noexcept
    {
      if (--FRefCount == 0)
      {
        // The object was made with placement new, so its destructor must be run explicitly before
        // free.
        this->~TSharedFrame();
        std::free(this);
      }
    }
  }
}
