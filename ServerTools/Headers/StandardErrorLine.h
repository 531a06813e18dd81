// Lines for standard error that never hold the process up. Use it for what a
// server says on standard error besides its log, which keeps the line in any
// case. A line goes out in one write, and only when that write cannot wait: a
// regular file is always written to (its write never waits); a socket, and a
// pipe, FIFO or terminal opened anew (/proc/self/fd) as a non-blocking
// description of our own, take it when they take it at once. Where that open is
// refused (a stream made by another user, no /proc), the line goes to the
// descriptor itself only when it is non-blocking already, or is a pipe or FIFO
// with room now and the line with its break is at most PIPE_BUF bytes, which
// the kernel writes whole at once. It is dropped otherwise: a full pipe nobody
// reads, one whose reader has gone, a stopped terminal, and after a refused
// open a blocking terminal or a line over PIPE_BUF to a blocking pipe.
#pragma once

namespace Kovan
{
  namespace ServerTools
  {
    // Writes parText and a line break to parFd in one write when it takes them
    // without waiting; true when the whole line went out. parFd's own flags
    // are left alone (its open file description is shared with whoever started
    // the process), and a pipe whose reader had gone or a closed socket raises
    // no SIGPIPE.
    bool WriteLineWithoutWaitingIFP(int parFd, const char* parText);

    // The same on standard error.
    bool WriteStandardErrorLineIFP(const char* parText);

    // Opens /dev/null as each standard stream the process started without, so
    // that the first files and sockets it opens never take their numbers and
    // get what is written to the stream. Call it before anything is opened.
    void OpenMissingStandardStreams();
  }
}
