#include "KovCore/Headers/XMessageDebugDialog.h"

#include <cstdlib>
#include <sys/wait.h>

#include "KovCore/Headers/StringFormat.h"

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
    // The text goes inside single quotes, where the shell takes every character as
    // it is but the quote itself: each quote closes the quoted text, adds an escaped
    // quote and opens it again.
    text.replace(estring("'"), estring("'\\''"));
    estring command("xmessage -buttons ");
    command += ButtonList_(buttons);
    command += " '";
    command += text;
    command += "'";
    const int status = std::system(command.c_str());
    return (status >> 8) & 0xFF;
  }
}
