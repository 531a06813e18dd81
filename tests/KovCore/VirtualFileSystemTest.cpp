/*
 * Checks TVirtualFileSystem, which maps the mounting-point prefix of a file name onto mounted
 * components, and the union and link components built on it. TFakeComponent is an in-memory
 * component that logs the paths and mounting points it is given, so tests can see which component
 * a call reached. Each fixture test gets its own file system, which owns what is mounted. Critical
 * errors go to pushed handlers, recorded by THandler, and What_ turns an expected exception into
 * its message text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KovCore/Headers/EarlyLocalisation.h"
#include "KovCore/Headers/FileSystemComponentLink.h"
#include "KovCore/Headers/TextEncodings.h"
#include "KovCore/Headers/VirtualFileSystem.h"
#include "TestSupport/CoreStartupEnvironment.h"
#include "TestSupport/FakeXMessage.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreStartupEnvironment();

  // An in-memory component: files by their path text, one shared stream each, so a
  // write through an opened stream is seen by the next open. Records what it was asked.
  class TFakeComponent : public TAbstractFileSystemComponent
  {
  public:
    // FDeletions, when given, is bumped by the destructor, so a test can count which components
    // the file system deleted.
    explicit TFakeComponent(bool parWritable = true, int* parDeletions = nullptr) : FWritable(parWritable), FDeletions(parDeletions) {}
    ~TFakeComponent() override
    {
      if (FDeletions != nullptr)
        ++*FDeletions;
    }

    void Add(const char* parPath, const std::string& parContent)
    {
      // Each file is one memory stream shared with every open, so content written through an
      // opened stream is what Content and later opens see.
      PMemoryStream stream(new TMemoryStream());
      stream->Write(parContent.data(), parContent.size());
      // Keys pass through TFileNameWithoutMountingPoint and Key_, the same conversion applied to
      // names the file system passes in.
      FFiles[Key_(TFileNameWithoutMountingPoint(parPath))] = stream;
    }
    std::string Content(const char* parPath) const
    {
      auto it = FFiles.find(Key_(TFileNameWithoutMountingPoint(parPath)));
      return it == FFiles.end() ? "<none>" : std::string(reinterpret_cast<const char*>(it->second->Pointer()), it->second->Size());
    }

    bool FileExist(const TFileNameWithoutMountingPoint& parFileName) const override
    {
      // Records each asked path so a test can prove a call reached, or never reached, this
      // component.
      FAsked.push_back(Key_(parFileName));
      return FFiles.count(Key_(parFileName)) != 0;
    }
    bool FileSizeAndAge_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamPos* outFileSize, TFileAge* outFileAge) const override
    {
      auto it = FFiles.find(Key_(parFileName));
      if (it == FFiles.end())
        return false;
      if (outFileSize != nullptr)
        *outFileSize = it->second->Size();
      // Age is a fixed 42 so tests can recognise it; null out-pointers are skipped.
      if (outFileAge != nullptr)
        *outFileAge = 42;
      return true;
    }
    TAbstractReadHandle* OpenReadHandle_IFP(const TFileNameWithoutMountingPoint& parFileName, TStreamError::Type& parError) const override
    {
      if (FFiles.count(Key_(parFileName)) == 0)
      {
        parError = TStreamError::FILE_NOT_FOUND;
        return nullptr;
      }
      parError = TStreamError::SUCCESS;
      // Every found file hands out the same member handle.
      return const_cast<TAbstractReadHandle*>(&FHandle);
    }
    PAbstractMemoryStream OpenFile_IFP(const TMountingPoint& parMountingPoint, const TFileNameWithoutMountingPoint& parFileName,
                                       TAccessPolicy::OPENING_MODE parMode, size_t, size_t, TStreamError::Type& parError) const override
    {
      ++FOpenCalls;
      FLastMountingPoint = parMountingPoint;
      FAsked.push_back(Key_(parFileName));
      // A forced error takes over: NOT_DEFINED leaves the caller's error untouched and any other
      // value is stored, then FForcedStream decides between an empty stream and null.
      if (FForcedError != TStreamError::SUCCESS)
      {
        if (FForcedError != TStreamError::NOT_DEFINED)
          parError = FForcedError;
        return FForcedStream ? PAbstractMemoryStream(new TMemoryStream()) : nullptr;
      }
      auto it = FFiles.find(Key_(parFileName));
      if (it == FFiles.end())
      {
        // A missing file is created only for a mode with the write flag on a writable component;
        // otherwise it is not found.
        if ((static_cast<int>(parMode) & static_cast<int>(TAccessPolicy::FLAG_WRITE)) == 0 || !FWritable)
        {
          parError = TStreamError::FILE_NOT_FOUND;
          return nullptr;
        }
        it = FFiles.emplace(Key_(parFileName), PMemoryStream(new TMemoryStream())).first;
      }
      parError = TStreamError::SUCCESS;
      return it->second;
    }
    PNativeFileStream OpenFileDirect_IFP(const TMountingPoint&, const TFileNameWithoutMountingPoint&, TAccessPolicy::OPENING_MODE, size_t&, size_t&,
                                         TStreamError::Type& parError) const override
    {
      // There are no native files, so direct opens always fail this way.
      parError = TStreamError::NOT_SUPPORTED;
      return nullptr;
    }
    bool DeleteFile_ROK(const TFileNameWithoutMountingPoint& parFileName) const override { return FFiles.erase(Key_(parFileName)) != 0; }
    void FillFileSet(TFileNameAndAssociatedStringSet& fileSet, const TDirectoryNameWithoutMountingPoint& parDirectory, const TFileExtension&,
                     bool) const override
    {
      // Lists every stored key under the directory prefix as its full key path; an empty directory
      // matches all keys.
      const std::string prefix = parDirectory.empty() ? "" : std::string(parDirectory.ToString().c_str()) + "/";
      for (const auto& file : FFiles)
        if (file.first.compare(0, prefix.size(), prefix) == 0)
          fileSet.Insert(file.first.c_str(), nullptr);
    }
    bool IsWritable() const override { return FWritable; }

    bool FWritable;
    int* FDeletions;
    TStreamError::Type FForcedError = TStreamError::SUCCESS;
    bool FForcedStream = false;
    mutable int FOpenCalls = 0;
    mutable TMountingPoint FLastMountingPoint;
    mutable std::vector<std::string> FAsked;

  private:
    static std::string Key_(const TPath& parPath) { return parPath.ToString().c_str(); }

    // Mutable because the const interface methods create and erase files.
    mutable std::map<std::string, PMemoryStream> FFiles;
    TAbstractReadHandle FHandle;
  };

  class THandler : public TFileSystemCriticalErrorHandler
  {
  public:
    void OnCriticalError(const TFileName& parFileName, const ewstring& parMessage) override
    {
      // Stored as file name, a space, then the message, for exact comparison.
      FCalls.push_back(std::string(parFileName.ToString().c_str()) + " " + to_string(parMessage).c_str());
    }
    std::vector<std::string> FCalls;
  };

  // A fresh file system for each test.
  class VirtualFileSystemTest : public ::testing::Test
  {
  protected:
    void SetUp() override { FFileSystem = new TVirtualFileSystem; }
    // A test that deletes the file system itself sets the pointer to null, and deleting null does
    // nothing.
    void TearDown() override { delete FFileSystem; }
    TVirtualFileSystem* FFileSystem = nullptr;
  };

  template <class E, class F>
  std::string What_(F parCall)
  {
    // Returns what() of an E thrown by the call, or "<nothing thrown>"; exceptions of other types
    // propagate to the test.
    try
    {
      parCall();
    }
    catch (const E& e)
    {
      return e.what();
    }
    return "<nothing thrown>";
  }
}

TEST_F(VirtualFileSystemTest, EmptyTableAndMissingMountingPoints)
{
  EXPECT_EQ(TVirtualFileSystem::Instance(), FFileSystem);
  const TFileName bare("a/b.txt");
  // With nothing mounted, a name without a mounting point throws from these calls, while
  // OpenReadHandle_IFP just returns null.
  EXPECT_EQ(What_<EException>([&] { FFileSystem->FileExist(bare); }), "No filesystem mounted");
  EXPECT_EQ(What_<EException>([&] { FFileSystem->OpenFile_IFP(bare, TAccessPolicy::READ_ONLY); }), "No filesystem mounted");
  EXPECT_EQ(What_<EException>([&] { FFileSystem->GetFileSystemComponent_IFP(bare); }), "No filesystem mounted");
  EXPECT_EQ(What_<EException>([&] { FFileSystem->GetFirstWritableComponent(); }), "No filesystem mounted");
  EXPECT_EQ(FFileSystem->OpenReadHandle_IFP(bare), nullptr);

  FFileSystem->Mount(TMountingPoint("Other"), new TFakeComponent(false));
  const TFileName missing("Data:a/b.txt");
  // With an unknown point, FileExist and OpenFile_IFP answer false, but the size, delete and
  // listing calls throw EMountingPointNotFound.
  EXPECT_FALSE(FFileSystem->FileExist(missing));
  EXPECT_EQ(What_<EMountingPointNotFound>([&] { FFileSystem->FileSizeAndAge_IFP(missing, nullptr, nullptr); }), "Mouting point not found! : Data");
  EXPECT_EQ(What_<EMountingPointNotFound>([&] { FFileSystem->DeleteFile_ROK(missing); }), "Mouting point not found! : Data");
  EXPECT_EQ(What_<EMountingPointNotFound>([&] { FFileSystem->ListFiles(TDirectoryName("Data:a"), TFileExtension(), true); }),
            "Mouting point not found! : Data");
  EXPECT_FALSE(FFileSystem->OpenFile_IFP(missing, TAccessPolicy::READ_ONLY));
  EXPECT_EQ(FFileSystem->GetFileSystemComponentForMountingPointIFP(TMountingPoint("Data")), nullptr);
  // A component is mounted, but the only one is read-only, so the message differs.
  EXPECT_EQ(What_<EException>([&] { FFileSystem->GetFirstWritableComponent(); }), "No writable filesystem mounted");
  // An unknown point maps to an empty directory text.
  EXPECT_EQ(MountingPointToDirIFP_HelperForDialog(estring("Data")), estring());
}

TEST_F(VirtualFileSystemTest, MountOrderDecidesAndFirstEntryOfAPointWins)
{
  int deletions = 0;
  TFakeComponent* first = new TFakeComponent(true, &deletions);
  TFakeComponent* second = new TFakeComponent(true, &deletions);
  TFakeComponent* shadowed = new TFakeComponent(true, &deletions);
  first->Add("shared.txt", "first");
  second->Add("shared.txt", "second");
  second->Add("only2.txt", "two");
  shadowed->Add("shadow.txt", "s");
  FFileSystem->Mount(TMountingPoint("One"), first);
  FFileSystem->Mount(TMountingPoint("Two"), second);
  // Mounting points compare without case, so "two" is a second entry of the point "Two"; lookups
  // find the first entry of a point.
  FFileSystem->Mount(TMountingPoint("two"), shadowed);

  // A name without a point is tried on the components in mount order: shared.txt is in the first,
  // and only2.txt only in the second.
  EXPECT_EQ(FFileSystem->GetFileSystemComponent_IFP(TFileName("shared.txt")), first);
  EXPECT_EQ(FFileSystem->GetFileSystemComponent_IFP(TFileName("only2.txt")), second);
  EXPECT_EQ(FFileSystem->GetFileSystemComponent_IFP(TFileName("TWO:anything")), second) << "points compare without case; first entry wins";
  // shadow.txt lives only in the shadowed entry, which the lookup never reaches.
  EXPECT_FALSE(FFileSystem->FileExist(TFileName("Two:shadow.txt")));
  EXPECT_TRUE(FFileSystem->FileExist(TFileName("only2.txt")));

  TStreamPos size = 0;
  TFileAge age = 0;
  EXPECT_TRUE(FFileSystem->FileSizeAndAge_IFP(TFileName("only2.txt"), &size, &age));
  // only2.txt holds "two", 3 bytes; Two:shared.txt holds "second", 6 bytes.
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(age, 42);
  EXPECT_EQ(FFileSystem->FileSize(TFileName("Two:shared.txt")), 6u);
  PAbstractMemoryStream stream = FFileSystem->OpenFile(TFileName("shared.txt"), TAccessPolicy::READ_ONLY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Pointer()), stream->Size()), "first");
  // The component is told the mounting point it was reached through.
  EXPECT_EQ(first->FLastMountingPoint, TMountingPoint("One"));

  // Messages show a named point as "One:/" and a plain name as given.
  EXPECT_EQ(What_<EFileNotFound>([&] { FFileSystem->OpenFile(TFileName("One:nope.txt"), TAccessPolicy::READ_ONLY); }), "File not found : One:/nope.txt");
  EXPECT_EQ(What_<EFileNotFound>([&] { FFileSystem->FileSize(TFileName("nope.txt")); }), "File not found : nope.txt");

  // Changing and unmounting.
  EXPECT_EQ(FFileSystem->ChangeMountIFP(TMountingPoint("Nowhere"), shadowed), nullptr);
  TFakeComponent* replacement = new TFakeComponent(false, &deletions);
  // ChangeMountIFP puts the replacement in place and hands back the old component without deleting
  // it, so the test deletes it; for an unknown point it returns null.
  EXPECT_EQ(FFileSystem->ChangeMountIFP(TMountingPoint("One"), replacement), first);
  // The replacement lacks shared.txt, so the search falls through to the second component.
  EXPECT_EQ(FFileSystem->GetFileSystemComponent_IFP(TFileName("shared.txt")), second);
  delete first;
  EXPECT_EQ(deletions, 1);
  // Unmount deletes the component.
  FFileSystem->Unmount(TMountingPoint("Two"));
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(FFileSystem->GetFileSystemComponentForMountingPointIFP(TMountingPoint("two")), shadowed) << "the next entry of the point shows";
  // The replacement is read-only, so the first writable component is the shadowed entry.
  EXPECT_EQ(&FFileSystem->GetFirstWritableComponent(), shadowed);
  // Deleting the file system deletes the replacement and the shadowed component, bringing the
  // count to 4; the null pointer makes TearDown's delete do nothing.
  delete FFileSystem;
  FFileSystem = nullptr;
  EXPECT_EQ(deletions, 4) << "the file system deletes what is still mounted";
}

TEST_F(VirtualFileSystemTest, CriticalErrorsGoToTheTopHandlerUnlessTolerant)
{
  TFakeComponent* component = new TFakeComponent;
  // Every open on this component fails with FILE_NOT_WRITABLE.
  component->FForcedError = TStreamError::FILE_NOT_WRITABLE;
  FFileSystem->Mount(TMountingPoint("Data"), component);
  THandler lower, upper;
  FFileSystem->PushFileSystemCriticalErrorHandler(&lower);
  // Handlers form a stack, and only the top one is called.
  FFileSystem->PushFileSystemCriticalErrorHandler(&upper);
  EXPECT_TRUE(upper.FRegistered);

  // A tolerant mode fails quietly, with no report.
  EXPECT_FALSE(FFileSystem->OpenFile_IFP(TFileName("Data:a.txt"), TAccessPolicy::WRITE_ONLY_TOLERANT));
  EXPECT_TRUE(upper.FCalls.empty());
  EXPECT_FALSE(FFileSystem->OpenFile_IFP(TFileName("Data:a.txt"), TAccessPolicy::WRITE_ONLY));
  ASSERT_EQ(upper.FCalls.size(), 1u);
  // The report carries the file name and the error text.
  EXPECT_EQ(upper.FCalls[0], "Data:/a.txt File not writable");
  EXPECT_TRUE(lower.FCalls.empty());

  FFileSystem->PopFileSystemCriticalErrorHandler(&upper);
  EXPECT_FALSE(upper.FRegistered);
  // After the pop, lower is on top; a name without a point reaches the same component and is
  // reported there.
  EXPECT_FALSE(FFileSystem->OpenFile_IFP(TFileName("a.txt"), TAccessPolicy::READ_ONLY));
  EXPECT_EQ(lower.FCalls.size(), 1u);
  FFileSystem->PopFileSystemCriticalErrorHandler(&lower);
  // Without a handler the critical-error dialog answers and the call goes on.
  EXPECT_FALSE(FFileSystem->OpenFile_IFP(TFileName("Data:a.txt"), TAccessPolicy::READ_ONLY));
}

TEST_F(VirtualFileSystemTest, SaveToFileWritesOrThrows)
{
  TFakeComponent* writable = new TFakeComponent(true);
  FFileSystem->Mount(TMountingPoint("Out"), writable);
  FFileSystem->Mount(TMountingPoint("RO"), new TFakeComponent(false));
  PMemoryStream data(new TMemoryStream());
  data->Write("hello", 5);
  // SaveToFile creates the file on the writable component.
  EXPECT_TRUE(FFileSystem->SaveToFile(*data, TFileName("Out:dir/file.bin")));
  EXPECT_EQ(writable->Content("dir/file.bin"), "hello");
  writable->Add("dir/long.bin", "a much longer old content");
  EXPECT_TRUE(FFileSystem->SaveToFile_IFP(*data, TFileName("Out:dir/long.bin")));
  EXPECT_EQ(writable->Content("dir/long.bin"), "hello") << "the old content's tail is cut";
  // On a read-only component the _IFP form returns false, and SaveToFile throws EFileException.
  EXPECT_FALSE(FFileSystem->SaveToFile_IFP(*data, TFileName("RO:x.bin")));
  EXPECT_EQ(What_<EFileException>([&] { FFileSystem->SaveToFile(*data, TFileName("RO:x.bin")); }), "Unable to save file : RO:/x.bin");
  // A stream saves itself through the file system.
  data->SaveToFile(TFileName("Out:self.bin"));
  EXPECT_EQ(writable->Content("self.bin"), "hello");
  EXPECT_EQ(What_<EFileException>([&] { data->SaveToFile(TFileName("RO:x.bin")); }), "Unable to save file : RO:/x.bin");

  // Delete without a mounting point goes to the first writable component, after a warning.
  EXPECT_TRUE(FFileSystem->DeleteFile_ROK(TFileName("dir/file.bin")));
  EXPECT_EQ(writable->Content("dir/file.bin"), "<none>");
}

TEST_F(VirtualFileSystemTest, ListsMergeSortedWithoutDuplicates)
{
  TFakeComponent* a = new TFakeComponent;
  TFakeComponent* b = new TFakeComponent;
  a->Add("d/Zeta.txt", "");
  a->Add("d/alpha.txt", "");
  b->Add("d/ALPHA.txt", "");
  b->Add("d/Beta.txt", "");
  b->Add("e/gamma.txt", "");
  FFileSystem->Mount(TMountingPoint("A"), a);
  FFileSystem->Mount(TMountingPoint("B"), b);
  std::vector<std::string> names;
  // Without a point, every component's listing is merged: names sort without case, and gamma under
  // e lies outside d.
  for (const TFileName& name : FFileSystem->ListFiles(TDirectoryName("d"), TFileExtension(), true))
    names.push_back(name.ToString().c_str());
  // a is mounted first, so its spelling "alpha" wins over b's "ALPHA".
  EXPECT_EQ(names, (std::vector<std::string>{"d/alpha.txt", "d/Beta.txt", "d/Zeta.txt"}));
  names.clear();
  // With a point, only that component is listed, and names carry the "B:/" prefix.
  for (const TFileName& name : FFileSystem->ListFiles(TDirectoryName("B:d"), TFileExtension(), true))
    names.push_back(name.ToString().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"B:/d/ALPHA.txt", "B:/d/Beta.txt"}));
}

TEST(FileNameAndAssociatedStringSetTest, KeepsFirstSpellingInCaseInsensitiveOrder)
{
  TFileNameAndAssociatedStringSet set(TMountingPoint("M"));
  set.Insert("Foo.txt", nullptr);
  // Differs from Foo.txt only in case, so it is dropped and the first spelling kept.
  set.Insert("foo.TXT", nullptr);
  set.Insert("bar.txt", nullptr);
  const TFileNameWithoutMountingPoint given("other/name.bin");
  // The given name replaces the inserted text in the output, but the order still follows "Baz":
  // bar, Baz, Foo.
  set.Insert("Baz", &given);
  const evector<TFileName> names = set.ToFileNameVector();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_STREQ(names[0].ToString().c_str(), "M:/bar.txt");
  EXPECT_STREQ(names[1].ToString().c_str(), "M:/other/name.bin");
  EXPECT_STREQ(names[2].ToString().c_str(), "M:/Foo.txt");

  // A '|' makes the name invalid, and the set is left with its 3 entries.
  EXPECT_THROW(set.Insert("bad|name", nullptr), EInvalidFileName);
  EXPECT_EQ(set.size(), 3u);

  // Past the 128 in-place slots the order holds.
  TFileNameAndAssociatedStringSet many{TMountingPoint()};
  // Inserted in reverse with alternating F and f, the 300 names must come out in number order,
  // which only a case-insensitive compare allows.
  for (int i = 299; i >= 0; --i)
    many.Insert((i % 2 == 0 ? "F" + std::to_string(1000 + i) : "f" + std::to_string(1000 + i)).c_str(), nullptr);
  const evector<TFileName> sorted = many.ToFileNameVector();
  ASSERT_EQ(sorted.size(), 300u);
  // substr(1) drops the letter whose case alternates.
  for (size_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(std::string(sorted[i].ToString().c_str()).substr(1), std::to_string(1000 + i));
}

TEST_F(VirtualFileSystemTest, UnionTriesItsComponentsInOrder)
{
  int deletions = 0;
  TFakeComponent* first = new TFakeComponent(false, &deletions);
  TFakeComponent* second = new TFakeComponent(false, &deletions);
  first->Add("f.txt", "first");
  second->Add("f.txt", "second");
  TFileSystemComponentUnion* unionComponent = new TFileSystemComponentUnion;
  unionComponent->AddFileSystemComponent(first);
  unionComponent->AddFileSystemComponent(second);
  TStreamError::Type error = TStreamError::NOT_DEFINED;
  const TFileNameWithoutMountingPoint name("f.txt");
  // Components are tried in their order, and the first one holding f.txt answers.
  PAbstractMemoryStream stream = unionComponent->OpenFile_IFP(TMountingPoint("U"), name, TAccessPolicy::READ_ONLY, 0, 0, error);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Pointer()), stream->Size()), "first");
  EXPECT_EQ(error, TStreamError::SUCCESS);
  unionComponent->RemoveFileSystemComponent(second);
  // Remove, then insert first, moves second to the front without changing the count.
  unionComponent->InsertFirstPlaceFileSystemComponent(second);
  ASSERT_EQ(unionComponent->NbFileSystemComponent(), 2u);
  stream = unionComponent->OpenFile_IFP(TMountingPoint("U"), name, TAccessPolicy::READ_ONLY, 0, 0, error);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Pointer()), stream->Size()), "second");

  // Write mode skips what is not writable without asking it.
  const int calls = first->FOpenCalls + second->FOpenCalls;
  // Neither component is writable, so a write open skips both without calling them and reports
  // NOT_SUPPORTED.
  EXPECT_FALSE(unionComponent->OpenFile_IFP(TMountingPoint("U"), name, TAccessPolicy::WRITE_ONLY, 0, 0, error));
  EXPECT_EQ(error, TStreamError::NOT_SUPPORTED);
  EXPECT_EQ(first->FOpenCalls + second->FOpenCalls, calls);
  // A file no component holds gives FILE_NOT_FOUND.
  EXPECT_FALSE(unionComponent->OpenFile_IFP(TMountingPoint("U"), TFileNameWithoutMountingPoint("none"), TAccessPolicy::READ_ONLY, 0, 0, error));
  EXPECT_EQ(error, TStreamError::FILE_NOT_FOUND);

  // A corrupt file stops the search, even though a later component holds it.
  second->FForcedError = TStreamError::FILE_CORRUPTED;
  // second is tried first now, so first, which also holds f.txt, is never reached.
  EXPECT_FALSE(unionComponent->OpenFile_IFP(TMountingPoint("U"), name, TAccessPolicy::READ_ONLY, 0, 0, error));
  EXPECT_EQ(error, TStreamError::FILE_CORRUPTED);
  second->FForcedError = TStreamError::SUCCESS;

  EXPECT_TRUE(unionComponent->FileExist(name));
  // The union is writable only when a member is, and both members are read-only here.
  EXPECT_FALSE(unionComponent->IsWritable());
  // Deletes the union but not its members, so the count stays 0.
  TFileSystemComponentUnion::DeleteKeepSubComponents(unionComponent);
  EXPECT_EQ(deletions, 0);
  EXPECT_TRUE(first->FileExist(name)) << "the sub-components survive";

  TFileSystemComponentUnion* owning = new TFileSystemComponentUnion;
  owning->AddFileSystemComponent(first);
  owning->AddFileSystemComponent(second);
  // Replacing index 1 deletes the old second.
  owning->ReplaceComponentDeleteOldOne(1, new TFakeComponent(true, &deletions));
  EXPECT_EQ(deletions, 1);
  // The writable replacement makes the union writable.
  EXPECT_TRUE(owning->IsWritable());
  delete owning;
  // Deleting the owning union deletes first and the replacement, for 3 in all.
  EXPECT_EQ(deletions, 3);
}

TEST_F(VirtualFileSystemTest, LinkShowsADirectoryAndRefusesToClimbOut)
{
  TFakeComponent* data = new TFakeComponent;
  data->Add("a/b/c.txt", "inside");
  data->Add("a/c.txt", "outside");
  data->Add("secret.txt", "top");
  FFileSystem->Mount(TMountingPoint("Data"), data);
  // Shows Data's a/b directory under the point L.
  TFileSystemComponentLink* link = new TFileSystemComponentLink(TMountingPoint("Data"), TDirectoryNameWithoutMountingPoint("a/b"));
  FFileSystem->Mount(TMountingPoint("L"), link);
  // Reports consistent while Data still holds the component it held when the link was mounted.
  EXPECT_TRUE(link->CheckSubComponentConsistency());

  EXPECT_TRUE(FFileSystem->FileExist(TFileName("L:c.txt")));
  // The link prefixes its directory, so c.txt reaches the data component as a/b/c.txt.
  EXPECT_EQ(data->FAsked.back(), "a/b/c.txt");
  PAbstractMemoryStream stream = FFileSystem->OpenFile(TFileName("L:c.txt"), TAccessPolicy::READ_ONLY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Pointer()), stream->Size()), "inside");
  EXPECT_EQ(data->FLastMountingPoint, TMountingPoint("Data")) << "the link passes the linked point";
  // Writes go through the link too, landing in a/b/sub.
  EXPECT_TRUE(FFileSystem->SaveToFile(*stream, TFileName("L:sub/new.txt")));
  EXPECT_EQ(data->Content("a/b/sub/new.txt"), "inside");

  // Names that leave the linked directory reach nothing.
  const size_t asked = data->FAsked.size();
  // Each name resolves above a/b once ".." is applied, including x/../../c.txt, where x/.. cancels
  // first.
  for (const char* climb : {"L:../c.txt", "L:../../secret.txt", "L:x/../../c.txt"})
  {
    EXPECT_FALSE(FFileSystem->FileExist(TFileName(climb))) << climb;
    EXPECT_FALSE(FFileSystem->OpenFile_IFP(TFileName(climb), TAccessPolicy::READ_ONLY)) << climb;
    EXPECT_FALSE(FFileSystem->DeleteFile_ROK(TFileName(climb))) << climb;
    TStreamError::Type error = TStreamError::NOT_DEFINED;
    // Asked directly, the link reports FILE_NOT_FOUND.
    EXPECT_FALSE(link->OpenFile_IFP(TMountingPoint("L"), TFileName(climb), TAccessPolicy::READ_ONLY, 0, 0, error));
    EXPECT_EQ(error, TStreamError::FILE_NOT_FOUND);
  }
  EXPECT_EQ(data->FAsked.size(), asked) << "the linked component was never asked";
  EXPECT_EQ(data->Content("a/c.txt"), "outside");

  std::vector<std::string> names;
  for (const TFileName& name : FFileSystem->ListFiles(TDirectoryName("L:"), TFileExtension(), true))
    names.push_back(name.ToString().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"L:/a/b/c.txt", "L:/a/b/sub/new.txt"}));
  // Listing above the linked directory gives nothing.
  EXPECT_TRUE(FFileSystem->ListFiles(TDirectoryName("L:.."), TFileExtension(), true).empty());

  // Remounting the linked point makes the link stale.
  TAbstractFileSystemComponent* old = FFileSystem->ChangeMountIFP(TMountingPoint("Data"), new TFakeComponent);
  EXPECT_FALSE(link->CheckSubComponentConsistency());
  // Restoring the old component makes the link consistent again, and the temporary component
  // handed back is deleted.
  delete FFileSystem->ChangeMountIFP(TMountingPoint("Data"), old);
  EXPECT_TRUE(link->CheckSubComponentConsistency());
}

TEST_F(VirtualFileSystemTest, CorruptFileEndsTheProcessWithExitCodeOne)
{
  TFakeComponent* component = new TFakeComponent;
  FFileSystem->Mount(TMountingPoint("Data"), component);
  // A stream handed back with no error stored counts as corrupt.
  component->FForcedError = TStreamError::NOT_DEFINED;
  component->FForcedStream = true;
  // EXPECT_EXIT runs the call in a child process; even a tolerant mode ends it with exit code 1.
  EXPECT_EXIT(FFileSystem->OpenFile_IFP(TFileName("Data:a.txt"), TAccessPolicy::READ_ONLY_TOLERANT), ::testing::ExitedWithCode(1), "");
  component->FForcedError = TStreamError::FILE_CORRUPTED;
  component->FForcedStream = false;
  // The localisation data may be the corrupt file: the built-in texts are shown.
  Testing::TFakeXMessage window;
  // A name without a point that reaches a FILE_CORRUPTED result also exits with 1.
  EXPECT_EXIT(FFileSystem->OpenFile_IFP(TFileName("a.txt"), TAccessPolicy::READ_ONLY), ::testing::ExitedWithCode(1), "");
  // The fake records the arguments of the message window: an ok button, the fatal-error title and
  // the corrupted-install text.
  EXPECT_EQ(window.Arguments(), std::string("-buttons|\nok:1|\n--- ") + EarlyLocalisation::GetStringUTF8(EarlyLocalisation::FATALERROR_T) +
                                  "\n\n" + EarlyLocalisation::GetStringUTF8(EarlyLocalisation::CORRUPTEDINSTALL) + "|\n");
}

TEST_F(VirtualFileSystemTest, ReadHandlesAndDirectStreams)
{
  TFakeComponent* component = new TFakeComponent;
  component->Add("h.txt", "x");
  FFileSystem->Mount(TMountingPoint("Data"), component);
  // Handles open with or without the point.
  EXPECT_NE(FFileSystem->OpenReadHandle_IFP(TFileName("Data:h.txt")), nullptr);
  EXPECT_NE(FFileSystem->OpenReadHandle_IFP(TFileName("h.txt")), nullptr);
  EXPECT_EQ(FFileSystem->OpenReadHandle_IFP(TFileName("Data:none.txt")), nullptr);
  // A missing file or an unknown point gives null instead of throwing.
  EXPECT_EQ(FFileSystem->OpenReadHandle_IFP(TFileName("Else:h.txt")), nullptr);

  // The fake has no native files: NOT_SUPPORTED carries the critical bit and is reported.
  THandler handler;
  FFileSystem->PushFileSystemCriticalErrorHandler(&handler);
  size_t offset = 0, size = 0;
  EXPECT_FALSE(FFileSystem->OpenFileDirect_IFP(TFileName("Data:h.txt"), TAccessPolicy::READ_ONLY, offset, size));
  EXPECT_FALSE(FFileSystem->OpenFileDirect_IFP(TFileName("h.txt"), TAccessPolicy::READ_ONLY_TOLERANT, offset, size));
  TStreamError::Type error = TStreamError::SUCCESS;
  // A point that is not mounted fails too.
  EXPECT_FALSE(FFileSystem->OpenFileDirect_IFP(TMountingPoint("Else"), TFileNameWithoutMountingPoint("h.txt"), TAccessPolicy::READ_ONLY, offset, size, error));
  EXPECT_FALSE(FFileSystem->OpenFileDirect_IFP(TMountingPoint(), TFileNameWithoutMountingPoint("h.txt"), TAccessPolicy::READ_ONLY, offset, size, error));
  EXPECT_EQ(error, TStreamError::NOT_SUPPORTED);
  EXPECT_EQ(handler.FCalls, (std::vector<std::string>{"Data:/h.txt Not supported", "h.txt Not supported"}));
  // The throwing form turns the failure into EFileNotFound, even though the component said
  // NOT_SUPPORTED.
  EXPECT_EQ(What_<EFileNotFound>([&] { FFileSystem->OpenFileDirect(TFileName("Data:h.txt"), TAccessPolicy::READ_ONLY_TOLERANT, offset, size); }),
            "File not found : Data:/h.txt");
  FFileSystem->PopFileSystemCriticalErrorHandler(&handler);
}
