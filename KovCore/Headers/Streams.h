// Byte streams: the TStream interface; TMemoryStream, the growable in-memory stream
// in which packets and replays are gathered; TSharedMemoryStream over memory the
// caller owns; and TMemoryView, a counted stream over a byte range of another
// provider, handed to a new owner without a copy. A view never outlives what it
// shows: when its provider dies or moves its storage, the view goes stale and reads
// as empty. Every read and write is bounded by the stream's size.
// Files: TNativeFileStream over an open descriptor, TFileMemoryStream holding the
// image of a file (or of a slice of one) that is written back when the link ends,
// and the file exceptions. A file stream never reports success after losing data:
// a failed transfer throws, a full volume as EVolumeFull.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/LWStreams.h"
#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/RawStorage.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  class TFileName;
  class TMemoryView;
  class TMemoryViewProvider;
  using PMemoryView = refptr<TMemoryView>;
  using PMemoryViewProvider = refptr<TMemoryViewProvider>;
  // Counts nothing: the provider a view or sub-provider was made from.
  using SMemoryViewProvider = safeptr<TMemoryViewProvider>;

  class TStream : public Meta::NonCopyable
  {
  public:
    virtual ~TStream() {}
    virtual estring InfoForDebug() const;
    virtual TStreamPos Size() const = 0;
    virtual TStreamPos Position() const = 0;
    // The position may be set beyond the end.
    virtual void Seek(TStreamPos parPosition) = 0;
    virtual void Read(void* parDestination, TStreamPos parCount) = 0;
    virtual TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) = 0;
    virtual void Write(const void* parSource, TStreamPos parCount) = 0;
    virtual void SetSize(TStreamPos parSize) = 0;
  };

  // The owner of memory that hands out views. It keeps the list of its open views so
  // that it can make them stale before its memory moves or goes away.
  class TMemoryViewProvider : public TWeakAndRefCountable
  {
  public:
    TMemoryViewProvider() noexcept = default;
    TMemoryViewProvider(const TMemoryViewProvider&) = delete;
    TMemoryViewProvider& operator=(const TMemoryViewProvider&) = delete;

    // Grows the memory to at least parSize bytes where the provider can; by default it cannot.
    virtual void VirtualResize(TStreamPos) {}
    virtual PMemoryViewProvider VirtualMakeSubProvider(TStreamPos parStart, TStreamPos parCount) = 0;
    // Makes every open view stale and leaves the parent's set of sub-providers.
    virtual ~TMemoryViewProvider();
    virtual TStreamPos SizeInBytes() const = 0;
    // A view of the range cut back to the memory there is.
    virtual PMemoryView MakeView(TStreamPos parStart, TStreamPos parCount, bool parReadOnly) = 0;
    // Copies the bytes there are from parStart, zero-filling the rest of the destination.
    virtual void FillPod(void* parDestination, TStreamPos parStart, TStreamPos parCount) = 0;
    virtual TAccessPolicy::OPENING_MODE AccessPolicy() const = 0;

    bool HasViews() const noexcept { return FFileViewCount != 0; }
    // This provider or one of its direct sub-providers has a view open.
    bool HasViewSelfOrSubProviders() const noexcept;
    uint32_t ViewCount() const noexcept { return FFileViewCount; }
    const TFastHashSet<TMemoryViewProvider*>& SubProviders() const noexcept { return FSubProviders; }
    TMemoryViewProvider* ParentProvider() const noexcept { return FParentProvider.get(); }

    // Called by a view made on this provider: counts it and keeps it in the list.
    void ReferenceView(TMemoryView* parView) noexcept;
    // Uncounts the view, which goes stale: this provider no longer answers for its memory.
    void ForgetView(TMemoryView* parView) noexcept;

    // A view of the whole memory.
    PMemoryView MakeView(bool parReadOnly) { return MakeView(0, SizeInBytes(), parReadOnly); }
    // A sub-provider over the range, listed in SubProviders() while it lives.
    PMemoryViewProvider MakeSubProvider(TStreamPos parStart, TStreamPos parCount);
    // Grows the memory to parStart + parCount bytes when it is smaller.
    void Resize_IFN(TStreamPos parStart, TStreamPos parCount);
    // Cuts the memory back to what WritePODAtLastPosition has appended.
    void TrunkAtLastPosition();
    // Appends parCount elements at the write position, growing the memory where the
    // provider can; when the memory cannot take them all, nothing is written and the
    // write position stays.
    template <class T>
    void WritePODAtLastPosition(T* parData, size_t parCount)
    {
      WriteBytesAtLastPosition_(parData, CheckedArrayBytes(parCount, sizeof(T)));
    }

    uint64_t FGranularity = 1;
    uint64_t FOffset = 0;
    // Where WritePODAtLastPosition appends next.
    uint64_t FWritePosition = 0;

  protected:
    // Makes every open view stale, and their own views in turn: called before the
    // memory they show moves or goes away.
    void InvalidateViews() noexcept;

  private:
    void WriteBytesAtLastPosition_(const void* parData, size_t parByteCount);

    uint32_t FFileViewCount = 0;
    TFastHashSet<TMemoryViewProvider*> FSubProviders;
    SMemoryViewProvider FParentProvider;
    // The open views, linked through their own fields.
    TMemoryView* FFirstView = nullptr;
  };

  // A stream over contiguous memory, and a provider of views of it.
  class TAbstractMemoryStream : public TStream, public TMemoryViewProvider
  {
  public:
    using TMemoryViewProvider::MakeView;

    // A writable view of the range, handed back as its provider part.
    PMemoryViewProvider VirtualMakeSubProvider(TStreamPos parStart, TStreamPos parCount) override;
    // The first byte of the memory; null while there is none.
    virtual uint8_t* Pointer() const = 0;
    virtual void SeekFrom(TStreamPos parOffset, int parWhence) = 0;
    PMemoryView MakeView(TStreamPos parStart, TStreamPos parCount, bool parReadOnly) override;
    void FillPod(void* parDestination, TStreamPos parStart, TStreamPos parCount) override;
    TStreamPos SizeInBytes() const override { return Size(); }
    TAccessPolicy::OPENING_MODE AccessPolicy() const override { return TAccessPolicy::READ_WRITE; }
    // Saves the bytes under the name through the virtual file system, which must exist;
    // throws EFileException "Unable to save file : " and the name when nothing can write it.
    void SaveToFile(const TFileName& parFileName) const;

  protected:
    // Views of memory that may not be written are read-only whatever their maker asks.
    virtual bool IsMemoryReadOnly_() const { return false; }
  };
  using PAbstractMemoryStream = refptr<TAbstractMemoryStream>;

  // The owning, growable memory stream. Its block grows by half again when a write
  // or SetSize needs more, and shrinks when the size falls under half the capacity;
  // SetSize(0) keeps the block, so a stream cleared and refilled allocates nothing.
  // Bytes that become part of the stream without being written read as zero.
  class TMemoryStream : public TAbstractMemoryStream
  {
  public:
    // parSize zero bytes, in a block of exactly that size.
    explicit TMemoryStream(TStreamPos parSize = 0);
    ~TMemoryStream() override;

    TStreamPos Size() const override { return FRealSize; }
    TStreamPos Position() const override { return FPos; }
    void Seek(TStreamPos parPosition) override { FPos = parPosition; }
    void SeekFrom(TStreamPos parOffset, int parWhence) override;
    // Copies what the stream holds from the position, zero-fills the rest of the
    // destination and advances past the bytes copied.
    void Read(void* parDestination, TStreamPos parCount) override;
    TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) override;
    // Grows the stream as needed; a gap left by a seek beyond the end reads as zero.
    void Write(const void* parSource, TStreamPos parCount) override
    {
      // Appending within the capacity, the common case, stays inline.
      if (FPos == FRealSize && parCount != 0 && parCount <= FStorage.FSize - FPos)
      {
        std::memmove(FStorage.FData + FPos, parSource, parCount);
        FPos += parCount;
        FRealSize = FPos;
        return;
      }
      WriteGeneral_(parSource, parCount);
    }
    // The position is left where it is.
    void SetSize(TStreamPos parSize) override;
    uint8_t* Pointer() const override { return FStorage.FData; }
    void VirtualResize(TStreamPos parSize) override { SetSize(parSize); }

    void SetDebugInfo(const estring&) {}
    TStreamPos Capacity() const noexcept { return FStorage.FSize; }

    KOV_DECLARE_POOL_ALLOCATION(TMemoryStream)

  private:
    void WriteGeneral_(const void* parSource, TStreamPos parCount);
    size_t GrownCapacity_(size_t parRequired) const noexcept;
    // Moves the bytes to a new block of parCapacity bytes; views go stale.
    void MoveStorage_(size_t parCapacity);

    TStreamPos FPos = 0;
    TRawStorageTmpl<buddychunk_allocator<uint8_t>> FStorage;
    TStreamPos FRealSize = 0;
  };
  using PMemoryStream = refptr<TMemoryStream>;

  // A memory stream over memory the caller owns and keeps alive for the stream's life.
  class TSharedMemoryStream : public TAbstractMemoryStream, public TLWSharedMemoryStream
  {
  public:
    TSharedMemoryStream() noexcept = default;
    TSharedMemoryStream(uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
      : TLWSharedMemoryStream(parStorage, parSize, parReadOnly)
    {
    }
    TSharedMemoryStream(const uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
      : TLWSharedMemoryStream(parStorage, parSize, parReadOnly)
    {
    }
    ~TSharedMemoryStream() override = default;

    TStreamPos Size() const override { return FSize; }
    TStreamPos Position() const override { return FPos; }
    void Seek(TStreamPos parPosition) override { FPos = parPosition; }
    void SeekFrom(TStreamPos parOffset, int parWhence) override { TLWSharedMemoryStream::SeekFrom(parOffset, parWhence); }
    void Read(void* parDestination, TStreamPos parCount) override { TLWSharedMemoryStream::Read(parDestination, parCount); }
    TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) override
    {
      return TLWSharedMemoryStream::TolerantRead(parDestination, parCount, outResult);
    }
    void Write(const void* parSource, TStreamPos parCount) override { TLWSharedMemoryStream::Write(parSource, parCount); }
    void SetSize(TStreamPos) override {}
    uint8_t* Pointer() const override { return FStorage; }

    // A new window; the views of the old one go stale first.
    void SetPointerAndSizeAndAccessPolicy(uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept
    {
      InvalidateViews();
      TLWSharedMemoryStream::SetPointerAndSizeAndAccessPolicy(parStorage, parSize, parReadOnly);
    }

    KOV_DECLARE_POOL_ALLOCATION(TSharedMemoryStream)

  protected:
    bool IsMemoryReadOnly_() const override { return FReadOnly; }
  };

  // A counted stream over a byte range of a provider's memory. It holds no reference
  // on the provider; the provider tells it when its memory moves or goes, and from
  // then on the view is stale: empty, without a provider.
  class TMemoryView : public TSharedMemoryStream
  {
  public:
    // An empty read-only window on the provider.
    explicit TMemoryView(TMemoryViewProvider* parProvider) noexcept;
    // The caller vouches that the range lies in the provider's memory; MakeView is the checked way.
    TMemoryView(TMemoryViewProvider* parProvider, uint8_t* parStorage, TStreamPos parSize, bool parReadOnly) noexcept;
    ~TMemoryView() override;

    TMemoryViewProvider* MemoryViewProvider() const noexcept { return FMemoryViewProvider.get(); }
    // The provider died or moved its memory: the view shows nothing.
    bool IsStale() const noexcept { return FMemoryViewProvider.get() == nullptr; }

    KOV_DECLARE_POOL_ALLOCATION(TMemoryView)

  private:
    friend class TMemoryViewProvider;
    // Drops the window and the provider link; the caller deals with the view's own views.
    void Detach_() noexcept;

    SMemoryViewProvider FMemoryViewProvider;
    TMemoryView* FPrevView = nullptr;
    TMemoryView* FNextView = nullptr;
  };

  // Makes providers on demand; implemented where providers are made.
  class TAbstractMemoryViewProviderMaker : public TWeakAndRefCountable
  {
  public:
    virtual ~TAbstractMemoryViewProviderMaker() {}
    virtual PMemoryViewProvider MakeMemoryViewProvider() = 0;
  };

  // ---- files ----

  // The text followed directly by the file name's text form ("MountingPoint:/a/b"
  // or "a/b"), as UTF-16. The code is not used.
  ewstring BuildMessageForEFileException(uint32_t parCode, const wchar_t* parText, const TFileName& parFileName);

  class EFileException : public EException
  {
  public:
    // The code is accepted and not kept.
    EFileException(uint32_t parCode, const wchar_t* parText, const TFileName& parFileName);
    ~EFileException() override;
  };

  // "File not found : " and the name.
  class EFileNotFound : public EFileException
  {
  public:
    explicit EFileNotFound(const TFileName& parFileName);
    EFileNotFound(uint32_t parCode, const TFileName& parFileName);
    ~EFileNotFound() override;
  };

  // "File mapping failed : " and the name.
  class EFileMappingFailed : public EFileException
  {
  public:
    explicit EFileMappingFailed(const TFileName& parFileName);
    EFileMappingFailed(uint32_t parCode, const TFileName& parFileName);
    ~EFileMappingFailed() override;
  };

  // "The volume is full".
  class EVolumeFull : public EFileException
  {
  public:
    EVolumeFull();
    ~EVolumeFull() override;
  };

  class EFileMappingViewFailed : public EException
  {
  public:
    explicit EFileMappingViewFailed(const ewstring& parMessage);
    ~EFileMappingViewFailed() override;
  };

  // A stream over an open file descriptor, which it closes when it dies. Every
  // transfer is carried out in full or throws: a full volume (ENOSPC, EDQUOT) as
  // EVolumeFull, any other failure as EFileException naming the system error.
  // Unlike a memory stream it cannot be sought before its start or past its end.
  class TNativeFileStream : public TStream, public TWeakAndRefCountable
  {
  public:
    // Takes the descriptor over (-1 for none). The name is not kept.
    TNativeFileStream(int parHandle, const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode);
    ~TNativeFileStream() override;

    estring InfoForDebug() const override;
    // The file position is left where it was. lseek failures come back as TStreamPos(-1).
    TStreamPos Size() const override;
    TStreamPos Position() const override;
    void Seek(TStreamPos parPosition) override;
    // Reads until parCount bytes or the end of the file; bytes past the end read as
    // zero. Throws EFileException when the system refuses the read.
    void Read(void* parDestination, TStreamPos parCount) override;
    // The bytes read; FILE_TOO_SMALL when the file ended first, FILE_NOT_AVAILABLE
    // when the system refused the read.
    TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) override;
    // Writes every byte or throws.
    void Write(const void* parSource, TStreamPos parCount) override;
    // ftruncate; throws EVolumeFull or EFileException when it fails.
    void SetSize(TStreamPos parSize) override;
    virtual TStreamPos SizeInBytes() const { return Size(); }
    // whence 0 from the start, 2 back from the end, else from the position; a target
    // before the start or past the end leaves the position unchanged.
    virtual void SeekFrom(TStreamPos parOffset, int parWhence);

    int Handle() const noexcept { return FHandle; }
    TAccessPolicy::OPENING_MODE Mode() const noexcept { return FMode; }

  private:
    int FHandle;
    TAccessPolicy::OPENING_MODE FMode;
  };
  using PNativeFileStream = refptr<TNativeFileStream>;

  // A memory stream holding the image of a file, or of the slice [offset, offset +
  // length) of one. SyncFromNativeFileStreamLinkIFN loads it (when the mode reads)
  // and links the file (when the mode writes); from then on it is an ordinary memory
  // stream, and the image is written back into the file when the link ends
  // (UnlinkFromFile or destruction). A whole-file image also sets the file's length;
  // a slice leaves it. A write-back that fails in the destructor is reported through
  // the dialog layer, since it cannot throw from there.
  class TFileMemoryStream : public TAbstractMemoryStream
  {
  public:
    class TFileMemoryStreamContent : public TMemoryStream
    {
    public:
      TFileMemoryStreamContent() = default;
      ~TFileMemoryStreamContent() override;
      KOV_DECLARE_POOL_ALLOCATION(TFileMemoryStreamContent)
    };

    // The whole file, or a slice from 0 of length 0 with FLAG_APPEND. The name is not kept.
    TFileMemoryStream(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode);
    // A slice when the mode has FLAG_APPEND or the offset or length is not 0.
    TFileMemoryStream(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, TStreamPos parOffset, TStreamPos parSizeInBytes);
    ~TFileMemoryStream() override;

    estring InfoForDebug() const override;
    TStreamPos Size() const override { return FUnderlyingMemoryStream.Size(); }
    TStreamPos Position() const override { return FUnderlyingMemoryStream.Position(); }
    void Seek(TStreamPos parPosition) override { FUnderlyingMemoryStream.Seek(parPosition); }
    void SeekFrom(TStreamPos parOffset, int parWhence) override { FUnderlyingMemoryStream.SeekFrom(parOffset, parWhence); }
    void Read(void* parDestination, TStreamPos parCount) override { FUnderlyingMemoryStream.Read(parDestination, parCount); }
    TStreamPos TolerantRead(void* parDestination, TStreamPos parCount, TStreamError::Type& outResult) override
    {
      return FUnderlyingMemoryStream.TolerantRead(parDestination, parCount, outResult);
    }
    void Write(const void* parSource, TStreamPos parCount) override;
    void SetSize(TStreamPos parSize) override;
    uint8_t* Pointer() const override { return FUnderlyingMemoryStream.Pointer(); }

    // Loads (when the mode reads) and links (when it writes); false, without a link,
    // when loading failed, with the reason in outResult.
    bool SyncFromNativeFileStreamLinkIFN(const PNativeFileStream& parFile, TStreamError::Type& outResult);
    // Loads only; true when the whole image was read.
    bool SyncFileToMem(const PNativeFileStream& parFile, TStreamError::Type& outResult);
    // Writes the image into the file: throws what the file's SetSize and Write throw.
    void SyncMemToFile(const PNativeFileStream& parFile);
    // Writes back when the mode writes, then drops the link. Call only while linked.
    // When the write-back throws, the link stays.
    void UnlinkFromFile();

    bool IsLinked() const noexcept { return !!FUnderlyingFileStream; }
    bool IsOpenedAsSlice() const noexcept { return FOpenedAsSlice; }

    KOV_DECLARE_POOL_ALLOCATION(TFileMemoryStream)

  private:
    // The content may have moved its block: views made on this stream go stale then.
    void InvalidateViewsIfMoved_(const uint8_t* parOldBlock);
    void Load_(TNativeFileStream& parFile, TStreamError::Type& outResult);

    bool FOpenedAsSlice;
    TAccessPolicy::OPENING_MODE FMode;
    PNativeFileStream FUnderlyingFileStream;
    TFileMemoryStreamContent FUnderlyingMemoryStream;
    TStreamPos FOffset;
    TStreamPos FSizeInBytes;
  };
  using PFileMemoryStream = refptr<TFileMemoryStream>;

  // The encoding named by the stream's byte-order mark, leaving the stream just
  // after the mark; without one (or with a null stream) UTF-8 at position 0. The
  // two-byte FF FE is tested first, so a UTF-32 little-endian mark reads as UTF-16.
  Encoding::Type GuessEncoding(TStream* stream);
}
