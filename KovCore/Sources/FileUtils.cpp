/*
 * Wraps POSIX file-system calls behind overloads that take C strings, estrings, or interned
 * TFileName/TDirectoryName values. The interned overloads turn the name into native text through
 * NativeText_, then pass it to the estring forms, which pass it to the char* forms.
 * Program-relative locations (logs, Gen, temp) are all built from the executable path read from
 * /proc/self/exe. Paths are fixed to their on-disk case in place inside fixed native buffers
 * before a rename. TGlobber copies glob matches into a vector, and directory copying and listing
 * walk those matches with the directory part escaped.
 */
#include "KovCore/Headers/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KovCore/Headers/BootstrapConfig.h"
#include "KovCore/Headers/Exception.h"

namespace Kovan::FileUtils
{
  namespace
  {
    using TNativeBuffer_ = char[NATIVE_PATH_MAX];

    // Copies a text into a native buffer; false when it does not fit with its NUL.
    bool CopyToBuffer_(TNativeBuffer_& outBuffer, const char* parText)
    {
      // A text of NATIVE_PATH_MAX - 1 characters fits exactly with its NUL; one more character is
      // refused and the buffer is left untouched.
      const size_t length = std::strlen(parText);
      if (length >= NATIVE_PATH_MAX)
        return false;
      // length + 1 copies the terminator too, so the buffer can be passed straight to C calls.
      std::memcpy(outBuffer, parText, length + 1);
      return true;
    }

    // The executable's path from /proc/self/exe; empty when it cannot be read.
    estring ReadProgramPath_()
    {
      TNativeBuffer_ buffer;
      // readlink writes no NUL and returns -1 on error; the result is built from the returned
      // length, so no terminator is needed.
      const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
      if (length <= 0)
        return estring();
      return estring(buffer, size_t(length));
    }

    bool StatIsDirectory_(const char* parPath)
    {
      struct stat info;
      return ::stat(parPath, &info) == 0 && S_ISDIR(info.st_mode);
    }

    // glob reads '*', '?', '[' and '\\' in the directory part as pattern characters;
    // a directory of such a name is escaped so that only the appended "/*" matches.
    estring GlobEscape_(const estring& parText)
    {
      estring escaped;
      const char* text = parText.c_str();
      // The loop is bounded by size, not by a NUL; for example "a[b" becomes "a\[b".
      for (size_t i = 0, n = parText.size(); i < n; ++i)
      {
        const char c = text[i];
        if (c == '*' || c == '?' || c == '[' || c == '\\')
          escaped += '\\';
        escaped += c;
      }
      return escaped;
    }

    // Replaces parName (NUL-terminated, in place) by the first entry of the directory
    // that equals it ignoring case; false when the directory cannot be opened.
    bool ReplaceByEntryOfDirectory_(const char* parDirectory, char* parName)
    {
      DIR* dir = ::opendir(parDirectory);
      if (dir == nullptr)
        return false;
      // The first entry that matches ignoring case wins, so when several entries differ only by
      // case, the result depends on readdir order.
      while (const dirent* entry = ::readdir(dir))
      {
        if (strcasecmp(entry->d_name, parName) == 0)
        {
          // Equal ignoring ASCII case: the same length.
          std::memcpy(parName, entry->d_name, std::strlen(parName));
          break;
        }
      }
      ::closedir(dir);
      // True whether or not a match was found; an unmatched name stays as it was, and the caller
      // only learns that the directory could be opened.
      return true;
    }
  }

// Each getter builds its token once, on first call, as a function-local static, and returns it by
// value.
#define KOV_MOUNTING_POINT_GETTER_(name, text) \
  TMountingPoint name()                          \
  {                                              \
    static const TMountingPoint sToken(text);    \
    return sToken;                               \
  }
  KOV_MOUNTING_POINT_GETTER_(GetGameDataMountingPoint, "GameData")
  KOV_MOUNTING_POINT_GETTER_(GetGameDataGeneratedMountingPoint, "GameDataGenerated")
  KOV_MOUNTING_POINT_GETTER_(GetGenMountingPoint, "ZZ")
  KOV_MOUNTING_POINT_GETTER_(GetZideMountingPoint, "Zide")
  KOV_MOUNTING_POINT_GETTER_(GetCommonDataMountingPoint, "CommonData")
  KOV_MOUNTING_POINT_GETTER_(GetModMountingPoint, "Mod")
  KOV_MOUNTING_POINT_GETTER_(GetModTemporaryMountingPoint, "TempMod")
  KOV_MOUNTING_POINT_GETTER_(GetProgramMountingPoint, "ProgDir")
  KOV_MOUNTING_POINT_GETTER_(GetGameProgramMountingPoint, "GameProgDir")
  KOV_MOUNTING_POINT_GETTER_(GetLogsMountingPoint, "logs")
  KOV_MOUNTING_POINT_GETTER_(GetTempMountingPoint, "Temp")
#undef KOV_MOUNTING_POINT_GETTER_

  TFileName FileNameWithGameDataMountingPointIFN(const TFileName& parName)
  {
    // A name that already has a mounting point is kept as it is; any other name gets the GameData
    // mounting point.
    return parName.HasMountingPoint() ? parName : parName.GetWithReplacedMountingPoint(GetGameDataMountingPoint());
  }

  estring GetProgramDir()
  {
    // On a readlink failure the path is empty, no '/' is found, and the directory is empty;
    // otherwise the result keeps the trailing slash.
    const estring path = ReadProgramPath_();
    const size_t slash = path.rfind('/');
    return slash == estring::npos ? estring() : path.Left(slash + 1);
  }

  estring GetProgramExecutableName()
  {
    const estring path = ReadProgramPath_();
    const size_t slash = path.rfind('/');
    return slash == estring::npos ? path : path.MidEnd(slash + 1);
  }

  estring GetLogsDir()
  {
    estring dir = GetProgramDir();
    dir += "/";
    dir += "Logs";
    return dir;
  }

  estring GetGenDir()
  {
    estring dir = GetProgramDir();
    // The program dir already ends in '/', so "../" climbs from it directly; an empty program dir
    // makes the result relative to the working directory.
    dir += "../../../Gen/ZZ/38/";
    dir += Bootstrap::GetProjectName();
    return dir;
  }

  // Zide and GameDataGenerated both resolve to the same Gen directory.
  estring GetZideDir() { return GetGenDir(); }
  estring GetGameDataGeneratedDir() { return GetGenDir(); }

  estring GetTempDir()
  {
    // TMPDIR wins whenever it is set and is returned as is, without checking that it exists.
    if (const char* tmp = std::getenv("TMPDIR"))
      return estring(tmp);
    estring dir = GetProgramDir();
    dir += "../../../Gen/Temp";
    return dir;
  }

  estring GetParentDir(const estring& parPath, int parLevel)
  {
    if (parPath.empty())
      return estring();
    const char* text = parPath.c_str();
    size_t k = parPath.size() - 1;
    // Walks back from the last character and counts each '/' met; for example "a/b/c" gives "a/b"
    // at level 1 and "a" at level 2, and a trailing slash is skipped ("a/b/c/" at level 1 is also
    // "a/b"). More levels than slashes gives an empty text.
    while (parLevel > 0 && k != 0)
    {
      if (text[k - 1] == '/')
        --parLevel;
      --k;
    }
    return parPath.Left(k);
  }

  // Checks existence only, so a directory also counts as existing; null gives false.
  bool FileExists(const char* parPath) { return parPath != nullptr && ::access(parPath, F_OK) == 0; }
  bool FileExists(const estring& parPath) { return FileExists(parPath.c_str()); }

  namespace
  {
    // The native text of an interned name; false when it reaches NATIVE_PATH_MAX.
    template <class TName>
    bool NativeText_(const TName& parName, estring& outText)
    {
      outText = parName.ToString();
      // Texts at or above the native limit are refused, so later copies into native buffers cannot
      // overflow.
      return outText.size() < NATIVE_PATH_MAX;
    }
  }

  bool FileExists(const TFileName& parName)
  {
    estring text;
    return NativeText_(parName, text) && FileExists(text);
  }

  bool FileExists(const TDirectoryName& parDirectory, const TFileName& parName)
  {
    estring text;
    if (!NativeText_(parDirectory, text))
      return false;
    // An empty directory leaves the name relative to the working directory.
    if (!text.empty() && text.c_str()[text.size() - 1] != '/')
      text += '/';
    text += parName.ToStringNoMountingPoint();
    // The length is checked again after joining, because the directory and the name may each fit
    // alone but not together.
    return text.size() < NATIVE_PATH_MAX && FileExists(text);
  }

  bool DirExists(const TDirectoryName& parName)
  {
    estring text;
    return NativeText_(parName, text) && DirExists(text);
  }

  bool IsDirectory(const TFileName& parName)
  {
    estring text;
    return NativeText_(parName, text) && IsDirectory(text);
  }

  uint64_t FileSize(const TFileName& parName)
  {
    estring text;
    return NativeText_(parName, text) ? FileSize(text) : 0;
  }

  bool DeleteFile_ROK(const TFileName& parName)
  {
    estring text;
    return NativeText_(parName, text) && DeleteFile_ROK(text);
  }

  bool RemoveDirectory_ROK(const TDirectoryName& parName)
  {
    estring text;
    return NativeText_(parName, text) && RemoveDirectory_ROK(text);
  }

  // Uses stat, so a symbolic link to a directory counts as a directory; IsDirectory behaves the
  // same.
  bool DirExists(const char* parPath) { return parPath != nullptr && StatIsDirectory_(parPath); }
  bool DirExists(const estring& parPath) { return DirExists(parPath.c_str()); }

  bool IsDirectory(const char* parPath) { return parPath != nullptr && StatIsDirectory_(parPath); }
  bool IsDirectory(const estring& parPath) { return IsDirectory(parPath.c_str()); }

  uint64_t FileSize(const char* parPath)
  {
    struct stat info;
    if (parPath == nullptr || ::stat(parPath, &info) != 0)
      return 0;
    // A missing file and an empty file both give 0.
    return uint64_t(info.st_size);
  }
  uint64_t FileSize(const estring& parPath) { return FileSize(parPath.c_str()); }

  // FileExists also passes for directories, and POSIX remove treats a directory like rmdir, so an
  // empty directory can be removed here too.
  bool DeleteFile_ROK(const char* parPath) { return FileExists(parPath) && std::remove(parPath) == 0; }
  bool DeleteFile_ROK(const estring& parPath) { return DeleteFile_ROK(parPath.c_str()); }

  bool RemoveDirectory_ROK(const char* parPath) { return IsDirectory(parPath) && ::rmdir(parPath) == 0; }
  bool RemoveDirectory_ROK(const estring& parPath) { return RemoveDirectory_ROK(parPath.c_str()); }

  time_t FileModificationDate(const estring& parPath)
  {
    struct stat info;
    return ::stat(parPath.c_str(), &info) == 0 ? info.st_mtime : 0;
  }

  // Mode 0755 is reduced by the umask; every failure becomes -1, and errno is left for the caller.
  int mkdir(const char* parPath) { return ::mkdir(parPath, 0755) == 0 ? 0 : -1; }
  int CreateSingleDir(const char* parPath) { return FileUtils::mkdir(parPath); }

  // Creates every directory before the last '/', but never the last component: "a/b/c.txt" creates
  // "a/b", and "a/b/" creates "a/b" itself. A text with no slash creates nothing and succeeds.
  int CreateDirs(const char* parPath)
  {
    TNativeBuffer_ buffer;
    if (parPath == nullptr || !CopyToBuffer_(buffer, parPath))
      return -1;
    char* slash = std::strrchr(buffer, '/');
    if (slash == nullptr)
      return 0;
    // "/x": the root, which exists.
    if (slash == buffer)
      return 0;
    *slash = '\0';
    // An existing directory fails with EEXIST and falls through to the final stat check, which
    // reports success.
    if (::mkdir(buffer, 0755) == 0)
      return 0;
    if (errno == ENOENT)
    {
      // Create the parent first (CreateDirs looks at the text before our last '/').
      if (CreateDirs(buffer) != 0)
        return -1;
      if (::mkdir(buffer, 0755) == 0)
        return 0;
    }
    // EEXIST of a plain file, a refused access and so on: only a directory that is
    // really there counts as success.
    return StatIsDirectory_(buffer) ? 0 : -1;
  }

  void ConvertToFileSystemCaseIFP(char* parPath)
  {
    if (parPath == nullptr || parPath[0] == '\0')
      return;
    struct stat info;
    if (::stat(parPath, &info) == 0)
      return;

    char* lastSlash = std::strrchr(parPath, '/');
    // Fast path: when the parent exists, only the last component is corrected. A path with no
    // slash, or with only the root slash, skips it.
    if (lastSlash != nullptr && lastSlash != parPath)
    {
      *lastSlash = '\0';
      const bool directoryExists = ::stat(parPath, &info) == 0;
      if (directoryExists)
      {
        if (S_ISDIR(info.st_mode))
          ReplaceByEntryOfDirectory_(parPath, lastSlash + 1);
        *lastSlash = '/';
        return;
      }
      *lastSlash = '/';
    }

    // Walk the components from the left, correcting each one that does not exist.
    size_t componentStart = parPath[0] == '/' ? 1 : 0;
    // Example "/Data/maps/X.bin" with "data" on disk: the prefix "/Data" fails stat, "/" is
    // searched, and the text becomes "/data"; the walk then goes on with "/data/maps".
    for (;;)
    {
      char* next = std::strchr(parPath + componentStart + (componentStart == 0 ? 1 : 0), '/');
      if (next != nullptr)
        *next = '\0';
      bool goOn = true;
      // The prefix is cut at the next '/', so stat checks only the components up to the current
      // one; each missing one is looked up in its parent, which is temporarily cut at the slash
      // before it.
      if (::stat(parPath, &info) != 0)
      {
        if (componentStart == 0)
          goOn = ReplaceByEntryOfDirectory_(".", parPath);
        else if (componentStart == 1)
          goOn = ReplaceByEntryOfDirectory_("/", parPath + 1);
        else
        {
          parPath[componentStart - 1] = '\0';
          goOn = ReplaceByEntryOfDirectory_(parPath, parPath + componentStart);
          parPath[componentStart - 1] = '/';
        }
      }
      if (next == nullptr)
        return;
      *next = '/';
      // Stops once a parent directory cannot be opened, since later components could not be looked
      // up either.
      if (!goOn)
        return;
      componentStart = size_t(next - parPath) + 1;
    }
  }

  bool RenameFile_ROK(const estring& parOldName, const estring& parNewName)
  {
    TNativeBuffer_ oldName;
    TNativeBuffer_ newName;
    if (!CopyToBuffer_(oldName, parOldName.c_str()) || !CopyToBuffer_(newName, parNewName.c_str()))
      return false;
    // Both names are corrected, so a target whose directories differ in case from the disk still
    // lands in the existing directories; POSIX rename replaces an existing target.
    ConvertToFileSystemCaseIFP(oldName);
    ConvertToFileSystemCaseIFP(newName);
    return std::rename(oldName, newName) == 0;
  }

  // The third argument is ignored. O_TRUNC overwrites an existing destination, and on failure the
  // partly written destination is left behind.
  bool CopyFile_ROK(const estring& parSource, const estring& parDestination, bool)
  {
    const int source = ::open(parSource.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
      return false;
    const int destination = ::open(parDestination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (destination < 0)
    {
      ::close(source);
      return false;
    }
    bool ok = true;
    char block[2048];
    for (;;)
    {
      const ssize_t got = ::read(source, block, sizeof(block));
      if (got == 0)
        break;
      if (got < 0)
      {
        if (errno == EINTR)
          continue;
        ok = false;
        break;
      }
      // write may accept fewer bytes than asked, so this loop resends the rest; a failure sets ok
      // to false, and the outer loop checks it below.
      for (ssize_t written = 0; written < got;)
      {
        const ssize_t put = ::write(destination, block + written, size_t(got - written));
        if (put < 0)
        {
          if (errno == EINTR)
            continue;
          ok = false;
          break;
        }
        written += put;
      }
      if (!ok)
        break;
    }
    ::close(source);
    // An error that surfaces only at close also counts as a failed copy.
    if (::close(destination) != 0)
      ok = false;
    return ok;
  }

  namespace
  {
    // Works on native texts: entries found on disk need not be valid interned names.
    bool CopyAllFiles_(const estring& parDestination, const estring& parSource, bool parRecurse)
    {
      // The source must be a directory; the destination gets a trailing '/' so that CreateDirs
      // creates it as well.
      if (!DirExists(parSource))
        return false;
      estring destinationDir = parDestination;
      destinationDir += '/';
      if (CreateDirs(destinationDir.c_str()) != 0)
        return false;
      estring pattern = GlobEscape_(parSource);
      pattern += "/*";
      // glob's '*' does not match names that start with '.', so hidden entries are not copied.
      for (TGlobber globber(pattern); globber.Valid(); globber.AdvanceToNextMatch())
      {
        const estring name = globber.FileName();
        if (name == "." || name == "..")
          continue;
        estring source = parSource;
        source += '/';
        source += name;
        estring destination = parDestination;
        destination += '/';
        destination += name;
        // Without recursion, subdirectories are skipped entirely; the first failure aborts, and
        // any copies already made are kept.
        if (IsDirectory(source))
        {
          if (parRecurse && !CopyAllFiles_(destination, source, true))
            return false;
        }
        else if (!CopyFile_ROK(source, destination))
          return false;
      }
      return true;
    }
  }

  bool CopyAllFiles(const TDirectoryName& parDestination, const TDirectoryName& parSource, bool parRecurse, bool)
  {
    estring destination;
    estring source;
    return NativeText_(parDestination, destination) && NativeText_(parSource, source) && CopyAllFiles_(destination, source, parRecurse);
  }

  // Appends to the output vectors without clearing them; each directory is listed before its
  // contents (depth first), and a missing directory leaves both vectors unchanged.
  void GetDirectoryContent(const estring& parDirectory, bool parRecurse, evector<estring>& outDirectories, evector<estring>& outFiles)
  {
    if (::access(parDirectory.c_str(), F_OK) != 0)
      return;
    estring pattern = GlobEscape_(parDirectory);
    pattern += "/*";
    for (TGlobber globber(pattern); globber.Valid(); globber.AdvanceToNextMatch())
    {
      const estring name = globber.FileName();
      if (name == "." || name == "..")
        continue;
      estring full = parDirectory;
      full += '/';
      full += name;
      if (!StatIsDirectory_(full.c_str()))
        outFiles.push_back(full);
      else
      {
        outDirectories.push_back(full);
        if (parRecurse)
          GetDirectoryContent(full, true, outDirectories, outFiles);
      }
    }
  }

  // mkstemp replaces the trailing XXXXXX and creates the file open; the caller owns the returned
  // handle and must close it. On either throw, outHandle stays -1.
  estring MakeTempFileName(const estring& parDirectory, const estring& parPrefix, int& outHandle)
  {
    outHandle = -1;
    TNativeBuffer_ buffer;
    const int length = std::snprintf(buffer, sizeof(buffer), "%s/%sXXXXXX", parDirectory.c_str(), parPrefix.c_str());
    if (length < 0 || size_t(length) >= sizeof(buffer))
      throw EException(estring("mkstemp failed"));
    const int handle = ::mkstemp(buffer);
    if (handle < 0)
      throw EException(estring("mkstemp failed"));
    outHandle = handle;
    return estring(buffer);
  }

  TGlobber::TGlobber(const estring& parPattern) : FCurrent(0)
  {
    // No match leaves zero matches, which is all a caller needs to know. The
    // matches are copied out at once, so the walk holds no glob state.
    glob_t found{};
    // With no flags, glob returns its matches sorted; the try block makes sure globfree runs if
    // copying the matches throws.
    if (::glob(parPattern.c_str(), 0, nullptr, &found) == 0)
    {
      try
      {
        FMatches.reserve(found.gl_pathc);
        for (size_t i = 0; i < found.gl_pathc; ++i)
          FMatches.push_back(estring(found.gl_pathv[i]));
      }
      catch (...)
      {
        ::globfree(&found);
        throw;
      }
    }
    ::globfree(&found);
  }

  TGlobber::~TGlobber() = default;

  estring TGlobber::FileName() const
  {
    // FCurrent indexes FMatches without a check, so this must only be called while Valid() holds;
    // it returns the text after the last '/'.
    const char* match = FMatches[FCurrent].c_str();
    const char* slash = std::strrchr(match, '/');
    return estring(slash == nullptr ? match : slash + 1);
  }

  // 0 when the match can no longer be stat'ed.
  uint64_t TGlobber::FileSize() const { return FileUtils::FileSize(FMatches[FCurrent].c_str()); }
}
