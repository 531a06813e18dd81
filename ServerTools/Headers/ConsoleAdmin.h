// The console command table: the first word of a command line picks the command
// object that runs the whole line and answers on the console it came from.
// Beside it, the two small interfaces between commands and consoles.
#pragma once
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  namespace ServerTools
  {
    // Where a command's answers go.
    class IVirtualConsole
    {
    public:
      virtual void OutMessage(const estring& parMessage) = 0;

    protected:
      ~IVirtualConsole() = default;
    };

    class IConsoleCommand
    {
    public:
      // Runs the whole line (command word included), answering on parDisplay.
      virtual void ExecuteConsoleCommand(const estring& parCommandLine, IVirtualConsole* parDisplay) = 0;

    protected:
      ~IConsoleCommand() = default;
    };

    // The command word: the line up to its first blank, or the whole line.
    estring ParseCommand(const estring& parCommandLine);

    // The environment variable a remote-console password may come from, so that
    // it need not show in the process list.
    constexpr const char* RCON_PASSWORD_ENVIRONMENT_VARIABLE = "KOVAN_RCON_PASSWORD";

    class TConsoleAdmin
    {
    public:
      // Starts with the password of the environment variable, or none: with an
      // empty password every remote login is refused.
      TConsoleAdmin();

      TConsoleAdmin(const TConsoleAdmin&) = delete;
      TConsoleAdmin& operator=(const TConsoleAdmin&) = delete;

      // Adds the name, or gives an existing name a new object (not owned).
      void AddConsoleCommand(const estring& parName, IConsoleCommand* parCommand);
      // Runs the line's command, or answers "Unknown command".
      void ExecuteCommand(IVirtualConsole* parVirtualConsole, const estring& parCommandLine);

      void AddConsoleDisplay(IVirtualConsole* parDisplay);
      void RemoveConsoleDisplayIFP(IVirtualConsole* parDisplay);
      // Sends the text to every display, in the order they were added.
      void OutMessage(const estring& parMessage);

      void SetPassword(const estring& parPassword) { FPassword = parPassword; }
      const estring& GetPassword() const { return FPassword; }

    private:
      estring FPassword;
      TFastHashMap<estring, IConsoleCommand*> FConsoleCommandList;
      evector<IVirtualConsole*> FDisplayList;
    };
  }
}
