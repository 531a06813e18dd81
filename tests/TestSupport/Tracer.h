// A debugger's hold on a process, as at its prompt: a process of the test's
// attaches to the target (PTRACE_ATTACH, which stops it) and then never waits
// for it, until the holder is released or its time is up. When the tracer
// ends, the system lets the target go: a target killed meanwhile, a zombie
// only the tracer saw, is then its parent's to reap.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace Kovan::Testing
{
  class TTracer
  {
  public:
    // Holds parTarget for parLife at most.
    TTracer(int parTarget, std::chrono::milliseconds parLife)
    {
      int report[2];
      int hold[2];
      if (pipe2(report, O_CLOEXEC) != 0)
      {
        FWhy = "no pipe";
        return;
      }
      if (pipe2(hold, O_CLOEXEC) != 0)
      {
        close(report[0]);
        close(report[1]);
        FWhy = "no pipe";
        return;
      }
      FPid = fork();
      if (FPid == 0)
      {
        // Only calls a forked copy of a threaded test may make.
        close(report[0]);
        close(hold[1]);
        int error = ptrace(PTRACE_ATTACH, parTarget, nullptr, nullptr) == 0 ? 0 : errno;
        if (write(report[1], &error, sizeof(error)) != ssize_t(sizeof(error)))
          error = EPIPE;
        pollfd released = {hold[0], POLLIN, 0};
        if (error == 0)
          poll(&released, 1, int(parLife.count()));
        _exit(0);
      }
      close(report[1]);
      close(hold[0]);
      if (FPid < 0)
      {
        close(report[0]);
        close(hold[1]);
        FWhy = "no process";
        return;
      }
      FHold = hold[1];
      int error = EIO;
      while (read(report[0], &error, sizeof(error)) < 0 && errno == EINTR)
      {
      }
      close(report[0]);
      if (error != 0)
      {
        FWhy = std::string("the system refuses the attach (") + std::strerror(error) + ")";
        std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
        std::string value;
        if (std::getline(scope, value))
          FWhy += ", Yama's ptrace_scope is " + value;
        Release();
      }
    }
    ~TTracer() { Release(); }
    TTracer(const TTracer&) = delete;
    TTracer& operator=(const TTracer&) = delete;

    bool Holds() const { return FWhy.empty(); }
    const std::string& Why() const { return FWhy; }
    int Pid() const { return FPid; }

    // Whether the tracer is still there, its time not up.
    bool StillHolding()
    {
      if (FPid <= 0)
        return false;
      if (waitpid(FPid, nullptr, WNOHANG) == 0)
        return true;
      FPid = 0;
      return false;
    }

    // Ends the tracer at once, which lets the target go.
    void Release()
    {
      if (FHold >= 0)
        close(FHold);
      FHold = -1;
      if (FPid > 0)
        while (waitpid(FPid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
      FPid = 0;
    }

  private:
    int FPid = 0;
    int FHold = -1;  // closed: the tracer ends
    std::string FWhy;
  };
}
