/*
 * Runs console command lines and fans messages out to every registered display. The constructor
 * takes the password from an environment variable when it is set. ExecuteCommand looks up the
 * line's first word and hands the whole line to that command; an unknown word gets "Unknown
 * command" on the calling console only.
 */
#include "ServerTools/Headers/ConsoleAdmin.h"

#include <algorithm>
#include <cstdlib>

namespace Kovan
{
  namespace ServerTools
  {
    estring ParseCommand(const estring& parCommandLine)
    {
      // The name ends at the first blank: "kick 5" gives "kick", and "status" (no blank, npos) the
      // whole line. A leading blank gives an empty name.
      const size_t blank = parCommandLine.find_first_of(' ', 0);
      if (blank >= parCommandLine.size())
        return parCommandLine;
      return parCommandLine.substr(0, blank);
    }

    TConsoleAdmin::TConsoleAdmin()
    {
      // When the variable is unset, FPassword keeps its default.
      if (const char* fromEnvironment = std::getenv(RCON_PASSWORD_ENVIRONMENT_VARIABLE))
        FPassword = estring(fromEnvironment);
    }

    void TConsoleAdmin::AddConsoleCommand(const estring& parName, IConsoleCommand* parCommand)
    {
      FConsoleCommandList.Insert_OverwriteIFN(parName, parCommand);
    }

    void TConsoleAdmin::ExecuteCommand(IVirtualConsole* parVirtualConsole, const estring& parCommandLine)
    {
      IConsoleCommand** command = FConsoleCommandList.GetIFP(ParseCommand(parCommandLine));
      if (command == nullptr)
      {
        parVirtualConsole->OutMessage(estring("Unknown command"));
        return;
      }
      (*command)->ExecuteConsoleCommand(parCommandLine, parVirtualConsole);
    }

    void TConsoleAdmin::AddConsoleDisplay(IVirtualConsole* parDisplay)
    {
      FDisplayList.push_back(parDisplay);
    }

    void TConsoleAdmin::RemoveConsoleDisplayIFP(IVirtualConsole* parDisplay)
    {
      auto found = std::find(FDisplayList.begin(), FDisplayList.end(), parDisplay);
      if (found != FDisplayList.end())
        FDisplayList.erase_DontPreserveOrder(size_t(found - FDisplayList.begin()));
    }

    void TConsoleAdmin::OutMessage(const estring& parMessage)
    {
      for (IVirtualConsole* display : FDisplayList)
        display->OutMessage(parMessage);
    }
  }
}
