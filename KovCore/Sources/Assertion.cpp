#include "KovCore/Headers/Assertion.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  char assertFinalCrashMsg[ASSERT_FINAL_CRASH_MSG_SIZE] = {};

  namespace
  {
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
    static CSHandle::TCriticalSection* const sSection = new (sStorage) CSHandle::TCriticalSection(4000);
    return *sSection;
  }

  void AssertFinalFailed(const char* parFile, unsigned long parLine, const char* parTest, const char* parCrashInfos,
                         bool parShouldCrash) noexcept
  {
    parFile = TextOrNull_(parFile);
    parTest = TextOrNull_(parTest);
    std::snprintf(assertFinalCrashMsg, sizeof(assertFinalCrashMsg), "File : %s @ %d\nTest : %s\nCrash Infos :\n%s", parFile,
                  static_cast<int>(parLine), parTest, TextOrNull_(parCrashInfos));
    assertFinalCrashMsg[sizeof(assertFinalCrashMsg) - 1] = '\0';

    if (parShouldCrash)
      ReportErrorAndCrash();

    const TSendReportCallback callback = gSendReportCb.load(std::memory_order_acquire);
    if (callback == nullptr || sReportingOnThisThread_)
      return;
    sReportingOnThisThread_ = true;
    if (!IsIgnoredAlways_(parFile, parLine))
      SendReport_(callback, __builtin_extract_return_addr(__builtin_return_address(0)), parFile, parLine, parTest);
    sReportingOnThisThread_ = false;
  }
}
