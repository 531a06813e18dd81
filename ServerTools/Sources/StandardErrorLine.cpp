#include "ServerTools/Headers/StandardErrorLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      // One write, so that the line never reaches a reader split from its break.
      ssize_t WriteOnce_(int parFd, const std::string& parLine)
      {
        ssize_t written;
        do
          written = write(parFd, parLine.data(), parLine.size());
        while (written < 0 && errno == EINTR);
        return written;
      }

      // A pipe whose reader has gone answers EPIPE and raises SIGPIPE at the
      // writing thread: held back meanwhile, and taken away when this write
      // raised it.
      ssize_t WriteOnceWithoutSigPipe_(int parFd, const std::string& parLine)
      {
        sigset_t sigPipe, before, pending;
        sigemptyset(&sigPipe);
        sigaddset(&sigPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigPipe, &before);
        const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        const ssize_t written = WriteOnce_(parFd, parLine);
        if (written < 0 && errno == EPIPE && !wasPending)
        {
          const timespec none = {0, 0};
          while (sigtimedwait(&sigPipe, nullptr, &none) < 0 && errno == EINTR)
          {
          }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return written;
      }

      // Whether a write of parLength bytes on parFd itself returns at once: it
      // is non-blocking, or it is a pipe or FIFO with room now for a line the
      // kernel writes whole (no more than PIPE_BUF).
      bool WriteCannotWait_(int parFd, const struct stat& parStatus, size_t parLength)
      {
        const int flags = fcntl(parFd, F_GETFL);
        if (flags < 0)
          return false;
        if ((flags & O_NONBLOCK) != 0)
          return true;
        if (!S_ISFIFO(parStatus.st_mode) || parLength > PIPE_BUF)
          return false;
        pollfd polled = {parFd, POLLOUT, 0};
        int ready;
        do
          ready = poll(&polled, 1, 0);
        while (ready < 0 && errno == EINTR);
        // POLLERR: the reader has gone.
        return ready == 1 && (polled.revents & POLLOUT) != 0 && (polled.revents & POLLERR) == 0;
      }
    }

    bool WriteLineWithoutWaitingIFP(int parFd, const char* parText)
    {
      struct stat status = {};
      if (parText == nullptr || fstat(parFd, &status) != 0)
        return false;
      std::string line(parText);
      line += '\n';
      const ssize_t length = ssize_t(line.size());
      // A regular file never makes a writer wait.
      if (S_ISREG(status.st_mode))
        return WriteOnce_(parFd, line) == length;
      if (S_ISSOCK(status.st_mode))
      {
        ssize_t sent;
        do
          sent = send(parFd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent == length;
      }
      // A pipe, a FIFO or a terminal: opened anew, it is a description of our
      // own that may be non-blocking. A FIFO without a reader refuses the open
      // (ENXIO); a pipe's write then fails with EPIPE.
      char path[40];
      std::snprintf(path, sizeof(path), "/proc/self/fd/%d", parFd);
      const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      // Refused when the stream is another user's (the server started under
      // another identity than its pipe's maker) or /proc is missing: parFd
      // itself then, only when the write cannot wait.
      if (fd < 0)
        return WriteCannotWait_(parFd, status, line.size()) && WriteOnceWithoutSigPipe_(parFd, line) == length;
      const bool whole = WriteOnceWithoutSigPipe_(fd, line) == length;
      close(fd);
      return whole;
    }

    bool WriteStandardErrorLineIFP(const char* parText) { return WriteLineWithoutWaitingIFP(STDERR_FILENO, parText); }

    void OpenMissingStandardStreams()
    {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
      {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
          continue;
        // open takes the lowest free number: this one, as every lower one is open.
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      }
    }
  }
}
