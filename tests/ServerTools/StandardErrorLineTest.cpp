// A line written without waiting: it reaches a pipe, a socket or a file that
// takes it whole; a full pipe or socket nobody reads, or one whose reader has
// gone, gets nothing, the call returns at once, raises no SIGPIPE and leaves
// the descriptor's own flags as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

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
      ASSERT_TRUE(FillUntilFull(writer, c.Socket));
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
