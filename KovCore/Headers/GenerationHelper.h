// Where generated files live. Original data files are turned into generated files
// stored in trees of their own, by target platform and by kind:
//   <mounting point of the kind>:<platform folder>/<kind folder>[/<version>]/<original path>
// These are pure naming functions over the interned paths: nothing here touches the disk.
#pragma once
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Portability.h"

namespace Kovan::GenerationHelper
{
  namespace TGenerationPlatform
  {
    enum TType
    {
      PC = 0,
      Intermediate = 1,
      AllPlatforms = 2,
      Other = 3,
    };
  }

  namespace TGenerationType
  {
    enum TType
    {
      Texture = 0,
      TextureIntermediate = 1,
      TexturePack = 2,
      TextureGroup = 3,
      TextureGroupKDF = 4,
      ProxyTexture = 5,
      ProxyTexturePack = 6,
      Mesh = 7,
      Sound = 8,
      KDF = 9,
      FileID = 10,
      ASEDescription = 11,
      Localisation = 12,
      Python = 13,
      KDTree = 14,
      Shader = 15,
      Video = 16,
      Animation = 17,
    };
  }

  // The platform folder as a one-component directory; "Other" for an unknown value.
  TDirectoryName GetDirectoryByPlatform(TGenerationPlatform::TType parPlatform);
  // PC for GenerateForPc, Other for every other value.
  TGenerationPlatform::TType GetGenerationPlatform(TGenerateForPlatforms parPlatform);
  // The kind's tree, the version's folders when a version is given, then the original
  // directory's components (its mounting point dropped).
  TDirectoryName BuildGeneratedDirectory(const TDirectoryName& paroriginalDirectoryName, TGenerationPlatform::TType parPlatform,
                                         TGenerationType::TType parType, const estring& parVersion);
  // The file lies below the platform and kind folders, ignoring case and mounting points.
  bool IsInGenerationSubDir(const TFileName& parFileName, TGenerationPlatform::TType parPlatform, TGenerationType::TType parType);
  // The file is on the "ZZ" or the "GameDataGenerated" mounting point.
  bool IsInGenerationSubDir(const TFileName& parFileName);
  // One of the file's directories is exactly TextureGroup.
  bool IsInGenerationTextureGroupDir(const TFileName& parFileName);
  // The path relative to the original tree: the platform and kind folders dropped, no mounting point.
  TFileName ParseGeneratedFileName(const TFileName& parGeneratedFileName);
  // The generated name of an original (or already generated) file; an empty extension
  // keeps the file's own last component.
  TFileName BuildGeneratedFileName(const TFileName& parOriginalFileName, const TFileExtension& parGeneratedExtension,
                                   TGenerationPlatform::TType parPlatform, TGenerationType::TType parType, const estring& parVersion);
  // The same, on "Zide" while a modification is being generated.
  TFileName BuildModFileName(const TFileName& parOriginalFileName, const TFileExtension& parGeneratedExtension,
                             TGenerationPlatform::TType parPlatform, TGenerationType::TType parType, const estring& parVersion);
  // TempMod:Localisation/<language>/<original path with the dictionary extension>.
  TFileName BuildModLocalisationFileName(const TFileName& parOriginalFileName, const estring& parLanguage);
}
