// The last-resort failure report. AssertFinalFailed records a failure where the
// dialog and assertion machinery may be unusable (inside a lock, before the core
// start-up, at exit): it fills a static buffer that a debugger or core dump shows,
// hands the text to the registered report callback, and crashes only on request.
#pragma once
#include <atomic>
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

  // The full assertion, called when a tested condition is false: writes the failure
  // and the call stack to the debug output, stops in an attached debugger, shows an
  // "ASSERT" dialog otherwise; a site answered "ignore always" stays silent after.
  // Lets no exception out.
  void KovAssertFailed(const char* parFileName, int parLine, const char* parTest, const char* parMsg) noexcept;
  void KovAssertFailedImpl(const char* parFileName, int parLine, const char* parTest, const char* parMsg, void* parUnused) noexcept;
  // The minimal assertion, for places with no file, test or message.
  void KovAssertFailed() noexcept;
  void LeaveAssert() noexcept;

  // Hook for tests: replaces the debugger test (null restores it) and observes the
  // text the full assertion writes to the debug output (null: none).
  void SetAssertDebuggerProbeForTests(bool (*parIsInDebugger)());
  void SetAssertDebugOutputObserverForTests(void (*parObserver)(const wchar_t* parText));
}

// True when the parent process's executable name contains "gdb".
bool IsInDebugger();
void SpinForeverIfBeforeMain(const char*, int, const char*, const char*) noexcept;
void PreventAssertReentrancyInCurrentThread(const char*, int, const char*, const char*) noexcept;
// Keeps the full assertion from showing its dialog.
extern std::atomic<bool> gDoNotShowAssertDialog;
