/*
 * Presents a directory of another mounting point's file-system component as a component of its
 * own. Each request takes a path relative to the link, prefixes it with FLink, checks that the
 * joined path still lies below the link after ".." has been folded, and forwards it to
 * FSubComponent. FSubComponent is the component the virtual file system returned for
 * FMountingPoint when the link was built. If none was returned, every lookup fails and listings
 * add nothing, and CheckSubComponentConsistency reports whether the virtual file system still
 * returns the same component.
 */
#include "KovCore/Headers/FileSystemComponentLink.h"

namespace Kovan
{
  namespace
  {
    // Whether the joined path still begins with every component of the prefix.
    bool StaysBelow_(const TPath& parPrefix, const TPath& parJoined, bool parMayEqual)
    {
      const TPathIds prefix = parPrefix.Ids();
      const TPathIds joined = parJoined.Ids();
      // parMayEqual decides whether the link itself counts: file access needs a path strictly
      // below it, while a listing may target the link itself.
      if (joined.size() < prefix.size() || (!parMayEqual && joined.size() == prefix.size()))
        return false;
      // Components are compared by interned index. E.g. link a/b joined with "../b2/x" folds to
      // a/b2/x, which fails at b versus b2.
      for (size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != joined[i])
          return false;
      return true;
    }
  }

  // FSubComponent is resolved once here; a null result leaves the link inert. FLink holds the link
  // as a file-name path for Join_, FLinkAsDirectory as a directory for listings.
  TFileSystemComponentLink::TFileSystemComponentLink(const TMountingPoint& parMountingPoint, const TDirectoryNameWithoutMountingPoint& parLink)
    : FMountingPoint(parMountingPoint),
      FLink(parLink.ToString()),
      FLinkAsDirectory(parLink),
      FSubComponent(TVirtualFileSystem::Instance()->GetFileSystemComponentForMountingPointIFP(parMountingPoint))
  {
  }

  TFileSystemComponentLink::~TFileSystemComponentLink() {}

  bool TFileSystemComponentLink::CheckSubComponentConsistency() const
  {
    return FSubComponent == TVirtualFileSystem::Instance()->GetFileSystemComponentForMountingPointIFP(FMountingPoint);
  }

  // Fails when there is no sub-component, or when the folded result does not lie strictly below
  // FLink; an empty parFileName leaves outPath equal to FLink and so fails too.
  bool TFileSystemComponentLink::Join_(const TFileNameWithoutMountingPoint& parFileName, TFileNameWithoutMountingPoint& outPath) const
  {
    if (FSubComponent == nullptr)
      return false;
    outPath = FLink;
    outPath.Concatenate(parFileName);
    return StaysBelow_(FLink, outPath, false);
  }

  bool TFileSystemComponentLink::FileExist(const TFileNameWithoutMountingPoint& parFileName) const
  {
    TFileNameWithoutMountingPoint path;
    // && stops before FSubComponent is used when Join_ fails, which also covers a null
    // FSubComponent.
    return Join_(parFileName, path) && FSubComponent->FileExist(path);
  }

  bool TFileSystemComponentLink::FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge) const
  {
    TFileNameWithoutMountingPoint path;
    return Join_(parFileName, path) && FSubComponent->FileSizeAndAge_IFP(path, outFileSize, outFileAge);
  }

  TAbstractReadHandle* TFileSystemComponentLink::OpenReadHandle_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamError::Type& parError) const
  {
    TFileNameWithoutMountingPoint path;
    // Any join failure, including a null sub-component or a path that climbs out, is reported as
    // FILE_NOT_FOUND.
    if (!Join_(parFileName, path))
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    return FSubComponent->OpenReadHandle_IFP(path, parError);
  }

  // The caller's mounting point is ignored; the link's FMountingPoint is passed on with the joined
  // path.
  PAbstractMemoryStream TFileSystemComponentLink::OpenFile_IFP(const TMountingPoint&, const TFileNameWithoutMountingPoint& parFileName,
                                                               TAccessPolicy::OPENING_MODE parMode, size_t parOffset, size_t parSize,
                                                               TStreamError::Type& parError) const
  {
    TFileNameWithoutMountingPoint path;
    if (!Join_(parFileName, path))
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    return FSubComponent->OpenFile_IFP(FMountingPoint, path, parMode, parOffset, parSize, parError);
  }

  // Like OpenFile_IFP; outOffset and outSize are left to the sub-component and are not touched
  // when the join fails.
  PNativeFileStream TFileSystemComponentLink::OpenFileDirect_IFP(const TMountingPoint&, const TFileNameWithoutMountingPoint& parFileName,
                                                                 TAccessPolicy::OPENING_MODE parMode, size_t& outOffset, size_t& outSize,
                                                                 TStreamError::Type& parError) const
  {
    TFileNameWithoutMountingPoint path;
    if (!Join_(parFileName, path))
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    return FSubComponent->OpenFileDirect_IFP(FMountingPoint, path, parMode, outOffset, outSize, parError);
  }

  bool TFileSystemComponentLink::DeleteFile_ROK(const TFileNameWithoutMountingPoint& parFileName) const
  {
    TFileNameWithoutMountingPoint path;
    return Join_(parFileName, path) && FSubComponent->DeleteFile_ROK(path);
  }

  // The listing directory may equal the link itself, unlike file access; a directory that climbs
  // out of the link adds nothing to fileSet.
  void TFileSystemComponentLink::FillFileSet(TFileNameAndAssociatedStringSet& fileSet, const TDirectoryNameWithoutMountingPoint& parDirectory,
                                             const TFileExtension& parExtension, bool parRecursive) const
  {
    if (FSubComponent == nullptr)
      return;
    TDirectoryNameWithoutMountingPoint directory = FLinkAsDirectory;
    directory.Concatenate(parDirectory);
    if (!StaysBelow_(FLinkAsDirectory, directory, true))
      return;
    FSubComponent->FillFileSet(fileSet, directory, parExtension, parRecursive);
  }

  // A missing sub-component makes the link read-only.
  bool TFileSystemComponentLink::IsWritable() const { return FSubComponent != nullptr && FSubComponent->IsWritable(); }
}
