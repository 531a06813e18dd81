// The process-wide virtual file system. A table of mounting points, each bound to a
// file-system component, answers for names "MountingPoint:path": whether a file
// exists, its size and age, opening it as a memory stream, a native file stream or a
// read handle, saving, deleting and listing. A name with a mounting point goes to
// that point's component (the first entry when a point is mounted twice); a name
// without one is offered to every component in mount order and the first that
// answers wins. Tolerant operations (_IFP, _ROK) return null or false; the others
// show a dialog and throw. A corrupt file ends the process; other critical stream
// errors go to the top of a stack of handlers.
// Also here: the component interface, the union component that stacks several, the
// sorted duplicate-free name set that listings are gathered in, and the interface of
// the critical-error handlers. Leaf components (a folder on disk, a data pack) are
// supplied by whoever mounts them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/LWStreams.h"
#include "KovCore/Headers/NonCopyable.h"
#include "KovCore/Headers/ReadWriteLocks.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/Streams.h"
#include "KovCore/Headers/VectorWithInSituStorage.h"

namespace Kovan
{
  class TFileNameAndAssociatedStringSet;

  // An open file as a component hands it out; the file system passes it back unchanged.
  class TAbstractReadHandle
  {
  public:
    virtual ~TAbstractReadHandle() {}
  };

  // What every mountable file source implements. The opening operations always store
  // an error: SUCCESS with a result; FILE_CORRUPTED for a damaged file; a value with
  // the CRITICAL_ERROR bit for a failure to report; FILE_NOT_FOUND or NOT_SUPPORTED
  // otherwise. Components are read by several threads at once under a shared lock.
  class TAbstractFileSystemComponent : public Meta::NonCopyable
  {
  public:
    virtual ~TAbstractFileSystemComponent() {}
    virtual bool FileExist(const TFileNameWithoutMountingPoint& parFileName) const = 0;
    // Either pointer may be null.
    virtual bool FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge) const = 0;
    virtual TAbstractReadHandle* OpenReadHandle_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamError::Type& parError) const = 0;
    virtual PAbstractMemoryStream OpenFile_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                               TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize,
                                               TStreamError::Type& parError) const = 0;
    virtual PNativeFileStream OpenFileDirect_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                                 TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize,
                                                 TStreamError::Type& parError) const = 0;
    virtual bool DeleteFile_ROK(const TFileNameWithoutMountingPoint& parFileName) const = 0;
    // Adds the directory's files with the extension (and, recursing, those below it).
    virtual void FillFileSet(TFileNameAndAssociatedStringSet& fileSet, const TDirectoryNameWithoutMountingPoint& parDirectory,
                             const TFileExtension& parExtension, bool parRecursive) const = 0;
    virtual bool IsWritable() const = 0;
    // The directory shown, for messages; empty by default.
    virtual TDirectoryName MountingDirectoryForInfoIFP() const { return TDirectoryName(); }
  };

  // Several components tried in order; the first that succeeds answers. Owns them.
  class TFileSystemComponentUnion : public TAbstractFileSystemComponent
  {
  public:
    TFileSystemComponentUnion() {}
    ~TFileSystemComponentUnion() override;
    // Deletes the union but not its sub-components.
    static void DeleteKeepSubComponents(TFileSystemComponentUnion* parFileSystemToDelete);

    void AddFileSystemComponent(const TAbstractFileSystemComponent* parComponent);
    void InsertFirstPlaceFileSystemComponent(const TAbstractFileSystemComponent* parComponent);
    // Removes the first occurrence without deleting it; the component must be listed.
    void RemoveFileSystemComponent(const TAbstractFileSystemComponent* parComponent);
    // Deletes the component at the index and puts the new one in its place.
    void ReplaceComponentDeleteOldOne(const uint32_t parIndex, const TAbstractFileSystemComponent* parComponent);
    size_t NbFileSystemComponent() const { return FSubComponents.size(); }
    const TAbstractFileSystemComponent* GetFileSystemComponent(size_t parIndex) const { return FSubComponents[parIndex]; }

    bool FileExist(const TFileNameWithoutMountingPoint& parFileName) const override;
    bool FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge) const override;
    TAbstractReadHandle* OpenReadHandle_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamError::Type& parError) const override;
    PAbstractMemoryStream OpenFile_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                       TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize, TStreamError::Type& parError) const override;
    PNativeFileStream OpenFileDirect_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                         TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize,
                                         TStreamError::Type& parError) const override;
    bool DeleteFile_ROK(const TFileNameWithoutMountingPoint& parFileName) const override;
    void FillFileSet(TFileNameAndAssociatedStringSet& fileSet, const TDirectoryNameWithoutMountingPoint& parDirectory,
                     const TFileExtension& parExtension, bool parRecursive) const override;
    bool IsWritable() const override;
    TDirectoryName MountingDirectoryForInfoIFP() const override;

  private:
    evector<const TAbstractFileSystemComponent*> FSubComponents;
  };

  // One listed name, followed in the same block by its NUL-terminated text.
  struct TFileNameAndAssociatedString
  {
    TFileName FFileName;
    const char* AssociatedString() const { return reinterpret_cast<const char*>(this + 1); }
  };

  // Names gathered by a listing, kept sorted by their text ignoring ASCII case; a name
  // equal to one already in the set (ignoring case) is dropped, the first spelling
  // stays. Filled and destroyed on one thread.
  class TFileNameAndAssociatedStringSet
  {
  public:
    explicit TFileNameAndAssociatedStringSet(const TMountingPoint& parMountingPoint) : FMountingPoint(parMountingPoint) {}
    ~TFileNameAndAssociatedStringSet();
    TFileNameAndAssociatedStringSet(const TFileNameAndAssociatedStringSet&) = delete;
    TFileNameAndAssociatedStringSet& operator=(const TFileNameAndAssociatedStringSet&) = delete;

    // The name's path is parOptionalFileName when given, else the text parsed (which
    // throws EInvalidFileName for a refused character, leaving the set as it was).
    void Insert(const char* parFileNameAsString, const TFileNameWithoutMountingPoint* parOptionalFileName);
    evector<TFileName> ToFileNameVector() const;
    size_t size() const { return FVector.size(); }

  private:
    TVectorWithInSituStorage<const TFileNameAndAssociatedString*, 128, thread_local_allocator<const TFileNameAndAssociatedString*>> FVector;
    TMountingPoint FMountingPoint;
  };

  // Receives the critical errors of the file system while it is on top of its stack.
  class TFileSystemCriticalErrorHandler
  {
  public:
    TFileSystemCriticalErrorHandler() {}
    virtual void OnCriticalError(const TFileName& parFileName, const ewstring& parMessage) = 0;

    bool FRegistered = false;

  protected:
    ~TFileSystemCriticalErrorHandler() {}
  };

  // "Mouting point not found! : " and the mounting point's name.
  class EMountingPointNotFound : public EException
  {
  public:
    explicit EMountingPointNotFound(const TMountingPoint& parMountingPoint);
    ~EMountingPointNotFound() override;

    TMountingPoint FMountingPoint;
  };

  class TVirtualFileSystem : public Meta::TSingleton<TVirtualFileSystem, false>
  {
  public:
    using TAbstractFileSystemComponents = evector<KovPair<TMountingPoint, TAbstractFileSystemComponent*>>;

    TVirtualFileSystem();
    // Deletes every mounted component.
    ~TVirtualFileSystem() override;

    // Appends the pair, owned from now on; no check for an entry of the same point.
    void Mount(const TMountingPoint& index, TAbstractFileSystemComponent* component, bool parListFiles = false);
    // Deletes the first matching entry's component and removes the entry.
    void Unmount(const TMountingPoint& parComponentName);
    // Puts the component in the first matching entry and hands back the one it replaces;
    // null, mounting nothing, when no entry matches.
    TAbstractFileSystemComponent* ChangeMountIFP(const TMountingPoint& index, TAbstractFileSystemComponent* component);

    TAbstractFileSystemComponent* GetFileSystemComponentForMountingPointIFP(const TMountingPoint& parMountingPoint);
    // Throws EMountingPointNotFound.
    TAbstractFileSystemComponent& GetFileSystemComponentForMountingPoint(const TMountingPoint& parMountingPoint);
    // The name's mounting point's component, or without one the first that has the file.
    TAbstractFileSystemComponent* GetFileSystemComponent_IFP(const TFileName& filename);
    TAbstractFileSystemComponent& GetFirstWritableComponent();
    TMutexRW& CriticalSection() { return FCriticalSection; }

    bool FileExist(const TFileName& parFileName);
    bool FileSizeAndAge_IFP(const TFileName& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge);
    bool FileSize_IFP(const TFileName& parFileName, TStreamPos* outFileSize) { return FileSizeAndAge_IFP(parFileName, outFileSize, nullptr); }
    bool FileAge_IFP(const TFileName& parFileName, TFileAge* outFileAge) { return FileSizeAndAge_IFP(parFileName, nullptr, outFileAge); }
    TStreamPos FileSize(const TFileName& parFileName);
    TFileAge FileAge(const TFileName& parFileName);

    PAbstractMemoryStream OpenFile_IFP(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t parOffset = 0, size_t parSize = 0);
    PAbstractMemoryStream OpenFile(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t parOffset = 0, size_t parSize = 0);
    PNativeFileStream OpenFileDirect_IFP(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize);
    PNativeFileStream OpenFileDirect_IFP(const TMountingPoint& mountingpoint, const TFileNameWithoutMountingPoint& filename,
                                         TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize, TStreamError::Type& parError);
    PNativeFileStream OpenFileDirect(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize);
    TAbstractReadHandle* OpenReadHandle_IFP(const TFileName& parFileName);
    bool SaveToFile_IFP(const TAbstractMemoryStream& memorystream, const TFileName& parFileName);
    bool SaveToFile(const TAbstractMemoryStream& memorystream, const TFileName& parFileName);
    bool DeleteFile_ROK(const TFileName& parFileName);
    evector<TFileName> ListFiles(const TDirectoryName& parDirectory, const TFileExtension& extension, bool recursive);

    void IncDisableWarningOpenFileInMainThread() { ++FWarningOpenFileInMainThreadDisabled; }
    void DecDisableWarningOpenFileInMainThread() { --FWarningOpenFileInMainThreadDisabled; }
    // Last in, first out; no lock.
    void PushFileSystemCriticalErrorHandler(TFileSystemCriticalErrorHandler* parHandler);
    void PopFileSystemCriticalErrorHandler(TFileSystemCriticalErrorHandler* parHandler);

    void OnCriticalError(const TFileName& parFileName, TStreamError::Type parError);
    // The top handler's, or the critical-error dialog when no handler is pushed.
    void OnCriticalError(const TFileName& parFileName, const ewstring& parOptionalNotTranslatedMessage);

  private:
    // Under the read lock: the first entry of the point, or null.
    TAbstractFileSystemComponent* FindComponent_(const TMountingPoint& parMountingPoint) const;
    void ThrowIfEmpty_() const;
    // Ends the process for a corrupt file, reports a critical error unless the mode is tolerant.
    void CheckOpenError_(const TFileName& parFileName, TStreamError::Type parError, bool parReportCritical);

    TAbstractFileSystemComponents FFileSystemComponents;
    TMutexRW FCriticalSection;
    uint32_t FWarningOpenFileInMainThreadDisabled = 0;
    evector<TFileSystemCriticalErrorHandler*> FFileSystemCriticalErrorHandlers;
  };

  // The not-found dialog, then EFileNotFound.
  [[noreturn]] void NotifyFileNotFound(const TFileName& parFileName);
  // The text of the directory the mounted point shows; empty when the file system or the point is missing.
  estring MountingPointToDirIFP_HelperForDialog(const estring& parMountingPoint);
  // The corrupt-installation dialog, then the process ends at once with exit code 1.
  [[noreturn]] void OnFileCorruptError(const TFileName& parFileName);
}
