/*
 * Small POSIX helpers: error text from errno or a given code, the local time as a stamp, substring
 * replacement, turning a '*' file filter into an anchored regular expression, and the host name.
 * The time helpers read the clock once through Now_ and pass the broken-down time to the
 * MiscUtilsDetail_ formatters. The formatters themselves never read the clock, so they can be
 * driven with any std::tm.
 */
#include "KovCore/Headers/MiscUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace Kovan
{
  IIOnTimer::~IIOnTimer() {}

  // Reads errno when called, so it must run before any other call can change errno.
  estring GetLastErrorAsString() { return estring(std::strerror(errno)); }
  std::string GetErrorAsString(int parError) { return std::string(std::strerror(parError)); }

  uint64_t GetSystemTicks() { return 0; }

  namespace
  {
    // Uses localtime_r, which fills a struct owned by the caller, so concurrent callers never
    // share a static buffer.
    std::tm Now_()
    {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      return local;
    }
  }

  namespace MiscUtilsDetail_
  {
    void FormatTicks(const std::tm& parTime, char* parBuffer, size_t parBufferSize)
    {
      // With zero room nothing may be written, not even a terminator, so the buffer is left
      // untouched. With one byte only the terminator fits.
      if (parBufferSize == 0)
        return;
      if (parBufferSize == 1)
      {
        parBuffer[0] = '\0';
        return;
      }
      // One byte less than the room: the text keeps at most parBufferSize - 2 characters.
      std::snprintf(parBuffer, parBufferSize - 1, "%d-%02d-%02dT%02d:%02d:%02d.%03d", parTime.tm_year + 1900, parTime.tm_mon + 1,
                    parTime.tm_mday, parTime.tm_hour, parTime.tm_min, parTime.tm_sec, 0);
    }

    estring FormatTicksForFileName(const std::tm& parTime)
    {
      char text[64];
      // Writes the year modulo 100, then month, day, an underscore, hour, minute and second, each
      // as two digits. That gives 13 characters, well inside the 64-byte buffer.
      std::snprintf(text, sizeof(text), "%02d%02d%02d_%02d%02d%02d", (parTime.tm_year + 1900) % 100, parTime.tm_mon + 1,
                    parTime.tm_mday, parTime.tm_hour, parTime.tm_min, parTime.tm_sec);
      return estring(text);
    }
  }

  void GetSystemTicksAsString(char* parBuffer, size_t parBufferSize) { MiscUtilsDetail_::FormatTicks(Now_(), parBuffer, parBufferSize); }

  estring GetSystemTicksAsString()
  {
    // 512 bytes is far more than the stamp can take, so the text is never cut short.
    char text[512];
    GetSystemTicksAsString(text, sizeof(text));
    return estring(text);
  }

  estring GetSystemTicksAsStringForFileName() { return MiscUtilsDetail_::FormatTicksForFileName(Now_()); }

  estring ReplaceSubString(const estring& parString, const estring& parSubString, const estring& parReplacementString)
  {
    // An empty needle returns the input unchanged. Otherwise find would match at every position.
    const size_t needle = parSubString.size();
    if (needle == 0)
      return parString;
    // When there is no match, the input is returned without building a new string.
    size_t at = parString.find(parSubString);
    if (at == estring::npos)
      return parString;
    const char* text = parString.c_str();
    const size_t size = parString.size();
    estring result;
    size_t from = 0;
    while (at != estring::npos)
    {
      result += estring(text + from, at - from);
      result += parReplacementString;
      // The search resumes after the replaced text, so matches never overlap: "aaa" with "aa"
      // replaced by "b" gives "ba".
      from = at + needle;
      at = parString.find(parSubString, from);
    }
    // Appends the tail that follows the last match.
    result += estring(text + from, size - from);
    return result;
  }

  estring TransformFilterForRegEx(const estring& parFiltre)
  {
    // Any run of characters other than those a name part cannot hold.
    static const char WILDCARD[] = "[^/:\\*\\?\\\"!=|]*";
    // The pattern is anchored with ^ and $, so the whole name must match. For example, "a*.c"
    // becomes "^a", then the wildcard, then "\.c$".
    estring pattern("^");
    const char* text = parFiltre.c_str();
    for (size_t i = 0; i < parFiltre.size(); ++i)
    {
      const char c = text[i];
      if (c == '*')
        pattern += WILDCARD;
      else
      {
        // strchr also matches the terminating null, so '\0' is excluded explicitly to keep it from
        // being escaped.
        if (std::strchr("\\^$.|?+()[]{}", c) != nullptr && c != '\0')
          pattern += '\\';
        pattern += c;
      }
    }
    pattern += '$';
    return pattern;
  }

  void MachineName(estring& parMachineName)
  {
    char name[256];
    // On failure the output is emptied rather than left holding its old value.
    if (::gethostname(name, sizeof(name)) != 0)
    {
      parMachineName = estring();
      return;
    }
    // gethostname need not terminate a name it truncates, so the last byte is forced to '\0'.
    name[sizeof(name) - 1] = '\0';
    parMachineName = estring(name);
  }

  bool IsMachineName(const char*) { return false; }
}
