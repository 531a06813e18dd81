// A command line from a player or the console: its words, its numbers and
// identities as whole decimal tokens, the parsed command, and the form a log
// line shows. Whatever the text, a number is all digits, a parsed command's
// parts come from the line, and the log form holds no control character
// (leading zeros are allowed: "007" is 7).
#include <cstdint>
#include <cstring>

#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/SessionCommands.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  using namespace Kovan::Dedicated;
  const estring text(reinterpret_cast<const char*>(parData), parSize);
  estring head, rest;
  SplitAtFirstBlank(text, head, rest);
  for (const estring& token : SplitIntoTokens(text))
  {
    Require(token.size() != 0);
    uint32_t value = 0;
    if (ParseDecimalU32_ROK(token, value))
    {
      for (size_t i = 0; i < token.size(); ++i)
        Require(token.c_str()[i] >= '0' && token.c_str()[i] <= '9');
    }
    const Network::TKovNetId id = ClientIdFromToken(token);
    if (id.IsValid())
      Require(token.c_str()[0] >= '0' && token.c_str()[0] <= '9');
  }

  const TParsedSessionCommand command = ParseSessionCommand(text);
  if (command.Command == SessionCommand::Unknown)
    Require(command.Arguments.empty() && !command.WellFormed && !command.Target.IsValid());
  else
  {
    const char* name = nullptr;
    for (const TSessionCommandName& entry : SESSION_COMMAND_NAMES)
      if (entry.Command == command.Command)
        name = entry.Text;
    Require(name != nullptr && text.StartsWith(name));
    Require(!command.BlankAfterName || text.c_str()[std::strlen(name)] == ' ');
  }
  if (command.HasHours)
    Require(command.Arguments.size() >= 2);
  if (command.WellFormed && command.Command == SessionCommand::SetPVar)
    Require(command.TargetIsUser() && command.VariableName.size() != 0 && command.Value.size() != 0);
  if (command.WellFormed)
    Require(head == "setpvar" || head == "setsvar");

  const estring forLog = CommandForLog(nullptr, text);
  for (size_t i = 0; i < forLog.size(); ++i)
    Require(static_cast<unsigned char>(forLog.c_str()[i]) >= 0x20);
  return 0;
}
