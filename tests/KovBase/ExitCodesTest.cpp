/*
 * Checks that AbortViolently ends a forked child with exactly the given exit status and runs
 * neither atexit handlers nor static destructors, each of which would write a byte into a pipe the
 * parent reads. Also checks that ReportErrorAndCrash dies by SIGABRT.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "KovBase/ExitCodes.h"

using namespace Kovan;

namespace
{
  int gAtExitPipe = -1;
  void WriteOnExit() { (void)!write(gAtExitPipe, "x", 1); }

  struct TWritesOnDestruction
  {
    ~TWritesOnDestruction() { (void)!write(gAtExitPipe, "d", 1); }
  };
}

TEST(ExitCodesTest, AbortViolentlyEndsWithTheCodeAndRunsNoExitHandler)
{
  for (ExitCode code : {KOVAN_EXIT_UNDEFINED_ERROR, KOVAN_EXIT_GAME_DATA_CORRUPTED, KOVAN_EXIT_COMMAND_LAUNCHER_EXECV_RETURNED})
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      close(fds[0]);
      gAtExitPipe = fds[1];
      std::atexit(WriteOnExit);
      static TWritesOnDestruction onExit;
      (void)onExit;
      AbortViolently(code);
    }
    // The parent must close its own write end, or the read below would never reach end of file.
    close(fds[1]);
    char c;
    // The read blocks until every write end has closed; 0 means the child exited without any
    // handler writing a byte.
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "an exit handler or destructor ran";
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(code));
  }
}

TEST(ExitCodesTest, ReportErrorAndCrashAborts)
{
  EXPECT_EXIT(ReportErrorAndCrash(), testing::KilledBySignal(SIGABRT), "");
}
