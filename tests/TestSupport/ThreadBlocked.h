// Waiting until another thread of this process is asleep, e.g. queued on a lock,
// so a test can order threads by what they are doing instead of by a guessed sleep.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace Kovan::Testing
{
  // The calling thread's kernel id, for WaitUntilBlocked from another thread.
  inline pid_t CurrentThreadId() { return gettid(); }

  // True once the thread is in an interruptible sleep (state 'S' in its /proc
  // stat line), false if it is not within the limit.
  inline bool WaitUntilBlocked(pid_t parThreadId, std::chrono::milliseconds parLimit = std::chrono::seconds(30))
  {
    const auto deadline = std::chrono::steady_clock::now() + parLimit;
    const std::string path = "/proc/self/task/" + std::to_string(parThreadId) + "/stat";
    while (std::chrono::steady_clock::now() < deadline)
    {
      std::ifstream stat(path);
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which is in parentheses and may hold spaces.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
        return true;
      std::this_thread::yield();
    }
    return false;
  }
}
