// Lines for standard error that never hold the process up: a line goes out
// only when the stream takes it at once, and is dropped when a pipe is full
// and nobody reads it, its reader has gone, or a terminal is stopped. Use it
// for what a server says on standard error besides its log, which keeps the
// line in any case.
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
