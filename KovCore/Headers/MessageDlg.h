// The central message dialog. On this platform no window is shown: KovDialog formats
// the message, writes errors with a call stack to the debug output, keeps a short
// history of error texts, counts error dialogs, remembers "ignore always" sites and
// answers mrIgnoreAlways; a force-quit dialog stops the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "KovCore/Headers/Assertion.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/StringStream.h"

namespace Kovan
{
  // Sites answered "ignore always", by file POINTER and line. Null outside the
  // dialog layer's start-up and clean-up; reads and writes under the assertion section.
  inline constexpr size_t KOV_DIALOG_IGNORE_ALWAYS_CAPACITY = 256;
  using TKovDialogImplStorageType = TMaxSizedArray<KovPair<const char*, int>, KOV_DIALOG_IGNORE_ALWAYS_CAPACITY>;
  extern TKovDialogImplStorageType* sKovDialogIgnoreAlwaysCache;

  enum TKovMessageDlgResult : int32_t
  {
    mrOk = 0,
    mrCancel = 1,
    mrYes = 2,
    mrNo = 3,
    mrAbort = 4,
    mrIgnore = 5,
    mrIgnoreAlways = 6,
    mrRetry = 7,
    mrContinue = 8,
    mrQuit = 9,
  };

  // The narrow text stream in which dialog texts are assembled.
  using TDialogTextStream = basic_ostringstream<char, std::char_traits<char>, string_allocator<char>>;

  inline constexpr size_t DIALOG_CRASH_MSG_SIZE = 4096;
  // The text of the last force-quit dialog, for a debugger or a core dump.
  extern char dialogCrashMsg[DIALOG_CRASH_MSG_SIZE];

  // The central dialog: icon 1 is an error (counted, with a call stack); buttons 7
  // take part in the ignore-always cache, keyed by file POINTER and line. The format
  // is UTF-8 with %1..%9; a format that cannot be formatted is reported through
  // AssertFinalFailed and replaced by an explanatory text. Never throws: running out
  // of memory inside ends the process.
  TKovMessageDlgResult KovDialog(bool forceQuit, const char* file, int line, int icon, int buttons, const char* caption, const char* format,
                                 const TStringStreamable** args, unsigned long count) noexcept;
  // The low-level dialog that would show a finished text and call stack.
  TKovMessageDlgResult KovDialog(int icon, int buttons, const char* caption, const estring& message, const estring& parStack);

  // One dialog call site. Owns nothing.
  class TKovDialogHelper
  {
  public:
    TKovDialogHelper(const char* parFile, int parLine, int parIcon, int parButtons, const char* parCaption, bool parForceQuit) noexcept
      : FFile(parFile), FLine(parLine), FIcon(parIcon), FButtons(parButtons), FCaption(parCaption), FForceQuit(parForceQuit)
    {
    }

    TKovMessageDlgResult ShowDialog(const char* format, const TStringStreamable** args, unsigned long count) const noexcept;
    // The format is converted to UTF-8 first.
    TKovMessageDlgResult ShowDialog(const wchar_t* format, const TStringStreamable** args, unsigned long count) const noexcept;

    template <class... T>
      requires(sizeof...(T) >= 1 && sizeof...(T) <= 9)
    TKovMessageDlgResult operator()(const wchar_t* format, const T&... parArgs) const noexcept
    {
      return Show_(format, parArgs...);
    }
    template <class... T>
      requires(sizeof...(T) >= 1 && sizeof...(T) <= 9)
    TKovMessageDlgResult operator()(const char* format, const T&... parArgs) const noexcept
    {
      return Show_(format, parArgs...);
    }
    // A single text is shown as it is: it is an argument, never a format.
    TKovMessageDlgResult operator()(const char* parText) const noexcept { return Show_("%1", parText); }
    TKovMessageDlgResult operator()(const wchar_t* parText) const noexcept { return Show_("%1", parText); }
    TKovMessageDlgResult operator()(const estring& parText) const noexcept { return Show_("%1", parText); }
    TKovMessageDlgResult operator()(const ewstring& parText) const noexcept { return Show_("%1", parText); }
    TKovMessageDlgResult operator()(const std::string& parText) const noexcept { return Show_("%1", parText); }
    TKovMessageDlgResult operator()(const std::wstring& parText) const noexcept { return Show_("%1", parText); }

    const char* FFile;
    int FLine;
    int FIcon;
    int FButtons;
    const char* FCaption;
    bool FForceQuit;

  private:
    template <class F, class... T>
    TKovMessageDlgResult Show_(const F* format, const T&... parArgs) const noexcept
    {
      return [&]<size_t... I>(std::index_sequence<I...>) {
        const std::tuple<TStringStreamableImpl<const T>...> wrappers(parArgs...);
        const TStringStreamable* args[] = {&std::get<I>(wrappers)...};
        return ShowDialog(format, args, sizeof...(T));
      }(std::index_sequence_for<T...>{});
    }
  };

  // Create and free the ignore-always cache (core start-up and clean-up).
  void KovDialog_Startup();
  void KovDialog_Cleanup();
  // Whether the site (file POINTER and line) is remembered; false without a cache.
  bool KovDialogIsAssertIgnored(const char* parFileName, int parLine);

  // Replaces the stream's text (the newest error report) by the error history: the
  // last six reports newest first, each closed by two rows of '=', then the number
  // of errors logged before this one.
  void DumpOldErrors(TDialogTextStream& parStream);
  // For tests: the number of errors logged so far, as if that many had been.
  void KovDialog_SetLoggedErrorCountForTest(uint64_t parCount);

  // Error dialogs answered so far.
  uint32_t KovDialogIgnoreCount() noexcept;

  // The platform dialog functions: none shows anything here.
  int DebugDialog(const ewstring& parMessage, const ewstring& parCaption, int parTypeButton, int parTypeIcon);
  int DebugDialog(const ewstring& parMessage, const ewstring& parCaption, const ewstring& parStack, int parTypeButton, int parTypeIcon);
  int DebugDialogPoliceman(const ewstring& parMessage, const ewstring& parCaption, const ewstring& parStack, int parTypeButton,
                           int parTypeIcon);
  bool IsNoDialogBox();
  void SetNoDialogBox(bool parNoDialogBox);
  void ExternalEditor(const char* parNativeFileName, int parLine, int parColumn);
  namespace CSHandle
  {
    class TCriticalSection;
  }
  CSHandle::TCriticalSection& GetDialogCS();
}
