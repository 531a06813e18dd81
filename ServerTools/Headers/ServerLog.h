// The process's server log: every line the network and server code writes goes
// to "serverlog.txt" (truncated when opened), to standard output, or to the
// system log when the process has no standard output. A line is its text and a
// newline: no time stamp, no severity marker.
#pragma once
#include <cstddef>
#include <iosfwd>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace ServerTools
  {
    class TServerLog
    {
    public:
      // Nothing when an instance exists already.
      static void CreateInstance(bool parIsStandardOutput);
      static TServerLog* Instance() noexcept { return FInstance; }
      static void DestroyInstance();

      // Replaces the log file by parFilename, truncated. A file that cannot be
      // opened swallows the lines; standard output still gets them.
      void SetLogFile(const char* parFilename);
      void Write(Network::LogSeverity::Type parSeverity, const char* parString);

      bool FIsStandardOutput;
      bool FIsSyslog;  // always the opposite of FIsStandardOutput
      std::ofstream* FOutputStream;

    private:
      explicit TServerLog(bool parIsStandardOutput);
      ~TServerLog();
      TServerLog(const TServerLog&) = delete;
      TServerLog& operator=(const TServerLog&) = delete;

      static TServerLog* FInstance;
    };

    // Forward to the instance's Write; nothing without an instance. The first is
    // the network library's logging hook, the second libevent's log callback
    // (its severities 0 to 3 taken as info to fatal), the third writes an error.
    void WriteLogInServerLog(Network::LogSeverity::Type parSeverity, const char* parString);
    void WriteLogInServerLog(int parSeverity, const char* parString);
    void WriteLogInServerLog(const char* parString);

    // Text that came from a peer (names, commands, chat, versions), made safe to
    // put in a log line: control characters, the backslash and every byte that
    // is not part of well-formed UTF-8 are written as escapes ("\\", "\xNN" per
    // byte), so a peer can neither end a line nor forge the next one, and the
    // log stays valid UTF-8.
    estring EscapeForLog(const char* parText, size_t parLength);
    estring EscapeForLog(const estring& parText);

    // Peer text inside a remote-console answer, in the log's form: an answer's
    // lines are the server's own, and a name reads the same in both.
    inline estring EscapeForConsole(const estring& parText) { return EscapeForLog(parText); }
  }
}
