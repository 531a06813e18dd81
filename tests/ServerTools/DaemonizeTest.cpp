/*
 * Runs Daemonize as root in forked children and checks the resulting daemon from outside. It
 * expects standard streams on /dev/null, working directory /, user nobody, a single given group,
 * no core dumps, umask 027, a session of its own, and a locked pid file in /var/run holding the
 * daemon's pid. The test process becomes a child subreaper, so orphaned daemons are reparented to
 * it and can be reaped. Each daemon writes a report into a temporary directory and waits for a
 * stop file. TSyslogCapture can stand in for the system log so the daemons' messages can be
 * checked.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ServerTools/Headers/Daemonize.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::ServerTools;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  std::string ReadFile(const std::string& parPath)
  {
    std::ifstream in(parPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Link(const std::string& parPath)
  {
    char target[512];
    // readlink does not terminate the text, so one byte is held back and n sets the length. On
    // error the link reads as empty.
    const ssize_t n = readlink(parPath.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
  }

  std::string GroupList(const gid_t* parGroups, int parCount)
  {
    std::string text;
    for (int i = 0; i < parCount; ++i)
      text += (i > 0 ? "," : "") + std::to_string(parGroups[i]);
    return text;
  }

  // The system log's socket, when the machine has none: the messages the daemons
  // send are read here. On a machine with a running system logger it is left alone.
  class TSyslogCapture
  {
  public:
    TSyslogCapture()
    {
      struct stat info;
      // Any existing /dev/log means a logger is present, so the capture stays inactive and Saw
      // fails once its limit passes.
      if (lstat("/dev/log", &info) == 0)
        return;
      // Non-blocking, so recv in Saw returns at once when no datagram is waiting.
      FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/dev/log");
      if (bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      {
        close(FFd);
        FFd = -1;
        return;
      }
      // The daemons log after dropping to nobody, so the socket must be writable by every user.
      chmod("/dev/log", 0666);
    }
    ~TSyslogCapture()
    {
      if (FFd >= 0)
      {
        close(FFd);
        unlink("/dev/log");
      }
    }
    bool Active() const { return FFd >= 0; }
    // Whether a message holding the text arrived within the limit.
    bool Saw(const std::string& parText, int parLimitMs = 5000)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parLimitMs);
      for (;;)
      {
        char buffer[2048];
        const ssize_t n = FFd >= 0 ? recv(FFd, buffer, sizeof buffer, 0) : -1;
        // Messages accumulate across calls, so a later Saw also matches text that arrived while an
        // earlier one was waiting. While nothing arrives, it polls every 10 ms until the limit.
        if (n > 0)
          FMessages += std::string(buffer, size_t(n)) + "\n";
        if (FMessages.find(parText) != std::string::npos)
          return true;
        if (n <= 0)
        {
          if (std::chrono::steady_clock::now() > deadline)
            return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    const std::string& Messages() const { return FMessages; }

  private:
    int FFd = -1;
    std::string FMessages;
  };

  // Daemon mode needs root: the pid file lives in /var/run and the ids change.
  std::string MissingRights()
  {
    if (geteuid() != 0)
      return "daemon mode needs root (the pid file is in /var/run and the user and group change); skipped";
    if (access("/var/run", W_OK) != 0)
      return "/var/run is not writable; skipped";
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
      return "the user nobody or the group nogroup is missing; skipped";
    return std::string();
  }

  // The exit status of the process, or -1 when it did not end in time.
  int WaitFor(pid_t parPid, int parLimitMs = 10000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parLimitMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
      int status = 0;
      // WNOHANG keeps each poll from blocking past the deadline. A process killed by a signal
      // reports -1, the same as a timeout.
      if (waitpid(parPid, &status, WNOHANG) == parPid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Any orphaned process that ends (the daemons come back to this process, a subreaper): (pid, status).
  std::pair<pid_t, int> WaitForAny(pid_t parExcept, int parLimitMs = 10000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parLimitMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
      int status = 0;
      // -1 with __WALL reaps any child, including reparented daemons. The first one to end that is
      // not parExcept is returned.
      const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
      if (pid > 0 && pid != parExcept)
        return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {-1, -1};
  }

  class DaemonizeTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      const std::string missing = MissingRights();
      if (!missing.empty())
        GTEST_SKIP() << missing;
      // As a subreaper, this process becomes the parent of descendants whose own parents exit, so
      // the daemons' pids can be waited for here.
      ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
      char dir[] = "/tmp/kov-daemon-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      FDir = dir;
      // Open to all users so the daemon, running as nobody, can write its report.
      chmod(FDir.c_str(), 0777);
      // The pid in the service name keeps concurrent runs from sharing a pid file.
      FService = "kovtest-daemon-" + std::to_string(getpid());
      FPidFile = "/var/run/" + FService + ".pid";
    }
    void TearDown() override
    {
      // A daemon still recorded here is killed and reaped so it cannot keep holding the pid file's
      // lock.
      if (FDaemon > 0)
      {
        kill(FDaemon, SIGKILL);
        WaitFor(FDaemon);
      }
      if (!FService.empty())
      {
        unlink(FPidFile.c_str());
        unlink(("/var/run/" + FService + "-nogroup.pid").c_str());
      }
      if (!FDir.empty())
        std::system(("rm -rf " + FDir).c_str());
    }

    // Runs Daemonize in a child; the daemon writes what it sees to parReport,
    // then waits until the stop file appears (30 s at most). The child's pid.
    pid_t StartDaemon(const std::string& parService, const std::string& parGroup, const std::string& parReport)
    {
      const std::string stopFile = FDir + "/stop";
      const pid_t child = fork();
      if (child != 0)
        return child;
      // The test expects the forked caller to end with status 0 and expects the code below to run
      // in the daemon, whose pid is the one in the pid file.
      Daemonize(estring("nobody"), estring(parGroup.c_str()), estring(parService.c_str()));
      char cwd[256] = "";
      if (getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
      gid_t groups[64];
      const int groupCount = getgroups(64, groups);
      // umask returns the previous mask, the one Daemonize left, and the report prints it in
      // octal, so 027 appears as umask=27.
      const mode_t mask = umask(0);
      std::ofstream report(parReport + ".tmp");
      report << "fd0=" << Link("/proc/self/fd/0") << "\nfd1=" << Link("/proc/self/fd/1") << "\nfd2=" << Link("/proc/self/fd/2") << "\ncwd=" << cwd
             << "\nuid=" << getuid() << "\ngid=" << getgid() << "\ngroups=" << GroupList(groups, groupCount) << "\ndumpable=" << prctl(PR_GET_DUMPABLE)
             << "\numask=" << std::oct << mask << "\npid=" << std::dec << getpid() << "\nsid=" << (getsid(0) == getpid()) << "\n";
      report.close();
      // The report is written under .tmp and then renamed, so the test, which polls for the file
      // to exist, never reads a half-written report.
      rename((parReport + ".tmp").c_str(), parReport.c_str());
      // 3000 waits of 10 ms limit the daemon to about 30 s if the stop file never appears.
      for (int i = 0; i < 3000 && access(stopFile.c_str(), F_OK) != 0; ++i)
        usleep(10000);
      // _exit skips the atexit handlers and static destructors of the test binary that fork copied
      // into this process.
      _exit(0);
    }

    std::string FDir, FService, FPidFile;
    pid_t FDaemon = -1;
  };
}

TEST_F(DaemonizeTest, DetachesLocksItsPidFileAndDropsRights)
{
  TSyslogCapture syslogCapture;
  const std::string report = FDir + "/report";
  const pid_t caller = StartDaemon(FService, "nogroup", report);
  EXPECT_EQ(WaitFor(caller), 0) << "the calling process ends with status 0";
  for (int i = 0; i < 1000 && access(report.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string seen = ReadFile(report);
  ASSERT_FALSE(seen.empty()) << "the daemon reported nothing" << syslogCapture.Messages();

  const std::string pidLine = ReadFile(FPidFile);
  FDaemon = pid_t(std::atoi(pidLine.c_str()));
  ASSERT_GT(FDaemon, 0);
  // The pid file must hold exactly the daemon's pid and a newline, and that pid must match the one
  // the daemon reported.
  EXPECT_EQ(pidLine, std::to_string(FDaemon) + "\n");
  EXPECT_NE(seen.find("pid=" + std::to_string(FDaemon) + "\n"), std::string::npos) << seen;
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  // The report's first lines must match in order: streams on /dev/null, cwd /, then the ids of
  // nobody and nogroup.
  const std::string expected = "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\ncwd=/\nuid=" + std::to_string(nobody->pw_uid) +
                               "\ngid=" + std::to_string(nogroup->gr_gid);
  EXPECT_EQ(seen.substr(0, expected.size()), expected) << seen;
  // Only the new group: none of the caller's (root's) supplementary groups.
  EXPECT_NE(seen.find("\ngroups=" + std::to_string(nogroup->gr_gid) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("dumpable=0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("umask=27\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sid=1\n"), std::string::npos) << seen;
  struct stat info;
  ASSERT_EQ(stat(FPidFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A second instance of the service fails at the lock and leaves the pid file as it was.
  const pid_t secondCaller = StartDaemon(FService, "nogroup", FDir + "/second");
  EXPECT_EQ(WaitFor(secondCaller), 0);
  // FDaemon is still running, so the first other descendant to end is the second daemon. It must
  // exit with status 1 without writing its report.
  const std::pair<pid_t, int> second = WaitForAny(FDaemon);
  EXPECT_GT(second.first, 0);
  EXPECT_EQ(second.second, 1) << "the second daemon must fail";
  EXPECT_EQ(ReadFile(FPidFile), pidLine);
  EXPECT_EQ(access((FDir + "/second").c_str(), F_OK), -1);

  // A group that does not exist.
  const pid_t thirdCaller = StartDaemon(FService + "-nogroup", "kov-no-such-group", FDir + "/third");
  EXPECT_EQ(WaitFor(thirdCaller), 0);
  EXPECT_EQ(WaitForAny(FDaemon).second, 1);

  if (syslogCapture.Active())
  {
    // Log lines take the form service[pid]: text, so this check also ties the success message to
    // FDaemon.
    EXPECT_TRUE(syslogCapture.Saw(FService + "[" + std::to_string(FDaemon) + "]: Daemonize succesful, service ready")) << syslogCapture.Messages();
    EXPECT_TRUE(syslogCapture.Saw("]: Unable to lock lock file (")) << syslogCapture.Messages();
    EXPECT_TRUE(syslogCapture.Saw(FService + "-nogroup[")) << syslogCapture.Messages();
    EXPECT_TRUE(syslogCapture.Saw("]: Unable to get gid (group not found)")) << syslogCapture.Messages();
  }
  else
    std::printf("the machine has a system logger: the daemon's log lines are not checked\n");

  // Stopped, the daemon lets go of the lock.
  std::ofstream(FDir + "/stop") << "stop";
  EXPECT_EQ(WaitFor(FDaemon), 0);
  FDaemon = -1;
  // Once the daemon is gone, a non-blocking lockf on the pid file must succeed, showing the lock
  // ended with the process. lockf needs the file open for writing, hence O_RDWR.
  const int fd = open(FPidFile.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lockf(fd, F_TLOCK, 0), 0);
  close(fd);
}
