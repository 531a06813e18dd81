/*
 * Maps source files to and from the folders where generated data is written. A generated directory
 * is laid out as platform folder, kind folder, optional version folder and then the original
 * directory, under the mounting point that the kind's table row picks. File names follow the same
 * layout, keeping the name and swapping the extension. ParseGeneratedFileName strips the first two
 * folders to go back, and BuildGeneratedFileName applies it first so that a generated file is not
 * nested twice. Mod builds swap the mounting point, and localisation files get a language-based
 * layout of their own.
 */
#include "KovCore/Headers/GenerationHelper.h"

#include "KovCore/Headers/ConstStrings.h"
#include "KovCore/Headers/FileUtils.h"
#include "KovCore/Headers/cFFlags.h"

namespace Kovan::GenerationHelper
{
  namespace
  {
    struct TTypeInfo_
    {
      const char* Folder;
      TMountingPoint (*MountingPoint)();
    };

    // The table is indexed by the TGenerationType value, so its rows must stay in the enum's
    // order. A value past the end, or a negative one turned into a large unsigned number, falls
    // back to the "Trash" folder under the gen mounting point.
    const TTypeInfo_& TypeInfo_(TGenerationType::TType parType)
    {
      static const TTypeInfo_ table[] = {
        {"Texture", FileUtils::GetGameDataGeneratedMountingPoint},      // Texture
        {"Texture", FileUtils::GetGenMountingPoint},                    // TextureIntermediate
        {"Texture", FileUtils::GetGenMountingPoint},                    // TexturePack
        {"TextureGroup", FileUtils::GetGameDataGeneratedMountingPoint}, // TextureGroup
        {"TextureGroup", FileUtils::GetGenMountingPoint},               // TextureGroupKDF
        {"TextureProxy", FileUtils::GetGameDataGeneratedMountingPoint}, // ProxyTexture
        {"TextureProxy", FileUtils::GetGenMountingPoint},               // ProxyTexturePack
        {"Mesh", FileUtils::GetGenMountingPoint},
        {"Sound", FileUtils::GetGenMountingPoint},
        {"KDF", FileUtils::GetZideMountingPoint},
        {"FileID", FileUtils::GetGenMountingPoint},
        {"ASEDesc", FileUtils::GetGenMountingPoint},
        {"Localisation", FileUtils::GetGenMountingPoint},
        {"Python", FileUtils::GetGenMountingPoint},
        {"KDTree", FileUtils::GetGenMountingPoint},
        {"Shader", FileUtils::GetGenMountingPoint},
        {"Video", FileUtils::GetGenMountingPoint},
        {"Animation", FileUtils::GetGenMountingPoint},
      };
      static const TTypeInfo_ trash = {"Trash", FileUtils::GetGenMountingPoint};
      const unsigned index = static_cast<unsigned>(parType);
      return index < sizeof(table) / sizeof(table[0]) ? table[index] : trash;
    }

    // Only PC reads its folder name from ConstStrings; any platform not listed here shares
    // "Other".
    estring PlatformFolder_(TGenerationPlatform::TType parPlatform)
    {
      switch (parPlatform)
      {
      case TGenerationPlatform::PC:
        return ConstStrings::TConstStrings::Instance()->FPC;
      case TGenerationPlatform::Intermediate:
        return estring("Intermediate");
      case TGenerationPlatform::AllPlatforms:
        return estring("AllPlatforms");
      default:
        return estring("Other");
      }
    }

    void Append_(TPathIds& parIds, const TPathIds& parMore)
    {
      for (size_t i = 0; i < parMore.size(); ++i)
        parIds.push_back(parMore[i]);
    }

    // The directory components of a file: all but its last.
    TPathIds DirectoryIds_(const TFileName& parFile)
    {
      TPathIds ids = parFile.Ids();
      if (ids.size() != 0)
        ids.pop_back();
      return ids;
    }
  }

  TDirectoryName GetDirectoryByPlatform(TGenerationPlatform::TType parPlatform)
  {
    // Uses a default mounting point, so the result holds only the platform folder as a relative
    // path.
    return TDirectoryName(TMountingPoint(), TDirectoryNameWithoutMountingPoint(PlatformFolder_(parPlatform)));
  }

  TGenerationPlatform::TType GetGenerationPlatform(TGenerateForPlatforms parPlatform)
  {
    // Only GenerateForPc maps to PC. Every other value maps to Other and never to Intermediate or
    // AllPlatforms.
    return parPlatform == GenerateForPc ? TGenerationPlatform::PC : TGenerationPlatform::Other;
  }

  // Example: platform PC, type Mesh, version "v2" and directory Models/Trees give
  // <FPC>/Mesh/v2/Models/Trees under the gen mounting point. With an empty version, the v2 folder
  // is left out.
  TDirectoryName BuildGeneratedDirectory(const TDirectoryName& paroriginalDirectoryName, TGenerationPlatform::TType parPlatform,
                                         TGenerationType::TType parType, const estring& parVersion)
  {
    const TTypeInfo_& type = TypeInfo_(parType);
    TDirectoryNameWithoutMountingPoint path(PlatformFolder_(parPlatform));
    path.Concatenate(TDirectoryNameWithoutMountingPoint(type.Folder));
    if (!parVersion.empty())
      path.Concatenate(TDirectoryNameWithoutMountingPoint(parVersion));
    path.Concatenate(paroriginalDirectoryName);
    return TDirectoryName(type.MountingPoint(), path);
  }

  bool IsInGenerationSubDir(const TFileName& parFileName, TGenerationPlatform::TType parPlatform, TGenerationType::TType parType)
  {
    // Builds the generated root for this platform and kind, with no original directory and no
    // version, and asks whether that directory holds the file.
    return BuildGeneratedDirectory(TDirectoryName(), parPlatform, parType, estring()).ContainsFile(parFileName);
  }

  bool IsInGenerationSubDir(const TFileName& parFileName)
  {
    const TMountingPoint mountingPoint = parFileName.GetMountingPoint();
    // Checks only the mounting point: any file under either generation mounting point counts,
    // whatever its folders.
    return mountingPoint == FileUtils::GetGenMountingPoint() || mountingPoint == FileUtils::GetGameDataGeneratedMountingPoint();
  }

  bool IsInGenerationTextureGroupDir(const TFileName& parFileName)
  {
    if (parFileName.empty())
      return false;
    // The token may sit anywhere in the directory part, so a TextureGroup folder at any depth
    // counts.
    return parFileName.JustDirectory().ContainsToken(estring("TextureGroup"));
  }

  TFileName ParseGeneratedFileName(const TFileName& parGeneratedFileName)
  {
    const TPathIds ids = parGeneratedFileName.Ids();
    if (ids.size() == 0)
      return TFileName();
    TPathIds kept;
    // Components 0 and 1 are the platform and kind folders; a version folder stays.
    for (size_t i = 2; i + 1 < ids.size(); ++i)
      kept.push_back(ids[i]);
    // The last id, the file name, is always kept, even with fewer than three ids: [a] gives [a].
    // Example: [PC, Mesh, v2, Models, tree.msh] keeps [v2, Models, tree.msh]. Only the ids are set
    // on a default TFileName.
    kept.push_back(ids[ids.size() - 1]);
    TFileName result;
    result.SetIds(kept);
    return result;
  }

  TFileName BuildGeneratedFileName(const TFileName& parOriginalFileName, const TFileExtension& parGeneratedExtension,
                                   TGenerationPlatform::TType parPlatform, TGenerationType::TType parType, const estring& parVersion)
  {
    // A generated input is first turned back into its relative source path, so generating from a
    // generated file does not repeat the platform and kind folders.
    const TFileName original = IsInGenerationSubDir(parOriginalFileName) ? ParseGeneratedFileName(parOriginalFileName) : parOriginalFileName;
    const TDirectoryName generated = BuildGeneratedDirectory(TDirectoryName(), parPlatform, parType, parVersion);
    TFileName result(generated.GetMountingPoint(), TFileNameWithoutMountingPoint());
    // With no new extension or no original, all original ids, including the file name with its
    // extension, are appended unchanged.
    if (parGeneratedExtension.empty() || original.empty())
    {
      TPathIds ids = generated.Ids();
      Append_(ids, original.Ids());
      result.SetIds(ids);
      return result;
    }
    TPathIds ids = generated.Ids();
    Append_(ids, DirectoryIds_(original));
    TDirectoryName directory(generated.GetMountingPoint(), TDirectoryNameWithoutMountingPoint());
    directory.SetIds(ids);
    // Example: original Models/tree.ase, Mesh, PC and no version give <FPC>/Mesh/Models/tree with
    // the new extension under the mounting point of the generated directory.
    return TFileName(directory, original.JustNameWithoutExtension(), parGeneratedExtension);
  }

  TFileName BuildModFileName(const TFileName& parOriginalFileName, const TFileExtension& parGeneratedExtension,
                             TGenerationPlatform::TType parPlatform, TGenerationType::TType parType, const estring& parVersion)
  {
    // The path is the same as BuildGeneratedFileName's. The mounting point becomes the Zide one
    // only when the flags exist and say a mod is being generated.
    TFileName result = BuildGeneratedFileName(parOriginalFileName, parGeneratedExtension, parPlatform, parType, parVersion);
    const TCFFlags* flags = TCFFlags::Instance();
    if (flags != nullptr && flags->FIsGeneratingMod)
      result.SetMountingPoint(FileUtils::GetZideMountingPoint());
    return result;
  }

  TFileName BuildModLocalisationFileName(const TFileName& parOriginalFileName, const estring& parLanguage)
  {
    // Example: language "fr" and file UI/menu.txt give Localisation/fr/UI/menu with the FDico
    // extension under the mod temporary mounting point. The original extension is dropped.
    TFileNameWithoutMountingPoint path(parLanguage);
    path.Concatenate(parOriginalFileName);
    const TFileName languageAndFile(TMountingPoint(), path);
    TDirectoryNameWithoutMountingPoint directoryPath("Localisation");
    directoryPath.Concatenate(languageAndFile.JustDirectory());
    const TDirectoryName directory(FileUtils::GetModTemporaryMountingPoint(), directoryPath);
    return TFileName(directory, languageAndFile.JustNameWithoutExtension(), ConstStrings::TConstStrings::Instance()->FDico);
  }
}
