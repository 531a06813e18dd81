// The last-resort failure report. AssertFinalFailed records a failure where the
// dialog and assertion machinery may be unusable (inside a lock, before the core
// start-up, at exit): it fills a static buffer that a debugger or core dump shows,
// hands the text to the registered report callback, and crashes only on request.
#pragma once
#include <cstddef>

namespace Kovan
{
  namespace CSHandle
  {
    class TCriticalSection;
  }

  inline constexpr size_t ASSERT_FINAL_CRASH_MSG_SIZE = 4096;
  // The last final-failure report, always terminated.
  extern char assertFinalCrashMsg[ASSERT_FINAL_CRASH_MSG_SIZE];

  // Receives the code address AssertFinalFailed was called from and the report text.
  using TSendReportCallback = void (*)(void* parCallerAddress, const wchar_t* parReport);
  // Null stops the reports; set it before other threads may report.
  void SetSendReportCallback(TSendReportCallback parCallback);

  // Guards the ignore-always cache and the dialog layer's error history. It is
  // built on first use and never destroyed, so reports work to the very end.
  CSHandle::TCriticalSection& GetAssertionCriticalSection();

  // Writes "File : <file> @ <line>\nTest : <test>\nCrash Infos :\n<infos>" into
  // assertFinalCrashMsg (cut to 4095 bytes). With parShouldCrash it then aborts the
  // process. Otherwise, unless the site is in the ignore-always cache, it sends
  // "<file>(<line>): CRITICAL ERROR: (<test>): <report>" to the callback, if any.
  // A report raised while this thread is already reporting only fills the buffer.
  void AssertFinalFailed(const char* parFile, unsigned long parLine, const char* parTest, const char* parCrashInfos,
                         bool parShouldCrash) noexcept;
}
