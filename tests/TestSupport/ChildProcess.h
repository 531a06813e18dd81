// A program started by a test (the server under test, a python3 peer, an npm
// test peer): its standard input is a pipe the test writes to, its standard
// output is read line by line with a time limit, and it is stopped and reaped
// when the object goes (its whole process group, also if the test dies first),
// so no test leaves a process behind. Beside it, loopback port helpers and a
// field of the JSON event lines the peers print.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kovan::Testing
{
  inline constexpr const char* SYSTEM_PYTHON3 = "/usr/bin/python3";

  class TChildProcess
  {
  public:
    // parArgs[0] is looked up on PATH; parWorkDir empty keeps the test's directory.
    // Without capture its output goes nowhere (a chatty peer never blocks on a
    // full pipe). parEnv: extra "NAME=value" entries of its environment.
    // parDescriptorLimit, when given, is its RLIMIT_NOFILE from the start.
    // parDescriptors: {this process's descriptor, the child's number for it},
    // -1 for a number the child starts without; set last, over the defaults (a
    // standard stream of the test's making); open them close-on-exec so the
    // child holds no other copy.
    explicit TChildProcess(const std::vector<std::string>& parArgs, const std::string& parWorkDir = std::string(), bool parCaptureOutput = true,
                           const std::vector<std::string>& parEnv = {}, const rlimit* parDescriptorLimit = nullptr,
                           const std::vector<std::pair<int, int>>& parDescriptors = {})
    {
      int in[2], out[2];
      if (pipe(in) != 0)
        return;
      if (pipe(out) != 0)
      {
        close(in[0]);
        close(in[1]);
        return;
      }
      FPid = fork();
      if (FPid == 0)
      {
        dup2(in[0], STDIN_FILENO);
        if (parCaptureOutput)
          dup2(out[1], STDOUT_FILENO);
        else
        {
          const int null = open("/dev/null", O_WRONLY);
          dup2(null, STDOUT_FILENO);
          dup2(null, STDERR_FILENO);
          close(null);
        }
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        for (const auto& [mine, its] : parDescriptors)
        {
          if (mine < 0)
            close(its);
          else
            dup2(mine, its);
        }
        setpgid(0, 0);                     // its own group, so that its children stop with it
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // and it stops if the test dies first
        if (!parWorkDir.empty() && chdir(parWorkDir.c_str()) != 0)
          _exit(127);
        for (const std::string& entry : parEnv)
          putenv(const_cast<char*>(entry.c_str()));
        if (parDescriptorLimit != nullptr && setrlimit(RLIMIT_NOFILE, parDescriptorLimit) != 0)
          _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : parArgs)
          argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The python3 peers run on the system's interpreter, which the set-up
        // installs, rather than on what PATH finds first: a version manager's
        // launcher there costs about a tenth of a second of CPU per start, and
        // the program tests start hundreds of peers.
        if (parArgs[0] == "python3" && access(SYSTEM_PYTHON3, X_OK) == 0)
          argv[0] = const_cast<char*>(SYSTEM_PYTHON3);
        execvp(argv[0], argv.data());
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      FIn = in[1];
      FOut = out[0];
    }
    ~TChildProcess() { Stop(); }

    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }

    // Writes to its standard input.
    void Write(const std::string& parText)
    {
      if (FIn >= 0)
      {
        [[maybe_unused]] const ssize_t n = write(FIn, parText.data(), parText.size());
      }
    }
    void Signal(int parSignal)
    {
      if (FPid > 0)
        kill(FPid, parSignal);
    }

    // The next line of its output without the line break; empty on time-out or end.
    std::string ReadLine(int parTimeoutMs = 20000)
    {
      std::string line;
      return ReadLine(line, std::chrono::milliseconds(parTimeoutMs)) ? line : std::string();
    }
    // The next whole line; false when none came in time or the output ended.
    bool ReadLine(std::string& outLine, std::chrono::milliseconds parLimit)
    {
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      for (;;)
      {
        const size_t eol = FBuffer.find('\n');
        if (eol != std::string::npos)
        {
          outLine = FBuffer.substr(0, eol);
          FBuffer.erase(0, eol + 1);
          FAll += outLine + "\n";
          return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || FOut < 0)
          return false;
        pollfd p = {FOut, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
          continue;
        char chunk[4096];
        const ssize_t n = read(FOut, chunk, sizeof chunk);
        if (n <= 0)
          return false;
        FBuffer.append(chunk, size_t(n));
      }
    }
    // Reads lines until one contains parText (that line goes to outLine); false
    // when none did in time.
    bool WaitForLine(const std::string& parText, std::chrono::milliseconds parLimit, std::string* outLine = nullptr)
    {
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      std::string line;
      for (;;)
      {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    // Every line read so far.
    const std::string& All() const { return FAll; }

    // Its exit status, or -1 when it did not end in time or ended by a signal.
    int WaitExit(std::chrono::milliseconds parLimit)
    {
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      while (FPid > 0 && std::chrono::steady_clock::now() < deadline)
      {
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid)
        {
          FPid = -1;
          return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return -1;
    }

    // SIGTERM to its group, SIGKILL after two seconds; then reaped.
    void Stop()
    {
      if (FIn >= 0)
      {
        close(FIn);
        FIn = -1;
      }
      if (FPid > 0)
      {
        kill(-FPid, SIGTERM);
        kill(FPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(FPid, &status, WNOHANG) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(FPid, &status, WNOHANG) == 0)
        {
          kill(-FPid, SIGKILL);
          kill(FPid, SIGKILL);
          waitpid(FPid, &status, 0);
        }
        FPid = -1;
      }
      if (FOut >= 0)
      {
        close(FOut);
        FOut = -1;
      }
    }

  private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    std::string FBuffer;
    std::string FAll;
  };

  // Waits until something accepts TCP connections on the loopback port.
  inline bool WaitForLoopbackPort(int parPort, int parTimeoutMs = 30000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(uint16_t(parPort));
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (ok)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A port below 32768 (the server's flags refuse higher ones), out of the range
  // the kernel hands to outgoing connections, free for both TCP and UDP a moment
  // ago and held for this test process until it ends; 0 when none was found.
  // Tests run side by side: each takes a lock file per port, so two of them
  // never choose one port in the second before their servers bind it.
  inline uint16_t FindFreeLowPort()
  {
    static std::mt19937 random(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
    static std::vector<int> held;  // the lock files, open until the process ends
    const std::string directory = "/tmp/kov-test-ports";
    mkdir(directory.c_str(), 0777);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
      const uint16_t port = static_cast<uint16_t>(20000 + random() % 12000);
      const int lock = open((directory + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (lock < 0)
        continue;
      if (flock(lock, LOCK_EX | LOCK_NB) != 0)
      {
        close(lock);
        continue;
      }
      bool free = true;
      for (int type : {SOCK_STREAM, SOCK_DGRAM})
      {
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
          free = false;
        close(fd);
      }
      if (!free)
      {
        close(lock);
        continue;
      }
      held.push_back(lock);
      return port;
    }
    return 0;
  }

  // The value of a field in one JSON event line of our peers (flat objects).
  inline std::string JsonField(const std::string& parLine, const std::string& parName)
  {
    const std::string key = "\"" + parName + "\": ";
    const size_t at = parLine.find(key);
    if (at == std::string::npos)
      return "";
    size_t begin = at + key.size();
    if (parLine[begin] == '"')
      return parLine.substr(begin + 1, parLine.find('"', begin + 1) - begin - 1);
    return parLine.substr(begin, parLine.find_first_of(",}", begin) - begin);
  }
}
