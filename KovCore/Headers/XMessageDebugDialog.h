// A message shown in a real window through the X Window System's "xmessage"
// program, for the few messages that must reach a user even when nothing else of
// the program works. Blocks until the window is closed.
#pragma once
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  // What XMessageDebugDialog answers when no window could be shown.
  inline constexpr int XMESSAGE_NOT_SHOWN = 127;

  // Shows "--- title", the message and, when not empty, the call stack, with the
  // buttons of the set (buttons AND 15): 1 ok, 2 yes/no, 3 ok/cancel, 4
  // cancel/retry/continue, 7 ignore once/ignore always/quit, others none. Returns the
  // program's exit code: the value of the pressed button (ok 1, cancel 2, retry 4,
  // yes 6, no 7, continue 11, ignore once 12, ignore always 13, quit 14). Without a
  // display, or when the program cannot be started, the text goes to the standard
  // error stream instead and the answer is XMESSAGE_NOT_SHOWN. The program is run
  // directly, never through a shell: the texts reach it unchanged, whatever quotes
  // or shell characters they hold.
  int XMessageDebugDialog(const estring& title, const estring& message, const estring& stack, int buttons, int icon = 0);
}
