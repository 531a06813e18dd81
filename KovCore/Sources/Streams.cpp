/*
 * Provides byte streams over memory and over POSIX files, plus views that show ranges of a
 * provider's memory. A TMemoryViewProvider keeps its live views in an intrusive doubly linked list
 * and its sub-providers in a set. Whenever its storage moves or goes away, it detaches its views
 * so none keeps a stale pointer. TMemoryStream owns a block from the global buddy allocator that
 * grows by half again and shrinks when mostly unused. TNativeFileStream wraps a file descriptor
 * with looping reads and writes. TFileMemoryStream loads a file, or a slice of one, into a memory
 * stream and writes it back on unlink when opened for writing.
 */
#include "KovCore/Headers/Streams.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstring>
#include <unistd.h>

#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  namespace
  {
    // Before the core start-up or after its clean-up there is no allocator: nothing
    // is served, and a block released then is left to the process.
    uint8_t* AllocStreamBlock_(size_t parSize)
    {
      // A zero size asks nothing of the allocator, so empty streams hold a null block and their
      // callers must cope with a null data pointer.
      if (parSize == 0)
        return nullptr;
      TBuddyChunkAllocator* allocator = KovGlobal::sBuddyChunkAllocator;
      // A missing allocator and a failed allocation both end in ThrowBadAlloc with the requested
      // size, so a nonzero request never returns null.
      if (allocator == nullptr)
        ThrowBadAlloc(parSize);
      void* block = allocator->Allocate(parSize, Domain::TMemoryDomainTag::Domain);
      if (block == nullptr)
        ThrowBadAlloc(parSize);
      return static_cast<uint8_t*>(block);
    }

    void FreeStreamBlock_(uint8_t* parBlock)
    {
      // Null is skipped because zero-sized streams hold it.
      if (parBlock != nullptr && KovGlobal::sBuddyChunkAllocator != nullptr)
        KovGlobal::sBuddyChunkAllocator->Deallocate(parBlock);
    }

    // Copies what there is of [parStart, parStart + parCount) of parSize bytes at
    // parMemory and zero-fills the rest of the destination.
    void CopyOutBounded_(void* parDestination, const uint8_t* parMemory, TStreamPos parSize, TStreamPos parStart, TStreamPos parCount)
    {
      // With 10 bytes, start 8 and count 5, the 2 bytes that exist are copied and the last 3
      // destination bytes are zeroed, so all parCount bytes are written.
      const TStreamPos available = LWStreamsDetail_::BytesAvailable(parStart, parSize, parCount);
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
    // Views are detached first so none points into memory this provider is about to lose. The
    // provider then leaves its parent's set and clears its sub-providers' parent pointers, so
    // neither side later reaches a destroyed object.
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
    // Ignores null, views made for another provider, and views already linked (having a
    // predecessor or being the head), so a view is never counted twice. New views go to the head.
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
    // Only this provider's views are unlinked. The head moves on when the view has no predecessor.
    if (parView == nullptr || parView->FMemoryViewProvider.get() != this)
      return;
    if (parView->FPrevView != nullptr)
      parView->FPrevView->FNextView = parView->FNextView;
    else if (FFirstView == parView)
      FFirstView = parView->FNextView;
    if (parView->FNextView != nullptr)
      parView->FNextView->FPrevView = parView->FPrevView;
    // After unlinking, the view is detached so it shows no memory. Its own views, which showed
    // part of the same memory, are detached too.
    --FFileViewCount;
    parView->Detach_();
    parView->InvalidateViews();
  }

  void TMemoryViewProvider::InvalidateViews() noexcept
  {
    // Depth first without recursion: a stale view's own views showed the same memory,
    // so they join the work list, linked through the same fields.
    TMemoryView* pending = FFirstView;
    // The list and count are cleared up front, and the loop then takes every view reachable from
    // the old head.
    FFirstView = nullptr;
    FFileViewCount = 0;
    while (pending != nullptr)
    {
      TMemoryView* view = pending;
      // The next link is read before Detach_ clears it. For a list A→B where A has views a1→a2,
      // pending becomes a1→a2→B after A, so children come before siblings.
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
      // The children were moved into pending, so the view's own list is emptied here; Detach_
      // leaves FFirstView alone.
      view->FFirstView = nullptr;
      view->FFileViewCount = 0;
    }
  }

  PMemoryViewProvider TMemoryViewProvider::MakeSubProvider(TStreamPos parStart, TStreamPos parCount)
  {
    // A provider may decline by returning an empty pointer. Only a real sub-provider is registered
    // and given this as parent, which both destructors use to unlink.
    PMemoryViewProvider sub = VirtualMakeSubProvider(parStart, parCount);
    if (!sub)
      return sub;
    FSubProviders.Insert_KeepOldIFN(sub.get());
    sub->FParentProvider = this;
    return sub;
  }

  void TMemoryViewProvider::Resize_IFN(TStreamPos parStart, TStreamPos parCount)
  {
    // Rejects a range whose end would overflow size_t. This method only ever grows the provider.
    if (parCount > SIZE_MAX - parStart)
      ThrowBadAlloc(SIZE_MAX);
    if (parStart + parCount > SizeInBytes())
      VirtualResize(parStart + parCount);
  }

  void TMemoryViewProvider::TrunkAtLastPosition()
  {
    // Cuts the provider back to what WriteBytesAtLastPosition_ has written. A size at or below
    // that position is left as it is.
    if (FWritePosition < SizeInBytes())
      VirtualResize(FWritePosition);
  }

  void TMemoryViewProvider::WriteBytesAtLastPosition_(const void* parData, size_t parByteCount)
  {
    if (parByteCount == 0)
      return;
    // The view covers exactly the bytes to write. When growth fell short or the memory is
    // read-only, the call returns silently and the write position stays put.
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
    // A memory stream's sub-provider is a writable view on the range that shares the stream's
    // bytes.
    PMemoryView view = MakeView(parStart, parCount, false);
    return PMemoryViewProvider(view.get());
  }

  PMemoryView TAbstractMemoryStream::MakeView(TStreamPos parStart, TStreamPos parCount, bool parReadOnly)
  {
    const TStreamPos size = SizeInBytes();
    // Start is clamped to the size so the view's pointer never lies past the end of the block. A
    // null block gives a null view pointer, not an offset from null.
    const TStreamPos start = parStart < size ? parStart : size;
    const TStreamPos count = LWStreamsDetail_::BytesAvailable(start, size, parCount);
    uint8_t* memory = Pointer();
    return PMemoryView(new TMemoryView(this, memory != nullptr ? memory + start : nullptr, count, parReadOnly || IsMemoryReadOnly_()));
  }

  void TAbstractMemoryStream::FillPod(void* parDestination, TStreamPos parStart, TStreamPos parCount)
  {
    CopyOutBounded_(parDestination, Pointer(), SizeInBytes(), parStart, parCount);
  }

  TMemoryStream::TMemoryStream(TStreamPos parSize)
  {
    // A fresh stream is zero-filled over its whole size; size 0 keeps a null block.
    uint8_t* block = AllocStreamBlock_(parSize);
    if (block != nullptr)
      std::memset(block, 0, parSize);
    FStorage.Set(block, parSize);
    FRealSize = parSize;
  }

  TMemoryStream::~TMemoryStream()
  {
    // Views go before the block is freed so none is left pointing at released memory.
    InvalidateViews();
    FreeStreamBlock_(FStorage.FData);
  }

  void TMemoryStream::SeekFrom(TStreamPos parOffset, int parWhence)
  {
    FPos = LWStreamsDetail_::SeekTarget(FPos, FRealSize, parOffset, parWhence);
  }

  void TMemoryStream::Read(void* parDestination, TStreamPos parCount)
  {
    if (parCount == 0)
      return;
    // Bytes past the end arrive as zeros, but FPos moves only over the bytes that existed.
    CopyOutBounded_(parDestination, FStorage.FData, FRealSize, FPos, parCount);
    FPos += LWStreamsDetail_::BytesAvailable(FPos, FRealSize, parCount);
  }

  TStreamPos TMemoryStream::TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult)
  {
    const TStreamPos available = LWStreamsDetail_::BytesAvailable(FPos, FRealSize, parCount);
    // The status flags a request running past the end even when part of it was copied; the return
    // value says how much was copied.
    outResult = LWStreamsDetail_::EndsPast(FPos, FRealSize, parCount) ? TStreamError::FILE_TOO_SMALL : TStreamError::SUCCESS;
    if (available == 0)
      return 0;
    std::memcpy(parDestination, FStorage.FData + FPos, available);
    FPos += available;
    return available;
  }

  size_t TMemoryStream::GrownCapacity_(size_t parRequired) const noexcept
  {
    const size_t capacity = FStorage.FSize;
    // Grows by half again and saturates at SIZE_MAX. Capacity 100 gives 150, so a need of 120 gets
    // 150 and a need of 200 gets 200.
    const size_t grown = capacity > SIZE_MAX - capacity / 2 ? SIZE_MAX : capacity + capacity / 2;
    return parRequired > grown ? parRequired : grown;
  }

  void TMemoryStream::MoveStorage_(size_t parCapacity)
  {
    uint8_t* block = AllocStreamBlock_(parCapacity);
    // Keeps as much content as fits. FRealSize is not changed here, so the caller sets it. Views
    // are dropped because they point into the old block.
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
    // An overflowing end position is refused before any allocation.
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
      // A position past the end, after a seek, leaves a gap. The gap is zeroed so no leftover
      // bytes become readable.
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
      // memmove, because the source may overlap this same block, for example when it comes from a
      // view of this stream.
      std::memmove(FStorage.FData + FPos, parSource, parCount);
    }
    // With FRealSize 10, FPos 15 and 4 bytes, bytes 10..14 are zeroed and 15..18 written, and FPos
    // and FRealSize become 19.
    FPos = end;
    if (end > FRealSize)
      FRealSize = end;
  }

  void TMemoryStream::SetSize(TStreamPos parSize)
  {
    // The stream shrinks to an exact-size block only when the new size is below the space left
    // over. Capacity 100 with size 40 moves (40 < 60); size 50 stays (50 < 50 fails).
    const size_t capacity = FStorage.FSize;
    if (parSize > capacity)
      MoveStorage_(GrownCapacity_(parSize));
    // Size 0 keeps the block: streams emptied every tick are refilled at once.
    else if (parSize != 0 && parSize < capacity - parSize)
      MoveStorage_(parSize);
    // Bytes gained by growth are zeroed, so a grown stream never exposes old content.
    if (parSize > FRealSize)
      std::memset(FStorage.FData + FRealSize, 0, parSize - FRealSize);
    FRealSize = parSize;
  }

  // ---- views ----

  TMemoryView::TMemoryView(TMemoryViewProvider* parProvider) noexcept
    : FMemoryViewProvider(parProvider)
  {
    // A view registers itself so its provider can detach it when the memory goes away.
    if (parProvider != nullptr)
      parProvider->ReferenceView(this);
  }

  TMemoryView::TMemoryView(TMemoryViewProvider* parProvider, uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
    : TSharedMemoryStream(parStorage, parSize, parReadOnly), FMemoryViewProvider(parProvider)
  {
    // Without a provider, the view shows nothing and is read-only, whatever storage was passed.
    if (parProvider != nullptr)
      parProvider->ReferenceView(this);
    else
      TLWSharedMemoryStream::SetPointerAndSizeAndAccessPolicy(nullptr, 0, true);
  }

  TMemoryView::~TMemoryView()
  {
    // Unlinks only while still attached; a view its provider already detached has a null provider.
    if (TMemoryViewProvider* provider = FMemoryViewProvider.get())
      provider->ForgetView(this);
  }

  void TMemoryView::Detach_() noexcept
  {
    FMemoryViewProvider = nullptr;
    FPrevView = nullptr;
    FNextView = nullptr;
    // Null pointer and size 0 keep any later read or write of a stale view away from the old
    // memory. The read-only policy stays as it was.
    TLWSharedMemoryStream::SetPointerAndSizeAndAccessPolicy(nullptr, 0, FReadOnly);
    FPos = 0;
  }

  // ---- file exceptions ----

  ewstring BuildMessageForEFileException(uint32_t, const wchar_t* parText, const TFileName& parFileName)
  {
    ewstring message;
    // The message is the given text, when there is any, followed by the file name, which ToCString
    // writes into a 4096-character buffer.
    if (parText != nullptr && parText[0] != L'\0')
      message = ewstring(parText);
    char name[4096];
    parFileName.ToCString(name, sizeof(name));
    message += to_wstring(estring(name));
    return message;
  }

  EFileException::EFileException(uint32_t parCode, const wchar_t* parText, const TFileName& parFileName)
    : EException(to_string(BuildMessageForEFileException(parCode, parText, parFileName)))
  {
  }
  EFileException::~EFileException() {}

  EFileNotFound::EFileNotFound(const TFileName& parFileName) : EFileException(0, L"File not found : ", parFileName) {}
  EFileNotFound::EFileNotFound(uint32_t parCode, const TFileName& parFileName) : EFileException(parCode, L"File not found : ", parFileName) {}
  EFileNotFound::~EFileNotFound() {}

  EFileMappingFailed::EFileMappingFailed(const TFileName& parFileName) : EFileException(0, L"File mapping failed : ", parFileName) {}
  EFileMappingFailed::EFileMappingFailed(uint32_t parCode, const TFileName& parFileName)
    : EFileException(parCode, L"File mapping failed : ", parFileName)
  {
  }
  EFileMappingFailed::~EFileMappingFailed() {}

  EVolumeFull::EVolumeFull() : EFileException(0, L"The volume is full", TFileName()) {}
  EVolumeFull::~EVolumeFull() {}

  EFileMappingViewFailed::EFileMappingViewFailed(const ewstring& parMessage) : EException(parMessage) {}
  EFileMappingViewFailed::~EFileMappingViewFailed() {}

  // ---- native file stream ----

  namespace
  {
    // One system call moves at most this much; larger transfers loop.
    constexpr size_t MAX_TRANSFER_ = size_t(1) << 30;

    // ENOSPC and EDQUOT are a full volume; anything else names the system error.
    [[noreturn]] void ThrowFileError_(const char* parWhat, int parError)
    {
      // A full volume or an exceeded quota becomes EVolumeFull, so callers can tell it apart. Any
      // other error gives the caller's label followed by the system's description, truncated to
      // fit 256 characters.
      if (parError == ENOSPC || parError == EDQUOT)
        throw EVolumeFull();
      char text[256];
      std::snprintf(text, sizeof(text), "%s: %s", parWhat, std::strerror(parError));
      const ewstring wide = to_wstring(estring(text));
      throw EFileException(0, wide.c_str(), TFileName());
    }

    // Reads until parCount bytes, the end of the file or a failure; returns the bytes
    // read and sets outError (0 when none).
    TStreamPos ReadFully_(int parHandle, void* parDestination, TStreamPos parCount, int& outError)
    {
      outError = 0;
      uint8_t* out = static_cast<uint8_t*>(parDestination);
      TStreamPos done = 0;
      do
      {
        // Each call asks for at most MAX_TRANSFER_ bytes.
        const size_t chunk = parCount - done < MAX_TRANSFER_ ? parCount - done : MAX_TRANSFER_;
        const ssize_t got = ::read(parHandle, out + done, chunk);
        if (got < 0)
        {
          // An interrupted call is retried, and any other error stops with the bytes read so far.
          // Because this is a do-while, a zero count still issues one zero-length read.
          if (errno == EINTR)
            continue;
          outError = errno;
          break;
        }
        if (got == 0)
          break;
        done += size_t(got);
      } while (done < parCount);
      return done;
    }
  }

  TNativeFileStream::TNativeFileStream(int parHandle, const TFileName&, TAccessPolicy::OPENING_MODE parMode)
    : FHandle(parHandle), FMode(parMode)
  {
  }

  TNativeFileStream::~TNativeFileStream()
  {
    if (FHandle != -1)
      ::close(FHandle);
  }

  estring TNativeFileStream::InfoForDebug() const { return estring("<Unavailable>"); }

  TStreamPos TNativeFileStream::Size() const
  {
    // Measures by seeking to the end and back, so the position is unchanged. A failing lseek
    // yields TStreamPos(-1), which Load_ treats as unmeasurable.
    const off_t saved = ::lseek(FHandle, 0, SEEK_CUR);
    const off_t end = ::lseek(FHandle, 0, SEEK_END);
    ::lseek(FHandle, saved, SEEK_SET);
    return TStreamPos(end);
  }

  TStreamPos TNativeFileStream::Position() const { return TStreamPos(::lseek(FHandle, 0, SEEK_CUR)); }

  void TNativeFileStream::Seek(TStreamPos parPosition) { ::lseek(FHandle, off_t(parPosition), SEEK_SET); }

  void TNativeFileStream::SeekFrom(TStreamPos parOffset, int parWhence)
  {
    const TStreamPos size = Size();
    TStreamPos target;
    // Whence 0 counts from the start, 2 counts back from the end by parOffset, and anything else
    // is relative to the current position. A target outside [0, size] is ignored without error:
    // with size 100, whence 2 and offset 150, the unsigned result wraps, reads as negative and the
    // seek is skipped.
    if (parWhence == 0)
      target = parOffset;
    else if (parWhence == 2)
      target = size - parOffset;
    else
      target = Position() + parOffset;
    if (static_cast<ptrdiff_t>(target) < 0 || target > size)
      return;
    Seek(target);
  }

  void TNativeFileStream::Read(void* parDestination, TStreamPos parCount)
  {
    int error = 0;
    const TStreamPos done = ReadFully_(FHandle, parDestination, parCount, error);
    // Errors throw. A short read at end of file leaves the rest of the destination zeroed instead.
    if (error != 0)
      ThrowFileError_("Read failed", error);
    if (done < parCount)
      std::memset(static_cast<uint8_t*>(parDestination) + done, 0, parCount - done);
  }

  TStreamPos TNativeFileStream::TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult)
  {
    int error = 0;
    const TStreamPos done = ReadFully_(FHandle, parDestination, parCount, error);
    // A system error outranks a short read.
    if (error != 0)
      outResult = TStreamError::FILE_NOT_AVAILABLE;
    else if (done < parCount)
      outResult = TStreamError::FILE_TOO_SMALL;
    else
      outResult = TStreamError::SUCCESS;
    return done;
  }

  void TNativeFileStream::Write(const void* parSource, TStreamPos parCount)
  {
    const uint8_t* in = static_cast<const uint8_t*>(parSource);
    TStreamPos done = 0;
    // Loops in chunks of at most MAX_TRANSFER_ until every byte is taken or an error throws.
    while (done < parCount)
    {
      const size_t chunk = parCount - done < MAX_TRANSFER_ ? parCount - done : MAX_TRANSFER_;
      const ssize_t put = ::write(FHandle, in + done, chunk);
      if (put < 0)
      {
        if (errno == EINTR)
          continue;
        ThrowFileError_("Write failed", errno);
      }
      // No progress without an error: the device takes no more.
      if (put == 0)
        ThrowFileError_("Write failed", ENOSPC);
      done += size_t(put);
    }
  }

  void TNativeFileStream::SetSize(TStreamPos parSize)
  {
    // A size beyond off_t would wrap in the cast, so it is refused as too large.
    if (parSize > TStreamPos(std::numeric_limits<off_t>::max()))
      ThrowFileError_("Truncate failed", EFBIG);
    while (::ftruncate(FHandle, off_t(parSize)) != 0)
      if (errno != EINTR)
        ThrowFileError_("Truncate failed", errno);
  }

  // ---- file memory stream ----

  namespace
  {
    bool HasFlag_(TAccessPolicy::OPENING_MODE parMode, TAccessPolicy::OPENING_MODE_FLAGS parFlag) { return (int(parMode) & int(parFlag)) != 0; }
  }

  TFileMemoryStream::TFileMemoryStreamContent::~TFileMemoryStreamContent() {}

  // Only the append flag makes this a slice; otherwise the whole file is loaded and written back.
  TFileMemoryStream::TFileMemoryStream(const TFileName&, TAccessPolicy::OPENING_MODE parMode)
    : FOpenedAsSlice(HasFlag_(parMode, TAccessPolicy::FLAG_APPEND)), FMode(parMode), FOffset(0), FSizeInBytes(0)
  {
  }

  // An explicit offset or size also marks a slice. Loading then reads FSizeInBytes bytes from
  // FOffset, and write-back leaves the rest of the file alone.
  TFileMemoryStream::TFileMemoryStream(const TFileName&, TAccessPolicy::OPENING_MODE parMode, TStreamPos parOffset, TStreamPos parSizeInBytes)
    : FOpenedAsSlice(HasFlag_(parMode, TAccessPolicy::FLAG_APPEND) || parOffset != 0 || parSizeInBytes != 0),
      FMode(parMode),
      FOffset(parOffset),
      FSizeInBytes(parSizeInBytes)
  {
  }

  TFileMemoryStream::~TFileMemoryStream()
  {
    if (FUnderlyingFileStream)
    {
      // A destructor must not throw, so a failed write-back is caught and shown in a dialog.
      try
      {
        UnlinkFromFile();
      }
      catch (const std::exception& e)
      {
        // Nothing can be thrown from here: the loss is reported, not hidden.
        TKovDialogHelper(nullptr, __LINE__, 1, 1, "File write-back failed", false)("Writing a file image back failed, its changes are lost: %1",
                                                                                    e.what());
      }
      // Cleared even after a failure, so the file stream is let go.
      FUnderlyingFileStream = nullptr;
    }
    // Views go last, once no write-back can touch the memory.
    InvalidateViews();
  }

  estring TFileMemoryStream::InfoForDebug() const { return estring("<Unavailable>"); }

  void TFileMemoryStream::InvalidateViewsIfMoved_(const uint8_t* parOldBlock)
  {
    // The underlying stream may move its block when it grows or shrinks. Views are dropped only
    // when the pointer actually changed, so in-place writes keep them valid.
    if (FUnderlyingMemoryStream.Pointer() != parOldBlock)
      InvalidateViews();
  }

  void TFileMemoryStream::Write(const void* parSource, TStreamPos parCount)
  {
    const uint8_t* old = FUnderlyingMemoryStream.Pointer();
    FUnderlyingMemoryStream.Write(parSource, parCount);
    InvalidateViewsIfMoved_(old);
  }

  void TFileMemoryStream::SetSize(TStreamPos parSize)
  {
    const uint8_t* old = FUnderlyingMemoryStream.Pointer();
    FUnderlyingMemoryStream.SetSize(parSize);
    InvalidateViewsIfMoved_(old);
  }

  void TFileMemoryStream::Load_(TNativeFileStream& parFile, TStreamError::Type& outResult)
  {
    // A slice uses its stored size; a whole file is measured.
    const TStreamPos size = FOpenedAsSlice ? FSizeInBytes : parFile.Size();
    if (size == TStreamPos(-1))
    {
      // The file cannot even be measured.
      SetSize(0);
      outResult = TStreamError::FILE_NOT_AVAILABLE;
      return;
    }
    // The memory stream is rewound and sized before the read, which goes straight into its block
    // from its start. A short file reports FILE_TOO_SMALL through outResult.
    FUnderlyingMemoryStream.Seek(0);
    SetSize(size);
    parFile.Seek(FOffset);
    parFile.TolerantRead(FUnderlyingMemoryStream.Pointer(), size, outResult);
  }

  bool TFileMemoryStream::SyncFromNativeFileStreamLinkIFN(const PNativeFileStream& parFile, TStreamError::Type& outResult)
  {
    outResult = TStreamError::SUCCESS;
    // Loading happens only in read mode, and a failed load returns before linking. Only write mode
    // keeps the file, so UnlinkFromFile or the destructor can write the image back.
    if (HasFlag_(FMode, TAccessPolicy::FLAG_READ))
    {
      Load_(*parFile, outResult);
      if (outResult != TStreamError::SUCCESS)
        return false;
    }
    if (HasFlag_(FMode, TAccessPolicy::FLAG_WRITE))
      FUnderlyingFileStream = parFile;
    return true;
  }

  bool TFileMemoryStream::SyncFileToMem(const PNativeFileStream& parFile, TStreamError::Type& outResult)
  {
    Load_(*parFile, outResult);
    return outResult == TStreamError::SUCCESS;
  }

  void TFileMemoryStream::SyncMemToFile(const PNativeFileStream& parFile)
  {
    // A whole-file image sets the file to its own size first, so no old tail remains. A slice is
    // written over its range without resizing. The memory stream is rewound afterwards.
    if (!FOpenedAsSlice)
      parFile->SetSize(FUnderlyingMemoryStream.Size());
    parFile->Seek(FOffset);
    parFile->Write(FUnderlyingMemoryStream.Pointer(), FUnderlyingMemoryStream.Size());
    FUnderlyingMemoryStream.Seek(0);
  }

  void TFileMemoryStream::UnlinkFromFile()
  {
    // Writes back only in write mode; the link is dropped either way.
    if (HasFlag_(FMode, TAccessPolicy::FLAG_WRITE))
      SyncMemToFile(FUnderlyingFileStream);
    FUnderlyingFileStream = nullptr;
  }

  Encoding::Type GuessEncoding(TStream* stream)
  {
    // A null stream defaults to UTF-8 without seeking.
    if (stream == nullptr)
      return Encoding::utf_8;
    u8 head[4] = {0, 0, 0, 0};
    stream->Seek(0);
    const TStreamPos size = stream->Size();
    // Reads at most 4 bytes. A shorter stream reads only what it has, and the rest of head stays
    // zero.
    const u32 n = size < 4 ? static_cast<u32>(size) : 4;
    stream->Read(head, n);

    // Each result leaves the stream just after the mark it found, or at 0 when none matched, so
    // text reading can start at once.
    const auto found = [stream](Encoding::Type parEncoding, TStreamPos parSkip) {
      stream->Seek(parSkip);
      return parEncoding;
    };
    // The 3-byte UTF-8 mark is checked first, then the two UTF-16 marks, then, with 4 bytes, the
    // UTF-32 marks. A stream of fewer than 2 bytes is taken as UTF-8.
    if (n >= 3 && CompareBOM(GetBOM(Encoding::utf_8), head, n))
      return found(Encoding::utf_8, 3);
    if (n < 2)
      return found(Encoding::utf_8, 0);
    if (CompareBOM(GetBOM(Encoding::utf_le_16), head, n))
      return found(Encoding::utf_le_16, 2);
    if (CompareBOM(GetBOM(Encoding::utf_be_16), head, n))
      return found(Encoding::utf_be_16, 2);
    if (n == 4)
    {
      if (CompareBOM(GetBOM(Encoding::utf_le_32), head, n))
        return found(Encoding::utf_le_32, 4);
      if (CompareBOM(GetBOM(Encoding::utf_be_32), head, n))
        return found(Encoding::utf_be_32, 4);
    }
    return found(Encoding::utf_8, 0);
  }
}
