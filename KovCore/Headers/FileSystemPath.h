// The interned path model: TAbstractPath is a sequence of components held as one
// counted reference to a leaf of the path trie; TFileName and TDirectoryName add a
// mounting point. Text reads as "MountingPoint:a/b/c.ext" ('/' or '\\' between
// components, "." ignored, ".." cancelling the component before it) and prints as
// "MountingPoint:/a/b/c.ext". Use these only between the core start-up and clean-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/MD5.h"
#include "KovCore/Headers/PathIndex.h"

namespace Kovan
{
  // Thrown for a path component holding a refused byte, or a name piece that would
  // leave its folder. FileNameAsString holds that component only.
  class EInvalidFileName : public EException
  {
  public:
    EInvalidFileName(const char* parBegin, const char* parEnd);
    ~EInvalidFileName() override;

    char FileNameAsString[4096];

  private:
    static ewstring CreateMessage(const char* parBegin, const char* parEnd);
  };

  // 1 = allowed in a component. Refused: NUL, '"', '*', '/', ':', '<', '>', '?', '\\',
  // '|' and every byte from 0x80.
  extern const uint8_t is_allowed_array[256];

  using TPathIds = TContiguousVectorWithInSituStorage<TPathIndex, 10, longlasting_allocator<TPathIndex>>;

  // Equal indices, or texts of equal length that are equal after tolower.
  bool EqualNoCase(TPathIndex parLeft, TPathIndex parRight);

  struct TPathBuilder
  {
    static constexpr char Separator = '/';
    static constexpr char NativeSeparator = '/';
    static constexpr char PackedSeparator = '\\';
  };

  template <class Parser, class Builder>
  class TAbstractPath;

  struct TPathParser
  {
    // Parses one piece between separators into the list: "" and "." add nothing, ".."
    // cancels the last component (or stays when there is none or it is ".." too), an
    // extension takes the case the extension dictionary first saw. Throws EInvalidFileName.
    static void ParseToken(const char* parBegin, const char* parEnd, TPathIds& parIds);
    // Resolves ".." components that follow a plain component.
    static void Optimize(TAbstractPath<TPathParser, TPathBuilder>& parPath);
    // Drops every refused byte; a string left empty becomes the null string.
    static void RemoveInvalidCharsIFN(estring& parText);
  };

  template <class Parser, class Builder>
  class TAbstractPath
  {
  public:
    using range_type = KovPair<const char*, const char*>;
    using ids_type = TPathIds;

    TAbstractPath() noexcept : FPathNode(nullptr) {}
    explicit TAbstractPath(TPathIndexConversionTable&) noexcept : FPathNode(nullptr) {}
    TAbstractPath(const estringslice& parText, TPathIndexConversionTable&);
    TAbstractPath(const range_type& parRange, TPathIndexConversionTable&);
    TAbstractPath(const TAbstractPath& parOther) noexcept;
    TAbstractPath(TAbstractPath&& parOther) noexcept : FPathNode(parOther.FPathNode) { parOther.FPathNode = nullptr; }
    TAbstractPath& operator=(const TAbstractPath& parOther) noexcept;
    TAbstractPath& operator=(TAbstractPath&& parOther) noexcept
    {
      Swap(parOther);
      return *this;
    }
    // Does nothing once the path table is gone.
    ~TAbstractPath();
    void Swap(TAbstractPath& parOther) noexcept
    {
      TPathNode* node = FPathNode;
      FPathNode = parOther.FPathNode;
      parOther.FPathNode = node;
    }

    // Replaces the path by the parse of the range; a parse that throws leaves it as it was.
    void Fill(const range_type& parRange);
    static ids_type GetIdsFromString(const range_type& parRange);
    ids_type Ids() const;
    void FillIds(ids_type& outIds) const;
    void SetIds(const ids_type& parIds);
    void AppendIds(const ids_type& parIds);
    void CheckIfPathNodeAndIdsAreSync(const ids_type&) const {}

    // Glues the bytes, unchecked and unsplit, to the last component; the path must not be empty.
    void Append(const char* parText, size_t parLength);
    void Append(const char* parText);

    // Adds the other's components and resolves "..".
    void Concatenate(const TAbstractPath& parOther);
    void IntermediateConcatenate(const TAbstractPath& parOther) { Concatenate(parOther); }
    void Prepend(const TAbstractPath& parOther);

    bool empty() const noexcept { return FPathNode == nullptr; }
    size_t size() const noexcept;
    // The path must not be empty.
    uint32_t BackId() const noexcept { return FPathNode->FPathIndex.FIndex; }
    // Counted from the first component; the position must be below size().
    uint32_t operator[](size_t parPosition) const noexcept;
    bool ContainsToken(TPathIndex parIndex) const noexcept;
    bool ContainsToken(const estring& parText) const;

    bool EqualNoCase(const TAbstractPath& parOther) const;
    // Case-insensitive order of the component texts.
    bool operator<(const TAbstractPath& parOther) const;
    // The leaf's index; 515312 for the empty path.
    uint32_t Hash() const noexcept { return FPathNode == nullptr ? 515312u : FPathNode->FPathIndex.FIndex; }
    uint32_t HashCaseInsensitive() const;

    estring ToString() const { return ToStringWithSeparator(Builder::Separator); }
    estring ToStringWithSeparator(char parSeparator) const;
    // Write at most parSize bytes, the NUL included (a text that does not fit is cut);
    // return the bytes written without the NUL.
    size_t ToCString(char* parBuffer, size_t parSize) const { return ToCStringWithSeparator(parBuffer, parSize, Builder::Separator); }
    size_t ToCStringWithSeparator(char* parBuffer, size_t parSize, char parSeparator) const;
    static estring ToStringWithSeparator(const TPathIndex* parFirst, const TPathIndex* parLast, char parSeparator);
    static size_t ToCStringWithSeparator(char* parBuffer, size_t parSize, const TPathIndex* parFirst, const TPathIndex* parLast, char parSeparator);

    // Feeds 0xFACAB0B0 and the component indices, leaf first; valid within one process.
    void FastContributeToMD5CaseSensitive(md5_state_t& parState) const;

    TPathNode* _PathNode() const noexcept { return FPathNode; }

  protected:
    // Takes over a node that already carries this value's reference.
    void AdoptNode_(TPathNode* parNode) noexcept;

  private:
    TPathNode* FPathNode;
  };

  extern template class TAbstractPath<TPathParser, TPathBuilder>;
  using TPath = TAbstractPath<TPathParser, TPathBuilder>;

  // An empty prefix is a prefix of every path; the prefix's last component may be a
  // case-insensitive beginning of the path's component at that place.
  bool IsPrefix(const TPath& parPrefix, const TPath& parPath);

  class TDirectoryName;

  class TFileNameWithoutMountingPoint : public TPath
  {
  public:
    TFileNameWithoutMountingPoint() noexcept = default;
    explicit TFileNameWithoutMountingPoint(const char* parText);
    explicit TFileNameWithoutMountingPoint(const estring& parText);
    explicit TFileNameWithoutMountingPoint(const estringslice& parText);
    // The directory's components and the name (see TFileName).
    TFileNameWithoutMountingPoint(const TDirectoryName& parDirectory, const estring& parNameWithExtension);
    TFileNameWithoutMountingPoint(const TDirectoryName& parDirectory, const estring& parName, const TFileExtension& parExtension);

    bool operator==(const TFileNameWithoutMountingPoint& parOther) const { return _PathNode() == parOther._PathNode() || EqualNoCase(parOther); }
    bool operator!=(const TFileNameWithoutMountingPoint& parOther) const { return !(*this == parOther); }
  };

  class TDirectoryNameWithoutMountingPoint : public TPath
  {
  public:
    TDirectoryNameWithoutMountingPoint() noexcept = default;
    // Trailing '/', '\\' and NUL bytes are dropped first.
    explicit TDirectoryNameWithoutMountingPoint(const char* parText);
    explicit TDirectoryNameWithoutMountingPoint(const estring& parText);
    explicit TDirectoryNameWithoutMountingPoint(const estringslice& parText);

    // Without the last parCount components (parCount at most size()).
    void Pop(unsigned parCount);
    bool operator==(const TDirectoryNameWithoutMountingPoint& parOther) const { return _PathNode() == parOther._PathNode() || EqualNoCase(parOther); }
    bool operator!=(const TDirectoryNameWithoutMountingPoint& parOther) const { return !(*this == parOther); }
  };

  class TFileName : public TFileNameWithoutMountingPoint
  {
  public:
    TFileName() noexcept = default;
    // "MountingPoint:path"; without ':' (or with ':' first) no mounting point.
    explicit TFileName(const char* parText);
    explicit TFileName(const estring& parText);
    explicit TFileName(const estringslice& parText);
    TFileName(TMountingPoint parMountingPoint, const TFileNameWithoutMountingPoint& parPath) : TFileNameWithoutMountingPoint(parPath), FMountingPoint(parMountingPoint) {}
    // The last component of the text after its first ':' under the directory. Throws
    // EInvalidFileName when that component is "..".
    TFileName(const TDirectoryName& parDirectory, const estring& parNameWithExtension);
    // The directory's path and the file's last component; the file must not be empty.
    TFileName(const TDirectoryName& parDirectory, const TFileName& parFile);
    // The name and the extension's dotted text under the directory. The name is one
    // piece: a separator or a ".." in it throws EInvalidFileName.
    TFileName(const TDirectoryName& parDirectory, const estring& parName, const TFileExtension& parExtension);

    bool HasMountingPoint() const noexcept { return !FMountingPoint.empty(); }
    TMountingPoint GetMountingPoint() const noexcept { return FMountingPoint; }
    void SetMountingPoint(TMountingPoint parMountingPoint) noexcept { FMountingPoint = parMountingPoint; }
    TFileName GetWithReplacedMountingPoint(TMountingPoint parMountingPoint) const { return TFileName(parMountingPoint, *this); }
    TFileName GetWithReplacedMountingPointAndRemovedFirstDirs(TMountingPoint parMountingPoint, unsigned parCount) const;
    void Swap(TFileName& parOther) noexcept
    {
      TPath::Swap(parOther);
      FMountingPoint.Swap(parOther.FMountingPoint);
    }

    estring ToString() const;
    size_t ToCString(char* parBuffer, size_t parSize) const;
    estring ToStringNoMountingPoint() const { return TPath::ToString(); }
    size_t ToCStringNoMountingPoint(char* parBuffer, size_t parSize) const { return TPath::ToCString(parBuffer, parSize); }
    estring ToStringWithSeparator(char parSeparator) const;
    size_t ToCStringWithSeparator(char* parBuffer, size_t parSize, char parSeparator) const;
    estring ToStringNoMountingPointWithSeparator(char parSeparator) const { return TPath::ToStringWithSeparator(parSeparator); }
    size_t ToCStringNoMountingPointWithSeparator(char* parBuffer, size_t parSize, char parSeparator) const
    {
      return TPath::ToCStringWithSeparator(parBuffer, parSize, parSeparator);
    }
    ewstring ToWString() const;
    void FastContributeToMD5CaseSensitive(md5_state_t& parState) const;

    bool operator==(const TFileName& parOther) const
    {
      return FMountingPoint == parOther.FMountingPoint && (_PathNode() == parOther._PathNode() || EqualNoCase(parOther));
    }
    bool operator!=(const TFileName& parOther) const { return !(*this == parOther); }
    // Mounting point texts first (case-insensitive), then the paths.
    bool operator<(const TFileName& parOther) const;

    TDirectoryName JustDirectory() const;
    TFileName JustFileName() const;
    // The following need a non-empty path.
    estring JustNameWithoutExtension() const;
    TFileExtension JustExtension() const;
    bool HasExtension() const;
    bool IsExtensionEqual(const TFileExtension& parExtension) const;
    void ExtractFileNameNoExtensionAndExtension(estring& outFileNameNoExtension, TFileExtension& outFileExtension) const;
    TFileName GetWithReplacedExtension(const TFileExtension& parExtension) const;
    // The name is one piece: a separator or a ".." in it throws EInvalidFileName.
    TFileName GetWithReplacedName(const estring& parName) const;
    void InitFromDirectoryAsFileName(const TDirectoryName& parDirectory);

  private:
    estring LastComponentText_() const;

    TMountingPoint FMountingPoint;
  };

  class TDirectoryName : public TDirectoryNameWithoutMountingPoint
  {
  public:
    TDirectoryName() noexcept = default;
    explicit TDirectoryName(const char* parText);
    explicit TDirectoryName(const estring& parText);
    explicit TDirectoryName(const estringslice& parText);
    TDirectoryName(TMountingPoint parMountingPoint, const TDirectoryNameWithoutMountingPoint& parPath)
      : TDirectoryNameWithoutMountingPoint(parPath), FMountingPoint(parMountingPoint)
    {
    }

    bool HasMountingPoint() const noexcept { return !FMountingPoint.empty(); }
    TMountingPoint GetMountingPoint() const noexcept { return FMountingPoint; }
    void SetMountingPoint(TMountingPoint parMountingPoint) noexcept { FMountingPoint = parMountingPoint; }

    estring ToString() const;
    size_t ToCString(char* parBuffer, size_t parSize) const;
    estring ToStringNoMountingPoint() const { return TPath::ToString(); }
    size_t ToCStringNoMountingPoint(char* parBuffer, size_t parSize) const { return TPath::ToCString(parBuffer, parSize); }

    bool operator==(const TDirectoryName& parOther) const
    {
      return FMountingPoint == parOther.FMountingPoint && (_PathNode() == parOther._PathNode() || EqualNoCase(parOther));
    }
    bool operator!=(const TDirectoryName& parOther) const { return !(*this == parOther); }
    bool operator<(const TDirectoryName& parOther) const;

    size_t SubDirectoryCount() const noexcept { return size(); }
    // Empty when parIndex is not below the count.
    estring SubDirectory(size_t parIndex) const;
    void Pop(unsigned parCount) { TDirectoryNameWithoutMountingPoint::Pop(parCount); }
    bool Contains(const estring& parText) const { return ContainsToken(parText); }
    // More components than the directory, the first ones equal ignoring case; mounting
    // points are not compared.
    bool ContainsFile(const TFileName& parFile) const;
    bool StartsWith(const TDirectoryName& parOther) const;
    TFileName AsFileName() const;
    void InitFromFileNameAsDirectory(const TFileName& parFile);
    TDirectoryName GetConcatenatedWithIgnoreMountingPoint(const TDirectoryName& parOther) const;
    TFileName GetConcatenatedWithIgnoreMountingPoint(const TFileName& parOther) const;

  private:
    TMountingPoint FMountingPoint;
  };

  TFileNameWithoutMountingPoint operator+(const TFileNameWithoutMountingPoint& parLeft, const TFileNameWithoutMountingPoint& parRight);
  TDirectoryNameWithoutMountingPoint operator+(const TDirectoryNameWithoutMountingPoint& parLeft, const TDirectoryNameWithoutMountingPoint& parRight);
  // A suffix with a separator re-parses the whole text; otherwise it is glued to the last component.
  TFileName operator+(const TFileName& parLeft, const estring& parSuffix);
  TFileName operator+(const TFileName& parLeft, const TFileExtension& parExtension);
  TDirectoryName operator+(const TDirectoryName& parLeft, const TDirectoryName& parRight);
  TFileName operator+(const TDirectoryName& parLeft, const TFileName& parRight);
  TDirectoryName operator+(TMountingPoint parMountingPoint, const TDirectoryName& parDirectory);
  TDirectoryName operator+(const TDirectoryName& parLeft, const estring& parSuffix);

  TFileName StripMountingPointIFN(const TFileName& parName);
  TDirectoryName StripMountingPointIFN(const TDirectoryName& parName);

  // The part after the last '.', or an empty slice at the start without one.
  estringslice GetExtensionOfJustFileName(const estringslice& parName);
  TFileExtension GetExtensionOfJustFileName(const estring& parName);

  // Of the path part, lower-cased and '\\'-separated: the same for names differing only
  // by mounting point or case. 0 / the digest of nothing for the empty path.
  uint64_t CRC64(const TFileName& parName);
  MD5Digest MD5(const TFileName& parName);

  std::ostream& operator<<(std::ostream& parStream, const TFileName& parName);
  std::wostream& operator<<(std::wostream& parStream, const TFileName& parName);
}
