// The one parser of the session's command lines: which command a line names
// and how its name ends, the identity and numbers read as whole decimal
// tokens, the variable name and value of setpvar and setsvar, and the rest.
// What each front-end answers is tested with the session.
#include <gtest/gtest.h>

#include <string>

#include "DedicatedServer/Headers/SessionCommands.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // A parse in one line of text: command, blank after the name, well formed,
  // argument count, target, hours, name=value, number, rest.
  std::string Summary_(const TParsedSessionCommand& parCommand)
  {
    std::string out = std::to_string(int(parCommand.Command)) + (parCommand.BlankAfterName ? " blank" : " -") +
                      (parCommand.WellFormed ? " ok" : " -") + " args=" + std::to_string(parCommand.Arguments.size());
    if (parCommand.TargetIsAI())
      out += " ai=" + std::to_string(parCommand.Target.ConvertToU64());
    else if (parCommand.TargetIsUser())
      out += " user=" + std::to_string(parCommand.Target.ConvertToU64());
    if (parCommand.HasHours)
      out += " hours=" + std::to_string(parCommand.Hours);
    if (parCommand.VariableName.size() != 0 || parCommand.Value.size() != 0)
      out += std::string(" ") + parCommand.VariableName.c_str() + "=" + parCommand.Value.c_str();
    if (parCommand.ValueIsNumber)
      out += " number=" + std::to_string(parCommand.ValueNumber);
    if (parCommand.Rest.size() != 0)
      out += std::string(" rest=") + parCommand.Rest.c_str();
    return out;
  }

  std::string Parse_(const char* parLine) { return Summary_(ParseSessionCommand(estring(parLine))); }

  std::string Expect_(SessionCommand::Type parCommand, const std::string& parRest) { return std::to_string(int(parCommand)) + parRest; }
}

TEST(SessionCommandsTest, ParsesEveryCommandsLine)
{
  using namespace SessionCommand;
  struct Case
  {
    const char* line;
    std::string parsed;
  } cases[] = {
    // launch and cancel_launch only as the whole line.
    {"launch", Expect_(Launch, " - - args=0")},
    {"cancel_launch", Expect_(CancelLaunch, " - - args=0")},
    {"launch x", Expect_(Unknown, " - - args=0")},
    {"launch ", Expect_(Unknown, " - - args=0")},
    // setpvar: identity, name and value, the value holding blanks.
    {"setpvar 5 PlayerName Big Boss", Expect_(SetPVar, " blank ok args=4 user=5 PlayerName=Big Boss rest=5 PlayerName Big Boss")},
    {"setpvar 5 PlayerName", Expect_(SetPVar, " blank - args=2 user=5 PlayerName= rest=5 PlayerName")},
    {"setpvar abc PlayerName X", Expect_(SetPVar, " blank - args=3 PlayerName=X rest=abc PlayerName X")},
    {"setpvar  5 N V", Expect_(SetPVar, " blank - args=3 5=N V rest= 5 N V")},
    {"setpvarx 5 N V", Expect_(SetPVar, " - - args=3 user=5 N=V rest=5 N V")},
    {"setpvar", Expect_(SetPVar, " - - args=0")},
    // setsvar: a name, and a value that may be empty or hold blanks; the value as a number.
    {"setsvar ServerName Two words", Expect_(SetSVar, " blank ok args=3 ServerName=Two words rest=ServerName Two words")},
    {"setsvar Password", Expect_(SetSVar, " blank ok args=1 Password= rest=Password")},
    {"setsvar NbMaxPlayer 8", Expect_(SetSVar, " blank ok args=2 hours=8 NbMaxPlayer=8 number=8 rest=NbMaxPlayer 8")},
    {"setsvar NbMaxPlayer 4x", Expect_(SetSVar, " blank ok args=2 NbMaxPlayer=4x rest=NbMaxPlayer 4x")},
    {"setsvar NbMaxPlayer 99999999999", Expect_(SetSVar, " blank ok args=2 NbMaxPlayer=99999999999 rest=NbMaxPlayer 99999999999")},
    {"setsvar", Expect_(SetSVar, " - - args=0")},
    // kick, ban, unban: the words after the name, the first one as an identity.
    {"kick 5", Expect_(Kick, " blank - args=1 user=5 rest=5")},
    {"kick", Expect_(Kick, " - - args=0")},
    {"kickx 5", Expect_(Kick, " - - args=1 user=5 rest=5")},
    {"kick 42x 2", Expect_(Kick, " blank - args=2 hours=2 rest=42x 2")},
    {"ban  103", Expect_(Ban, " blank - args=1 user=103 rest= 103")},
    {"ban 103 24", Expect_(Ban, " blank - args=2 user=103 hours=24 rest=103 24")},
    {"ban 103 l2", Expect_(Ban, " blank - args=2 user=103 rest=103 l2")},
    {"ban 103 4294967296", Expect_(Ban, " blank - args=2 user=103 rest=103 4294967296")},
    {"unban", Expect_(Unban, " - - args=0")},
    {"unban 7 3", Expect_(Unban, " blank - args=2 user=7 hours=3 rest=7 3")},
    // add_ai: the rest is its JSON object; remove_ai: an AI's identity.
    {"add_ai {\"PlayerName\": \"Bot\"}", Expect_(AddAI, " blank - args=2 rest={\"PlayerName\": \"Bot\"}")},
    {"add_ai", Expect_(AddAI, " - - args=0")},
    {"remove_ai 216172782113783809", Expect_(RemoveAI, " blank - args=1 ai=216172782113783809 rest=216172782113783809")},
    {"display_all_clients", Expect_(DisplayAllClients, " - - args=0")},
    {"reboot now", Expect_(Unknown, " - - args=0")},
    {" kick 5", Expect_(Unknown, " - - args=0")},
    {"", Expect_(Unknown, " - - args=0")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parse_(c.line), c.parsed) << c.line;
}

TEST(SessionCommandsTest, TheConsoleTakesEightNamesAndPlayersNine)
{
  std::string console, players;
  for (const TSessionCommandName& name : SESSION_COMMAND_NAMES)
  {
    if (name.FromConsole)
      console += std::string(name.Text) + " ";
    if (name.FromPlayer)
      players += std::string(name.Text) + " ";
    // Every name is parsed back as its own command.
    EXPECT_EQ(ParseSessionCommand(estring(name.Text)).Command, name.Command) << name.Text;
  }
  EXPECT_EQ(console, "setsvar setpvar kick ban unban display_all_clients launch cancel_launch ");
  EXPECT_EQ(players, "setsvar setpvar kick ban unban launch cancel_launch add_ai remove_ai ");
}
