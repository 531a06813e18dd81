// Filling a pipe or socket until a write would wait, and reading back what is
// in one, each through a description of its own (or a flag on the call), so
// that the descriptor a program under test holds keeps its blocking mode.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Kovan::Testing
{
  // Fills parFd with 'x' until a write would wait; false when it could not be
  // opened anew (a pipe) to do so.
  inline bool FillUntilFull(int parFd, bool parSocket = false)
  {
    const std::string chunk(4096, 'x');
    if (parSocket)
    {
      while (send(parFd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0 || send(parFd, "x", 1, MSG_DONTWAIT) > 0)
      {
      }
      return true;
    }
    const int filler = open(("/proc/self/fd/" + std::to_string(parFd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0)
      return false;
    while (write(filler, chunk.data(), chunk.size()) > 0 || write(filler, "x", 1) > 0)
    {
    }
    close(filler);
    return true;
  }

  // Everything in the reading end parFd now (left non-blocking: only the test reads it).
  inline std::string DrainNow(int parFd)
  {
    fcntl(parFd, F_SETFL, fcntl(parFd, F_GETFL) | O_NONBLOCK);
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = read(parFd, chunk, sizeof(chunk))) > 0;)
      all.append(chunk, size_t(n));
    return all;
  }
}
