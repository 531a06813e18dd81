// A line written without waiting: it reaches a pipe, a socket or a file that
// takes it whole; a full pipe or socket nobody reads, or one whose reader has
// gone, gets nothing, the call returns at once, raises no SIGPIPE and leaves
// the descriptor's own flags as they were; so too a pipe another user made,
// which the writer cannot open anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>

#include "ServerTools/Headers/StandardErrorLine.h"
#include "TestSupport/ScratchDirectory.h"
#include "TestSupport/StreamFill.h"

using namespace std::chrono_literals;
using Kovan::ServerTools::WriteLineWithoutWaitingIFP;

using Kovan::Testing::DrainNow;
using Kovan::Testing::FillUntilFull;

TEST(StandardErrorLineTest, APipeOrSocketGetsTheWholeLineOnlyWhenItTakesItAtOnce)
{
  // A signal would end this process: the default action stays in place.
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  enum class TReader_ { Reading, Gone, FullUnread };
  const struct
  {
    const char* Name;
    bool Socket;
    TReader_ Reader;
  } cases[] = {{"pipe read", false, TReader_::Reading},
               {"pipe without a reader", false, TReader_::Gone},
               {"pipe full", false, TReader_::FullUnread},
               {"socket read", true, TReader_::Reading},
               {"socket without a reader", true, TReader_::Gone},
               {"socket full", true, TReader_::FullUnread}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    int ends[2];
    ASSERT_EQ(c.Socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
    const int reader = ends[0];
    const int writer = ends[1];
    if (c.Reader == TReader_::Gone)
      close(reader);
    if (c.Reader == TReader_::FullUnread)
    {
      ASSERT_TRUE(FillUntilFull(writer, c.Socket));
    }
    const int flags = fcntl(writer, F_GETFL);

    auto written = std::async(std::launch::async, [writer] { return WriteLineWithoutWaitingIFP(writer, "a warning"); });
    if (written.wait_for(10s) != std::future_status::ready)
    {
      ADD_FAILURE() << "the write waits for the reader";
      DrainNow(reader);  // lets it end
    }
    const bool whole = written.get();
    EXPECT_EQ(fcntl(writer, F_GETFL), flags);
    if (c.Reader == TReader_::Reading)
    {
      EXPECT_TRUE(whole);
      EXPECT_EQ(DrainNow(reader), "a warning\n");
    }
    else
    {
      EXPECT_FALSE(whole);
    }
    if (c.Reader == TReader_::FullUnread)
    {
      EXPECT_EQ(DrainNow(reader).find_first_not_of('x'), std::string::npos) << "a part of the line was written";
    }
    if (c.Reader != TReader_::Gone)
      close(reader);
    close(writer);
  }
}

// A file is written in place, at the offset its description shares with
// whoever opened it (2>>file): opened anew, each line would overwrite the last.
TEST(StandardErrorLineTest, AFileGetsEveryLine)
{
  Kovan::Testing::TScratchDirectory scratch{"standarderrorline"};
  const std::string path = scratch.Path() + "/stderr.txt";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(WriteLineWithoutWaitingIFP(file, "first"));
  EXPECT_TRUE(WriteLineWithoutWaitingIFP(file, "second"));
  close(file);
  EXPECT_EQ(scratch.Read("stderr.txt"), "first\nsecond\n");
}

// A stream made by another user (a pipe the shell or a container runtime made
// before the server dropped to its own user) cannot be opened anew: the line
// goes to the descriptor itself when that write cannot wait, whole, and is
// dropped, at once, when it could. A forked child of another user writes, and
// says through its exit status what the call returned.
TEST(StandardErrorLineTest, AnotherUsersPipeGetsTheLineOnlyWhenItsWriteCannotWait)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can write as another user";
  enum class TPipe_ { Empty, Full, NoReader };
  const std::string longest(PIPE_BUF - 1, 'l');  // with its break, PIPE_BUF
  const std::string tooLong(PIPE_BUF, 'l');
  const struct
  {
    const char* Name;
    TPipe_ Pipe;
    bool NonBlocking;
    const std::string Line;
    bool Written;
  } cases[] = {{"empty", TPipe_::Empty, false, "a warning", true},
               {"empty, the longest line written at once", TPipe_::Empty, false, longest, true},
               {"empty, a line longer than written at once", TPipe_::Empty, false, tooLong, false},
               {"full", TPipe_::Full, false, "a warning", false},
               {"without a reader", TPipe_::NoReader, false, "a warning", false},
               {"non-blocking", TPipe_::Empty, true, "a warning", true},
               {"non-blocking, full", TPipe_::Full, true, "a warning", false},
               {"non-blocking, without a reader", TPipe_::NoReader, true, "a warning", false}};
  constexpr int CANNOT_CHANGE_USER = 3, FLAGS_CHANGED = 2;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | (c.NonBlocking ? O_NONBLOCK : 0)), 0);
    const int reader = ends[0];
    const int writer = ends[1];
    if (c.Pipe == TPipe_::Full)
    {
      ASSERT_TRUE(FillUntilFull(writer));
    }
    if (c.Pipe == TPipe_::NoReader)
      close(reader);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      // A SIGPIPE raised by the write ends the child: the parent sees the signal.
      signal(SIGPIPE, SIG_DFL);
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(CANNOT_CHANGE_USER);
      const int flags = fcntl(writer, F_GETFL);
      const bool written = WriteLineWithoutWaitingIFP(writer, c.Line.c_str());
      _exit(fcntl(writer, F_GETFL) != flags ? FLAGS_CHANGED : written ? 1 : 0);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waitpid(child, &status, WNOHANG) == 0)
    {
      if (std::chrono::steady_clock::now() >= until)
      {
        ADD_FAILURE() << "the write waits for the reader";
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_CHANGE_USER)
      GTEST_SKIP() << "this process may not change its user";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.Written ? 1 : 0);
    if (c.Pipe != TPipe_::NoReader)
    {
      const std::string got = DrainNow(reader);
      if (c.Pipe == TPipe_::Full)
        EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << "a part of the line was written";
      else
        EXPECT_EQ(got, c.Written ? c.Line + "\n" : std::string());
      close(reader);
    }
    close(writer);
  }
}
