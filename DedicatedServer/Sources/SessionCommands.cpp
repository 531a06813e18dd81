/*
 * Parses one console line into a session command and its parts. The first table entry that starts
 * the line fixes the command, and the words after it give the arguments, target and hours. For
 * setpvar and setsvar lines it also splits out the target, variable name and value, and sets
 * WellFormed. CommandForLog reuses the same parse to mask a hidden variable's value before
 * logging.
 */
#include "DedicatedServer/Headers/SessionCommands.h"

#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    bool TParsedSessionCommand::TargetIsUser() const noexcept { return Target.IsValid() && Network::IsUser(Target); }

    bool TParsedSessionCommand::TargetIsAI() const noexcept { return Target.IsValid() && Network::IsIA(Target); }

    namespace
    {
      // The command whose name starts the line; launch and cancel_launch only as the whole line.
      const TSessionCommandName* NameStartingLine_(const estring& parLine)
      {
        // Entries are tried in table order and the first match wins, so a name that is a prefix of
        // a later one shadows it.
        for (const TSessionCommandName& name : SESSION_COMMAND_NAMES)
        {
          const bool wholeLineOnly = name.Command == SessionCommand::Launch || name.Command == SessionCommand::CancelLaunch;
          if (wholeLineOnly ? parLine == name.Text : parLine.StartsWith(name.Text))
            return &name;
        }
        return nullptr;
      }
    }

    TParsedSessionCommand ParseSessionCommand(const estring& parLine)
    {
      TParsedSessionCommand parsed;
      const TSessionCommandName* name = NameStartingLine_(parLine);
      if (name == nullptr)
        return parsed;
      parsed.Command = name->Command;
      const size_t nameLength = estring(name->Text).size();
      // True only when a space directly follows the name; e.g. for a name "abc", "abc 1" gives
      // true, while "abc" and "abcd" give false.
      parsed.BlankAfterName = parLine.size() > nameLength && parLine.c_str()[nameLength] == ' ';

      estring head;
      SplitAtFirstBlank(parLine, head, parsed.Rest);
      // The arguments are every token after the first. The first argument is read as a client id,
      // and the second, if it is a decimal number, as hours.
      const evector<estring> words = SplitIntoTokens(parLine);
      for (size_t i = 1; i < words.size(); ++i)
        parsed.Arguments.push_back(words[i]);
      if (parsed.Arguments.size() >= 1)
        parsed.Target = ClientIdFromToken(parsed.Arguments[0]);
      if (parsed.Arguments.size() >= 2)
        parsed.HasHours = ParseDecimalU32_ROK(parsed.Arguments[1], parsed.Hours);

      // A line that only starts with the name, such as the name with letters appended, matched
      // above but is never well formed.
      const bool exactName = head == name->Text;
      if (parsed.Command == SessionCommand::SetPVar)
      {
        estring idText, remainder;
        SplitAtFirstBlank(parsed.Rest, idText, remainder);
        parsed.Target = ClientIdFromToken(idText);
        SplitAtFirstBlank(remainder, parsed.VariableName, parsed.Value);
        parsed.WellFormed = exactName && parsed.Rest.size() != 0 && parsed.TargetIsUser() && remainder.size() != 0 &&
                            parsed.VariableName.size() != 0 && parsed.Value.size() != 0;
      }
      else if (parsed.Command == SessionCommand::SetSVar)
      {
        SplitAtFirstBlank(parsed.Rest, parsed.VariableName, parsed.Value);
        parsed.ValueIsNumber = ParseDecimalU32_ROK(parsed.Value, parsed.ValueNumber);
        parsed.WellFormed = exactName && parsed.Rest.size() != 0;
      }
      return parsed;
    }

    estring CommandForLog(const TDedicatedSessionProperties* parProperties, const estring& parCommand)
    {
      const TParsedSessionCommand parsed = ParseSessionCommand(parCommand);
      // Only a well-formed setsvar that names a variable which must be hidden is rewritten: the
      // name is kept and the value replaced.
      if (parsed.Command == SessionCommand::SetSVar && parsed.WellFormed && parProperties != nullptr)
      {
        const TDedicatedVariable* variable = parProperties->GetVariable(parsed.VariableName);
        if (variable != nullptr && variable->MustHide())
          return "setsvar " + ServerTools::EscapeForLog(parsed.VariableName) + " " + HIDDEN_VALUE_FOR_LOG;
      }
      return ServerTools::EscapeForLog(parCommand);
    }
  }
}
