/*
 * Tests XMessageDebugDialog against a fake program that records the arguments it receives, each
 * followed by "|\n", and returns a chosen exit status. The button mask selects a list of
 * label:code pairs passed after "-buttons". The text is the title after "--- ", a blank line, the
 * message, and then, if given, a call stack section. Without a display, or when the program cannot
 * be started, the text goes to stderr and XMESSAGE_NOT_SHOWN comes back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KovCore/Headers/XMessageDebugDialog.h"
#include "TestSupport/FakeXMessage.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  class XMessageDebugDialogTest : public ::testing::Test
  {
  protected:
    // Fixture members are built fresh for each test, so each test starts with its own fake
    // program.
    Testing::TKovStringScope FStrings;
    Testing::TFakeXMessage FProgram;
  };

  TEST_F(XMessageDebugDialogTest, ArgumentListAndButtonSets)
  {
    FProgram.SetExitStatus(7);
    // The fake program's exit status becomes the return value.
    EXPECT_EQ(XMessageDebugDialog(estring("T"), estring("M"), estring(), 2), 7);
    EXPECT_EQ(FProgram.Arguments(), "-buttons|\nyes:6,no:7|\n--- T\n\nM|\n");

    const struct
    {
      int buttons;
      const char* list;
    } cases[] = {
      {1, "ok:1"},
      {3, "ok:1,cancel:2"},
      {4, "cancel:2,retry:4,continue:11"},
      {7, "ignore_once:12,ignore_always:13,quit:14"},
      {0x17, "ignore_once:12,ignore_always:13,quit:14"},
      // No list: an empty argument, so the text is not taken for the list.
      {5, ""},
      {0, ""},
    };
    for (const auto& c : cases)
    {
      XMessageDebugDialog(estring("T"), estring("M"), estring(), c.buttons);
      EXPECT_EQ(FProgram.Arguments(), std::string("-buttons|\n") + c.list + "|\n--- T\n\nM|\n") << c.buttons;
    }
  }

  TEST_F(XMessageDebugDialogTest, AnApostropheAndShellCharactersReachTheProgramUnchanged)
  {
    XMessageDebugDialog(estring("T"), estring("it's"), estring(), 1);
    EXPECT_EQ(FProgram.Arguments(), "-buttons|\nok:1|\n--- T\n\nit's|\n");

    // Quotes, dollar signs, backquotes, semicolons and backslashes must all arrive as plain text.
    const char* message = "it's \"quoted\" $HOME `id` ; rm -rf / \\ 'twice'' -display x:0";
    XMessageDebugDialog(estring("Title's"), estring(message), estring("frame 1\nframe 2"), 1);
    EXPECT_EQ(FProgram.Arguments(),
              std::string("-buttons|\nok:1|\n--- Title's\n\n") + message + "\n\n=== CALLSTACK: ===\nframe 1\nframe 2|\n");
  }

  TEST_F(XMessageDebugDialogTest, WithoutProgramOrDisplayTheTextGoesToTheLog)
  {
    // No display: the program is not even started.
    ::unsetenv("DISPLAY");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(XMessageDebugDialog(estring("T"), estring("it's lost"), estring(), 1), XMESSAGE_NOT_SHOWN);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "xmessage not shown (no display):\n--- T\n\nit's lost\n");
    // Empty recorded arguments show the program was never run.
    EXPECT_EQ(FProgram.Arguments(), "");

    ::setenv("DISPLAY", ":97", 1);
    // With a display set but no program on PATH, the start fails; only the text part of the log is
    // checked, since the line before it differs from the no-display case.
    FProgram.Remove();
    ::setenv("PATH", "/nonexistent", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(XMessageDebugDialog(estring("T"), estring("M"), estring(), 1), XMESSAGE_NOT_SHOWN);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("--- T\n\nM\n"), std::string::npos) << log;
  }
}
