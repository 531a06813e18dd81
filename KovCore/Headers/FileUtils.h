// Native file-system helpers: where the program lives and the folders derived from
// it, tests and operations on native paths (existence, kind, size, deletion, renaming,
// directory creation, copying, listing, globbing), letter-case correction of a path
// against the disk and temporary files. Paths are used as given: relative ones are
// relative to the working directory. A path of NATIVE_PATH_MAX bytes or more is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan::FileUtils
{
  // Room of the buffers native texts are built in, NUL included.
  inline constexpr size_t NATIVE_PATH_MAX = 4096;

  // The well-known mounting points, each interned once on its first call.
  TMountingPoint GetGameDataMountingPoint();          // "GameData"
  TMountingPoint GetGameDataGeneratedMountingPoint(); // "GameDataGenerated"
  TMountingPoint GetGenMountingPoint();               // "ZZ"
  TMountingPoint GetZideMountingPoint();              // "Zide"
  TMountingPoint GetCommonDataMountingPoint();        // "CommonData"
  TMountingPoint GetModMountingPoint();               // "Mod"
  TMountingPoint GetModTemporaryMountingPoint();      // "TempMod"
  TMountingPoint GetProgramMountingPoint();           // "ProgDir"
  TMountingPoint GetGameProgramMountingPoint();       // "GameProgDir"
  TMountingPoint GetLogsMountingPoint();              // "logs"
  TMountingPoint GetTempMountingPoint();              // "Temp"

  // The name itself when it has a mounting point, else its path under "GameData".
  TFileName FileNameWithGameDataMountingPointIFN(const TFileName& parName);

  // The directory of the running executable, ending with '/'; empty when it cannot be read.
  estring GetProgramDir();
  estring GetProgramExecutableName();
  estring GetLogsDir();
  // <program dir>../../../Gen/ZZ/38/<PROJECT NAME>
  estring GetGenDir();
  estring GetZideDir();
  estring GetGameDataGeneratedDir();
  // TMPDIR when set (even empty), else <program dir>../../../Gen/Temp.
  estring GetTempDir();
  // The path cut before its parLevel-th last '/', never looking at its last character.
  estring GetParentDir(const estring& parPath, int parLevel);

  // True when the path exists, whatever it is.
  bool FileExists(const char* parPath);
  bool FileExists(const estring& parPath);
  // Interned names are tested on their text "MountingPoint:/a/b" (or "a/b").
  bool FileExists(const TFileName& parName);
  // The directory's text, a '/' and the name's components (its mounting point left out).
  bool FileExists(const TDirectoryName& parDirectory, const TFileName& parName);
  // True only when the path is a directory: a plain file of that name does not count.
  bool DirExists(const char* parPath);
  bool DirExists(const estring& parPath);
  bool DirExists(const TDirectoryName& parName);
  bool IsDirectory(const char* parPath);
  bool IsDirectory(const estring& parPath);
  bool IsDirectory(const TFileName& parName);
  // 0 when the path cannot be read.
  uint64_t FileSize(const char* parPath);
  uint64_t FileSize(const estring& parPath);
  uint64_t FileSize(const TFileName& parName);
  bool DeleteFile_ROK(const char* parPath);
  bool DeleteFile_ROK(const estring& parPath);
  bool DeleteFile_ROK(const TFileName& parName);
  // Only an empty directory goes.
  bool RemoveDirectory_ROK(const char* parPath);
  bool RemoveDirectory_ROK(const estring& parPath);
  bool RemoveDirectory_ROK(const TDirectoryName& parName);
  // Seconds since the epoch; 0 when the path cannot be read.
  time_t FileModificationDate(const estring& parPath);
  // Files are not made read-only here: nothing to do.
  inline void FileSetReadWrite_IFN(const TFileName&) {}

  // Creates one directory with mode 0755; 0 on success, else -1.
  int mkdir(const char* parPath);
  int CreateSingleDir(const char* parPath);
  // Creates the directory part of the path (everything before its last '/') with its
  // missing ancestors. 0 when that directory exists afterwards (or the path has no '/'),
  // -1 otherwise, also when a file stands in its place.
  int CreateDirs(const char* parPath);

  // Corrects both names' case, then renames.
  bool RenameFile_ROK(const estring& parOldName, const estring& parNewName);
  // Copies the source over the destination (created 0644 when missing, truncated
  // otherwise). False when a file cannot be opened or a read or write fails.
  bool CopyFile_ROK(const estring& parSource, const estring& parDestination, bool parUnused = false);
  // Copies every file of the source directory into the destination (created when
  // missing), and with parRecurse every sub-directory too. False when the source is
  // no directory, the destination cannot be made, or a copy fails (which stops the walk).
  bool CopyAllFiles(const TDirectoryName& parDestination, const TDirectoryName& parSource, bool parRecurse, bool parUnused = false);
  // Appends every entry of the directory to one of the lists, sub-directories (and,
  // recursing, their contents after them) to the first; '.' and '..' are skipped.
  // A missing directory adds nothing.
  void GetDirectoryContent(const estring& parDirectory, bool parRecurse, evector<estring>& outDirectories, evector<estring>& outFiles);
  // Rewrites, in place, path components that do not exist into the spelling of an
  // existing entry that equals them ignoring ASCII case. The length never changes.
  void ConvertToFileSystemCaseIFP(char* parPath);
  // Creates a unique empty file <dir>/<prefix>XXXXXX with mode 0600 and returns its
  // name; the file is handed over open in outHandle, which the caller closes.
  // Throws EException "mkstemp failed".
  estring MakeTempFileName(const estring& parDirectory, const estring& parPrefix, int& outHandle);

  // The paths that match a shell pattern, in glob's sorted order; a leading '.' is
  // matched only explicitly.
  class TGlobber
  {
  public:
    explicit TGlobber(const estring& parPattern);
    ~TGlobber();
    TGlobber(const TGlobber&) = delete;
    TGlobber& operator=(const TGlobber&) = delete;

    bool Valid() const { return FCurrent < FMatches.size(); }
    void AdvanceToNextMatch() { ++FCurrent; }
    // The current match after its last '/'.
    estring FileName() const;
    // 0 when the match cannot be read.
    uint64_t FileSize() const;

  private:
    evector<estring> FMatches;
    size_t FCurrent;
  };
}
