/*
 * Exercises FileUtils against a real file system. Each test gets a fresh mkdtemp folder as its
 * working directory, so every relative path lands inside it, and TearDown returns to the old
 * directory and deletes the folder. FileUtilsTest adds a TKovStringScope, and FileUtilsNamesTest a
 * TCoreTablesScope for the overloads that take TFileName and TDirectoryName. WriteFile and
 * ReadFile use raw POSIX calls, so they set up and check contents without going through the
 * functions under test. The tests cover folder creation, existence and size checks, removal, copy,
 * rename, case correction, listing and globbing, temporary files, and the folders derived from the
 * program's location.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/FileUtils.h"
#include "TestSupport/CoreTablesTestScope.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using namespace Kovan::FileUtils;

namespace
{
  // A fresh scratch directory made the working directory for one test.
  class TScratchDirTest : public ::testing::Test
  {
  protected:
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path. The old
    // directory is saved before chdir so TearDown can go back to it.
    void SetUp() override
    {
      char pattern[] = "/tmp/kovfileutilsXXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      FRoot = pattern;
      ASSERT_NE(::getcwd(FOldCwd, sizeof(FOldCwd)), nullptr);
      ASSERT_EQ(::chdir(FRoot.c_str()), 0);
    }
    void TearDown() override
    {
      // Leaves the scratch folder before deleting it.
      ASSERT_EQ(::chdir(FOldCwd), 0);
      std::string command = "rm -rf '" + FRoot + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void WriteFile(const char* parPath, const std::string& parContent)
    {
      const int fd = ::open(parPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << parPath;
      ASSERT_EQ(::write(fd, parContent.data(), parContent.size()), ssize_t(parContent.size()));
      ::close(fd);
    }
    // Returns <missing> when the file cannot be opened, so a content check also fails for an
    // absent file. The loop reads until read returns 0 or an error.
    static std::string ReadFile(const char* parPath)
    {
      std::string content;
      const int fd = ::open(parPath, O_RDONLY);
      if (fd < 0)
        return "<missing>";
      char block[256];
      for (ssize_t got; (got = ::read(fd, block, sizeof(block))) > 0;)
        content.append(block, size_t(got));
      ::close(fd);
      return content;
    }

    std::string FRoot;
    // getcwd fails for a longer path, and the ASSERT in SetUp catches that.
    char FOldCwd[4096];
  };

  class FileUtilsTest : public TScratchDirTest
  {
  protected:
    Testing::TKovStringScope FStrings;
  };
}

TEST_F(FileUtilsTest, ReplayFolderIsCreatedWhereMissingAndRefusedWhereAFileStands)
{
  // A trailing '/' marks the last component as a directory. CreateDirs returns 0 on success, and
  // the created mode must have no permission bits beyond 0755.
  EXPECT_FALSE(DirExists("Replays/"));
  EXPECT_EQ(CreateDirs("Replays/"), 0);
  EXPECT_TRUE(DirExists("Replays/"));
  EXPECT_TRUE(IsDirectory("Replays"));
  struct stat info;
  ASSERT_EQ(::stat("Replays", &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0755u, 0u);
  // Found, not created: still success.
  EXPECT_EQ(CreateDirs("Replays/lastreplay1.rpl3"), 0);

  // A plain file of that name is no directory, and creating over it fails.
  ASSERT_EQ(::rmdir("Replays"), 0);
  WriteFile("Replays", "x");
  // With a trailing '/', FileExists rejects a plain file, and DirExists rejects it either way.
  // CreateDirs returns -1 both for that folder and for any path below it.
  EXPECT_TRUE(FileExists("Replays/") == false);
  EXPECT_TRUE(FileExists("Replays"));
  EXPECT_FALSE(DirExists("Replays/"));
  EXPECT_FALSE(DirExists("Replays"));
  EXPECT_EQ(CreateDirs("Replays/"), -1);
  EXPECT_EQ(CreateDirs("Replays/sub/x"), -1);
}

TEST_F(FileUtilsTest, CreateDirsBuildsMissingAncestors)
{
  // Only the components before the last '/' are created. A lone name makes nothing, and a/b/c/x
  // makes three directories but no x.
  EXPECT_EQ(CreateDirs("file.txt"), 0);
  EXPECT_FALSE(FileExists("file.txt"));
  EXPECT_EQ(CreateDirs("a/b/c/x"), 0);
  EXPECT_TRUE(DirExists("a") && DirExists("a/b") && DirExists("a/b/c"));
  EXPECT_FALSE(FileExists("a/b/c/x"));
  // A file in the middle of the chain stops it.
  WriteFile("f", "");
  EXPECT_EQ(CreateDirs("f/g/h"), -1);
  // An over-long path is refused, not cut.
  const std::string longPath(NATIVE_PATH_MAX + 10, 'a');
  // NATIVE_PATH_MAX + 10 characters cannot be used as a path, so the call must fail with -1.
  EXPECT_EQ(CreateDirs((longPath + "/x").c_str()), -1);
  // This one-argument mkdir comes from the namespaces brought in above, not the two-argument POSIX
  // call. CreateSingleDir returns -1 when the directory already exists.
  EXPECT_EQ(mkdir("single"), 0);
  EXPECT_EQ(CreateSingleDir("single"), -1);
}

TEST_F(FileUtilsTest, TestsAndRemovals)
{
  WriteFile("f.bin", "12345");
  ASSERT_EQ(CreateDirs("d/"), 0);
  EXPECT_TRUE(FileExists(estring("f.bin")));
  EXPECT_FALSE(FileExists("nope"));
  EXPECT_FALSE(IsDirectory("f.bin"));
  // FileSize and FileModificationDate return 0 for a missing file instead of failing.
  EXPECT_EQ(FileSize("f.bin"), 5u);
  EXPECT_EQ(FileSize("nope"), 0u);
  EXPECT_GT(FileModificationDate(estring("f.bin")), 0);
  EXPECT_EQ(FileModificationDate(estring("nope")), 0);

  WriteFile("d/inner", "");
  // RemoveDirectory_ROK refuses a non-empty directory and a plain file. DeleteFile_ROK fails the
  // second time because the file is already gone.
  EXPECT_FALSE(RemoveDirectory_ROK("d"));  // not empty
  EXPECT_FALSE(RemoveDirectory_ROK("f.bin"));
  EXPECT_TRUE(DeleteFile_ROK("d/inner"));
  EXPECT_FALSE(DeleteFile_ROK("d/inner"));
  EXPECT_TRUE(RemoveDirectory_ROK(estring("d")));
  EXPECT_FALSE(DirExists("d"));
}

TEST_F(FileUtilsTest, CopyReplacesTheWholeDestination)
{
  WriteFile("src", "abcd");
  // dst starts longer than src, so a copy that kept the old tail would read abcd456789.
  WriteFile("dst", "0123456789");
  EXPECT_TRUE(CopyFile_ROK(estring("src"), estring("dst")));
  EXPECT_EQ(ReadFile("dst"), "abcd");

  // Larger than one copy block, into a new file.
  std::string big;
  // A repeating alphabet, so a misplaced or repeated block would change the content.
  for (int i = 0; i < 5000; ++i)
    big += char('a' + i % 26);
  WriteFile("big", big);
  EXPECT_TRUE(CopyFile_ROK(estring("big"), estring("new")));
  EXPECT_EQ(ReadFile("new"), big);

  // A source that cannot be opened leaves no destination behind. A destination folder that does
  // not exist also fails.
  EXPECT_FALSE(CopyFile_ROK(estring("missing"), estring("x")));
  EXPECT_FALSE(FileExists("x"));
  EXPECT_FALSE(CopyFile_ROK(estring("src"), estring("nodir/x")));
  // A read failure (a directory as source) is reported.
  ASSERT_EQ(CreateDirs("dir/"), 0);
  EXPECT_FALSE(CopyFile_ROK(estring("dir"), estring("y")));
}

TEST_F(FileUtilsTest, RenameCorrectsCase)
{
  ASSERT_EQ(CreateDirs("data/"), 0);
  WriteFile("data/file.txt", "x");
  // The source is spelled in the wrong case and must still be found. The test then finds the
  // destination under data/renamed.txt.
  EXPECT_TRUE(RenameFile_ROK(estring("DATA/File.TXT"), estring("data/renamed.txt")));
  EXPECT_TRUE(FileExists("data/renamed.txt"));
  EXPECT_FALSE(RenameFile_ROK(estring("data/none"), estring("data/other")));
}

TEST_F(FileUtilsTest, ConvertToFileSystemCase)
{
  ASSERT_EQ(CreateDirs("data/Sub/"), 0);
  WriteFile("data/file.txt", "");
  WriteFile("data/Sub/Deep.bin", "");
  struct TCase
  {
    std::string In;
    std::string Out;
  };
  // Each absolute path is corrected one component at a time. The walk stops at the first component
  // with no match in any case.
  const TCase cases[] = {
    {"/DATA/File.TXT", "/data/file.txt"},      // directory and name wrong
    {"/data/FILE.txt", "/data/file.txt"},      // only the name wrong
    {"/DATA/sub/deep.BIN", "/data/Sub/Deep.bin"},
    {"/data/file.txt", "/data/file.txt"},      // exists: untouched
    {"/data/none.txt", "/data/none.txt"},      // no match: untouched
    {"/NONE/File.TXT", "/NONE/File.TXT"},      // walk stops at a missing directory
  };
  for (const TCase& c : cases)
  {
    // Prefixing FRoot keeps each case inside the scratch folder. Correcting case never changes the
    // length, so editing the string's own buffer in place fits.
    std::string path = FRoot + c.In;
    ConvertToFileSystemCaseIFP(path.data());
    EXPECT_EQ(path, FRoot + c.Out) << c.In;
  }
  // Relative paths are corrected against the working directory.
  char relative[] = "Data/FILE.TXT";
  ConvertToFileSystemCaseIFP(relative);
  EXPECT_STREQ(relative, "data/file.txt");
}

TEST_F(FileUtilsTest, DirectoryContentAndGlob)
{
  ASSERT_EQ(CreateDirs("top/sub/"), 0);
  // A folder named with glob brackets must still be listed and walked, since its file c is
  // expected in the output.
  ASSERT_EQ(CreateDirs("top/[x]/"), 0);
  WriteFile("top/a.txt", "12");
  WriteFile("top/sub/b.txt", "");
  WriteFile("top/.hidden", "");
  WriteFile("top/[x]/c", "");

  evector<estring> dirs;
  evector<estring> files;
  // Pre-filled, to show that results are appended and that a missing folder adds nothing.
  dirs.push_back(estring("kept"));
  GetDirectoryContent(estring("missing"), true, dirs, files);
  EXPECT_EQ(dirs.size(), 1u);
  EXPECT_EQ(files.size(), 0u);

  GetDirectoryContent(estring("top"), true, dirs, files);
  std::string listed;
  for (const estring& d : dirs)
    listed += std::string("D:") + d.c_str() + " ";
  for (const estring& f : files)
    listed += std::string("F:") + f.c_str() + " ";
  // Sorted by glob; a sub-directory before its own entries; dot files not matched.
  EXPECT_EQ(listed, "D:kept D:top/[x] D:top/sub F:top/[x]/c F:top/a.txt F:top/sub/b.txt ");

  evector<estring> flatDirs;
  evector<estring> flatFiles;
  // Non-recursive: both sub-folders are listed, but only top/a.txt as a file, because .hidden is
  // not matched.
  GetDirectoryContent(estring("top"), false, flatDirs, flatFiles);
  EXPECT_EQ(flatDirs.size(), 2u);
  EXPECT_EQ(flatFiles.size(), 1u);

  // A globber is positioned on the first match. FileName gives the bare name and FileSize the
  // size. Advancing past the only match makes it invalid, and a pattern with no match is invalid
  // from the start.
  TGlobber globber(estring("top/*.txt"));
  ASSERT_TRUE(globber.Valid());
  EXPECT_TRUE(globber.FileName() == "a.txt");
  EXPECT_EQ(globber.FileSize(), 2u);
  globber.AdvanceToNextMatch();
  EXPECT_FALSE(globber.Valid());
  TGlobber none(estring("top/*.none"));
  EXPECT_FALSE(none.Valid());
}

TEST_F(FileUtilsTest, TempFileIsHandedOverOpen)
{
  int handle = -1;
  // handle is an output: the file is already created and open. The name is the folder, '/', the
  // prefix rpl and six more characters, hence FRoot.size() + 4 + 6.
  const estring name = MakeTempFileName(estring(FRoot.c_str()), estring("rpl"), handle);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(name.StartsWith((FRoot + "/rpl").c_str()));
  EXPECT_EQ(name.size(), FRoot.size() + 4 + 6);
  ASSERT_EQ(::write(handle, "ok", 2), 2);
  ::close(handle);
  EXPECT_EQ(ReadFile(name.c_str()), "ok");
  struct stat info;
  ASSERT_EQ(::stat(name.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // On failure the call throws EException and sets handle to -1, replacing the old descriptor's
  // value.
  EXPECT_THROW(MakeTempFileName(estring("/nonexistent/dir"), estring("p"), handle), EException);
  EXPECT_EQ(handle, -1);
}

TEST_F(FileUtilsTest, DerivedFolders)
{
  // The program folder ends with '/'. The logs folder is that folder followed by /Logs, and the
  // Gen folder is a fixed relative path from it.
  const estring dir = GetProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.c_str()[dir.size() - 1], '/');
  EXPECT_TRUE(GetProgramExecutableName() == "KovCore_FileUtilsTest");
  EXPECT_TRUE(GetLogsDir() == (std::string(dir.c_str()) + "/Logs").c_str());
  EXPECT_TRUE(GetGenDir() == (std::string(dir.c_str()) + "../../../Gen/ZZ/38/").c_str());

  // The value is copied to a std::string because the setenv calls below may invalidate the pointer
  // getenv returned. TMPDIR wins whenever it is set, even to an empty string. Only an unset TMPDIR
  // falls back to Gen/Temp.
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", "/some/tmp/", 1);
  EXPECT_TRUE(GetTempDir() == "/some/tmp/");
  ::setenv("TMPDIR", "", 1);
  EXPECT_TRUE(GetTempDir().empty());
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(GetTempDir() == (std::string(dir.c_str()) + "../../../Gen/Temp").c_str());
  if (saved)
    ::setenv("TMPDIR", savedValue.c_str(), 1);
}

TEST(FileUtilsParentDirTest, Levels)
{
  Testing::TKovStringScope strings;
  struct TCase
  {
    const char* Path;
    int Level;
    const char* Parent;
  };
  // GetParentDir removes Level trailing components and ignores one trailing '/'. Level 0 keeps
  // everything up to the last '/', so a/b/c gives a/b/. Removing the first component, or the only
  // name after a leading '/', gives an empty text.
  const TCase cases[] = {
    {"a/b/c", 1, "a/b"}, {"a/b/c/", 1, "a/b"}, {"a/b/c", 2, "a"}, {"abc", 1, ""},
    {"/a", 1, ""},       {"a/b", 2, ""},       {"a/b/c", 0, "a/b/"}, {"", 1, ""},
  };
  for (const TCase& c : cases)
    EXPECT_STREQ(GetParentDir(estring(c.Path), c.Level).c_str(), c.Parent) << c.Path << " " << c.Level;
}

namespace
{
  class FileUtilsNamesTest : public TScratchDirTest
  {
  protected:
    Testing::TCoreTablesScope FTables;
  };
}

TEST_F(FileUtilsNamesTest, InternedNamesAndMountingPoints)
{
  // Mounting point names compare ignoring case. FileNameWithGameDataMountingPointIFN adds GameData
  // only to a name that has no mounting point.
  EXPECT_STREQ(GetGameDataMountingPoint().c_str(), "GameData");
  EXPECT_EQ(GetGameDataMountingPoint(), TMountingPoint("gamedata"));
  EXPECT_STREQ(GetModTemporaryMountingPoint().c_str(), "TempMod");
  EXPECT_STREQ(GetLogsMountingPoint().c_str(), "logs");
  EXPECT_STREQ(FileNameWithGameDataMountingPointIFN(TFileName("a/b.txt")).ToString().c_str(), "GameData:/a/b.txt");
  EXPECT_STREQ(FileNameWithGameDataMountingPointIFN(TFileName("Mod:a")).ToString().c_str(), "Mod:/a");

  ASSERT_EQ(CreateDirs("Replays/"), 0);
  WriteFile("Replays/r.rpl3", "abc");
  EXPECT_TRUE(DirExists(TDirectoryName("Replays/")));
  EXPECT_FALSE(DirExists(TDirectoryName("Replays/r.rpl3")));
  EXPECT_TRUE(FileExists(TFileName("Replays/r.rpl3")));
  // The two-argument FileExists joins the directory with the file's path and drops the file's
  // mounting point. An empty directory leaves the path relative to the working directory.
  EXPECT_TRUE(FileExists(TDirectoryName("Replays"), TFileName("Other:r.rpl3")));
  EXPECT_FALSE(FileExists(TDirectoryName("Replays"), TFileName("none")));
  EXPECT_TRUE(FileExists(TDirectoryName(), TFileName("Replays/r.rpl3")));
  EXPECT_TRUE(IsDirectory(TFileName("Replays")));
  EXPECT_EQ(FileSize(TFileName("Replays/r.rpl3")), 3u);

  ASSERT_EQ(CreateDirs("src/sub/"), 0);
  WriteFile("src/one", "1");
  WriteFile("src/sub/two", "22");
  // CopyAllFiles creates the destination folders and copies sub-folders only when asked to
  // recurse. It returns false for a missing source, and for a plain file standing where the
  // destination folder should be.
  EXPECT_TRUE(CopyAllFiles(TDirectoryName("flat"), TDirectoryName("src"), false));
  EXPECT_EQ(ReadFile("flat/one"), "1");
  EXPECT_FALSE(FileExists("flat/sub"));
  EXPECT_TRUE(CopyAllFiles(TDirectoryName("deep/er"), TDirectoryName("src"), true));
  EXPECT_EQ(ReadFile("deep/er/sub/two"), "22");
  EXPECT_FALSE(CopyAllFiles(TDirectoryName("x"), TDirectoryName("missing"), true));
  WriteFile("blocked", "");
  EXPECT_FALSE(CopyAllFiles(TDirectoryName("blocked"), TDirectoryName("src"), true));

  EXPECT_TRUE(DeleteFile_ROK(TFileName("Replays/r.rpl3")));
  EXPECT_TRUE(RemoveDirectory_ROK(TDirectoryName("Replays")));
  EXPECT_FALSE(DirExists(TDirectoryName("Replays")));
}
