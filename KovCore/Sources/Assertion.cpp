/*
 * Reports failed assertions. The assertion path writes the call stack and message to the debug
 * output, stops in an attached debugger or otherwise shows a dialog, and keeps an ignore list of
 * (file, test, line) keys guarded by one critical section. The final-assertion path fills a fixed
 * crash-message buffer, may crash, and otherwise hands a wide-text report to the callback set by
 * SetSendReportCallback, one report per thread at a time. Debugger detection looks at the parent
 * process, and tests can replace it and observe the output.
 */
#include "KovCore/Headers/Assertion.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/AssertionSites.h"
#include "KovCore/Headers/Callstack.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/OutputDebugStringHelper.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/StringStream.h"
#include "KovCore/Headers/TextEncodings.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  // AssertFinalFailed writes this buffer, always zero-terminated, and SendReport_ copies it into
  // each report.
  char assertFinalCrashMsg[ASSERT_FINAL_CRASH_MSG_SIZE] = {};

  namespace
  {
    // The callback is stored with release and loaded with acquire, so a callback set on one thread
    // is seen whole by another.
    constinit std::atomic<TSendReportCallback> gSendReportCb{nullptr};
    // Set while this thread reports: a report raised from inside (a corrupted
    // assertion section, a callback that fails) must not recurse.
    constinit thread_local bool sReportingOnThisThread_ = false;

    const char* TextOrNull_(const char* parText) { return parText != nullptr ? parText : "(null)"; }

    bool IsIgnoredAlways_(const char* parFile, unsigned long parLine)
    {
      // The dialog layer owns the ignore-always cache; the line travels as its int.
      return KovDialogIsAssertIgnored(parFile, static_cast<int>(static_cast<unsigned>(parLine)));
    }

    void SendReport_(TSendReportCallback parCallback, void* parCaller, const char* parFile, unsigned long parLine, const char* parTest)
    {
      const char* const format = "%s(%lu): CRITICAL ERROR: (%s): %s";
      // The first pass only measures. The second writes into a string of that length, whose buffer
      // has room for the terminator, hence size + 1.
      const int length = std::snprintf(nullptr, 0, format, parFile, parLine, parTest, assertFinalCrashMsg);
      if (length < 0)
        return;
      std::string narrow(static_cast<size_t>(length), '\0');
      std::snprintf(narrow.data(), narrow.size() + 1, format, parFile, parLine, parTest, assertFinalCrashMsg);
      // The crash information may hold anything, and the 4095-byte cut may split a
      // character: a malformed byte becomes U+FFFD and the rest is still converted.
      std::wstring wide;
      wide.reserve(narrow.size());
      const char* source = narrow.data();
      const char* const sourceEnd = narrow.data() + narrow.size();
      // Each time conversion stops short, one U+FFFD is appended and source moves one byte on
      // before conversion resumes.
      while (ConvertUTF8toUTF16(source, sourceEnd, TOutputIteratorAppendToString<std::wstring>(wide), ConversionFlags::Tolerant) !=
             ConversionResult::ConversionOk)
      {
        wide.push_back(L'\xFFFD');
        ++source;
      }
      parCallback(parCaller, wide.c_str());
    }
  }

  void SetSendReportCallback(TSendReportCallback parCallback) { gSendReportCb.store(parCallback, std::memory_order_release); }

  CSHandle::TCriticalSection& GetAssertionCriticalSection()
  {
    alignas(CSHandle::TCriticalSection) static unsigned char sStorage[sizeof(CSHandle::TCriticalSection)];
    // Placement new into static storage with no destructor call builds the section on first use
    // and never destroys it, so it stays usable through static destruction.
    static CSHandle::TCriticalSection* const sSection = new (sStorage) CSHandle::TCriticalSection(4000);
    return *sSection;
  }

  void AssertFinalFailed(const char* parFile, unsigned long parLine, const char* parTest, const char* parCrashInfos,
                         bool parShouldCrash) noexcept
  {
    parFile = TextOrNull_(parFile);
    parTest = TextOrNull_(parTest);
    // Null texts print as "(null)", and snprintf cuts an over-long message at the buffer's size.
    std::snprintf(assertFinalCrashMsg, sizeof(assertFinalCrashMsg), "File : %s @ %d\nTest : %s\nCrash Infos :\n%s", parFile,
                  static_cast<int>(parLine), parTest, TextOrNull_(parCrashInfos));
    assertFinalCrashMsg[sizeof(assertFinalCrashMsg) - 1] = '\0';

    if (parShouldCrash)
      ReportErrorAndCrash();

    const TSendReportCallback callback = gSendReportCb.load(std::memory_order_acquire);
    // Without a callback, or while this thread is already reporting, nothing more is sent.
    if (callback == nullptr || sReportingOnThisThread_)
      return;
    sReportingOnThisThread_ = true;
    if (!IsIgnoredAlways_(parFile, parLine))
      SendReport_(callback, __builtin_extract_return_addr(__builtin_return_address(0)), parFile, parLine, parTest);
    sReportingOnThisThread_ = false;
  }
}


constinit std::atomic<bool> gDoNotShowAssertDialog{false};

bool IsInDebugger()
{
  // Follows /proc/<parent pid>/exe. readlink writes no terminator, so one byte is kept free for
  // it, and a target longer than 255 bytes is cut.
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/%d/exe", int(getppid()));
  char target[256];
  const ssize_t length = readlink(procPath, target, sizeof(target) - 1);
  if (length < 0)
    return false;
  target[length] = 0;
  const char* slash = std::strrchr(target, '/');
  // Only the last path component is searched: a parent at /usr/bin/gdb matches, but one at
  // /opt/gdb/bin/sh does not.
  return slash != nullptr && std::strstr(slash + 1, "gdb") != nullptr;
}

void SpinForeverIfBeforeMain(const char*, int, const char*, const char*) noexcept {}
void PreventAssertReentrancyInCurrentThread(const char*, int, const char*, const char*) noexcept {}

namespace Kovan
{
  namespace
  {
    using TWideStream_ = basic_ostringstream<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t>>;

    constinit std::atomic<bool (*)()> sDebuggerProbe_{nullptr};
    constinit std::atomic<void (*)(const wchar_t*)> sDebugOutputObserver_{nullptr};

    bool InDebugger_()
    {
      // A probe set for tests takes the place of the /proc check.
      bool (*probe)() = sDebuggerProbe_.load();
      return probe != nullptr ? probe() : IsInDebugger();
    }

    void BreakPointTrap_() { std::raise(SIGTRAP); }

    // The call stack without the assertion's own frame, one frame per line; a
    // failure to capture or write it is reported and replaced by one line.
    void WriteCallStack_(TWideStream_& parStream, const char* parFile, unsigned long parLine) noexcept
    {
      try
      {
        const TSimpleCallStack stack(1, CALLSTACK_SIZE_MAX, GetCurrentThreadIdFromTls(), getpid());
        parStream << stack << L"\n";
      }
      catch (...)
      {
        // A failure while capturing is itself reported as a final assertion without a crash, and
        // then marked in the text.
        AssertFinalFailed(parFile, parLine, "false", "...", false);
        parStream << L"--end of callstack on error --\n";
      }
    }

    bool IsIgnored_(const TAssertKey& parKey)
    {
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection());
      // The lock is held so the set is never read while another thread inserts into it.
      return AssertsToIgnore.size() != 0 && AssertsToIgnore.find(parKey) != AssertsToIgnore.end();
    }
  }

  void SetAssertDebuggerProbeForTests(bool (*parIsInDebugger)()) { sDebuggerProbe_ = parIsInDebugger; }
  void SetAssertDebugOutputObserverForTests(void (*parObserver)(const wchar_t*)) { sDebugOutputObserver_ = parObserver; }

  void KovAssertFailed(const char* parFileName, int parLine, const char* parTest, const char* parMsg) noexcept
  {
    KovAssertFailedImpl(parFileName, parLine, parTest, parMsg, nullptr);
  }

  void KovAssertFailedImpl(const char* parFileName, int parLine, const char* parTest, const char* parMsg, void*) noexcept
  {
    const char* message = parMsg != nullptr ? parMsg : "(no message)";
    const TAssertKey key{parFileName, parTest, parLine};
    // The key is checked before the report is built and again after output, because the lock is
    // released in between and another thread may have added it.
    if (IsIgnored_(key))
      return;
    const ewstring head = Format(L"%1(%2): ASSERTION FAILED: (%3): %4", parFileName, parLine, parTest, message);
    TWideStream_ report;
    WriteCallStack_(report, __FILE__, __LINE__);
    report << head.c_str() << L"\n";
    const auto text = report.str();
    {
      OutputDebugString_ostream<wchar_t> debugOutput;
      debugOutput << text.c_str() << L"\n";
    }
    if (void (*observer)(const wchar_t*) = sDebugOutputObserver_.load())
      observer(text.c_str());

    if (IsIgnored_(key))
      return;
    // A developer at a break-point may set this flag from the debugger.
    volatile bool ignoreAlways = false;
    // In a debugger the trap takes the place of the dialog, and gDoNotShowAssertDialog also
    // suppresses the dialog.
    const bool inDebugger = InDebugger_();
    if (inDebugger)
      BreakPointTrap_();
    if (!inDebugger && !gDoNotShowAssertDialog.load())
      TKovDialogHelper(parFileName, parLine, 0, 7, "ASSERT", false)(L"%1\n%2 (%3)\n%4\n%5\n", "ASSERTION FAILED", parFileName, parLine, parTest,
                                                                   message, "");
    // The flag is true only if someone changes it while stopped. The key then goes on the ignore
    // list, and later failures at the same file, test and line return at the first check.
    if (ignoreAlways)
    {
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection());
      AssertsToIgnore.insert(key);
    }
  }

  void KovAssertFailed() noexcept
  {
    // Only an attached debugger stops here; without one the minimal report is all.
    const bool inDebugger = InDebugger_();
    if (inDebugger)
      BreakPointTrap_();
    TWideStream_ report;
    WriteCallStack_(report, __FILE__, __LINE__);
    report << L"\n" << L"MINIMALIST ASSERTION FAILED" << L"\n";
    if (inDebugger)
      BreakPointTrap_();
  }

  void LeaveAssert() noexcept {}

  EAssertionError::EAssertionError(const char* parFile, unsigned long parLine, const char* parTest, const char* parCallStack)
    : EException(Format(L"%1(%2): ASSERT RELEASE FAILED: %3\n%4", parFile, parLine, parTest, parCallStack))
  {
  }

  EAssertionError::~EAssertionError() {}
}
