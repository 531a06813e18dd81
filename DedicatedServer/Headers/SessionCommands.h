// The session's text commands, parsed once for both of their front-ends: a
// player's command (channel 203, the session decides by the sender's rights)
// and a remote-console line (an administrator, answered on the console). The
// parser turns a line into its command, its identity and numbers as checked
// values and its text parts; each front-end decides who may run it, which
// argument counts it takes and what it answers.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedSessionProperties;

    namespace SessionCommand
    {
      enum Type : uint8_t { Unknown, SetSVar, SetPVar, Kick, Ban, Unban, DisplayAllClients, Launch, CancelLaunch, AddAI, RemoveAI };
    }

    struct TSessionCommandName
    {
      SessionCommand::Type Command;
      const char* Text;
      bool FromConsole;  // the remote console's table registers it
      bool FromPlayer;   // a player may send it
    };

    // Every command once; the console registers its own in this order.
    inline constexpr TSessionCommandName SESSION_COMMAND_NAMES[] = {
      {SessionCommand::SetSVar, "setsvar", true, true},
      {SessionCommand::SetPVar, "setpvar", true, true},
      {SessionCommand::Kick, "kick", true, true},
      {SessionCommand::Ban, "ban", true, true},
      {SessionCommand::Unban, "unban", true, true},
      {SessionCommand::DisplayAllClients, "display_all_clients", true, false},
      {SessionCommand::Launch, "launch", true, true},
      {SessionCommand::CancelLaunch, "cancel_launch", true, true},
      {SessionCommand::AddAI, "add_ai", false, true},
      {SessionCommand::RemoveAI, "remove_ai", false, true},
    };

    // A command line as the parser read it. A command is recognised by the
    // start of the line ("launch" and "cancel_launch" only as the whole line);
    // the front-ends say how strictly the name must end.
    struct TParsedSessionCommand
    {
      SessionCommand::Type Command = SessionCommand::Unknown;
      // A blank follows the name at once ("kick 5", not "kick" nor "kickx 5").
      bool BlankAfterName = false;
      // setpvar, setsvar: the line has the command's syntax (see Parse).
      bool WellFormed = false;
      // The words after the first one, blanks between them dropped.
      evector<estring> Arguments;
      // The identity the command names (setpvar's first part, otherwise the
      // first argument); invalid when it is no whole decimal number.
      Network::TKovNetId Target;
      // The second argument as a whole decimal number of 32 bits (ban's hours).
      bool HasHours = false;
      uint32_t Hours = 0;
      // setpvar, setsvar: the variable's name and value (the value may hold blanks).
      estring VariableName;
      estring Value;
      // setsvar: the value as a whole decimal number of 32 bits.
      bool ValueIsNumber = false;
      uint32_t ValueNumber = 0;
      // Everything after the first blank (add_ai's JSON object).
      estring Rest;

      bool TargetIsUser() const noexcept;
      bool TargetIsAI() const noexcept;
    };

    // setpvar: "setpvar" + blank + identity of a user + blank + name + blank +
    // value, none empty. setsvar: "setsvar" + blank + name, then a blank and the
    // value (empty without it); the rest after "setsvar " not empty.
    TParsedSessionCommand ParseSessionCommand(const estring& parLine);

    // The command as a log line may show it: the value of a hidden property
    // ("setsvar Password ...") masked, everything else escaped.
    estring CommandForLog(const TDedicatedSessionProperties* parProperties, const estring& parCommand);
  }
}
