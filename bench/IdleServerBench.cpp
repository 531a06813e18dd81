// The idle server's memory: the real server program started in a scratch
// directory, linked to the scripted match-making server (tools/peers/mms_server.py)
// and validated by it, with no client. Once it is linked and has settled, its
// mappings are read from /proc/<pid>/smaps and split by who controls them:
//   rss_kB        everything resident
//   anon_kB       anonymous pages: the heap, stacks, the libraries' relocated data
//   own_file_kB   pages of the server program's own file (its code and constants)
//   lib_file_kB   pages of the shared libraries' files (their code and constants),
//                 shared with every process that maps them: no change of ours
//                 removes what the libraries the server runs on need to be loaded
// The time column is the wall-clock time from the start to the validated link.
// KOV_IDLE_SERVER=<path> measures another build of the server program instead.
// No library offers a peer for a whole program's memory: the case stands alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace
{
  constexpr int SETTLE_MS = 1000;   // after the link, before the pages are counted
  constexpr int LINK_LIMIT_MS = 20000;

  struct TMemory
  {
    long RssKb = 0;
    long AnonKb = 0;
    long OwnFileKb = 0;
    long LibFileKb = 0;
  };

  // Sums the resident pages of every mapping, sorted by its kind. A mapping's
  // pages are anonymous or its file's; the anonymous ones of a file's mapping
  // (written at relocation) are counted as anonymous.
  TMemory ReadMemory(pid_t parPid, const std::string& parProgram)
  {
    TMemory memory;
    std::ifstream smaps("/proc/" + std::to_string(parPid) + "/smaps");
    std::string line;
    std::string path;
    long rss = 0;
    auto finish = [&]
    {
      // The file's share of the mapping that ends (Anonymous comes after Rss).
      if (path.empty() || path[0] != '/')
        return;
      if (path == parProgram)
        memory.OwnFileKb += rss;
      else
        memory.LibFileKb += rss;
      rss = 0;
    };
    while (std::getline(smaps, line))
    {
      unsigned long low = 0, high = 0;
      char permissions[5] = {};
      int pathAt = 0;
      // A mapping's header: "start-end perms offset dev inode [path]".
      if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &low, &high, permissions, &pathAt) >= 3)
      {
        finish();
        path = pathAt > 0 && size_t(pathAt) <= line.size() ? line.substr(size_t(pathAt)) : std::string();
        rss = 0;
        continue;
      }
      long kb = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1)
      {
        memory.RssKb += kb;
        rss += kb;
      }
      else if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kb) == 1)
      {
        memory.AnonKb += kb;
        rss -= kb;
      }
    }
    finish();
    return memory;
  }

  // A port free for TCP and UDP on loopback; the server's port flags stop at 32767.
  int FreePort()
  {
    static unsigned seed = unsigned(getpid());
    for (int attempt = 0; attempt < 200; ++attempt)
    {
      const int port = 20000 + int(rand_r(&seed) % 12000);
      bool free = true;
      for (int kind : {SOCK_STREAM, SOCK_DGRAM})
      {
        const int fd = socket(AF_INET, kind, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        free = free && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
          close(fd);
      }
      if (free)
        return port;
    }
    return -1;
  }

  // Starts a program in a directory with its standard input and output on pipes.
  pid_t Spawn(const std::string& parDirectory, const char* const* parArgv, int& outStdin, int& outStdout)
  {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return -1;
    const pid_t pid = fork();
    if (pid == 0)
    {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      if (chdir(parDirectory.c_str()) != 0)
        _exit(127);
      execvp(parArgv[0], const_cast<char* const*>(parArgv));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    outStdin = in[1];
    outStdout = out[0];
    return pid;
  }

  // Reads from a pipe until the text appears or the time is up.
  bool WaitForText(int parFd, std::string& ioSeen, const char* parText, int parLimitMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(parLimitMs);
    while (ioSeen.find(parText) == std::string::npos)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0)
        return false;
      pollfd p{parFd, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = read(parFd, buffer, sizeof(buffer));
      if (n <= 0)
        return false;
      ioSeen.append(buffer, size_t(n));
    }
    return true;
  }

  void Stop(pid_t parPid, int parSignal)
  {
    if (parPid <= 0)
      return;
    kill(parPid, parSignal);
    int status = 0;
    waitpid(parPid, &status, 0);
  }

  void WriteFile(const std::string& parPath, const char* parText, mode_t parMode)
  {
    const int fd = open(parPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, parMode);
    if (fd < 0)
      return;
    (void)!write(fd, parText, std::strlen(parText));
    close(fd);
  }

  void BM_Idle(benchmark::State& state)
  {
    // Another build of the server (an older one, to compare) through the environment.
    const char* other = std::getenv("KOV_IDLE_SERVER");
    const std::string program = other != nullptr && other[0] != '\0' ? other : KOV_SERVER_PROGRAM;
    const std::string mms = std::string(KOV_SOURCE_DIR) + "/tools/peers/mms_server.py";
    for (auto _ : state)
    {
      char directory[] = "/tmp/kov-idle-XXXXXX";
      if (mkdtemp(directory) == nullptr)
      {
        state.SkipWithError("no scratch directory");
        return;
      }
      const std::string work = directory;
      WriteFile(work + "/login.ini", "login=idle\ndedicated_key=idle\n", 0600);
      WriteFile(work + "/variables.ini", "", 0644);
      WriteFile(work + "/admins.ini", "", 0644);

      const std::string mmsPort = std::to_string(FreePort());
      const std::string gamePort = std::to_string(FreePort());
      const char* mmsArgv[] = {"python3", mms.c_str(), "--port", mmsPort.c_str(), nullptr};
      int mmsIn = -1, mmsOut = -1;
      const pid_t mmsPid = Spawn(work, mmsArgv, mmsIn, mmsOut);
      std::string mmsSeen;
      if (mmsPid < 0 || !WaitForText(mmsOut, mmsSeen, "\"listening\"", LINK_LIMIT_MS))
      {
        Stop(mmsPid, SIGKILL);
        state.SkipWithError("the match-making server did not start");
        return;
      }

      const auto start = std::chrono::steady_clock::now();
      // Statistics are read only for clients: the address is never reached here.
      const char* serverArgv[] = {program.c_str(), "--port", gamePort.c_str(), "--portmms", mmsPort.c_str(),
                                  "--override_couchdb_server", "http://127.0.0.1:9/stats/", nullptr};
      int serverIn = -1, serverOut = -1;
      const pid_t serverPid = Spawn(work, serverArgv, serverIn, serverOut);
      std::string serverSeen;
      const bool linked = serverPid > 0 && WaitForText(serverOut, serverSeen, "as CouchDB stats source", LINK_LIMIT_MS);
      const double linkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      TMemory memory;
      if (linked)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        memory = ReadMemory(serverPid, program);
      }
      Stop(serverPid, SIGINT);
      close(serverIn);
      close(serverOut);
      close(mmsIn);  // the match-making server ends with its input
      Stop(mmsPid, SIGTERM);
      close(mmsOut);
      (void)!std::system(("rm -rf '" + work + "'").c_str());
      if (!linked || memory.RssKb == 0)
      {
        state.SkipWithError("the server did not link to match making");
        return;
      }
      state.SetIterationTime(linkSeconds);
      state.counters["rss_kB"] = double(memory.RssKb);
      state.counters["anon_kB"] = double(memory.AnonKb);
      state.counters["own_file_kB"] = double(memory.OwnFileKb);
      state.counters["lib_file_kB"] = double(memory.LibFileKb);
    }
  }
}

BENCHMARK(BM_Idle)->Name("Idle/Kovan::server")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
