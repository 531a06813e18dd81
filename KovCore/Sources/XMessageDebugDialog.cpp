#include "KovCore/Headers/XMessageDebugDialog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

#include "KovCore/Headers/StringFormat.h"

extern char** environ;

namespace Kovan
{
  namespace
  {
    estring ButtonList_(int parButtons)
    {
      switch (parButtons & 15)
      {
      case 1:
        return Format("ok:%1", 1);
      case 2:
        return Format("yes:%1,no:%2", 6, 7);
      case 3:
        return Format("ok:%1,cancel:%2", 1, 2);
      case 4:
        return Format("cancel:%1,retry:%2,continue:%3", 2, 4, 11);
      case 7:
        return Format("ignore_once:%1,ignore_always:%2,quit:%3", 12, 13, 14);
      default:
        return estring();
      }
    }

    // The window could not be shown: the text must still reach someone.
    int LogInstead_(const estring& parText, const char* parReason)
    {
      std::fprintf(stderr, "xmessage not shown (%s):\n%s\n", parReason, parText.c_str());
      std::fflush(stderr);
      return XMESSAGE_NOT_SHOWN;
    }
  }

  int XMessageDebugDialog(const estring& title, const estring& message, const estring& stack, int buttons, int)
  {
    estring text("--- ");
    text += title;
    text += "\n\n";
    text += message;
    if (!stack.empty())
    {
      text += "\n\n=== CALLSTACK: ===\n";
      text += stack;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
      return LogInstead_(text, "no display");

    // A fixed argument list, the whole text as one argument. xmessage has no
    // end-of-options marker (a "--" would be shown as text); the text cannot be taken
    // for an option since it always starts with "--- ", which no option matches. An
    // empty button list stays one empty argument, so the text is never read as the list.
    const estring list = ButtonList_(buttons);
    char program[] = "xmessage";
    char buttonsOption[] = "-buttons";
    char* argv[] = {program, buttonsOption, const_cast<char*>(list.c_str()), const_cast<char*>(text.c_str()), nullptr};
    pid_t child = 0;
    const int spawnError = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
    if (spawnError != 0)
      return LogInstead_(text, std::strerror(spawnError));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
      if (errno != EINTR)
        return LogInstead_(text, std::strerror(errno));
    }
    if (WIFEXITED(status))
      return WEXITSTATUS(status);
    // Killed: not a button's value.
    return 128 + WTERMSIG(status);
  }
}
