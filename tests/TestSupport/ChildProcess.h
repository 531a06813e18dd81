// A child process for tests that drive real programs: its standard input is a
// pipe the test writes to, its standard output a pipe read line by line with a
// time limit, and it is stopped (SIGKILL) when the object goes, if still alive.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace Kovan::Testing
{
  class TChildProcess
  {
  public:
    // parEnv: extra "NAME=value" entries; parDir: working directory (empty: the test's).
    TChildProcess(const std::vector<std::string>& parArgs, const std::vector<std::string>& parEnv = {}, const std::string& parDir = "",
                  bool parMergeStderr = false)
    {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0)
        return;
      FPid = fork();
      if (FPid == 0)
      {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (parMergeStderr)
          dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        if (!parDir.empty() && chdir(parDir.c_str()) != 0)
          _exit(127);
        for (const std::string& entry : parEnv)
          putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (const std::string& arg : parArgs)
          argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      FIn = in[1];
      FOut = out[0];
      fcntl(FOut, F_SETFL, fcntl(FOut, F_GETFL) | O_NONBLOCK);
    }
    ~TChildProcess()
    {
      if (FIn >= 0)
        close(FIn);
      if (FPid > 0 && !FExited)
      {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
      }
      if (FOut >= 0)
        close(FOut);
    }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    void Write(const std::string& parText) { [[maybe_unused]] auto n = write(FIn, parText.data(), parText.size()); }
    void Signal(int parSignal) { kill(FPid, parSignal); }

    // The next whole line of output (without its newline); false when none came in time.
    bool ReadLine(std::string& outLine, std::chrono::milliseconds parLimit)
    {
      const auto end = std::chrono::steady_clock::now() + parLimit;
      for (;;)
      {
        const size_t newline = FBuffer.find('\n');
        if (newline != std::string::npos)
        {
          outLine = FBuffer.substr(0, newline);
          FBuffer.erase(0, newline + 1);
          FAll += outLine + "\n";
          return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
          return false;
        pollfd p = {FOut, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
          continue;
        char chunk[4096];
        const ssize_t n = read(FOut, chunk, sizeof(chunk));
        if (n <= 0)
        {
          if (n == 0)
            return false;
          continue;
        }
        FBuffer.append(chunk, static_cast<size_t>(n));
      }
    }
    // Reads lines until one contains parText; that line goes to outLine.
    bool WaitForLine(const std::string& parText, std::chrono::milliseconds parLimit, std::string* outLine = nullptr)
    {
      const auto end = std::chrono::steady_clock::now() + parLimit;
      std::string line;
      for (;;)
      {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadLine(line, left))
          return false;
        if (line.find(parText) != std::string::npos)
        {
          if (outLine != nullptr)
            *outLine = line;
          return true;
        }
      }
    }
    // Everything read so far.
    const std::string& All() const { return FAll; }

    // The exit status, or -1 when it did not end in time (or ended by a signal).
    int WaitExit(std::chrono::milliseconds parLimit)
    {
      const auto end = std::chrono::steady_clock::now() + parLimit;
      while (std::chrono::steady_clock::now() < end)
      {
        int status = 0;
        const pid_t r = waitpid(FPid, &status, WNOHANG);
        if (r == FPid)
        {
          FExited = true;
          return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10000);
      }
      return -1;
    }

  private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    bool FExited = false;
    std::string FBuffer;
    std::string FAll;
  };
}
