/*
 * Tests how TConsoleAdmin dispatches commands, broadcasts messages to its displays and finds its
 * password. TDisplay records every message it gets, and TCommand echoes its own name with the line
 * it received, so each test only compares recorded lines.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "ServerTools/Headers/ConsoleAdmin.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::ServerTools;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  struct TDisplay : IVirtualConsole
  {
    void OutMessage(const estring& parMessage) override { FLines.push_back(Str(parMessage)); }
    std::vector<std::string> FLines;
  };

  struct TCommand : IConsoleCommand
  {
    explicit TCommand(std::string parName) : FName(std::move(parName)) {}
    void ExecuteConsoleCommand(const estring& parCommandLine, IVirtualConsole* parDisplay) override
    {
      parDisplay->OutMessage(estring((FName + " got [" + Str(parCommandLine) + "]").c_str()));
    }
    std::string FName;
  };
}

TEST(ConsoleAdminTest, TheFirstWordPicksTheCommandThatGetsTheWholeLine)
{
  TConsoleAdmin admin;
  TCommand ban("ban"), kick("kick"), kick2("kick2");
  admin.AddConsoleCommand(estring("ban"), &ban);
  admin.AddConsoleCommand(estring("kick"), &kick);
  admin.AddConsoleCommand(estring("kick"), &kick2);  // a second object replaces the first
  TDisplay display;
  // Matching uses the exact, case-sensitive first word. "Ban 42", the empty line and " ban" with
  // its leading space reach no command and print Unknown command. A matching command receives the
  // whole line.
  for (const char* line : {"ban 42 cheating", "ban", "kick x", "Ban 42", "", " ban", "unknown thing"})
    admin.ExecuteCommand(&display, estring(line));
  EXPECT_EQ(display.FLines, (std::vector<std::string>{"ban got [ban 42 cheating]", "ban got [ban]", "kick2 got [kick x]", "Unknown command",
                                                      "Unknown command", "Unknown command", "Unknown command"}));
  EXPECT_EQ(Str(ParseCommand(estring("say hello world"))), "say");
  EXPECT_EQ(Str(ParseCommand(estring("status"))), "status");
}

TEST(ConsoleAdminTest, BroadcastsReachEachDisplayInOrderUntilRemoved)
{
  TConsoleAdmin admin;
  TDisplay a, b;
  admin.AddConsoleDisplay(&a);
  admin.AddConsoleDisplay(&b);
  // Adding a twice gives it two entries, so "one" arrives at a twice. Each RemoveConsoleDisplayIFP
  // drops a single entry, so a still gets "two", and only the second removal stops it.
  admin.AddConsoleDisplay(&a);
  admin.OutMessage(estring("one"));
  admin.RemoveConsoleDisplayIFP(&a);
  admin.OutMessage(estring("two"));
  admin.RemoveConsoleDisplayIFP(&a);
  admin.RemoveConsoleDisplayIFP(&a);  // absent: nothing
  admin.OutMessage(estring("three"));
  EXPECT_EQ(a.FLines, (std::vector<std::string>{"one", "one", "two"}));
  EXPECT_EQ(b.FLines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ConsoleAdminTest, NoBuiltInPasswordButOneFromTheEnvironment)
{
  // The environment variable is read when TConsoleAdmin is constructed. With it unset the password
  // is empty, a new instance takes the value once it is set, and SetPassword overrides that value.
  unsetenv(RCON_PASSWORD_ENVIRONMENT_VARIABLE);
  EXPECT_EQ(Str(TConsoleAdmin().GetPassword()), "");
  setenv(RCON_PASSWORD_ENVIRONMENT_VARIABLE, "from env", 1);
  TConsoleAdmin admin;
  EXPECT_EQ(Str(admin.GetPassword()), "from env");
  admin.SetPassword(estring("from flag"));
  EXPECT_EQ(Str(admin.GetPassword()), "from flag");
  // Unset again so later tests in the same process see no password.
  unsetenv(RCON_PASSWORD_ENVIRONMENT_VARIABLE);
}
