/*
 * Each command's constructor pushes the command onto the head of a global linked list, so the
 * newest comes first. constinit makes the head null before any static command registers.
 */
#include "KovCore/Headers/ConsoleCommand.h"

namespace Kovan
{
  constinit TConsoleCommand* Commands = nullptr;

  TConsoleCommand::TConsoleCommand(const char* command, CmdFunction func, const char* description, CmdCompletion complete_func)
    : Next(Commands), Command(command), Description(description), Func(func), Completion(complete_func)
  {
    Commands = this;
  }

  TConsoleCommand* GetCommands() { return Commands; }
}
