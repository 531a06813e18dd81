// A component that shows a directory of another mounting point under a mounting point
// of its own: every path it is given is joined to the linked directory and handed to
// the component mounted on the other point. A path that would climb out of the linked
// directory ("..") is refused as if the file did not exist.
#pragma once
#include "KovCore/Headers/VirtualFileSystem.h"

namespace Kovan
{
  class TFileSystemComponentLink : public TAbstractFileSystemComponent
  {
  public:
    // Looks up, once, the component mounted on the point; the file system must exist.
    TFileSystemComponentLink(const TMountingPoint& parMountingPoint, const TDirectoryNameWithoutMountingPoint& parLink);
    ~TFileSystemComponentLink() override;

    // The component looked up at construction is still the one mounted on the point.
    bool CheckSubComponentConsistency() const;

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

  private:
    // The path under the link; false when it leaves the linked directory or nothing is linked.
    bool Join_(const TFileNameWithoutMountingPoint& parFileName, TFileNameWithoutMountingPoint& outPath) const;

    TMountingPoint FMountingPoint;
    TFileNameWithoutMountingPoint FLink;
    TDirectoryNameWithoutMountingPoint FLinkAsDirectory;
    const TAbstractFileSystemComponent* FSubComponent;
  };
}
