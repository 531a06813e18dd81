#include "KovCore/Headers/Streams.h"

#include <cstring>

namespace Kovan
{
  namespace
  {
    // Before the core start-up or after its clean-up there is no allocator: nothing
    // is served, and a block released then is left to the process.
    uint8_t* AllocStreamBlock_(size_t parSize)
    {
      if (parSize == 0)
        return nullptr;
      TBuddyChunkAllocator* allocator = KovGlobal::sBuddyChunkAllocator;
      if (allocator == nullptr)
        ThrowBadAlloc(parSize);
      void* block = allocator->Allocate(parSize, Domain::TMemoryDomainTag::Domain);
      if (block == nullptr)
        ThrowBadAlloc(parSize);
      return static_cast<uint8_t*>(block);
    }

    void FreeStreamBlock_(uint8_t* parBlock)
    {
      if (parBlock != nullptr && KovGlobal::sBuddyChunkAllocator != nullptr)
        KovGlobal::sBuddyChunkAllocator->Deallocate(parBlock);
    }

    // Copies what there is of [parStart, parStart + parCount) of parSize bytes at
    // parMemory and zero-fills the rest of the destination.
    void CopyOutBounded_(void* parDestination, const uint8_t* parMemory, TStreamPos parSize, TStreamPos parStart, TStreamPos parCount)
    {
      const TStreamPos available = StreamHelpers::BytesAvailable(parStart, parSize, parCount);
      if (available != 0)
        std::memcpy(parDestination, parMemory + parStart, available);
      if (available < parCount)
        std::memset(static_cast<uint8_t*>(parDestination) + available, 0, parCount - available);
    }
  }

  estring TStream::InfoForDebug() const
  {
    return estring("no info");
  }

  // ---- provider ----

  TMemoryViewProvider::~TMemoryViewProvider()
  {
    InvalidateViews();
    TMemoryViewProvider* parent = FParentProvider.get();
    if (parent != nullptr && !parent->FSubProviders.empty())
      parent->FSubProviders.Erase_ReturnWasInContainer(this);
    for (TMemoryViewProvider* sub : FSubProviders)
      sub->FParentProvider = nullptr;
  }

  bool TMemoryViewProvider::HasViewSelfOrSubProviders() const noexcept
  {
    if (HasViews())
      return true;
    for (const TMemoryViewProvider* sub : FSubProviders)
      if (sub->HasViews())
        return true;
    return false;
  }

  void TMemoryViewProvider::ReferenceView(TMemoryView* parView) noexcept
  {
    if (parView == nullptr || parView->FMemoryViewProvider.get() != this || parView->FPrevView != nullptr || FFirstView == parView)
      return;
    parView->FNextView = FFirstView;
    if (FFirstView != nullptr)
      FFirstView->FPrevView = parView;
    FFirstView = parView;
    ++FFileViewCount;
  }

  void TMemoryViewProvider::ForgetView(TMemoryView* parView) noexcept
  {
    if (parView == nullptr || parView->FMemoryViewProvider.get() != this)
      return;
    if (parView->FPrevView != nullptr)
      parView->FPrevView->FNextView = parView->FNextView;
    else if (FFirstView == parView)
      FFirstView = parView->FNextView;
    if (parView->FNextView != nullptr)
      parView->FNextView->FPrevView = parView->FPrevView;
    --FFileViewCount;
    parView->Detach_();
    parView->InvalidateViews();
  }

  void TMemoryViewProvider::InvalidateViews() noexcept
  {
    // Depth first without recursion: a stale view's own views showed the same memory,
    // so they join the work list, linked through the same fields.
    TMemoryView* pending = FFirstView;
    FFirstView = nullptr;
    FFileViewCount = 0;
    while (pending != nullptr)
    {
      TMemoryView* view = pending;
      pending = view->FNextView;
      view->Detach_();
      TMemoryView* children = view->FFirstView;
      if (children != nullptr)
      {
        TMemoryView* last = children;
        while (last->FNextView != nullptr)
          last = last->FNextView;
        last->FNextView = pending;
        pending = children;
      }
      view->FFirstView = nullptr;
      view->FFileViewCount = 0;
    }
  }

  PMemoryViewProvider TMemoryViewProvider::MakeSubProvider(TStreamPos parStart, TStreamPos parCount)
  {
    PMemoryViewProvider sub = VirtualMakeSubProvider(parStart, parCount);
    if (!sub)
      return sub;
    FSubProviders.Insert_KeepOldIFN(sub.get());
    sub->FParentProvider = this;
    return sub;
  }

  void TMemoryViewProvider::Resize_IFN(TStreamPos parStart, TStreamPos parCount)
  {
    if (parCount > SIZE_MAX - parStart)
      ThrowBadAlloc(SIZE_MAX);
    if (parStart + parCount > SizeInBytes())
      VirtualResize(parStart + parCount);
  }

  void TMemoryViewProvider::TrunkAtLastPosition()
  {
    if (FWritePosition < SizeInBytes())
      VirtualResize(FWritePosition);
  }

  void TMemoryViewProvider::WriteBytesAtLastPosition_(const void* parData, size_t parByteCount)
  {
    if (parByteCount == 0)
      return;
    Resize_IFN(FWritePosition, parByteCount);
    PMemoryView view = MakeView(FWritePosition, parByteCount, false);
    if (view->Size() != parByteCount || view->IsReadOnly())
      return;
    view->Write(parData, parByteCount);
    FWritePosition += parByteCount;
  }

  // ---- memory streams ----

  PMemoryViewProvider TAbstractMemoryStream::VirtualMakeSubProvider(TStreamPos parStart, TStreamPos parCount)
  {
    PMemoryView view = MakeView(parStart, parCount, false);
    return PMemoryViewProvider(view.get());
  }

  PMemoryView TAbstractMemoryStream::MakeView(TStreamPos parStart, TStreamPos parCount, bool parReadOnly)
  {
    const TStreamPos size = SizeInBytes();
    const TStreamPos start = parStart < size ? parStart : size;
    const TStreamPos count = StreamHelpers::BytesAvailable(start, size, parCount);
    uint8_t* memory = Pointer();
    return PMemoryView(new TMemoryView(this, memory != nullptr ? memory + start : nullptr, count, parReadOnly || IsMemoryReadOnly_()));
  }

  void TAbstractMemoryStream::FillPod(void* parDestination, TStreamPos parStart, TStreamPos parCount)
  {
    CopyOutBounded_(parDestination, Pointer(), SizeInBytes(), parStart, parCount);
  }

  TMemoryStream::TMemoryStream(TStreamPos parSize)
  {
    uint8_t* block = AllocStreamBlock_(parSize);
    if (block != nullptr)
      std::memset(block, 0, parSize);
    FStorage.Set(block, parSize);
    FRealSize = parSize;
  }

  TMemoryStream::~TMemoryStream()
  {
    InvalidateViews();
    FreeStreamBlock_(FStorage.FData);
  }

  void TMemoryStream::SeekFrom(TStreamPos parOffset, int parWhence)
  {
    FPos = StreamHelpers::SeekTarget(FPos, FRealSize, parOffset, parWhence);
  }

  void TMemoryStream::Read(void* parDestination, TStreamPos parCount)
  {
    if (parCount == 0)
      return;
    CopyOutBounded_(parDestination, FStorage.FData, FRealSize, FPos, parCount);
    FPos += StreamHelpers::BytesAvailable(FPos, FRealSize, parCount);
  }

  TStreamPos TMemoryStream::TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult)
  {
    const TStreamPos available = StreamHelpers::BytesAvailable(FPos, FRealSize, parCount);
    outResult = StreamHelpers::EndsPast(FPos, FRealSize, parCount) ? TStreamError::FILE_TOO_SMALL : TStreamError::SUCCESS;
    if (available == 0)
      return 0;
    std::memcpy(parDestination, FStorage.FData + FPos, available);
    FPos += available;
    return available;
  }

  size_t TMemoryStream::GrownCapacity_(size_t parRequired) const noexcept
  {
    const size_t capacity = FStorage.FSize;
    const size_t grown = capacity > SIZE_MAX - capacity / 2 ? SIZE_MAX : capacity + capacity / 2;
    return parRequired > grown ? parRequired : grown;
  }

  void TMemoryStream::MoveStorage_(size_t parCapacity)
  {
    uint8_t* block = AllocStreamBlock_(parCapacity);
    const size_t keep = FRealSize < parCapacity ? FRealSize : parCapacity;
    if (keep != 0)
      std::memcpy(block, FStorage.FData, keep);
    InvalidateViews();
    FreeStreamBlock_(FStorage.FData);
    FStorage.Set(block, parCapacity);
  }

  void TMemoryStream::WriteGeneral_(const void* parSource, TStreamPos parCount)
  {
    if (parCount == 0)
      return;
    if (parCount > SIZE_MAX - FPos)
      ThrowBadAlloc(SIZE_MAX);
    const TStreamPos end = FPos + parCount;
    if (end > FStorage.FSize)
    {
      // The source may lie in the old block: copy it before that block goes.
      const size_t capacity = GrownCapacity_(end);
      uint8_t* block = AllocStreamBlock_(capacity);
      if (FRealSize != 0)
        std::memcpy(block, FStorage.FData, FRealSize);
      if (FPos > FRealSize)
        std::memset(block + FRealSize, 0, FPos - FRealSize);
      std::memcpy(block + FPos, parSource, parCount);
      InvalidateViews();
      FreeStreamBlock_(FStorage.FData);
      FStorage.Set(block, capacity);
    }
    else
    {
      if (FPos > FRealSize)
        std::memset(FStorage.FData + FRealSize, 0, FPos - FRealSize);
      std::memmove(FStorage.FData + FPos, parSource, parCount);
    }
    FPos = end;
    if (end > FRealSize)
      FRealSize = end;
  }

  void TMemoryStream::SetSize(TStreamPos parSize)
  {
    const size_t capacity = FStorage.FSize;
    if (parSize > capacity)
      MoveStorage_(GrownCapacity_(parSize));
    // Size 0 keeps the block: streams emptied every tick are refilled at once.
    else if (parSize != 0 && parSize < capacity - parSize)
      MoveStorage_(parSize);
    if (parSize > FRealSize)
      std::memset(FStorage.FData + FRealSize, 0, parSize - FRealSize);
    FRealSize = parSize;
  }

  // ---- views ----

  TMemoryView::TMemoryView(TMemoryViewProvider* parProvider) noexcept
    : FMemoryViewProvider(parProvider)
  {
    if (parProvider != nullptr)
      parProvider->ReferenceView(this);
  }

  TMemoryView::TMemoryView(TMemoryViewProvider* parProvider, uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
    : TSharedMemoryStream(parStorage, parSize, parReadOnly), FMemoryViewProvider(parProvider)
  {
    if (parProvider != nullptr)
      parProvider->ReferenceView(this);
    else
      TLWSharedMemoryStream::SetPointerAndSizeAndAccessPolicy(nullptr, 0, true);
  }

  TMemoryView::~TMemoryView()
  {
    if (TMemoryViewProvider* provider = FMemoryViewProvider.get())
      provider->ForgetView(this);
  }

  void TMemoryView::Detach_() noexcept
  {
    FMemoryViewProvider = nullptr;
    FPrevView = nullptr;
    FNextView = nullptr;
    TLWSharedMemoryStream::SetPointerAndSizeAndAccessPolicy(nullptr, 0, FReadOnly);
    FPos = 0;
  }
}
