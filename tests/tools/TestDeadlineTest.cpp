// tools/test-deadline.sh, which every test program starts through: a limit it
// cannot honour is refused before the program runs, a program that ends in time
// keeps its exit status and output, and one still running at the deadline is
// killed after its stacks, unless it ended while they were taken. A fake gdb
// on PATH stands for the real one (which needs ptrace rights), and CTest's
// shortest limit leaves a deadline of one second.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport/ScratchDirectory.h"

namespace
{
  constexpr const char* SCRIPT_ = KOV_SOURCE_DIR "/tools/test-deadline.sh";

  struct TRun
  {
    int Status = -1;  // the raw wait status; -1 when it did not end in time
    std::string Out, Err;
  };

  // Stands for gdb: prints a line naming the process it was given; with
  // FAKE_GDB_ENDS_PROGRAM set, it first ends that process and waits until it
  // has exited, as a program may end by itself while its stacks are taken.
  constexpr const char* FAKE_GDB_ = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  [ "$1" = -p ] && pid=$2
  shift
done
if [ -n "${FAKE_GDB_ENDS_PROGRAM:-}" ]; then
  kill -TERM "$pid"
  while [ -e "/proc/$pid" ]; do
    case $(cat "/proc/$pid/stat" 2> /dev/null) in *") Z "*) break ;; esac
    sleep 0.02
  done
fi
echo "stacks of $pid"
)";

  class TestDeadlineTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      FScratch.Write("gdb", FAKE_GDB_);
      ASSERT_EQ(chmod(FScratch.PathOf("gdb").c_str(), 0755), 0);
    }

    // Runs the script with these arguments, its output read until every writer
    // (the program, the watchdog) has closed it, at most 20 s.
    TRun Run(const std::vector<std::string>& parArgs, const std::vector<std::string>& parEnv = {})
    {
      int out[2], err[2];
      if (pipe(out) != 0 || pipe(err) != 0)
        return {};
      const std::string path = "PATH=" + FScratch.Path() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
      const pid_t child = fork();
      if (child == 0)
      {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        setpgid(0, 0);
        putenv(const_cast<char*>(path.c_str()));
        for (const std::string& entry : parEnv)
          putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>(SCRIPT_)};
        for (const std::string& a : parArgs)
          argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("sh", argv.data());
        _exit(127);
      }
      close(out[1]);
      close(err[1]);
      TRun run;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
      std::string* texts[2] = {&run.Out, &run.Err};
      while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline)
      {
        if (poll(fds, 2, 50) <= 0)
          continue;
        for (int i = 0; i < 2; ++i)
        {
          if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
          char chunk[4096];
          const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
          if (n > 0)
            texts[i]->append(chunk, size_t(n));
          else
          {
            close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
      }
      for (const pollfd& p : fds)
        if (p.fd >= 0)
          close(p.fd);
      // The output closes a moment before the process can be reaped.
      int status = 0;
      pid_t reaped = 0;
      while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
      if (reaped == child)
        run.Status = status;
      else
      {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
      }
      return run;
    }

    Kovan::Testing::TScratchDirectory FScratch{"testdeadline"};
  };
}

TEST_F(TestDeadlineTest, ALimitItCannotHonourIsRefusedBeforeTheProgramRuns)
{
  // The margin before CTest's limit is 30 s, and a limit longer than a day is a mistake.
  const char* limits[] = {"", "1x", "x1", "0", "-5", "+40", "1.5", " 60", "30", "030", "0120", "86401", "99999999999999999999"};
  const std::string ran = FScratch.PathOf("ran");
  for (const char* limit : limits)
  {
    const TRun run = Run({limit, "touch", ran});
    ASSERT_TRUE(WIFEXITED(run.Status)) << "'" << limit << "'";
    EXPECT_EQ(WEXITSTATUS(run.Status), 2) << "'" << limit << "'";
    EXPECT_NE(run.Err.find("the limit must be whole seconds from 31 to 86400 (CTest's time limit), not '" + std::string(limit) + "'"),
              std::string::npos)
      << "'" << limit << "': " << run.Err;
    EXPECT_EQ(access(ran.c_str(), F_OK), -1) << "'" << limit << "': the program ran";
  }
  const TRun run = Run({"120"});
  ASSERT_TRUE(WIFEXITED(run.Status));
  EXPECT_EQ(WEXITSTATUS(run.Status), 2);
  EXPECT_NE(run.Err.find("usage: "), std::string::npos) << run.Err;
}

TEST_F(TestDeadlineTest, AProgramThatEndsInTimeKeepsItsStatusAndOutput)
{
  for (const char* limit : {"31", "120", "86400"})
  {
    const TRun run = Run({limit, "sh", "-c", "echo out; echo err >&2; exit 7"});
    ASSERT_TRUE(WIFEXITED(run.Status)) << limit;
    EXPECT_EQ(WEXITSTATUS(run.Status), 7) << limit;
    EXPECT_EQ(run.Out, "out\n") << limit;
    EXPECT_EQ(run.Err, "err\n") << limit;
  }
  const TRun signalled = Run({"120", "sh", "-c", "kill -USR1 $$"});
  ASSERT_TRUE(WIFSIGNALED(signalled.Status));
  EXPECT_EQ(WTERMSIG(signalled.Status), SIGUSR1);
}

TEST_F(TestDeadlineTest, AProgramStillRunningAtTheDeadlineIsKilledAfterItsStacks)
{
  const auto begin = std::chrono::steady_clock::now();
  const TRun run = Run({"31", "sleep", "30"});
  ASSERT_TRUE(WIFSIGNALED(run.Status)) << run.Err;
  EXPECT_EQ(WTERMSIG(run.Status), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_NE(run.Err.find("== sleep still running after 1 s: the stacks of its threads, then it is killed\nstacks of "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("\n== sleep killed after 1 s\n"), std::string::npos) << run.Err;
}

TEST_F(TestDeadlineTest, AProgramThatEndsWhileItsStacksAreTakenIsNotKilled)
{
  // Its number may be another process's by the time the stacks are done.
  const TRun run = Run({"31", "sleep", "30"}, {"FAKE_GDB_ENDS_PROGRAM=1"});
  ASSERT_TRUE(WIFSIGNALED(run.Status)) << run.Err;
  EXPECT_EQ(WTERMSIG(run.Status), SIGTERM);
  EXPECT_NE(run.Err.find("\n== sleep ended while its stacks were taken: not killed\n"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find(" killed after "), std::string::npos) << run.Err;
}
