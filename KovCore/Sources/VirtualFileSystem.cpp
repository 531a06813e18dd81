/*
 * Maps mounting points to file-system components and sends file queries, opens, saves, deletes and
 * listings to them under a reader-writer lock. A name with a mounting point goes only to that
 * component. A name without one is tried on the components in mount order, and the first success
 * wins. A component union uses the same first-success order over its own sub-components, and a
 * sorted, case-insensitive name set merges directory listings. Corrupt files lead to a fatal
 * dialog and AbortViolently, and critical errors go to the most recently pushed handler or to a
 * dialog. OpenFile, OpenFileDirect and SaveToFile wrap their _IFP forms and throw when these fail.
 */
#include "KovCore/Headers/VirtualFileSystem.h"

#include <new>
#include <strings.h>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/EarlyLocalisation.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  namespace
  {
    // Holds a shared read lock for the scope and releases it in the destructor, even when an
    // exception leaves the scope. Copying is deleted so that the unlock runs exactly once.
    class TReadLock_
    {
    public:
      explicit TReadLock_(TMutexRW& parLock) : FLock(parLock) { FLock.Lock_DataRead(); }
      ~TReadLock_() { FLock.Unlock_DataRead(); }
      TReadLock_(const TReadLock_&) = delete;
      TReadLock_& operator=(const TReadLock_&) = delete;

    private:
      TMutexRW& FLock;
    };

    // Works like TReadLock_ but takes the lock exclusively; the methods that change the mount list
    // use it.
    class TWriteLock_
    {
    public:
      explicit TWriteLock_(TMutexRW& parLock) : FLock(parLock) { FLock.Lock_DataWrite(); }
      ~TWriteLock_() { FLock.Unlock_DataWrite(); }
      TWriteLock_(const TWriteLock_&) = delete;
      TWriteLock_& operator=(const TWriteLock_&) = delete;

    private:
      TMutexRW& FLock;
    };

    // Opening modes are bit sets, so a flag counts as present when its bit is set, whatever the
    // other bits are.
    bool HasFlag_(TAccessPolicy::OPENING_MODE parMode, TAccessPolicy::OPENING_MODE_FLAGS parFlag) { return (static_cast<int>(parMode) & static_cast<int>(parFlag)) != 0; }
    // This is a bit test, not an equality test, so any error value that carries the FILE_CORRUPTED
    // bit counts as corrupt.
    bool IsCorrupt_(TStreamError::Type parError) { return (static_cast<int>(parError) & static_cast<int>(TStreamError::FILE_CORRUPTED)) != 0; }
    bool IsCritical_(TStreamError::Type parError) { return (static_cast<int>(parError) & static_cast<int>(TStreamError::CRITICAL_ERROR)) != 0; }

    // Shows a dialog, in French, warning that a write without a mounting point will go to the
    // first writable mounted component. parLine is passed straight to the dialog helper.
    void ShowWriteWarning_(int parLine, const TFileName& parFileName)
    {
      const TKovDialogHelper dialog(nullptr, parLine, 1, 1, "Erreur", false);
      dialog(L"L'ouverture du fichier %1 en \u00e9criture va se faire dans le 1er dossier mont\u00e9 en \u00e9criture trouv\u00e9 ce qui est "
             L"tr\u00e8s mal. Il est indispensable de lui sp\u00e9cifier un point de montage",
             parFileName);
    }

    void ShowNotFoundDialog_(const TFileName& parFileName)
    {
      const TKovDialogHelper dialog(nullptr, 29, 1, 7, "Quit game ?", false);
      dialog(L"\"%1\" not found in non-tolerant code!", parFileName);
    }

    // Shows the dialog before throwing, so the user sees every not-found failure from OpenFile,
    // OpenFileDirect and NotifyFileNotFound even when the exception is caught.
    [[noreturn]] void ThrowNotFound_(const TFileName& parFileName)
    {
      ShowNotFoundDialog_(parFileName);
      throw EFileNotFound(parFileName);
    }

    ewstring MountingPointMessage_(const TMountingPoint& parMountingPoint)
    {
      ewstring message(L"Mouting point not found! : ");
      message += to_wstring(parMountingPoint.AsString());
      return message;
    }
  }

  // ---------------------------------------------------------------------------------
  // Union

  TFileSystemComponentUnion::~TFileSystemComponentUnion()
  {
    // The union owns its sub-components and deletes each one.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      delete component;
  }

  // Clearing the list first means the destructor deletes no sub-component, so they stay alive for
  // whoever still holds them. The argument must not be null.
  void TFileSystemComponentUnion::DeleteKeepSubComponents(TFileSystemComponentUnion* parFileSystemToDelete)
  {
    parFileSystemToDelete->FSubComponents.clear();
    delete parFileSystemToDelete;
  }

  // An appended component comes last in every search below, so it is asked only when all earlier
  // ones fail.
  void TFileSystemComponentUnion::AddFileSystemComponent(const TAbstractFileSystemComponent* parComponent) { FSubComponents.push_back(parComponent); }

  void TFileSystemComponentUnion::InsertFirstPlaceFileSystemComponent(const TAbstractFileSystemComponent* parComponent)
  {
    // Grows the vector by one slot, then shifts each entry up one place. Example: pushing C onto
    // [A, B] gives [A, B, C], the loop turns it into [A, A, B], and the last step writes [C, A,
    // B], so C is searched first.
    FSubComponents.push_back(parComponent);
    for (size_t i = FSubComponents.size() - 1; i > 0; --i)
      FSubComponents[i] = FSubComponents[i - 1];
    FSubComponents[0] = parComponent;
  }

  void TFileSystemComponentUnion::RemoveFileSystemComponent(const TAbstractFileSystemComponent* parComponent)
  {
    // Removes only the first matching entry and keeps the order of the rest. The component itself
    // is not deleted, and a component that is not in the list leaves it unchanged.
    for (size_t i = 0; i < FSubComponents.size(); ++i)
    {
      if (FSubComponents[i] == parComponent)
      {
        for (size_t j = i + 1; j < FSubComponents.size(); ++j)
          FSubComponents[j - 1] = FSubComponents[j];
        FSubComponents.pop_back();
        return;
      }
    }
  }

  void TFileSystemComponentUnion::ReplaceComponentDeleteOldOne(const uint32_t parIndex, const TAbstractFileSystemComponent* parComponent)
  {
    // parIndex must be below the sub-component count. The old component is deleted, and the union
    // owns the new one.
    delete FSubComponents[parIndex];
    FSubComponents[parIndex] = parComponent;
  }

  bool TFileSystemComponentUnion::FileExist(const TFileNameWithoutMountingPoint& parFileName) const
  {
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      if (component->FileExist(parFileName))
        return true;
    return false;
  }

  bool TFileSystemComponentUnion::FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge) const
  {
    // The first component that knows the file fills the outputs; later components are not asked.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      if (component->FileSizeAndAge_IFP(parFileName, outFileSize, outFileAge))
        return true;
    return false;
  }

  TAbstractReadHandle* TFileSystemComponentUnion::OpenReadHandle_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamError::Type& parError) const
  {
    // A handle from any component ends the search with SUCCESS. A corrupt error stops the search
    // at once, so later components are not tried. Any other failure moves on to the next
    // component, and FILE_NOT_FOUND is reported when every component fails.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
    {
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      TAbstractReadHandle* handle = component->OpenReadHandle_IFP(parFileName, error);
      if (handle != nullptr)
      {
        parError = TStreamError::SUCCESS;
        return handle;
      }
      if (IsCorrupt_(error))
      {
        parError = TStreamError::FILE_CORRUPTED;
        return nullptr;
      }
    }
    parError = TStreamError::FILE_NOT_FOUND;
    return nullptr;
  }

  PAbstractMemoryStream TFileSystemComponentUnion::OpenFile_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                                                TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize,
                                                                TStreamError::Type& parError) const
  {
    const bool write = HasFlag_(parMode, TAccessPolicy::FLAG_WRITE);
    for (const TAbstractFileSystemComponent* component : FSubComponents)
    {
      // Null entries are skipped, and a write tries only writable components.
      if (component == nullptr || (write && !component->IsWritable()))
        continue;
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PAbstractMemoryStream stream = component->OpenFile_IFP(parMountingPoint, parFileName, parMode, parOffset, parSize, error);
      if (stream)
      {
        parError = TStreamError::SUCCESS;
        return stream;
      }
      if (IsCorrupt_(error))
      {
        parError = TStreamError::FILE_CORRUPTED;
        return nullptr;
      }
      // Without FLAG_ERROR_TOLERANT a critical error ends the search and is passed back unchanged;
      // with the flag set, the next component is tried.
      if (!HasFlag_(parMode, TAccessPolicy::FLAG_ERROR_TOLERANT) && IsCritical_(error))
      {
        parError = error;
        return nullptr;
      }
    }
    // When every component has failed, a write reports NOT_SUPPORTED and a read reports
    // FILE_NOT_FOUND.
    parError = write ? TStreamError::NOT_SUPPORTED : TStreamError::FILE_NOT_FOUND;
    return nullptr;
  }

  PNativeFileStream TFileSystemComponentUnion::OpenFileDirect_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                                                  TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize,
                                                                  TStreamError::Type& parError) const
  {
    // Runs the same search as OpenFile_IFP with two differences: null and non-writable components
    // are not skipped, and a success passes back the component's own error value instead of
    // SUCCESS.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
    {
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PNativeFileStream stream = component->OpenFileDirect_IFP(parMountingPoint, parFileName, parMode, outOffset, outSize, error);
      if (stream)
      {
        parError = error;
        return stream;
      }
      if (IsCorrupt_(error))
      {
        parError = TStreamError::FILE_CORRUPTED;
        return nullptr;
      }
      if (!HasFlag_(parMode, TAccessPolicy::FLAG_ERROR_TOLERANT) && IsCritical_(error))
      {
        parError = error;
        return nullptr;
      }
    }
    parError = TStreamError::FILE_NOT_FOUND;
    return nullptr;
  }

  bool TFileSystemComponentUnion::DeleteFile_ROK(const TFileNameWithoutMountingPoint& parFileName) const
  {
    // Only the first component that holds the file is asked to delete it, and its result is
    // returned even when it is false.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      if (component->FileExist(parFileName))
        return component->DeleteFile_ROK(parFileName);
    return false;
  }

  void TFileSystemComponentUnion::FillFileSet(TFileNameAndAssociatedStringSet& fileSet, const TDirectoryNameWithoutMountingPoint& parDirectory,
                                              const TFileExtension& parExtension, bool parRecursive) const
  {
    // Every component adds to the same set. Insert ignores a name that is already present, so the
    // entry from the earliest component wins.
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      component->FillFileSet(fileSet, parDirectory, parExtension, parRecursive);
  }

  bool TFileSystemComponentUnion::IsWritable() const
  {
    for (const TAbstractFileSystemComponent* component : FSubComponents)
      if (component->IsWritable())
        return true;
    return false;
  }

  TDirectoryName TFileSystemComponentUnion::MountingDirectoryForInfoIFP() const
  {
    // An empty union has no directory and returns a default TDirectoryName.
    return FSubComponents.empty() ? TDirectoryName() : FSubComponents[0]->MountingDirectoryForInfoIFP();
  }

  // ---------------------------------------------------------------------------------
  // Name set

  TFileNameAndAssociatedStringSet::~TFileNameAndAssociatedStringSet()
  {
    // Each entry was built with placement new in a block from the thread-local heap. So each one
    // is destroyed explicitly and its block is freed on the calling thread's heap, as Insert does.
    THeap* heap = GetThreadLocalHeap();
    for (size_t i = 0; i < FVector.size(); ++i)
    {
      TFileNameAndAssociatedString* entry = const_cast<TFileNameAndAssociatedString*>(FVector[i]);
      entry->~TFileNameAndAssociatedString();
      heap->Free(entry);
    }
  }

  void TFileNameAndAssociatedStringSet::Insert(const char* parFileNameAsString, const TFileNameWithoutMountingPoint* parOptionalFileName)
  {
    // Binary search over FVector, which is kept sorted by strcasecmp of each stored string; a
    // case-insensitive match means the name is already there and nothing is inserted. Example:
    // with "a.txt" and "C.txt" stored, inserting "b.TXT" first compares with "C.txt" (greater, so
    // high becomes 1), then with "a.txt" (less, so low becomes 1), and the name goes in at index
    // 1.
    size_t low = 0;
    size_t high = FVector.size();
    while (low < high)
    {
      const size_t middle = low + (high - low) / 2;
      const int order = ::strcasecmp(FVector[middle]->AssociatedString(), parFileNameAsString);
      if (order == 0)
        return;
      if (order < 0)
        low = middle + 1;
      else
        high = middle;
    }

    const size_t length = std::strlen(parFileNameAsString);
    THeap* heap = GetThreadLocalHeap();
    // One block holds the entry followed by length + 1 extra bytes, sized for the name and its
    // terminator, which are copied through AssociatedString() below.
    void* block = heap->Alloc(sizeof(TFileNameAndAssociatedString) + length + 1, Domain::TMemoryDomainTag::Domain);
    TFileNameAndAssociatedString* entry = nullptr;
    try
    {
      // A parsed name passed in by the caller is used as it is; otherwise the string is parsed
      // here, which may throw EInvalidFileName.
      const TFileNameWithoutMountingPoint path = parOptionalFileName != nullptr ? *parOptionalFileName : TFileNameWithoutMountingPoint(parFileNameAsString);
      entry = ::new (block) TFileNameAndAssociatedString{TFileName(FMountingPoint, path)};
    }
    catch (const EInvalidFileName&)
    {
      // An invalid name is reported as a failed assertion. Then, as for any other exception, the
      // block is freed and the exception is passed on.
      AssertFinalFailed("KovCore/Sources/VirtualFileSystem", 121, "false", "EInvalidFileName", false);
      heap->Free(block);
      throw;
    }
    catch (...)
    {
      heap->Free(block);
      throw;
    }
    // The copy includes the terminating null.
    std::memcpy(const_cast<char*>(entry->AssociatedString()), parFileNameAsString, length + 1);
    try
    {
      const TFileNameAndAssociatedString* constEntry = entry;
      // Inserting at low keeps FVector sorted. If the insert throws, the entry is destroyed and
      // its block freed, so nothing is left half-inserted.
      FVector.insert(low, &constEntry, &constEntry + 1);
    }
    catch (...)
    {
      entry->~TFileNameAndAssociatedString();
      heap->Free(block);
      throw;
    }
  }

  evector<TFileName> TFileNameAndAssociatedStringSet::ToFileNameVector() const
  {
    evector<TFileName> names;
    names.reserve(FVector.size());
    for (size_t i = 0; i < FVector.size(); ++i)
      names.push_back(FVector[i]->FFileName);
    return names;
  }

  // ---------------------------------------------------------------------------------
  // File system

  EMountingPointNotFound::EMountingPointNotFound(const TMountingPoint& parMountingPoint)
    : EException(MountingPointMessage_(parMountingPoint)), FMountingPoint(parMountingPoint)
  {
  }

  EMountingPointNotFound::~EMountingPointNotFound() {}

  TVirtualFileSystem::TVirtualFileSystem() {}

  TVirtualFileSystem::~TVirtualFileSystem()
  {
    // The file system owns every mounted component and deletes each one when it is destroyed.
    for (KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      delete entry.second;
    FFileSystemComponents.clear();
  }

  // Appends the pair, so the new component is scanned last. Nothing checks whether the mounting
  // point is already present, and lookups by mounting point find the earliest entry. The file
  // system takes ownership of component.
  void TVirtualFileSystem::Mount(const TMountingPoint& index, TAbstractFileSystemComponent* component, bool)
  {
    TWriteLock_ lock(FCriticalSection);
    FFileSystemComponents.push_back(KovPair<TMountingPoint, TAbstractFileSystemComponent*>(index, component));
  }

  void TVirtualFileSystem::Unmount(const TMountingPoint& parComponentName)
  {
    // Deletes the component of the first entry whose mounting point matches and keeps the order of
    // the rest. An unknown name changes nothing.
    TWriteLock_ lock(FCriticalSection);
    for (size_t i = 0; i < FFileSystemComponents.size(); ++i)
    {
      if (FFileSystemComponents[i].first == parComponentName)
      {
        delete FFileSystemComponents[i].second;
        for (size_t j = i + 1; j < FFileSystemComponents.size(); ++j)
          FFileSystemComponents[j - 1] = FFileSystemComponents[j];
        FFileSystemComponents.pop_back();
        return;
      }
    }
  }

  TAbstractFileSystemComponent* TVirtualFileSystem::ChangeMountIFP(const TMountingPoint& index, TAbstractFileSystemComponent* component)
  {
    // Swaps in the new component and returns the old one without deleting it, so the caller then
    // owns it. If the mounting point is not mounted, nothing is stored, null is returned, and
    // component stays with the caller.
    TWriteLock_ lock(FCriticalSection);
    for (KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
    {
      if (entry.first == index)
      {
        TAbstractFileSystemComponent* previous = entry.second;
        entry.second = component;
        return previous;
      }
    }
    return nullptr;
  }

  // Takes no lock, because its callers already hold FCriticalSection.
  TAbstractFileSystemComponent* TVirtualFileSystem::FindComponent_(const TMountingPoint& parMountingPoint) const
  {
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      if (entry.first == parMountingPoint)
        return entry.second;
    return nullptr;
  }

  void TVirtualFileSystem::ThrowIfEmpty_() const
  {
    // An empty mount list is treated as an error here, not as a not-found result.
    if (FFileSystemComponents.empty())
      throw EException(estring("No filesystem mounted"));
  }

  // A corrupt error goes to OnFileCorruptError, which shows a fatal dialog and calls
  // AbortViolently. A critical error is reported only when parReportCritical is set, which the
  // open methods do when the mode lacks FLAG_ERROR_TOLERANT.
  void TVirtualFileSystem::CheckOpenError_(const TFileName& parFileName, TStreamError::Type parError, bool parReportCritical)
  {
    // NOT_DEFINED, left by a component that stored no error, has this bit too.
    if (IsCorrupt_(parError))
      OnFileCorruptError(parFileName);
    if (parReportCritical && IsCritical_(parError))
      OnCriticalError(parFileName, parError);
  }

  TAbstractFileSystemComponent* TVirtualFileSystem::GetFileSystemComponentForMountingPointIFP(const TMountingPoint& parMountingPoint)
  {
    TReadLock_ lock(FCriticalSection);
    return FindComponent_(parMountingPoint);
  }

  TAbstractFileSystemComponent& TVirtualFileSystem::GetFileSystemComponentForMountingPoint(const TMountingPoint& parMountingPoint)
  {
    // Throws EMountingPointNotFound instead of returning null.
    TAbstractFileSystemComponent* component = GetFileSystemComponentForMountingPointIFP(parMountingPoint);
    if (component == nullptr)
      throw EMountingPointNotFound(parMountingPoint);
    return *component;
  }

  TAbstractFileSystemComponent* TVirtualFileSystem::GetFileSystemComponent_IFP(const TFileName& filename)
  {
    TReadLock_ lock(FCriticalSection);
    // With a mounting point, the component is returned without checking that it holds the file,
    // and null means the mounting point is unknown. Without one, the first component in mount
    // order that holds the file is returned.
    if (filename.HasMountingPoint())
      return FindComponent_(filename.GetMountingPoint());
    ThrowIfEmpty_();
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      if (entry.second->FileExist(filename))
        return entry.second;
    return nullptr;
  }

  TAbstractFileSystemComponent& TVirtualFileSystem::GetFirstWritableComponent()
  {
    TReadLock_ lock(FCriticalSection);
    ThrowIfEmpty_();
    // Scans in mount order and throws when no mounted component is writable.
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      if (entry.second->IsWritable())
        return *entry.second;
    throw EException(estring("No writable filesystem mounted"));
  }

  bool TVirtualFileSystem::FileExist(const TFileName& parFileName)
  {
    TReadLock_ lock(FCriticalSection);
    // An unknown mounting point gives false here, while FileSizeAndAge_IFP throws for it.
    if (parFileName.HasMountingPoint())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(parFileName.GetMountingPoint());
      return component != nullptr && component->FileExist(parFileName);
    }
    ThrowIfEmpty_();
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      if (entry.second->FileExist(parFileName))
        return true;
    return false;
  }

  bool TVirtualFileSystem::FileSizeAndAge_IFP(const TFileName& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge)
  {
    TReadLock_ lock(FCriticalSection);
    if (parFileName.HasMountingPoint())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(parFileName.GetMountingPoint());
      if (component == nullptr)
        throw EMountingPointNotFound(parFileName.GetMountingPoint());
      return component->FileSizeAndAge_IFP(parFileName, outFileSize, outFileAge);
    }
    ThrowIfEmpty_();
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      if (entry.second->FileSizeAndAge_IFP(parFileName, outFileSize, outFileAge))
        return true;
    return false;
  }

  TStreamPos TVirtualFileSystem::FileSize(const TFileName& parFileName)
  {
    TStreamPos size = 0;
    // FileSizeAndAge_IFP takes the lock itself. NotifyFileNotFound shows a dialog and throws, so a
    // value is returned only for a file that was found.
    if (!FileSizeAndAge_IFP(parFileName, &size, nullptr))
      NotifyFileNotFound(parFileName);
    return size;
  }

  TFileAge TVirtualFileSystem::FileAge(const TFileName& parFileName)
  {
    TFileAge age = 0;
    // Follows the same steps as FileSize but asks only for the age.
    if (!FileSizeAndAge_IFP(parFileName, nullptr, &age))
      NotifyFileNotFound(parFileName);
    return age;
  }

  PAbstractMemoryStream TVirtualFileSystem::OpenFile_IFP(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize)
  {
    TReadLock_ lock(FCriticalSection);
    // Critical errors are reported unless the mode has FLAG_ERROR_TOLERANT; corruption is reported
    // in every case.
    const bool reportCritical = !HasFlag_(parMode, TAccessPolicy::FLAG_ERROR_TOLERANT);
    if (parFileName.HasMountingPoint())
    {
      const TMountingPoint mountingPoint = parFileName.GetMountingPoint();
      const TAbstractFileSystemComponent* component = FindComponent_(mountingPoint);
      // An unknown mounting point gives null, with no dialog and no exception.
      if (component == nullptr)
        return nullptr;
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PAbstractMemoryStream stream = component->OpenFile_IFP(mountingPoint, parFileName, parMode, parOffset, parSize, error);
      CheckOpenError_(parFileName, error, reportCritical);
      return stream;
    }
    ThrowIfEmpty_();
    // A write without a mounting point shows the warning dialog first and then tries every
    // component, writable or not.
    if (HasFlag_(parMode, TAccessPolicy::FLAG_WRITE))
      ShowWriteWarning_(553, parFileName);
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
    {
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PAbstractMemoryStream stream = entry.second->OpenFile_IFP(entry.first, parFileName, parMode, parOffset, parSize, error);
      // The error is checked before the stream, so a critical error from a failing component is
      // reported even when a later component succeeds.
      CheckOpenError_(parFileName, error, reportCritical);
      if (stream)
        return stream;
    }
    return nullptr;
  }

  PAbstractMemoryStream TVirtualFileSystem::OpenFile(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize)
  {
    // Any null result throws after a dialog, including an unknown mounting point, for which the
    // _IFP form reports nothing.
    PAbstractMemoryStream stream = OpenFile_IFP(parFileName, parMode, parOffset, parSize);
    if (!stream)
      ThrowNotFound_(parFileName);
    return stream;
  }

  PNativeFileStream TVirtualFileSystem::OpenFileDirect_IFP(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t& outOffset,
                                                           size_t& outSize)
  {
    TReadLock_ lock(FCriticalSection);
    const bool reportCritical = !HasFlag_(parMode, TAccessPolicy::FLAG_ERROR_TOLERANT);
    if (parFileName.HasMountingPoint())
    {
      const TMountingPoint mountingPoint = parFileName.GetMountingPoint();
      const TAbstractFileSystemComponent* component = FindComponent_(mountingPoint);
      if (component == nullptr)
        return nullptr;
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PNativeFileStream stream = component->OpenFileDirect_IFP(mountingPoint, parFileName, parMode, outOffset, outSize, error);
      CheckOpenError_(parFileName, error, reportCritical);
      return stream;
    }
    ThrowIfEmpty_();
    const bool write = HasFlag_(parMode, TAccessPolicy::FLAG_WRITE);
    if (write)
      ShowWriteWarning_(672, parFileName);
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
    {
      // Unlike OpenFile_IFP, a write here skips components that are not writable.
      if (write && !entry.second->IsWritable())
        continue;
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      PNativeFileStream stream = entry.second->OpenFileDirect_IFP(entry.first, parFileName, parMode, outOffset, outSize, error);
      CheckOpenError_(parFileName, error, reportCritical);
      if (stream)
        return stream;
    }
    return nullptr;
  }

  PNativeFileStream TVirtualFileSystem::OpenFileDirect_IFP(const TMountingPoint& mountingpoint, const TFileNameWithoutMountingPoint& filename,
                                                           TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize,
                                                           TStreamError::Type& parError)
  {
    TReadLock_ lock(FCriticalSection);
    // The combined name is used only for error reports.
    const TFileName name(mountingpoint, filename);
    const bool reportCritical = !HasFlag_(parMode, TAccessPolicy::FLAG_ERROR_TOLERANT);
    // An empty mounting point means that all components are searched in mount order.
    if (!mountingpoint.empty())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(mountingpoint);
      if (component == nullptr)
        return nullptr;
      PNativeFileStream stream = component->OpenFileDirect_IFP(mountingpoint, filename, parMode, outOffset, outSize, parError);
      CheckOpenError_(name, parError, reportCritical);
      return stream;
    }
    ThrowIfEmpty_();
    const bool write = HasFlag_(parMode, TAccessPolicy::FLAG_WRITE);
    if (write)
      ShowWriteWarning_(737, name);
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
    {
      if (write && !entry.second->IsWritable())
        continue;
      // parError is the caller's variable and is handed to each component in turn, so after a
      // failed scan it holds what the last component called left in it.
      PNativeFileStream stream = entry.second->OpenFileDirect_IFP(entry.first, filename, parMode, outOffset, outSize, parError);
      CheckOpenError_(name, parError, reportCritical);
      if (stream)
        return stream;
    }
    return nullptr;
  }

  PNativeFileStream TVirtualFileSystem::OpenFileDirect(const TFileName& parFileName, TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize)
  {
    PNativeFileStream stream = OpenFileDirect_IFP(parFileName, parMode, outOffset, outSize);
    if (!stream)
      ThrowNotFound_(parFileName);
    return stream;
  }

  TAbstractReadHandle* TVirtualFileSystem::OpenReadHandle_IFP(const TFileName& parFileName)
  {
    TReadLock_ lock(FCriticalSection);
    if (parFileName.HasMountingPoint())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(parFileName.GetMountingPoint());
      if (component == nullptr)
        return nullptr;
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      TAbstractReadHandle* handle = component->OpenReadHandle_IFP(parFileName, error);
      CheckOpenError_(parFileName, error, true);
      return handle;
    }
    // There is no ThrowIfEmpty_ here, so an empty mount list gives null. Errors from components
    // that return no handle are not checked; only the successful handle's error is, and its
    // critical errors are always reported.
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
    {
      TStreamError::Type error = TStreamError::NOT_DEFINED;
      TAbstractReadHandle* handle = entry.second->OpenReadHandle_IFP(parFileName, error);
      if (handle != nullptr)
      {
        CheckOpenError_(parFileName, error, true);
        return handle;
      }
    }
    return nullptr;
  }

  bool TVirtualFileSystem::SaveToFile_IFP(const TAbstractMemoryStream& memorystream, const TFileName& parFileName)
  {
    TReadLock_ lock(FCriticalSection);
    // Opens in WRITE_ONLY mode with offset and size 0. A name without a mounting point goes
    // through OpenFile_IFP's write-warning path.
    PAbstractMemoryStream stream = OpenFile_IFP(parFileName, TAccessPolicy::WRITE_ONLY, 0, 0);
    if (!stream)
      return false;
    // Sets the target size to the source size, then writes from position 0; an empty source writes
    // nothing.
    stream->SetSize(memorystream.Size());
    stream->Seek(0);
    if (memorystream.Size() != 0)
      stream->Write(memorystream.Pointer(), memorystream.Size());
    // The component's stream writes the file when its last reference goes.
    stream = nullptr;
    return true;
  }

  bool TVirtualFileSystem::SaveToFile(const TAbstractMemoryStream& memorystream, const TFileName& parFileName)
  {
    // Turns a failed save into EFileException, so true is the only value this method returns.
    if (!SaveToFile_IFP(memorystream, parFileName))
      throw EFileException(0, L"Unable to save file : ", parFileName);
    return true;
  }

  bool TVirtualFileSystem::DeleteFile_ROK(const TFileName& parFileName)
  {
    TReadLock_ lock(FCriticalSection);
    if (parFileName.HasMountingPoint())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(parFileName.GetMountingPoint());
      if (component == nullptr)
        throw EMountingPointNotFound(parFileName.GetMountingPoint());
      return component->DeleteFile_ROK(parFileName);
    }
    ThrowIfEmpty_();
    // Without a mounting point, a French warning dialog is shown and the delete goes to the first
    // writable component, which need not be the one that holds the file.
    const TKovDialogHelper dialog(nullptr, 890, 1, 1, "Erreur", false);
    dialog(L"La suppression du fichier %1 va se faire dans le 1er dossier mont\u00e9 en \u00e9criture trouv\u00e9 ce qui est tr\u00e8s mal. Il est "
           L"indispensable de lui sp\u00e9cifier un point de montage",
           parFileName);
    return GetFirstWritableComponent().DeleteFile_ROK(parFileName);
  }

  evector<TFileName> TVirtualFileSystem::ListFiles(const TDirectoryName& parDirectory, const TFileExtension& extension, bool recursive)
  {
    TReadLock_ lock(FCriticalSection);
    // The set gives every name it finds the directory's mounting point and keeps each name only
    // once, compared case-insensitively.
    TFileNameAndAssociatedStringSet set(parDirectory.GetMountingPoint());
    if (parDirectory.HasMountingPoint())
    {
      const TAbstractFileSystemComponent* component = FindComponent_(parDirectory.GetMountingPoint());
      if (component == nullptr)
        throw EMountingPointNotFound(parDirectory.GetMountingPoint());
      component->FillFileSet(set, parDirectory, extension, recursive);
      return set.ToFileNameVector();
    }
    ThrowIfEmpty_();
    // All components fill the same set, so a file present in several of them appears once, with
    // the earliest component's entry.
    for (const KovPair<TMountingPoint, TAbstractFileSystemComponent*>& entry : FFileSystemComponents)
      entry.second->FillFileSet(set, parDirectory, extension, recursive);
    return set.ToFileNameVector();
  }

  void TVirtualFileSystem::PushFileSystemCriticalErrorHandler(TFileSystemCriticalErrorHandler* parHandler)
  {
    // Handlers form a stack with no lock, and only the top one receives critical errors.
    FFileSystemCriticalErrorHandlers.push_back(parHandler);
    parHandler->FRegistered = true;
  }

  void TVirtualFileSystem::PopFileSystemCriticalErrorHandler(TFileSystemCriticalErrorHandler* parHandler)
  {
    // Pops the top entry whatever parHandler is, so pushes and pops must pair in reverse order.
    // parHandler is only marked as no longer registered.
    if (!FFileSystemCriticalErrorHandlers.empty())
      FFileSystemCriticalErrorHandlers.pop_back();
    parHandler->FRegistered = false;
  }

  void TVirtualFileSystem::OnCriticalError(const TFileName& parFileName, TStreamError::Type parError)
  {
    // Turns the error code into text and passes it to the message overload.
    OnCriticalError(parFileName, to_wstring(estring(TStreamError::StreamErrorToCstr(parError))));
  }

  void TVirtualFileSystem::OnCriticalError(const TFileName& parFileName, const ewstring& parOptionalNotTranslatedMessage)
  {
    // Only the most recently pushed handler is called; when there is none, a dialog reports the
    // file and the message.
    if (!FFileSystemCriticalErrorHandlers.empty())
    {
      FFileSystemCriticalErrorHandlers.back()->OnCriticalError(parFileName, parOptionalNotTranslatedMessage);
      return;
    }
    const TKovDialogHelper dialog(nullptr, 950, 1, 8, "Erreur critique !", false);
    dialog(L"*Virtual File System Critical Error*\n @ %1 :\n     %2\n\nAucun gestionnaire de gestion d'erreur critique branch\u00e9.", parFileName.ToString(),
           parOptionalNotTranslatedMessage);
  }

  // Never returns normally: it shows the not-found dialog and throws EFileNotFound.
  void NotifyFileNotFound(const TFileName& parFileName) { ThrowNotFound_(parFileName); }

  estring MountingPointToDirIFP_HelperForDialog(const estring& parMountingPoint)
  {
    // Returns an empty string when there is no file-system instance or the mounting point is
    // unknown.
    TVirtualFileSystem* fileSystem = TVirtualFileSystem::Instance();
    if (fileSystem == nullptr)
      return estring();
    const TAbstractFileSystemComponent* component = fileSystem->GetFileSystemComponentForMountingPointIFP(TMountingPoint(parMountingPoint));
    if (component == nullptr)
      return estring();
    return component->MountingDirectoryForInfoIFP().ToString();
  }

  void OnFileCorruptError(const TFileName&)
  {
    // The localisation data may be what is corrupt: only the built-in texts are safe to show.
    EarlyLocalisation::DisplayErrorDialog(EarlyLocalisation::FATALERROR_T, EarlyLocalisation::CORRUPTEDINSTALL, 0);
    AbortViolently(KOVAN_EXIT_UNDEFINED_ERROR);
  }
}

namespace Kovan
{
  void TAbstractMemoryStream::SaveToFile(const TFileName& parFileName) const
  {
    // Goes through the TVirtualFileSystem singleton, which must exist, and throws EFileException
    // just as TVirtualFileSystem::SaveToFile does.
    if (!TVirtualFileSystem::Instance()->SaveToFile_IFP(*this, parFileName))
      throw EFileException(0, L"Unable to save file : ", parFileName);
  }
}
