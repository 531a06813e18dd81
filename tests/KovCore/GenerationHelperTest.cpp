/*
 * Checks how the generation helpers turn a source path under a drive-like root into a generated
 * path: a root picked by generation type, then platform folder, type folder, optional version,
 * then the path below the source root. Dir_ and File_ convert each helper result to std::string,
 * so EXPECT_EQ compares text. The tests also cover the way back (ParseGeneratedFileName),
 * localisation names, mod names that follow the TCFFlags instance, and the predicates that tell
 * whether a file lies in a generation directory. Every test relies on the core start-up
 * environment registered through sCore.
 */
#include <gtest/gtest.h>

#include <string>

#include "KovCore/Headers/GenerationHelper.h"
#include "KovCore/Headers/cFFlags.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;
using namespace Kovan::GenerationHelper;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreStartupEnvironment();

  // The version defaults to empty, which adds no folder. Going through ToString().c_str() into
  // std::string makes the comparison by content, not by pointer.
  std::string Dir_(const char* parOriginal, TGenerationPlatform::TType parPlatform, TGenerationType::TType parType, const char* parVersion = "")
  {
    return BuildGeneratedDirectory(TDirectoryName(parOriginal), parPlatform, parType, estring(parVersion)).ToString().c_str();
  }

  // The platform is fixed to PC, so the file tests vary only the original, the extension, the type
  // and the version.
  std::string File_(const char* parOriginal, const char* parExtension, TGenerationType::TType parType, const char* parVersion = "")
  {
    return BuildGeneratedFileName(TFileName(parOriginal), TFileExtension(estring(parExtension)), TGenerationPlatform::PC, parType, estring(parVersion))
      .ToString()
      .c_str();
  }
}

TEST(GenerationHelperTest, GeneratedDirectories)
{
  // The "GameData:" root is dropped and "Units/Tanks" is appended after root, platform and type.
  EXPECT_EQ(Dir_("GameData:Units/Tanks", TGenerationPlatform::PC, TGenerationType::Mesh), "ZZ:/PC/Mesh/Units/Tanks");
  // The version goes between the type folder and the relative path.
  EXPECT_EQ(Dir_("GameData:Units/Tanks", TGenerationPlatform::PC, TGenerationType::Mesh, "1.0.3"), "ZZ:/PC/Mesh/1.0.3/Units/Tanks");
  // A version containing a slash is inserted as it stands, so it adds two folder levels.
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::PC, TGenerationType::Mesh, "v1/beta"), "ZZ:/PC/Mesh/v1/beta/Units");
  // The root depends on the type: Texture goes under GameDataGenerated, where Mesh went under ZZ.
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::PC, TGenerationType::Texture), "GameDataGenerated:/PC/Texture/Units");
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::PC, TGenerationType::KDF), "Zide:/PC/KDF/Units");
  // The folder name is not the enum name: ProxyTexture writes "TextureProxy". AllPlatforms gets a
  // folder of its own.
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::AllPlatforms, TGenerationType::ProxyTexture), "GameDataGenerated:/AllPlatforms/TextureProxy/Units");
  // ASEDescription writes the shortened folder "ASEDesc".
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::Intermediate, TGenerationType::ASEDescription), "ZZ:/Intermediate/ASEDesc/Units");
  // A type value cast from a raw integer lands in the "Trash" folder under ZZ.
  EXPECT_EQ(Dir_("GameData:Units", TGenerationPlatform::PC, static_cast<TGenerationType::TType>(18)), "ZZ:/PC/Trash/Units");
  // A platform value cast from a raw integer lands in the "Other" folder.
  EXPECT_EQ(Dir_("GameData:Units", static_cast<TGenerationPlatform::TType>(4), TGenerationType::Sound), "ZZ:/Other/Sound/Units");
  EXPECT_STREQ(GetDirectoryByPlatform(TGenerationPlatform::PC).ToString().c_str(), "PC");
  // GenerateForPc and GenerateForAllPlatform both map to PC. Other raw flag values, 0 and 2 here,
  // map to Other.
  EXPECT_EQ(GetGenerationPlatform(GenerateForPc), TGenerationPlatform::PC);
  EXPECT_EQ(GetGenerationPlatform(GenerateForAllPlatform), TGenerationPlatform::PC);
  EXPECT_EQ(GetGenerationPlatform(static_cast<TGenerateForPlatforms>(0)), TGenerationPlatform::Other);
  EXPECT_EQ(GetGenerationPlatform(static_cast<TGenerateForPlatforms>(2)), TGenerationPlatform::Other);
}

TEST(GenerationHelperTest, GeneratedFileNamesAndTheWayBack)
{
  // The given extension replaces the original one: T34.ase becomes T34.ext.
  EXPECT_EQ(File_("GameData:Units/T34.ase", "ext", TGenerationType::Mesh), "ZZ:/PC/Mesh/Units/T34.ext");
  // An empty extension keeps the original ".ase".
  EXPECT_EQ(File_("GameData:Units/T34.ase", "", TGenerationType::Mesh), "ZZ:/PC/Mesh/Units/T34.ase");
  // An already generated name is named again from its path in the original tree.
  EXPECT_EQ(File_("ZZ:PC/Mesh/Units/T34.ext", "tgv", TGenerationType::Texture), "GameDataGenerated:/PC/Texture/Units/T34.tgv");
  // The version folder "1.0.3" in the input is carried into the new name under the new type. The
  // empty extension keeps ".ext".
  EXPECT_EQ(File_("ZZ:PC/Mesh/1.0.3/Units/T34.ext", "", TGenerationType::Sound), "ZZ:/PC/Sound/1.0.3/Units/T34.ext");

  // ParseGeneratedFileName strips the root, platform and type folders, leaving the path relative
  // to the original tree.
  EXPECT_STREQ(ParseGeneratedFileName(TFileName("ZZ:PC/Mesh/Units/T34.ext")).ToString().c_str(), "Units/T34.ext");
  EXPECT_STREQ(ParseGeneratedFileName(TFileName("ZZ:PC/Mesh/T34.ext")).ToString().c_str(), "T34.ext");
  // With no platform or type folder, only the root is stripped.
  EXPECT_STREQ(ParseGeneratedFileName(TFileName("ZZ:T34.ext")).ToString().c_str(), "T34.ext");

  // Localisation names go under TempMod:/Localisation/<language>/, and the extension becomes
  // ".dic".
  EXPECT_STREQ(BuildModLocalisationFileName(TFileName("GameData:Units/Tank/T34.txt"), estring("fr")).ToString().c_str(),
               "TempMod:/Localisation/fr/Units/Tank/T34.dic");

  // The run flags come from the full start-up; without them no modification is generated.
  ASSERT_EQ(TCFFlags::Instance(), nullptr);
  // With no flags instance, a mod name equals the plain generated name. The empty extension keeps
  // ".b".
  EXPECT_STREQ(BuildModFileName(TFileName("GameData:a.b"), TFileExtension(), TGenerationPlatform::PC, TGenerationType::KDTree, estring()).ToString().c_str(),
               "ZZ:/PC/KDTree/a.b");
  // BuildModFileName picks up the new flags object, as the next two checks show by changing only
  // its field.
  TCFFlags* flags = new TCFFlags;
  const TFileName original("GameData:Units/T34.ase");
  const TFileExtension ext(estring("ext"));
  EXPECT_STREQ(BuildModFileName(original, ext, TGenerationPlatform::PC, TGenerationType::Mesh, estring()).ToString().c_str(), "ZZ:/PC/Mesh/Units/T34.ext");
  // Setting FIsGeneratingMod moves the root from ZZ to Zide. Platform, type and relative path stay
  // the same.
  flags->FIsGeneratingMod = true;
  EXPECT_STREQ(BuildModFileName(original, ext, TGenerationPlatform::PC, TGenerationType::Mesh, estring()).ToString().c_str(), "Zide:/PC/Mesh/Units/T34.ext");
  // Deleted here so the flags object does not outlive the test.
  delete flags;
}

TEST(GenerationHelperTest, GenerationDirectoryTests)
{
  // Any file under root ZZ or GameDataGenerated counts, and the root is matched without regard to
  // case.
  EXPECT_TRUE(IsInGenerationSubDir(TFileName("ZZ:a.b")));
  EXPECT_TRUE(IsInGenerationSubDir(TFileName("gamedatagenerated:a/b.c")));
  // Zide does not count as a generation root, even though KDF output is written there.
  EXPECT_FALSE(IsInGenerationSubDir(TFileName("Zide:PC/KDF/a.b")));
  // A path with no root does not count.
  EXPECT_FALSE(IsInGenerationSubDir(TFileName("a/b.c")));

  // With a platform and type given, the folders are matched without regard to case and under any
  // root, here X.
  EXPECT_TRUE(IsInGenerationSubDir(TFileName("X:pc/mesh/a/b.ext"), TGenerationPlatform::PC, TGenerationType::Mesh));
  // The directory itself, with nothing below it, is not inside it.
  EXPECT_FALSE(IsInGenerationSubDir(TFileName("ZZ:PC/Mesh"), TGenerationPlatform::PC, TGenerationType::Mesh));
  // A file under another type folder does not match Mesh.
  EXPECT_FALSE(IsInGenerationSubDir(TFileName("ZZ:PC/Sound/a.b"), TGenerationPlatform::PC, TGenerationType::Mesh));

  // A TextureGroup component anywhere in the path matches, as long as something follows it.
  EXPECT_TRUE(IsInGenerationTextureGroupDir(TFileName("ZZ:PC/TextureGroup/a/b.tgv")));
  EXPECT_TRUE(IsInGenerationTextureGroupDir(TFileName("GameData:x/TextureGroup/y.png")));
  // TextureGroup as the last component, with no file below it, is rejected.
  EXPECT_FALSE(IsInGenerationTextureGroupDir(TFileName("GameData:TextureGroup")));
  EXPECT_FALSE(IsInGenerationTextureGroupDir(TFileName("GameData:x/TextureGroup")));
  EXPECT_FALSE(IsInGenerationTextureGroupDir(TFileName("GameData:x/texturegroup/y.png"))) << "the component is compared exactly";
}
