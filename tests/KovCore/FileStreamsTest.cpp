// The file half of Streams: the native file stream, the file image with write-back,
// and the file exceptions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/PathIndex.h"
#include "KovCore/Headers/Streams.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // The environment starts only the string level. The token, path index and extension tables are
  // started and cleaned up around each test by SetUp and TearDown.
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  class FileStreamsTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Startup goes allowed characters, tokens, path index, then extensions, and TearDown cleans
      // up in the reverse order.
      FastTokens_FillAllowedChars();
      FastTokens_Startup();
      PathIndex_Startup();
      FileExtensions_Startup();
      // mkdtemp replaces the six X's in place, which gives each test a new directory of its own.
      char pattern[] = "/tmp/kovfilestreamsXXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      FDir = pattern;
    }
    void TearDown() override
    {
      // Removes the directory together with every file the test made in it.
      const std::string command = "rm -rf '" + FDir + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
      FileExtensions_Cleanup();
      PathIndex_Cleanup();
      FastTokens_Cleanup();
    }

    std::string Path(const char* parName) const { return FDir + "/" + parName; }
    // A file of parSize bytes 0, 1, 2, ...
    std::string MakeFile(const char* parName, size_t parSize) const
    {
      // Byte i holds i modulo 256, so a check can tell which offset a byte was read from.
      std::string content(parSize, '\0');
      for (size_t i = 0; i < parSize; ++i)
        content[i] = char(i);
      WriteWhole(Path(parName), content);
      return Path(parName);
    }
    static void WriteWhole(const std::string& parPath, const std::string& parContent)
    {
      // An ASSERT in a helper returns only from the helper, and the calling test goes on after a
      // failure.
      const int fd = ::open(parPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, parContent.data(), parContent.size()), ssize_t(parContent.size()));
      ::close(fd);
    }
    static std::string ReadWhole(const std::string& parPath)
    {
      std::string content;
      const int fd = ::open(parPath.c_str(), O_RDONLY);
      char buffer[4096];
      ssize_t got;
      // Reads in 4096-byte blocks until read returns 0 at the end, or -1 on error.
      while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
        content.append(buffer, size_t(got));
      ::close(fd);
      return content;
    }
    static PNativeFileStream Open(const std::string& parPath, int parFlags, TAccessPolicy::OPENING_MODE parMode)
    {
      return PNativeFileStream(new TNativeFileStream(::open(parPath.c_str(), parFlags), TFileName(), parMode));
    }
    static std::string History()
    {
      // Writes a marker line, then appends the older error reports, so the result holds every
      // error logged so far.
      TDialogTextStream probe;
      probe << "PROBE\n";
      DumpOldErrors(probe);
      return probe.str().c_str();
    }

    std::string FDir;
  };

  TEST_F(FileStreamsTest, NativeSeekFromStaysInsideTheFileAndSizeKeepsThePosition)
  {
    PNativeFileStream file = Open(MakeFile("f", 100), O_RDONLY, TAccessPolicy::READ_ONLY);
    // Whence 0, 1 and 2 count from the start, from the current position, and backwards from the
    // end. A target outside 0 to 100 leaves the position where it was, as with 200 and -5 at 90,
    // and with 50 from 70.
    const struct
    {
      TStreamPos offset;
      int whence;
      TStreamPos expected;
    } cases[] = {
      {10, 0, 10}, {10, 2, 90}, {200, 0, 90}, {TStreamPos(-5), 0, 90}, {0, 2, 100}, {TStreamPos(-30), 1, 70}, {50, 1, 70},
    };
    for (const auto& c : cases)
    {
      file->SeekFrom(c.offset, c.whence);
      EXPECT_EQ(file->Position(), c.expected) << c.offset << " " << c.whence;
    }
    file->Seek(33);
    // Reading the size does not move the position, which is still 33.
    EXPECT_EQ(file->Size(), 100u);
    EXPECT_EQ(file->SizeInBytes(), 100u);
    EXPECT_EQ(file->Position(), 33u);
  }

  TEST_F(FileStreamsTest, NativeReadsReportShortAndFailedTransfers)
  {
    PNativeFileStream file = Open(MakeFile("f", 100), O_RDONLY, TAccessPolicy::READ_ONLY);
    file->Seek(96);
    uint8_t buffer[10];
    std::memset(buffer, 0xEE, sizeof(buffer));
    TStreamError::Type result = TStreamError::NOT_DEFINED;
    // From offset 96 only 4 of the 10 bytes exist, so the tolerant read returns 4 and reports
    // FILE_TOO_SMALL instead of throwing.
    EXPECT_EQ(file->TolerantRead(buffer, 10, result), 4u);
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL);
    EXPECT_EQ(buffer[0], 96);
    EXPECT_EQ(buffer[3], 99);

    // A plain read past the end gives zeros for the missing bytes.
    file->Seek(98);
    std::memset(buffer, 0xEE, sizeof(buffer));
    file->Read(buffer, 4);
    EXPECT_EQ(buffer[1], 99);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0);

    // With descriptor -1, the tolerant read returns 0 with FILE_NOT_AVAILABLE, while the plain
    // read throws.
    PNativeFileStream closed(new TNativeFileStream(-1, TFileName(), TAccessPolicy::READ_ONLY));
    EXPECT_EQ(closed->TolerantRead(buffer, 10, result), 0u);
    EXPECT_EQ(result, TStreamError::FILE_NOT_AVAILABLE);
    EXPECT_THROW(closed->Read(buffer, 10), EFileException);

    // Reading through a write-only descriptor throws as well.
    PNativeFileStream writeOnly = Open(Path("f"), O_WRONLY, TAccessPolicy::WRITE_ONLY);
    EXPECT_THROW(writeOnly->Read(buffer, 1), EFileException);
  }

  TEST_F(FileStreamsTest, NativeWritesAndTruncationsThatFailThrow)
  {
    // /dev/full fails every write with ENOSPC, which comes out as EVolumeFull.
    PNativeFileStream full = Open("/dev/full", O_WRONLY, TAccessPolicy::WRITE_ONLY);
    try
    {
      full->Write("abc", 3);
      ADD_FAILURE() << "a write to a full device passed";
    }
    catch (const EVolumeFull& e)
    {
      EXPECT_STREQ(e.what(), "The volume is full");
    }

    PNativeFileStream readOnly = Open(MakeFile("ro", 10), O_RDONLY, TAccessPolicy::READ_ONLY);
    try
    {
      readOnly->Write("abc", 3);
      ADD_FAILURE() << "a write to a read-only descriptor passed";
    }
    catch (const EFileException& e)
    {
      // A write through a read-only descriptor fails with EBADF, and the message is 'Write failed:
      // ' followed by strerror's text.
      EXPECT_EQ(std::string(e.what()), std::string("Write failed: ") + std::strerror(EBADF));
    }
    // Truncating through that descriptor throws as well, and the file keeps its 10 bytes.
    EXPECT_THROW(readOnly->SetSize(2), EFileException);
    EXPECT_EQ(ReadWhole(Path("ro")).size(), 10u);

    PNativeFileStream writable = Open(Path("ro"), O_RDWR, TAccessPolicy::READ_WRITE);
    writable->SetSize(4);
    writable->Seek(4);
    writable->Write("xyz", 3);
    // SetSize(4) keeps the first four bytes, and the write at 4 adds xyz, for 7 bytes in all.
    EXPECT_EQ(ReadWhole(Path("ro")), std::string("\0\1\2\3xyz", 7));
  }

  TEST_F(FileStreamsTest, ReadOnlyImageIsLoadedAndNotLinked)
  {
    const std::string path = MakeFile("f", 20);
    PFileMemoryStream image(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_ONLY));
    TStreamError::Type result = TStreamError::NOT_DEFINED;
    // A READ_ONLY image copies the file into memory and does not stay linked, so the image itself
    // becomes READ_WRITE and its writes never reach the file.
    ASSERT_TRUE(image->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDONLY, TAccessPolicy::READ_ONLY), result));
    EXPECT_EQ(result, TStreamError::SUCCESS);
    EXPECT_FALSE(image->IsLinked());
    EXPECT_EQ(image->Size(), 20u);
    EXPECT_EQ(image->Position(), 0u);
    EXPECT_EQ(image->Pointer()[19], 19);
    EXPECT_EQ(image->AccessPolicy(), TAccessPolicy::READ_WRITE);
    image->Write("zz", 2);
    // Dropping the pointer destroys the image; since it is unlinked, the file stays at 20 bytes.
    image = nullptr;
    EXPECT_EQ(ReadWhole(path).size(), 20u); // nothing written back
  }

  TEST_F(FileStreamsTest, WholeFileImageIsWrittenBackAndSetsTheLength)
  {
    const std::string path = MakeFile("f", 20);
    {
      PFileMemoryStream image(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_WRITE));
      TStreamError::Type result;
      // A READ_WRITE image stays linked, so leaving this scope writes its whole content back and
      // sets the file's length.
      ASSERT_TRUE(image->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDWR, TAccessPolicy::READ_WRITE), result));
      EXPECT_TRUE(image->IsLinked());
      image->Seek(20);
      image->Write("ABCDE", 5);
    }
    const std::string grown = ReadWhole(path);
    ASSERT_EQ(grown.size(), 25u);
    // Bytes 18 and 19 keep their values, and the five appended bytes follow them.
    EXPECT_EQ(grown.substr(18), std::string("\x12\x13" "ABCDE"));

    PFileMemoryStream image(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_WRITE));
    TStreamError::Type result;
    ASSERT_TRUE(image->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDWR, TAccessPolicy::READ_WRITE), result));
    image->SetSize(3);
    // UnlinkFromFile writes back at once, cutting the file to 3 bytes, and resets the position to
    // 0.
    image->UnlinkFromFile();
    EXPECT_FALSE(image->IsLinked());
    EXPECT_EQ(image->Position(), 0u);
    EXPECT_EQ(ReadWhole(path), std::string("\0\1\2", 3));
  }

  TEST_F(FileStreamsTest, SliceIsLoadedAndWrittenBackInPlace)
  {
    const std::string path = MakeFile("f", 20);
    // Each pass reloads the file and then edits the slice, once at its full 4 bytes and once
    // shortened to 2.
    for (const TStreamPos newSize : {TStreamPos(4), TStreamPos(2)})
    {
      SCOPED_TRACE(newSize);
      MakeFile("f", 20);
      {
        // The slice covers 4 bytes from offset 8, so the values it loads are 8 to 11.
        PFileMemoryStream slice(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_WRITE, 8, 4));
        EXPECT_TRUE(slice->IsOpenedAsSlice());
        TStreamError::Type result;
        ASSERT_TRUE(slice->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDWR, TAccessPolicy::READ_WRITE), result));
        ASSERT_EQ(slice->Size(), 4u);
        EXPECT_EQ(slice->Pointer()[0], 8);
        EXPECT_EQ(slice->Pointer()[3], 11);
        slice->SetSize(newSize);
        slice->Seek(0);
        slice->Write("ab", 2);
      }
      const std::string after = ReadWhole(path);
      ASSERT_EQ(after.size(), 20u);
      // A shortened slice writes what it holds and leaves the rest of the file alone.
      EXPECT_EQ(after.substr(7, 6), std::string("\x07" "ab\x0a\x0b\x0c"));
    }

    // A slice reaching past the end of the file is not loaded and not linked.
    PFileMemoryStream tooLong(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_WRITE, 16, 10));
    TStreamError::Type result;
    EXPECT_FALSE(tooLong->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDWR, TAccessPolicy::READ_WRITE), result));
    EXPECT_EQ(result, TStreamError::FILE_TOO_SMALL);
    EXPECT_FALSE(tooLong->IsLinked());
    // The size is still the requested 10, although nothing was loaded.
    EXPECT_EQ(tooLong->Size(), 10u);
  }

  TEST_F(FileStreamsTest, FailedWriteBackThrowsFromUnlinkAndIsReportedFromTheDestructor)
  {
    // A full device: the slice's write-back hits ENOSPC.
    PFileMemoryStream image(new TFileMemoryStream(TFileName(), TAccessPolicy::WRITE_ONLY, 0, 4));
    TStreamError::Type result;
    ASSERT_TRUE(image->SyncFromNativeFileStreamLinkIFN(Open("/dev/full", O_WRONLY, TAccessPolicy::WRITE_ONLY), result));
    image->Write("data", 4);
    // The failed write-back throws EVolumeFull and does not drop the link.
    EXPECT_THROW(image->UnlinkFromFile(), EVolumeFull);
    EXPECT_TRUE(image->IsLinked()); // the data is still here to be saved elsewhere

    // Destroying the still-linked image runs into the same failure. It is reported instead of
    // thrown: the ignore count rises by one and the message lands in the error history.
    const uint32_t reportsBefore = KovDialogIgnoreCount();
    image = nullptr;
    EXPECT_EQ(KovDialogIgnoreCount(), reportsBefore + 1);
    EXPECT_NE(History().find("The volume is full"), std::string::npos);

    // A whole-file image linked to a read-only descriptor cannot set the length.
    const std::string path = MakeFile("ro", 6);
    {
      PFileMemoryStream readOnly(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_WRITE));
      // The descriptor is read-only but the image is READ_WRITE, so setting the length at scope
      // exit fails. That failure is reported, and the file keeps its 6 bytes.
      ASSERT_TRUE(readOnly->SyncFromNativeFileStreamLinkIFN(Open(path, O_RDONLY, TAccessPolicy::READ_WRITE), result));
      readOnly->SetSize(2);
    }
    EXPECT_EQ(KovDialogIgnoreCount(), reportsBefore + 2);
    EXPECT_NE(History().find("Truncate failed"), std::string::npos);
    EXPECT_EQ(ReadWhole(path).size(), 6u);
  }

  TEST_F(FileStreamsTest, ViewsOfTheImageGoStaleWhenItsBlockMoves)
  {
    PFileMemoryStream image(new TFileMemoryStream(TFileName(), TAccessPolicy::READ_ONLY));
    TStreamError::Type result;
    ASSERT_TRUE(image->SyncFromNativeFileStreamLinkIFN(Open(MakeFile("f", 8), O_RDONLY, TAccessPolicy::READ_ONLY), result));
    // The view covers the 8 loaded bytes and starts at the image's own block.
    PMemoryView view = image->MakeView(0, 8, true);
    EXPECT_FALSE(view->IsStale());
    EXPECT_EQ(view->Pointer(), image->Pointer());
    std::string big(4096, 'x');
    image->Seek(8);
    // Writing 4096 bytes past the end moves the image's block. After that, the view reports stale
    // and has a size of 0.
    image->Write(big.data(), big.size());
    EXPECT_TRUE(view->IsStale());
    EXPECT_EQ(view->Size(), 0u);
  }

  TEST_F(FileStreamsTest, ExceptionMessages)
  {
    // File names are printed in their normalised form, with a slash after the mounting point and
    // backslashes turned into slashes.
    EXPECT_STREQ(EFileNotFound(TFileName("Data:maps/a.ini")).what(), "File not found : Data:/maps/a.ini");
    EXPECT_STREQ(EFileNotFound(7, TFileName("maps\\a.ini")).what(), "File not found : maps/a.ini");
    EXPECT_STREQ(EFileMappingFailed(TFileName("Data:x.bin")).what(), "File mapping failed : Data:/x.bin");
    EXPECT_STREQ(EFileException(3, L"Cannot save ", TFileName("a/b")).what(), "Cannot save a/b");
    // With a null prefix, the message is only the file name.
    EXPECT_STREQ(EFileException(3, nullptr, TFileName("a/b")).what(), "a/b");
    EXPECT_STREQ(EVolumeFull().what(), "The volume is full");
    // Wide messages are converted to UTF-8 for what().
    EXPECT_STREQ(EFileMappingViewFailed(ewstring(L"vue \u00E9chou\u00E9e")).what(), "vue \xC3\xA9" "chou\xC3\xA9" "e");
    const ewstring built = BuildMessageForEFileException(0, L"x: ", TFileName("Data:dir/f.txt"));
    EXPECT_EQ(std::wstring(built.c_str()), std::wstring(L"x: Data:/dir/f.txt"));
  }
}
