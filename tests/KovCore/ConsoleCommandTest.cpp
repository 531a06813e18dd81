/*
 * Checks that building a TConsoleCommand puts it at the head of the global list that GetCommands
 * returns, so walking Next gives the newest command first. It also checks that the stored function
 * and completion callbacks are the ones passed in. The file-scope command is made before main, so
 * it is the only member of the list when the test starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KovCore/Headers/ConsoleCommand.h"

using namespace Kovan;

namespace
{
  std::string gLastArguments;
  // Records the argument string so the test can see which text reached the command function.
  void Echo(const std::string& parArguments) { gLastArguments = parArguments; }
  // Offers each fixed colour whose name starts with the partial text: rfind(p, 0) == 0 is a prefix
  // test, so "gr" yields "green" and "grey" but not "red".
  void CompleteColours(const std::string& parPartial, const CmdCompletionCallback& parCandidate)
  {
    for (const char* c : {"red", "green", "grey"})
      if (std::string(c).rfind(parPartial, 0) == 0)
        parCandidate(std::string(c));
  }

  // Registered during static initialisation, as commands usually are.
  TConsoleCommand sStaticCommand("static_cmd", Echo, "registered before main", nullptr);
}

TEST(ConsoleCommandTest, ListLinksNewestFirst)
{
  ASSERT_EQ(GetCommands(), &sStaticCommand);
  EXPECT_EQ(sStaticCommand.Next, nullptr);

  TConsoleCommand colour("colour", Echo, "picks a colour", CompleteColours);
  TConsoleCommand quit("quit", Echo, "leaves", nullptr);
  std::vector<std::string> names;
  for (TConsoleCommand* c = GetCommands(); c != nullptr; c = c->Next)
    names.push_back(c->Command);
  // The commands were built in the order static_cmd, colour, quit; each new one becomes the head,
  // so the walk returns them in reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"quit", "colour", "static_cmd"}));
  EXPECT_STREQ(colour.Description, "picks a colour");

  colour.Func("blue");
  EXPECT_EQ(gLastArguments, "blue");
  std::vector<std::string> candidates;
  colour.Completion("gr", [&](std::string&& s) { candidates.push_back(std::move(s)); });
  EXPECT_EQ(candidates, (std::vector<std::string>{"green", "grey"}));
  // Without this reset the list head would still point at quit, a stack object, after the test
  // returns.
  Commands = &sStaticCommand; // the locals are about to go
}
