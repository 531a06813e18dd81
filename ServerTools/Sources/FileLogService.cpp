/*
 * Appends each message as one line, passed through EscapeForLog, to the named file, optionally
 * prefixed by "[<time(nullptr)>] ". Each call opens, writes, flushes and closes the file, so no
 * handle is held between writes. A message is silently dropped when the file cannot be opened.
 */
#include "ServerTools/Headers/FileLogService.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace ServerTools
  {
    TFileLogService::TFileLogService(const estring& parFilename, FileLogTimestamp::Type parTimeStamp)
      : FFilename(parFilename), FDumpTimeStamp(parTimeStamp == FileLogTimestamp::Active)
    {
    }

    void TFileLogService::Write(const estring& parString) { Write(parString.c_str()); }

    void TFileLogService::Write(const char* parString)
    {
      // A null message is written as an empty line.
      const char* text = parString != nullptr ? parString : "";
      const estring line = EscapeForLog(text, std::strlen(text));
      FILE* file = std::fopen(FFilename.c_str(), "a");
      if (file == nullptr)
        return;
      if (FDumpTimeStamp)
        std::fprintf(file, "[%lld] ", static_cast<long long>(std::time(nullptr)));
      std::fwrite(line.c_str(), 1, line.size(), file);
      std::fputc('\n', file);
      std::fflush(file);
      std::fclose(file);
    }
  }
}
