// A log file reopened in append mode for every line, optionally prefixed with
// the Unix time; the chat log is one. Nothing stays open between lines.
#pragma once
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace ServerTools
  {
    namespace FileLogTimestamp
    {
      enum Type
      {
        Active = 0,
        Inactive = 1,
      };
    }

    class TFileLogService
    {
    public:
      TFileLogService(const estring& parFilename, FileLogTimestamp::Type parTimeStamp);
      // One line: "[" Unix seconds "] " when time-stamped, then the text with its
      // control characters escaped (the lines carry players' text), then "\n".
      // A line that cannot be written is lost without a report.
      void Write(const estring& parString);
      void Write(const char* parString);

      estring FFilename;
      bool FDumpTimeStamp;
    };
  }
}
