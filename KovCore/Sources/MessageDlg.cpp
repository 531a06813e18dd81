/*
 * Shows debug dialogs built from a format and stream arguments, and can end the process. For the
 * error icon or the retry or ignore-always buttons, KovDialog adds a call stack, writes the report
 * to debug output and files it in a six-entry history that DumpOldErrors prints back. DebugDialog
 * itself does nothing here. Sites answered with ignore-always are kept as file-pointer and line
 * pairs in a cache that KovDialog_Startup creates and KovDialog_Cleanup frees; the assertion
 * critical section guards the cache and the history.
 */
#include "KovCore/Headers/MessageDlg.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <unistd.h>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/Callstack.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/OutputDebugStringHelper.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/TextEncodings.h"
#include "KovCore/Headers/ThreadIdFuncs.h"

namespace Kovan
{
  // Null until KovDialog_Startup and again after KovDialog_Cleanup; while it is null, no site is
  // treated as ignored and none is recorded.
  constinit TKovDialogImplStorageType* sKovDialogIgnoreAlwaysCache = nullptr;

  // Holds the last forced-quit text, cut by snprintf to DIALOG_CRASH_MSG_SIZE.
  char dialogCrashMsg[DIALOG_CRASH_MSG_SIZE] = {};

  namespace
  {
    constexpr int ERROR_ICON_ = 1;
    constexpr int BUTTONS_RETRY_ = 4;
    constexpr int BUTTONS_IGNORE_ALWAYS_ = 7;
    constexpr uint64_t LOGGED_TEXTS_ = 6;

    // Counts error-icon dialogs shown; relaxed order is enough for a lone counter.
    constinit std::atomic<uint32_t> gloIgnoreCount{0};
    // The error history, a ring of six texts, empty from load on; guarded by the
    // assertion section.
    constinit estring gLoggedCallstacks[LOGGED_TEXTS_];
    // Errors logged so far; 64 bits, so it neither wraps nor turns negative.
    uint64_t gLogSize = 0;

    // The caller must hold the assertion section. Files compare by pointer, not by text, so the
    // same name at two addresses counts as two sites.
    bool IsIgnoredAlwaysLocked_(const char* parFile, int parLine)
    {
      const TKovDialogImplStorageType* cache = sKovDialogIgnoreAlwaysCache;
      if (cache == nullptr)
        return false;
      for (const KovPair<const char*, int>& site : *cache)
        if (site.first == parFile && site.second == parLine)
          return true;
      return false;
    }

    // The text of one argument through its narrow stream form; a failure in it
    // leaves what was written.
    void WriteArgument_(TDialogTextStream& parStream, const TStringStreamable& parArgument)
    {
      // bad_alloc escapes. Any other failure is dropped so that one bad argument does not stop the
      // explanation, and clear() resets the stream's error state for the writes that follow.
      try
      {
        parArgument.dump(parStream);
      }
      catch (const std::bad_alloc&)
      {
        throw;
      }
      catch (...)
      {
      }
      parStream.clear();
    }

    estring ExplainUnformattable_(const char* parError, const char* parFormat, const TStringStreamable** args, unsigned long count)
    {
      TDialogTextStream text;
      text << "ATTENTION : la boite de dialogue courante est mal formatt\xC3\xA9" "e. Merci de le notifier aux programmeurs. \n\n";
      text << "Exception thrown when formating a message :" << parError << "\n\n";
      text << "Original message is : \"" << parFormat << "\"\n";
      if (count > 0)
      {
        text << "with parameters :\n";
        for (unsigned long i = 0; i < count; ++i)
        {
          text << "    -\"";
          WriteArgument_(text, *args[i]);
          text << "\"\n";
        }
      }
      text << "\n\n";
      return estring(text.str());
    }

    estring FormatDialogMessage_(const char* format, const TStringStreamable** args, unsigned long count)
    {
      try
      {
        // Apart from bad_alloc, only std::exception is caught; it is reported through
        // AssertFinalFailed, and the explanation becomes the message.
        return FormatImpl(format, args, count);
      }
      catch (const std::bad_alloc&)
      {
        throw;
      }
      catch (const std::exception& e)
      {
        // A malformed format must not end the process: it is reported and explained.
        AssertFinalFailed(__FILE__, __LINE__, "false", e.what(), false);
        return ExplainUnformattable_(e.what(), format, args, count);
      }
    }

    estring CallStackText_()
    {
      const TSimpleCallStack stack(0, CALLSTACK_SIZE_MAX, GetCurrentThreadIdFromTls(), getpid());
      TDialogTextStream text;
      text << stack;
      return estring(text.str());
    }
  }

  uint32_t KovDialogIgnoreCount() noexcept { return gloIgnoreCount.load(std::memory_order_relaxed); }

  // Runs in a noexcept frame, so a bad_alloc rethrown by the helpers ends in std::terminate. Every
  // path that returns gives mrIgnoreAlways.
  TKovMessageDlgResult KovDialog(bool forceQuit, const char* file, int line, int icon, int buttons, const char* caption, const char* format,
                                 const TStringStreamable** args, unsigned long count) noexcept
  {
    if (caption == nullptr)
      caption = "";
    // A site already in the cache returns before any formatting or stack capture.
    if (buttons == BUTTONS_IGNORE_ALWAYS_)
    {
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialog");
      if (IsIgnoredAlwaysLocked_(file, line))
        return mrIgnoreAlways;
    }

    const estring message = format != nullptr ? FormatDialogMessage_(format, args, count) : estring();

    // Reports for errors, retry and ignore-always carry the call stack. After DumpOldErrors, the
    // dialog shows the history, newest first, in place of the plain message.
    if (icon == ERROR_ICON_ || buttons == BUTTONS_RETRY_ || buttons == BUTTONS_IGNORE_ALWAYS_)
    {
      const estring stack = CallStackText_();
      TDialogTextStream report;
      report << message.c_str() << '\n' << stack.c_str() << '\n';
      {
        OutputDebugString_ostream<char> debugOutput;
        debugOutput << report.str() << '\n';
      }
      DumpOldErrors(report);
      KovDialog(icon, buttons, caption, estring(report.str()), stack);
    }
    else
      KovDialog(icon, buttons, caption, message, estring());

    // Recorded after the dialog, up to KOV_DIALOG_IGNORE_ALWAYS_CAPACITY sites. The lookup is
    // repeated under the lock so that a site another thread has just added is not stored twice.
    if (buttons == BUTTONS_IGNORE_ALWAYS_)
    {
      // Appends share the lock with every reader: two threads must not both take
      // the last free entry.
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialog");
      TKovDialogImplStorageType* cache = sKovDialogIgnoreAlwaysCache;
      if (cache != nullptr && cache->size() < KOV_DIALOG_IGNORE_ALWAYS_CAPACITY && !IsIgnoredAlwaysLocked_(file, line))
        cache->push_back(KovPair<const char*, int>(file, line));
    }

    if (forceQuit)
    {
      // The message is truncated to the buffer, echoed to stderr and flushed before
      // AbortViolently, so the text is written out before the process ends.
      std::snprintf(dialogCrashMsg, sizeof(dialogCrashMsg), "KovDialog : %s\n%s", caption, message.c_str());
      std::fprintf(stderr, "%s\n", dialogCrashMsg);
      std::fflush(stderr);
      AbortViolently(KOVAN_EXIT_UNDEFINED_ERROR);
    }
    return mrIgnoreAlways;
  }

  // The prefix counts earlier error dialogs: after three it reads "Previously ignored errors: 3".
  // The counter rises only after display, so the first error has no prefix.
  TKovMessageDlgResult KovDialog(int icon, int buttons, const char* caption, const estring& message, const estring& parStack)
  {
    (void)buttons;
    estring text;
    const uint32_t ignored = gloIgnoreCount.load(std::memory_order_relaxed);
    if (icon == ERROR_ICON_ && ignored != 0)
    {
      char line[64];
      std::snprintf(line, sizeof(line), "Previously ignored errors: %u\n", ignored);
      text = estring(line);
      text += message;
    }
    else
      text = message;
    DebugDialog(to_wstring(text), to_wstring(estring(caption)), to_wstring(parStack), buttons, icon);
    if (icon == ERROR_ICON_)
      gloIgnoreCount.fetch_add(1, std::memory_order_relaxed);
    return mrIgnoreAlways;
  }

  TKovMessageDlgResult TKovDialogHelper::ShowDialog(const char* format, const TStringStreamable** args, unsigned long count) const noexcept
  {
    KovDialog(FForceQuit, FFile, FLine, FIcon, FButtons, FCaption, format, args, count);
    return mrIgnoreAlways;
  }

  TKovMessageDlgResult TKovDialogHelper::ShowDialog(const wchar_t* format, const TStringStreamable** args, unsigned long count) const noexcept
  {
    // The wide format is narrowed and then handled as in the narrow overload.
    const std::string narrow = to_string(format);
    KovDialog(FForceQuit, FFile, FLine, FIcon, FButtons, FCaption, narrow.c_str(), args, count);
    return mrIgnoreAlways;
  }

  // Repeat calls return at once. The cache is built in long-lasting memory before the lock is
  // taken and is published only under it.
  void KovDialog_Startup()
  {
    if (sKovDialogIgnoreAlwaysCache != nullptr)
      return;
    void* memory = LongLastingAlloc(sizeof(TKovDialogImplStorageType), Domain::TMemoryDomainTag::Domain);
    TKovDialogImplStorageType* cache = new (memory) TKovDialogImplStorageType();
    TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialog_Startup");
    sKovDialogIgnoreAlwaysCache = cache;
  }

  // The pointer is taken and cleared under the lock and freed after it, so later lookups see null.
  void KovDialog_Cleanup()
  {
    TKovDialogImplStorageType* cache = nullptr;
    {
      TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialog_Cleanup");
      cache = sKovDialogIgnoreAlwaysCache;
      sKovDialogIgnoreAlwaysCache = nullptr;
      // The history's texts live in the string pools, which go down after this.
      for (estring& text : gLoggedCallstacks)
        text.clear();
    }
    if (cache == nullptr)
      return;
    LongLastingDelete(cache);
  }

  bool KovDialogIsAssertIgnored(const char* parFileName, int parLine)
  {
    TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialogIsAssertIgnored");
    return IsIgnoredAlwaysLocked_(parFileName, parLine);
  }

  // Stores this report at gLogSize % 6 and rewrites the stream newest first. Example: gLogSize 7
  // stores slot 1 and prints slots 1, 0, 5, 4, 3, 2, while gLogSize 0 prints only slot 0. The
  // printed total is the count before this report; gLogSize then rises by one.
  void DumpOldErrors(TDialogTextStream& parStream)
  {
    TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "DumpOldErrors");
    const uint64_t n = gLogSize;
    const uint64_t newest = n % LOGGED_TEXTS_;
    gLoggedCallstacks[newest] = estring(parStream.str());
    // Empties the stream with a string of its own allocator type before the history is written
    // back.
    parStream.str(std::basic_string<char, std::char_traits<char>, string_allocator<char>>());
    parStream.clear();
    const uint64_t shown = n > LOGGED_TEXTS_ - 1 ? LOGGED_TEXTS_ : n + 1;
    for (uint64_t i = 0; i < shown; ++i)
      parStream << gLoggedCallstacks[(newest + LOGGED_TEXTS_ - i) % LOGGED_TEXTS_].c_str() << "==================\n==================\n";
    const ewstring counter = Format(L"Nombre total d'erreurs ignorees : %1", n);
    parStream << to_string(counter).c_str();
    gLogSize = n + 1;
  }

  void KovDialog_SetLoggedErrorCountForTest(uint64_t parCount)
  {
    TCriticalSectionScopeLock lock(GetAssertionCriticalSection(), "KovDialog_SetLoggedErrorCountForTest");
    gLogSize = parCount;
  }

  // No-op hooks: both DebugDialog overloads return 0, the policeman returns 1, dialogs are never
  // disabled, and the setter and the editor call do nothing.
  int DebugDialog(const ewstring&, const ewstring&, int, int) { return 0; }
  int DebugDialog(const ewstring&, const ewstring&, const ewstring&, int, int) { return 0; }
  int DebugDialogPoliceman(const ewstring&, const ewstring&, const ewstring&, int, int) { return 1; }
  bool IsNoDialogBox() { return false; }
  void SetNoDialogBox(bool) {}
  void ExternalEditor(const char*, int, int) {}

  // Created on its first call; C++ makes that initialisation thread-safe.
  CSHandle::TCriticalSection& GetDialogCS()
  {
    static CSHandle::TCriticalSection sDialogCS(4000);
    return sDialogCS;
  }
}
