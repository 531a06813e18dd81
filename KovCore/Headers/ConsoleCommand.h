// The process-wide list of console commands. A command registers itself when
// constructed (typically as a namespace-scope object); the list has no lock, so
// registrations must not run concurrently.
#pragma once
#include <functional>
#include <string>

namespace Kovan
{
  using CmdFunction = void (*)(const std::string& parArguments);
  using CmdCompletionCallback = std::function<void(std::string&&)>;
  // Calls the callback with each candidate completing the partial text.
  using CmdCompletion = void (*)(const std::string& parPartial, const CmdCompletionCallback& parCandidate);

  struct TConsoleCommand
  {
    TConsoleCommand(const char* command, CmdFunction func, const char* description, CmdCompletion complete_func);

    TConsoleCommand* Next; // the command registered before this one
    const char* Command;
    const char* Description;
    CmdFunction Func;
    CmdCompletion Completion;
  };

  // Head of the list: the most recently constructed command; null at load.
  extern TConsoleCommand* Commands;

  TConsoleCommand* GetCommands();
}
