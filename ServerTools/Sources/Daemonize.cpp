/*
 * Turns the calling process into a daemon. It forks and lets the parent exit, starts a new
 * session, points every standard descriptor at /dev/null and opens syslog under the service name.
 * It then takes an exclusive lock on /var/run/<service>.pid, writes its pid there and drops to the
 * given group and user. Every failure ends the process with status 1, reported on stderr before
 * syslog is open and to syslog afterwards. The lock descriptor stays open, so a second instance of
 * the same service fails at the lock and exits.
 */
#include "ServerTools/Headers/Daemonize.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      // openlog keeps the identity's pointer: it must outlive every log call.
      std::string gServiceIdentity_;

      // Used only before openlog, while stderr still reaches the caller. _exit skips atexit
      // handlers and the static destructors copied from the parent.
      [[noreturn]] void FailBeforeLog_(const char* parWhat)
      {
        const std::string text = std::string("DAEMON : erreur lors du ") + parWhat + " : " + std::strerror(errno) + "\n";
        const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
        _exit(1);
      }

      [[noreturn]] void Fail_()
      {
        closelog();
        _exit(1);
      }

      // close_range closes everything in one call. When it fails, each descriptor up to the table
      // size is closed one by one.
      void CloseEveryDescriptor_()
      {
        if (::close_range(0, ~0u, 0) == 0)
          return;
        for (int fd = getdtablesize(); fd >= 0; --fd)
          ::close(fd);
      }
    }

    void Daemonize(const estring& parUserName, const estring& parGroupName, const estring& parServiceName, const TDaemonSettings& parSettings)
    {
      const pid_t child = fork();
      if (child < 0)
        FailBeforeLog_("fork");
      if (child > 0)
        _exit(0);
      if (setsid() < 0)
        FailBeforeLog_("setsid");

      CloseEveryDescriptor_();
      // With 0, 1 and 2 closed, open takes the lowest free number, 0, and the two dups then get 1
      // and 2. So stdin, stdout and stderr all point at /dev/null.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0)
      {
        const int out = dup(null);
        const int err = dup(null);
        (void)out;
        (void)err;
      }
      // 027 removes group write and every permission for others from files created later, so the
      // 0640 pid file stays 0640.
      umask(027);

      gServiceIdentity_ = parServiceName.c_str();
      openlog(gServiceIdentity_.c_str(), LOG_PID, LOG_DAEMON);

      if (chdir("/") != 0)
      {
        syslog(LOG_CRIT, "Unable to change to / directory (%s)", std::strerror(errno));
        Fail_();
      }

      const std::string pidPath = std::string("/var/run/") + parServiceName.c_str() + ".pid";
      const int lockFile = ::open(pidPath.c_str(), O_RDWR | O_CREAT, 0640);
      if (lockFile < 0)
      {
        syslog(LOG_CRIT, "Unable to open lock file (%s) for write (%s)", pidPath.c_str(), std::strerror(errno));
        Fail_();
      }
      // F_TLOCK fails at once instead of waiting when another process holds the lock, so an
      // instance already running makes this one exit.
      if (lockf(lockFile, F_TLOCK, 0) != 0)
      {
        syslog(LOG_CRIT, "Unable to lock lock file (%s)", std::strerror(errno));
        Fail_();
      }
      // Only the holder of the lock empties the file: a longer earlier pid must not leave digits behind.
      if (ftruncate(lockFile, 0) != 0)
      {
        syslog(LOG_CRIT, "Unable to truncate lock file (%s)", std::strerror(errno));
        Fail_();
      }
      char pidText[16];
      // pwrite at offset 0 writes into the file just emptied; for example, pid 4321 gives the five
      // bytes "4321\n".
      const int pidLength = std::snprintf(pidText, 10, "%d\n", int(getpid()));
      if (pidLength <= 0 || pwrite(lockFile, pidText, size_t(pidLength), 0) != pidLength)
      {
        syslog(LOG_CRIT, "Unable to write to lock file (%s)", std::strerror(errno));
        Fail_();
      }
      if (fsync(lockFile) != 0)
      {
        syslog(LOG_CRIT, "Unable to flush lock file to disk (%s)", std::strerror(errno));
        Fail_();
      }
      // The descriptor stays open: the lock lasts as long as the process.

      errno = 0;
      // errno is cleared first because getgrnam returns null both for a missing group, leaving
      // errno at 0, and for a lookup error. getpwnam below is handled the same way.
      const group* groupEntry = getgrnam(parGroupName.c_str());
      if (groupEntry == nullptr)
      {
        if (errno == 0)
          syslog(LOG_CRIT, "Unable to get gid (group not found)");
        else
          syslog(LOG_CRIT, "Unable to get gid (%s)", std::strerror(errno));
        Fail_();
      }
      const gid_t gid = groupEntry->gr_gid;
      errno = 0;
      const passwd* userEntry = getpwnam(parUserName.c_str());
      if (userEntry == nullptr)
      {
        if (errno == 0)
          syslog(LOG_CRIT, "Unable to get uid (user not found)");
        else
          syslog(LOG_CRIT, "Unable to get uid (%s)", std::strerror(errno));
        Fail_();
      }
      const uid_t uid = userEntry->pw_uid;
      // The supplementary groups of the caller (root's, typically) must not survive the switch.
      if (initgroups(parUserName.c_str(), gid) != 0)
      {
        syslog(LOG_CRIT, "Unable to set groups (%s)", std::strerror(errno));
        Fail_();
      }
      // Order matters: initgroups and setgid need the privileges that setuid gives up, so the uid
      // changes last.
      if (setgid(gid) != 0)
      {
        syslog(LOG_CRIT, "Unable to set guid (%s)", std::strerror(errno));
        Fail_();
      }
      if (setuid(uid) != 0)
      {
        syslog(LOG_CRIT, "Unable to set uid (%s)", std::strerror(errno));
        Fail_();
      }

      // Changing uid makes the kernel mark the process non-dumpable. PR_SET_DUMPABLE turns core
      // dumps back on, and a failure here is only logged.
      if (parSettings.KeepCoreDumps && prctl(PR_SET_DUMPABLE, 1) != 0)
        syslog(LOG_INFO, "Unable to force core dumps (%s)", std::strerror(errno));
      syslog(LOG_INFO, "%s", "Daemonize succesful, service ready");
    }
  }
}
