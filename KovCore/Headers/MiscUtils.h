// Small helpers kept together: system error texts, local date-and-time stamps for
// texts and file names, substring replacement, the rewriting of a file filter such
// as "*.ini" into an anchored regular expression, the host name, and the timer
// callback interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  // strerror of errno / of the given number.
  estring GetLastErrorAsString();
  std::string GetErrorAsString(int parError);

  // No tick source is read: always 0.
  uint64_t GetSystemTicks();
  // The local time as "2026-03-07T09:05:00.000", cut to parBufferSize - 2 characters
  // and a NUL; a buffer of 1 gets the NUL alone, a buffer of 0 nothing.
  void GetSystemTicksAsString(char* parBuffer, size_t parBufferSize);
  estring GetSystemTicksAsString();
  // The local time as "260307_090500".
  estring GetSystemTicksAsStringForFileName();

  // Every occurrence, left to right without overlaps; replacements are not searched
  // again. An empty substring or no occurrence gives parString itself.
  estring ReplaceSubString(const estring& parString, const estring& parSubString, const estring& parReplacementString);
  // A PCRE pattern matching exactly the names the filter matches: '*' stands for any
  // run of characters other than / : * ? " ! = |; every other character is itself.
  estring TransformFilterForRegEx(const estring& parFiltre);

  // The host name; the empty string when it cannot be read.
  void MachineName(estring& parMachineName);
  // No name is this machine's.
  bool IsMachineName(const char* parMachineName);

  // The callback of an object that a timer calls.
  class IIOnTimer
  {
  public:
    virtual ~IIOnTimer();
    virtual void OnTimer() = 0;
  };

  namespace MiscUtilsDetail_
  {
    // The two stamps of a given broken-down local time.
    void FormatTicks(const std::tm& parTime, char* parBuffer, size_t parBufferSize);
    estring FormatTicksForFileName(const std::tm& parTime);
  }
}
