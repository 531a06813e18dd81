/*
 * Checks how TNamerKovXFile derives related names from one file name and how it asks the mounted
 * file system whether they exist. The level-of-detail suffix, the element markers and the
 * mounting-point prefix are probed first through static helpers. Next, a table of given names is
 * compared with every name field that the constructor fills in. A recording file-system component
 * then shows which exact path each existence query sends. The core startup environment is
 * registered at static initialisation so that it runs before any test.
 */
#include <gtest/gtest.h>

#include <string>

#include "KovCore/Headers/NamerKovXFile.h"
#include "KovCore/Headers/VirtualFileSystem.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreStartupEnvironment();

  // Turns a file name into a std::string so that EXPECT_EQ compares text and not pointers.
  std::string S_(const TFileName& parName) { return parName.ToString().c_str(); }

  // Answers FileExist for one path and records every path it was asked for.
  class TRecordingComponent : public TAbstractFileSystemComponent
  {
  public:
    // Stores the queried path before it compares, so a test can read it back even when the answer
    // is false.
    bool FileExist(const TFileNameWithoutMountingPoint& parFileName) const override
    {
      FAsked = parFileName.ToString().c_str();
      return FAsked == FExisting;
    }
    // All other operations fail or do nothing, so a query can only succeed through FileExist.
    bool FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint&, TStreamPos*, TFileAge*) const override { return false; }
    TAbstractReadHandle* OpenReadHandle_IFP(const TFileNameWithoutMountingPoint&, TStreamError::Type& parError) const override
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    PAbstractMemoryStream OpenFile_IFP(const TMountingPoint&, const TFileNameWithoutMountingPoint&, TAccessPolicy::OPENING_MODE, size_t, size_t,
                                       TStreamError::Type& parError) const override
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    PNativeFileStream OpenFileDirect_IFP(const TMountingPoint&, const TFileNameWithoutMountingPoint&, TAccessPolicy::OPENING_MODE, size_t&, size_t&,
                                         TStreamError::Type& parError) const override
    {
      parError = TStreamError::FILE_NOT_FOUND;
      return nullptr;
    }
    bool DeleteFile_ROK(const TFileNameWithoutMountingPoint&) const override { return false; }
    void FillFileSet(TFileNameAndAssociatedStringSet&, const TDirectoryNameWithoutMountingPoint&, const TFileExtension&, bool) const override {}
    bool IsWritable() const override { return false; }

    std::string FExisting;
    // Declared mutable because FileExist is const and still has to record.
    mutable std::string FAsked;
  };
}

TEST(NamerKovXFileTest, LevelOfDetailSuffix)
{
  // The suffix counts only in the last path component and is matched without regard to case. Any
  // one character may follow "lod", as "lodX" shows.
  for (const char* name : {"a/T34lod1", "a/T34LoD9", "a/Clod1", "G:a/T34lodX"})
    EXPECT_TRUE(TNamerKovXFile::FileNameHasLod(TFileName(name))) << name;
  // Cases that must not count: "lo1" lacks the d, a bare "lod" has nothing after it, and "lod1"
  // here is a directory.
  for (const char* name : {"a/T34lo1", "a/lod", "lod1/T34", "a/T34"})
    EXPECT_FALSE(TNamerKovXFile::FileNameHasLod(TFileName(name))) << name;

  // An existing suffix is replaced and keeps its case, as "LOD1" becoming "LOD3" shows. A new
  // suffix is appended in lower case.
  EXPECT_EQ(S_(TNamerKovXFile::AddLodIFN(TFileName("a/T34"), 3)), "a/T34lod3");
  EXPECT_EQ(S_(TNamerKovXFile::AddLodIFN(TFileName("a/T34LOD1"), 3)), "a/T34LOD3");
  // The mounting point comes back in normalised form with a slash after the colon.
  EXPECT_EQ(S_(TNamerKovXFile::AddLodIFN(TFileName("G:a/T34"), 0)), "G:/a/T34lod0");
  EXPECT_EQ(S_(TNamerKovXFile::RemoveLodIFN(TFileName("a/T34lod3"))), "a/T34");
  EXPECT_EQ(S_(TNamerKovXFile::RemoveLodIFN(TFileName("a/T34"))), "a/T34");

  // Both '$' and '`' mark an element, while '_' does not.
  EXPECT_TRUE(TNamerKovXFile::HasElement(TFileName("a/T34$Gun")));
  EXPECT_TRUE(TNamerKovXFile::HasElement(TFileName("a/T34`Gun")));
  EXPECT_FALSE(TNamerKovXFile::HasElement(TFileName("a/T34_Gun")));
}

TEST(NamerKovXFileTest, DerivedNames)
{
  // One row gives a name and the value that each derived field must hold.
  struct TCase
  {
    const char* Given;
    const char* ElementLod;
    const char* Element;
    const char* File;
    const char* FileLod;
    const char* ElementName;
    bool IsElement;
    bool IsObject;
  };
  // These rows show the trailing extension dropped, any LOD suffix reset to 0, and an element kept
  // only in the element names. The element-LOD name keeps the case of the given suffix ("LOD0"),
  // while the file-LOD name is always lower case. FIsObject is true only when '`' is the first
  // marker.
  const TCase cases[] = {
    {"GameData:Units/T34$Turret.mesh", "GameData:/Units/T34$Turretlod0", "GameData:/Units/T34$Turret", "GameData:/Units/T34", "GameData:/Units/T34lod0",
     "Turret", true, false},
    {"GameData:Units/T34$Turret", "GameData:/Units/T34$Turretlod0", "GameData:/Units/T34$Turret", "GameData:/Units/T34", "GameData:/Units/T34lod0",
     "Turret", true, false},
    {"GameData:Units/T34LOD2", "GameData:/Units/T34LOD0", "GameData:/Units/T34", "GameData:/Units/T34", "GameData:/Units/T34lod0", "", false, false},
    {"a/T34`Gun", "a/T34`Gunlod0", "a/T34`Gun", "a/T34", "a/T34lod0", "Gun", true, true},
    {"a/T34$Gun`Barrel", "a/T34$Gun`Barrellod0", "a/T34$Gun`Barrel", "a/T34", "a/T34lod0", "Gun`Barrel", true, false},
    // The split looks at the whole text: a '$' in a directory splits there.
    {"a$b/T34", "a$b/T34lod0", "a$b/T34", "a", "alod0", "b/T34", true, false},
  };
  for (const TCase& c : cases)
  {
    const TNamerKovXFile namer{TFileName(c.Given)};
    EXPECT_EQ(S_(namer.FFileNameElementLod), c.ElementLod) << c.Given;
    EXPECT_EQ(S_(namer.FFileNameElement), c.Element) << c.Given;
    EXPECT_EQ(S_(namer.FFileName), c.File) << c.Given;
    EXPECT_EQ(S_(namer.FFileNameLod), c.FileLod) << c.Given;
    EXPECT_STREQ(namer.FElementName.c_str(), c.ElementName) << c.Given;
    EXPECT_EQ(namer.FIsElement, c.IsElement) << c.Given;
    EXPECT_EQ(namer.FIsObject, c.IsObject) << c.Given;
    // No given name in the table produces a group.
    EXPECT_FALSE(namer.FIsGroup);
  }
  // The element is stripped from the name, then lod0 and the binary extension are appended.
  EXPECT_EQ(S_(TNamerKovXFile::GetFileNameLodExtension(TFileName("a/T34$Gun"))), "a/T34lod0.Ase2KdfBin");
  EXPECT_EQ(S_(TNamerKovXFile::GetFileName(TFileName("a/T34$Gun.x"))), "a/T34");
  EXPECT_EQ(S_(TNamerKovXFile::GetFileNameElementLod(TFileName("a/T34$Gun.x"))), "a/T34$Gunlod0");

  // A second, different name derives everything again.
  TNamerKovXFile namer{TFileName("a/T34$Gun")};
  // Setting a plain name resets the element flag as well as the file names.
  namer.SetFileNameElementLod(TFileName("b/KV1"));
  EXPECT_EQ(S_(namer.FFileName), "b/KV1");
  EXPECT_FALSE(namer.FIsElement);
  // The message starts non-empty, so the test can tell that a successful parse cleared it.
  estring message("x");
  EXPECT_TRUE(namer.ParseTolerant_ROK(message));
  EXPECT_TRUE(message.empty());
}

TEST(NamerKovXFileTest, ExistenceAsksTheFileSystem)
{
  TVirtualFileSystem fileSystem;
  // Kept as a raw pointer so that FAsked can still be read after the component is mounted.
  TRecordingComponent* component = new TRecordingComponent;
  component->FExisting = "Units/T34lod0.Ase2KdfBin";
  fileSystem.Mount(TMountingPoint("GameData"), component);
  EXPECT_TRUE(TNamerKovXFile::MeshExist(TFileName("GameData:Units/T34$Turret")));
  // The component receives the path without the mounting point: the file-LOD name plus its
  // extension.
  EXPECT_EQ(component->FAsked, "Units/T34lod0.Ase2KdfBin");
  EXPECT_FALSE(TNamerKovXFile::FileLodExist(TFileName("GameData:Units/T34$Turret")));
  // FileLodExist sends the given name without the mounting point, which does not match FExisting,
  // so the answer is false.
  EXPECT_EQ(component->FAsked, "Units/T34$Turret") << "the name exactly as given";
}
