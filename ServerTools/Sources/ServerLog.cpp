/*
 * A process-wide log sink plus a helper that makes text fit for a log line. CreateInstance builds
 * one TServerLog that writes each line to an optional file set by SetLogFile, and to either
 * standard output or syslog, chosen by the constructor flag. The WriteLogInServerLog overloads
 * send a line to that instance, or drop it while none exists. EscapeForLog passes printable ASCII
 * and well-formed non-control UTF-8 through unchanged, doubles each backslash and writes every
 * other byte as \xHH.
 */
#include "ServerTools/Headers/ServerLog.h"

#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  namespace ServerTools
  {
    // Null until CreateInstance and again after DestroyInstance; WriteLogInServerLog checks it
    // before each write.
    TServerLog* TServerLog::FInstance = nullptr;

    TServerLog::TServerLog(bool parIsStandardOutput)
      : FIsStandardOutput(parIsStandardOutput), FIsSyslog(!parIsStandardOutput), FOutputStream(nullptr)
    {
    }

    TServerLog::~TServerLog()
    {
      if (FOutputStream != nullptr)
      {
        FOutputStream->close();
        delete FOutputStream;
      }
      // Syslog mode is exactly the case where the flag is false, so closelog runs only there.
      if (!FIsStandardOutput)
        closelog();
    }

    void TServerLog::CreateInstance(bool parIsStandardOutput)
    {
      // A second call is ignored, so the first flag chosen stays in force.
      if (FInstance == nullptr)
        FInstance = new TServerLog(parIsStandardOutput);
    }

    void TServerLog::DestroyInstance()
    {
      delete FInstance;
      FInstance = nullptr;
    }

    void TServerLog::SetLogFile(const char* parFilename)
    {
      // Deleting the previous stream closes it; the new file is truncated on open.
      delete FOutputStream;
      FOutputStream = new std::ofstream();
      FOutputStream->open(parFilename, std::ios::out | std::ios::trunc);
    }

    void TServerLog::Write(Network::LogSeverity::Type parSeverity, const char* parString)
    {
      // A null line is written as an empty line.
      const char* text = parString != nullptr ? parString : "";
      if (FOutputStream != nullptr)
      {
        *FOutputStream << text << '\n';
        // Flushed per line so the file holds each line as soon as it is written.
        FOutputStream->flush();
      }
      if (FIsStandardOutput)
      {
        std::cout << text << '\n';
        std::cout.flush();
      }
      if (FIsSyslog)
      {
        // Any severity the switch does not name keeps LOG_DEBUG.
        int priority = LOG_DEBUG;
        switch (parSeverity)
        {
          case Network::LogSeverity::info: priority = LOG_INFO; break;
          case Network::LogSeverity::warn: priority = LOG_WARNING; break;
          case Network::LogSeverity::error: priority = LOG_ERR; break;
          case Network::LogSeverity::fatal: priority = LOG_CRIT; break;
        }
        // The text goes in as the argument to "%s", so percent signs in it are not read as
        // directives.
        syslog(priority, "%s\n", text);
      }
    }

    void WriteLogInServerLog(Network::LogSeverity::Type parSeverity, const char* parString)
    {
      if (TServerLog::Instance() != nullptr)
        TServerLog::Instance()->Write(parSeverity, parString);
    }

    void WriteLogInServerLog(int parSeverity, const char* parString)
    {
      WriteLogInServerLog(static_cast<Network::LogSeverity::Type>(parSeverity), parString);
    }

    // A line with no severity is logged as an error.
    void WriteLogInServerLog(const char* parString) { WriteLogInServerLog(Network::LogSeverity::error, parString); }

    namespace
    {
      // Printable ASCII other than the backslash: written as it stands.
      bool IsPlainAscii_(unsigned char parByte) noexcept { return parByte >= 0x20 && parByte < 0x7F && parByte != '\\'; }

      // How many bytes from parText[parAt] go into the line as they stand: one
      // plain ASCII byte, or a well-formed UTF-8 character that is no control
      // character (U+0080 to U+009F are controls too); 0 when the byte is escaped.
      size_t PlainLength_(const char* parText, size_t parLength, size_t parAt)
      {
        const unsigned char byte = static_cast<unsigned char>(parText[parAt]);
        if (byte < 0x80)
          return IsPlainAscii_(byte) ? 1 : 0;
        const char* source = parText + parAt;
        UTF32 character = 0;
        if (ReadNextUTF8CharAndAdvance(source, parText + parLength, character) != ConversionResult::ConversionOk || character <= 0x9F)
          return 0;
        // On success source has moved past the character, so the difference is its length in
        // bytes, 2 to 4.
        return size_t(source - (parText + parAt));
      }
    }

    estring EscapeForLog(const char* parText, size_t parLength)
    {
      estring out;
      // Start of the run of plain bytes not yet copied into out; a run is copied whole only when
      // an escape ends it.
      size_t plainStart = 0;
      size_t i = 0;
      while (i < parLength)
      {
        const size_t plain = PlainLength_(parText, parLength, i);
        if (plain != 0)
        {
          i += plain;
          continue;
        }
        const unsigned char c = static_cast<unsigned char>(parText[i]);
        if (i > plainStart)
          out += estring(parText + plainStart, i - plainStart);
        // Room for "\xHH" and the terminator; a backslash becomes two backslashes.
        char escape[5];
        if (c == '\\')
          std::snprintf(escape, sizeof(escape), "\\\\");
        else
          std::snprintf(escape, sizeof(escape), "\\x%02X", unsigned(c));
        out += escape;
        // Example: bytes 'a', 0x01, 'b' copy "a", append \x01, set plainStart to 2, and the tail
        // adds "b".
        plainStart = ++i;
      }
      // plainStart stays 0 only when nothing was escaped, including empty input, so the input
      // returns whole and out is unused.
      if (plainStart == 0)
        return estring(parText, parLength);
      if (parLength > plainStart)
        out += estring(parText + plainStart, parLength - plainStart);
      return out;
    }

    estring EscapeForLog(const estring& parText)
    {
      bool clean = true;
      // Quick scan: if every byte is plain ASCII the string is returned as it stands; any other
      // byte, valid UTF-8 included, sends it through the full pass.
      for (size_t i = 0; i < parText.size() && clean; ++i)
        clean = IsPlainAscii_(static_cast<unsigned char>(parText.c_str()[i]));
      return clean ? parText : EscapeForLog(parText.c_str(), parText.size());
    }
  }
}
