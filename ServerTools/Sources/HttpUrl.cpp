#include "ServerTools/Headers/HttpUrl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ServerTools/Headers/CurlLibrary.h"

namespace Kovan
{
  namespace Network
  {
    namespace
    {
      constexpr size_t MAX_HOST_NAME_LENGTH_ = 253;
      constexpr size_t MAX_SCHEME_LENGTH_ = 40;  // libcurl's own bound
      constexpr size_t MAX_ANSWER_APART_ = 64 * 1024;

      std::string LowerUrlText_(std::string parText)
      {
        for (char& c : parText)
          if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        return parText;
      }

      // A part of a parsed URL, empty when libcurl has none; false when getting
      // it failed for another reason (an international name with no ASCII form).
      bool GetUrlPart_(const TCurlApi& parCurl, CURLU* parUrl, CURLUPart parPart, unsigned parFlags, std::string& outText)
      {
        outText.clear();
        char* text = nullptr;
        const CURLUcode code = parCurl.url_get(parUrl, parPart, &text, parFlags);
        if (code == CURLUE_OK && text != nullptr)
          outText = text;
        if (text != nullptr)
          parCurl.free(text);
        return code == CURLUE_OK || code == CURLUE_NO_PORT || code == CURLUE_NO_HOST;
      }

      // "[::1]" and "[fe80::1%25eth0]" are connected to as "::1" and "fe80::1".
      std::string WithoutBrackets_(const std::string& parHost)
      {
        if (parHost.empty() || parHost[0] != '[')
          return parHost;
        const size_t end = parHost.find_first_of("%]");
        return parHost.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      }

      struct TCurlUrlDeleter_
      {
        const TCurlApi* Curl;
        void operator()(CURLU* parUrl) const { Curl->url_cleanup(parUrl); }
      };
      using TCurlUrl_ = std::unique_ptr<CURLU, TCurlUrlDeleter_>;

      bool ParseUrl_(const TCurlApi& parCurl, const std::string& parText, TCurlUrl_& outUrl, std::string& outWhy)
      {
        outUrl = TCurlUrl_(parCurl.url(), TCurlUrlDeleter_{&parCurl});
        if (outUrl == nullptr)
        {
          outWhy = "out of memory";
          return false;
        }
        // The flags a transfer reads its URL with.
        const CURLUcode code = parCurl.url_set(outUrl.get(), CURLUPART_URL, parText.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
        if (code != CURLUE_OK)
        {
          outWhy = parCurl.url_strerror(code);
          return false;
        }
        return true;
      }

      uint16_t PortNumber_(const std::string& parText, uint16_t parDefault)
      {
        if (parText.empty())
          return parDefault;
        const unsigned long number = std::strtoul(parText.c_str(), nullptr, 10);
        return number <= 65535 ? uint16_t(number) : 0;
      }

      bool IsIPv4_(const std::string& parText)
      {
        in_addr address;
        return inet_pton(AF_INET, parText.c_str(), &address) == 1;
      }

      // An environment variable as libcurl reads one: an empty one is unset, so
      // the search goes on to the next name.
      const char* CurlGetEnv_(const char* parName)
      {
        const char* value = std::getenv(parName);
        return value != nullptr && value[0] != '\0' ? value : nullptr;
      }

      // Bytes that are no printable text, and "%", %-escaped.
      std::string EscapedForUrl_(const std::string& parText)
      {
        static const char digits[] = "0123456789ABCDEF";
        std::string escaped;
        for (const char c : parText)
        {
          const unsigned char byte = static_cast<unsigned char>(c);
          if (byte > ' ' && byte < 0x7F && byte != '%')
            escaped += c;
          else
          {
            escaped += '%';
            escaped += digits[byte >> 4];
            escaped += digits[byte & 15];
          }
        }
        return escaped;
      }

      // An address libcurl cannot read: nothing of it but its scheme, when it
      // opens with one as libcurl would take it (letters and then ":/"), since
      // any other part could be a password.
      std::string UnreadUrlForLog_(const std::string& parUrl)
      {
        size_t end = 0;
        if (!parUrl.empty() && std::isalpha(static_cast<unsigned char>(parUrl[0])))
        {
          end = 1;
          while (end < parUrl.size() && end < MAX_SCHEME_LENGTH_ &&
                 (std::isalnum(static_cast<unsigned char>(parUrl[end])) || parUrl[end] == '+' || parUrl[end] == '-' || parUrl[end] == '.'))
            ++end;
        }
        if (end == 0 || parUrl.compare(end, 2, ":/") != 0)
          return "(not shown)";
        return LowerUrlText_(parUrl.substr(0, end)) + ":(not shown)";
      }

      // libcurl's IPv4 range match: "10.0.0.0/8", or the address alone (no
      // length, or 0, or 32).
      bool AddressInRange_(const std::string& parHost, const std::string& parToken)
      {
        std::string network = parToken;
        unsigned bits = 0;
        const size_t slash = network.find('/');
        if (slash != std::string::npos)
        {
          bits = unsigned(std::atoi(network.c_str() + slash + 1));
          network.erase(slash);
        }
        in_addr host, range;
        if (bits > 32 || inet_pton(AF_INET, parHost.c_str(), &host) != 1 || inet_pton(AF_INET, network.c_str(), &range) != 1)
          return false;
        if (bits == 0 || bits == 32)
          return host.s_addr == range.s_addr;
        const uint32_t mask = 0xFFFFFFFFu << (32 - bits);
        return ((ntohl(host.s_addr) ^ ntohl(range.s_addr)) & mask) == 0;
      }
    }

    bool ReadHttpUrl(const std::string& parUrl, THttpUrlParts& outParts, std::string& outWhy)
    {
      if (parUrl.empty())
      {
        outWhy = "it is empty";
        return false;
      }
      const TCurlApi* curl = CurlIFP();
      if (curl == nullptr)
      {
        outWhy = "libcurl could not be loaded";
        return false;
      }
      TCurlUrl_ url(nullptr, TCurlUrlDeleter_{curl});
      if (!ParseUrl_(*curl, parUrl, url, outWhy))
        return false;
      std::string scheme;
      std::string host;
      std::string port;
      GetUrlPart_(*curl, url.get(), CURLUPART_SCHEME, 0, scheme);
      // A transfer converts an international name as this does, in the same
      // locale, and refuses the URL when it cannot.
      if (!GetUrlPart_(*curl, url.get(), CURLUPART_HOST, CURLU_PUNYCODE, host))
      {
        outWhy = "its international host name has no ASCII form here";
        return false;
      }
      GetUrlPart_(*curl, url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
      outParts.Scheme = LowerUrlText_(scheme);
      outParts.Host = WithoutBrackets_(host);
      outParts.Port = PortNumber_(port, 0);
      if (outParts.Host.empty())
      {
        outWhy = "it has no host";
        return false;
      }
      return true;
    }

    bool CheckConfiguredHttpUrl(const std::string& parUrl, std::string& outWhy)
    {
      THttpUrlParts parts;
      if (!ReadHttpUrl(parUrl, parts, outWhy))
        return false;
      if (parts.Scheme != "http" && parts.Scheme != "https")
      {
        outWhy = "its scheme is neither http nor https";
        return false;
      }
      // libcurl takes both, yet no connection can be made to port 0, and no
      // name over 253 characters (255 octets in the name servers' form) exists.
      if (parts.Port == 0)
      {
        outWhy = "its port is 0";
        return false;
      }
      const size_t nameLength = parts.Host.size() - (parts.Host.back() == '.' ? 1 : 0);
      if (nameLength > MAX_HOST_NAME_LENGTH_)
      {
        outWhy = "its host name is longer than 253 characters";
        return false;
      }
      return true;
    }

    namespace
    {
      // Whether this process runs one thread only (a fork then copies no lock
      // another thread holds).
      bool IsSingleThreaded_()
      {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr)
          return false;
        int count = 0;
        while (const dirent* entry = readdir(tasks))
          if (entry->d_name[0] != '.')
            ++count;
        closedir(tasks);
        return count == 1;
      }
    }

    namespace
    {
      // How long the start-up check's child may take, to answer and to end.
      constexpr std::chrono::milliseconds CHILD_BOUND_{5000};

      // How long a killed child is waited for. One a debugger traces becomes,
      // once killed, a zombie that only its tracer sees until the tracer
      // collects it or lets it go: it is left then, to its tracer, or to the
      // system once this process ignores SIGCHLD or has ended.
      constexpr std::chrono::milliseconds KILLED_BOUND_{1000};

      struct TChildToReap_
      {
        pid_t Pid;
        std::chrono::steady_clock::time_point Deadline;  // of its end, then of its kill's effect
        bool Killed = false;
      };

      // Waits for each child to end until its deadline, then kills it (SIGKILL
      // ends a stopped one too) and waits for it KILLED_BOUND_ more: nothing
      // waits on a child without a bound. Only a child that waitpid still knows
      // is signalled: once the system has reaped it (the server ignores
      // SIGCHLD) its number may be another process's.
      void ReapBy_(std::vector<TChildToReap_> parChildren)
      {
        while (!parChildren.empty())
        {
          const auto now = std::chrono::steady_clock::now();
          for (size_t i = 0; i < parChildren.size();)
          {
            TChildToReap_& child = parChildren[i];
            const pid_t reaped = waitpid(child.Pid, nullptr, WNOHANG);
            if (reaped < 0 && errno == EINTR)
              continue;
            if (reaped != 0 || (child.Killed && now >= child.Deadline))
            {
              parChildren.erase(parChildren.begin() + long(i));
              continue;
            }
            if (!child.Killed && now >= child.Deadline)
            {
              kill(child.Pid, SIGKILL);
              child.Killed = true;
              child.Deadline = now + KILLED_BOUND_;
            }
            ++i;
          }
          if (!parChildren.empty())
            poll(nullptr, 0, 1);
        }
      }

      void CloseRange_(unsigned parFirst, unsigned parLast)
      {
        if (parFirst > parLast || close_range(parFirst, parLast, 0) == 0)
          return;
        // Without the call (a kernel before 5.9), one by one up to the limit.
        rlimit limit = {};
        const unsigned end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? unsigned(limit.rlim_cur) : 65536u;
        for (unsigned fd = parFirst; fd <= parLast && fd < end; ++fd)
          close(int(fd));
      }

      // Run first in a child: it keeps only parChannel, its end of the pipe.
      // Copies of the server's sockets in a child that is stopped or traced
      // would keep its ports taken after the server has gone. Its standard
      // streams are /dev/null, so that nothing it opens takes their numbers.
      // The number parChannel now has; -1 when it could not be kept.
      int KeepOnly_(int parChannel)
      {
        if (parChannel <= STDERR_FILENO)
        {
          parChannel = fcntl(parChannel, F_DUPFD, STDERR_FILENO + 1);
          if (parChannel < 0)
            return -1;
        }
        const int null = open("/dev/null", O_RDWR);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        {
          if (null < 0)
            close(fd);
          else if (fd != null)
            dup2(null, fd);
        }
        if (null > STDERR_FILENO)
          close(null);
        const unsigned channel = unsigned(parChannel);
        CloseRange_(STDERR_FILENO + 1, channel - 1);
        CloseRange_(channel + 1, ~0u);
        return parChannel;
      }

      // Runs parWork in a short-lived child and hands back the text it made;
      // false when no child could give one (other threads run, as a child would
      // inherit their locks, or no pipe or process could be had), so that the
      // caller does the work itself.
      bool RunApart_(const std::function<std::string()>& parWork, std::string& outAnswer)
      {
        if (!IsSingleThreaded_())
          return false;
        int channel[2];
        if (pipe2(channel, O_CLOEXEC) != 0)
          return false;
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child < 0)
        {
          close(channel[0]);
          close(channel[1]);
          return false;
        }
        if (child == 0)
        {
          // A byte that says the answer is whole, then the answer; _exit runs
          // none of the parent's exit handlers.
          const int end = KeepOnly_(channel[1]);
          if (end < 0)
            _exit(1);
          const std::string answer = "1" + parWork();
          size_t sent = 0;
          while (sent < answer.size())
          {
            const ssize_t n = write(end, answer.data() + sent, answer.size() - sent);
            if (n <= 0 && errno != EINTR)
              break;
            sent += n > 0 ? size_t(n) : 0;
          }
          _exit(0);
        }
        close(channel[1]);
        std::string answer;
        char buffer[256];
        // The child only parses a string; a bound all the same, so that the
        // caller never hangs on it.
        for (;;)
        {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + CHILD_BOUND_ - std::chrono::steady_clock::now());
          pollfd ready = {channel[0], POLLIN, 0};
          const int polled = left.count() > 0 ? poll(&ready, 1, int(left.count())) : 0;
          if (polled < 0 && errno == EINTR)
            continue;
          if (polled <= 0)
            break;
          const ssize_t n = read(channel[0], buffer, sizeof(buffer));
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0 || answer.size() > MAX_ANSWER_APART_)
            break;
          answer.append(buffer, size_t(n));
        }
        close(channel[0]);
        ReapBy_({{child, started + CHILD_BOUND_, false}});
        if (answer.empty() || answer[0] != '1' || answer.size() > MAX_ANSWER_APART_)
          return false;
        outAnswer = answer.substr(1);
        return true;
      }
    }

    bool CheckConfiguredHttpUrlApart(const std::string& parUrl, std::string& outWhy)
    {
      std::string answer;
      if (parUrl.empty() || !RunApart_(
                              [&] {
                                std::string why;
                                return (CheckConfiguredHttpUrl(parUrl, why) ? "1" : "0") + why;
                              },
                              answer) ||
          answer.empty() || (answer[0] != '0' && answer[0] != '1'))
        return CheckConfiguredHttpUrl(parUrl, outWhy);
      outWhy = answer.substr(1);
      return answer[0] == '1';
    }

    std::string UrlForLog(const std::string& parUrl)
    {
      const TCurlApi* curl = CurlIFP();
      TCurlUrl_ url(nullptr, TCurlUrlDeleter_{curl});
      std::string why;
      if (curl == nullptr || parUrl.empty() || !ParseUrl_(*curl, parUrl, url, why))
        return UnreadUrlForLog_(parUrl);
      std::string scheme, user, password, options, host, port, path;
      GetUrlPart_(*curl, url.get(), CURLUPART_SCHEME, 0, scheme);
      GetUrlPart_(*curl, url.get(), CURLUPART_USER, 0, user);
      GetUrlPart_(*curl, url.get(), CURLUPART_PASSWORD, 0, password);
      GetUrlPart_(*curl, url.get(), CURLUPART_OPTIONS, 0, options);
      GetUrlPart_(*curl, url.get(), CURLUPART_HOST, 0, host);
      GetUrlPart_(*curl, url.get(), CURLUPART_PORT, 0, port);
      GetUrlPart_(*curl, url.get(), CURLUPART_PATH, 0, path);
      // libcurl ends a user and password at the first "@" before the path, so
      // that any other "@" is one it did not take as that end: the password
      // then holds it, and what libcurl read after the first one as host, port
      // and path ("rep:pass@word/more@db": host "word") may be the rest of the
      // password, or the whole of it when no user was read ("rep:31337/pw@db":
      // port 31337). Such an address shows its scheme only.
      const bool credentials = !user.empty() || !password.empty() || !options.empty();
      const size_t ats = size_t(std::count(parUrl.begin(), parUrl.end(), '@'));
      if (ats > (credentials ? 1u : 0u))
        return UnreadUrlForLog_(parUrl);
      std::string shown = LowerUrlText_(scheme) + "://";
      if (credentials)
        shown += "***@";
      // libcurl keeps a host %-decoded: it is escaped again, so that the line
      // reads back as an address. An IPv6 address's zone is left out.
      shown += EscapedForUrl_(host);
      if (!port.empty())
        shown += ":" + port;
      return shown + path;
    }

    namespace
    {
      // The match-making server, a peer, may send new addresses faster than
      // children read them: past this many waiting lines every one of them is
      // read here at once (libcurl then stays loaded, as after a transfer), since
      // the log must keep each line and keep them in order.
      constexpr size_t MAX_QUEUED_ = 256;

      bool WriteAll_(int parChannel, const char* parData, size_t parSize)
      {
        while (parSize > 0)
        {
          const ssize_t n = write(parChannel, parData, parSize);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            return false;
          parData += n;
          parSize -= size_t(n);
        }
        return true;
      }
    }

    TUrlsForLog::TUrlsForLog() : TUrlsForLog(TOptions()) {}

    TUrlsForLog::TUrlsForLog(const TOptions& parOptions) : FOptions(parOptions)
    {
      if (FOptions.IsCurlLoaded == nullptr)
        FOptions.IsCurlLoaded = &IsCurlLoaded;
    }

    TUrlsForLog::~TUrlsForLog() { Flush(); }

    void TUrlsForLog::Show(const std::string& parUrl, TShow parShow)
    {
      TEntry entry;
      entry.Url = parUrl;
      entry.Show = std::move(parShow);
      FQueue.push_back(std::move(entry));
      if (FChild == 0)
        StartChild_();
      else if (FQueue.size() > MAX_QUEUED_)
      {
        // What it has sent is taken first: a child that has answered all is
        // let end by itself, never signalled.
        const TChildState state = ReadAnswers_();
        EndChild_(state != TChildState::Done);
        ReadHere_();
      }
      Deliver_();
    }

    void TUrlsForLog::Pump()
    {
      Reap_();
      if (FChild != 0)
      {
        const TChildState state = ReadAnswers_();
        if (state != TChildState::Reading)
          EndChild_(state == TChildState::Failed);
        else if (std::chrono::steady_clock::now() - FChildStarted > FOptions.Bound)
          EndChild_(true);
      }
      Deliver_();
      if (FChild == 0 && !FQueue.empty())
      {
        StartChild_();
        Deliver_();
      }
    }

    void TUrlsForLog::Flush()
    {
      while (FChild != 0)
      {
        const TChildState state = ReadAnswers_();
        const auto left = FOptions.Bound - (std::chrono::steady_clock::now() - FChildStarted);
        if (state != TChildState::Reading || left <= left.zero())
        {
          EndChild_(state != TChildState::Done);
          break;
        }
        pollfd ready = {FChannel, POLLIN, 0};
        poll(&ready, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      ReadHere_();
      Deliver_();
      std::vector<TChildToReap_> ended;
      for (const TEndedChild& child : FEnded)
        ended.push_back({child.Pid, child.Started + FOptions.Bound, false});
      FEnded.clear();
      ReapBy_(std::move(ended));
    }

    // A repeat of the address just handed over takes its form, unless the child
    // was asked for it: its answers are matched to the entries in order.
    bool TUrlsForLog::CanBeShown_(const TEntry& parEntry) const
    {
      return parEntry.Known || (!parEntry.InBatch && FHasLast && parEntry.Url == FLastUrl);
    }

    void TUrlsForLog::Deliver_()
    {
      while (!FQueue.empty() && CanBeShown_(FQueue.front()))
      {
        TEntry entry = std::move(FQueue.front());
        FQueue.pop_front();
        if (!entry.Known)
          entry.Shown = FLastShown;
        FHasLast = true;
        FLastUrl = entry.Url;
        FLastShown = entry.Shown;
        entry.Show(entry.Shown);
      }
    }

    void TUrlsForLog::StartChild_()
    {
      // Every address not known yet, but one equal to the address before it.
      std::vector<TEntry*> batch;
      const std::string* previous = FHasLast ? &FLastUrl : nullptr;
      for (TEntry& entry : FQueue)
      {
        if (!entry.Known && (previous == nullptr || *previous != entry.Url))
          batch.push_back(&entry);
        previous = &entry.Url;
      }
      if (batch.empty())
        return;
      // Here when libcurl is loaded anyway, and when other threads run: the
      // child would inherit their locks.
      int channel[2];
      if (FOptions.IsCurlLoaded() || !IsSingleThreaded_() || pipe2(channel, O_CLOEXEC) != 0)
      {
        ReadHere_();
        return;
      }
      const pid_t child = fork();
      if (child < 0)
      {
        close(channel[0]);
        close(channel[1]);
        ReadHere_();
        return;
      }
      if (child == 0)
      {
        // Each form as its length (4 bytes, this machine's order) and its bytes;
        // _exit runs none of the parent's exit handlers.
        const int end = KeepOnly_(channel[1]);
        if (end < 0)
          _exit(1);
        for (const TEntry* entry : batch)
        {
          const std::string shown = UrlForLog(entry->Url);
          const uint32_t length = uint32_t(shown.size());
          if (!WriteAll_(end, reinterpret_cast<const char*>(&length), sizeof(length)) || !WriteAll_(end, shown.data(), shown.size()))
            _exit(1);
        }
        close(end);
        if (FOptions.ChildAnswered != nullptr)
          FOptions.ChildAnswered();
        _exit(0);
      }
      close(channel[1]);
      fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
      for (TEntry* entry : batch)
        entry->InBatch = true;
      FChild = child;
      FChannel = channel[0];
      FChildStarted = std::chrono::steady_clock::now();
      FAnswers.clear();
      ++FChildrenStarted;
    }

    TUrlsForLog::TChildState TUrlsForLog::ReadAnswers_()
    {
      char buffer[4096];
      for (;;)
      {
        const ssize_t n = read(FChannel, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
          return TChildState::Reading;
        if (n <= 0)
          return n == 0 ? TChildState::Done : TChildState::Failed;
        FAnswers.append(buffer, size_t(n));
        size_t used = 0;
        auto next = FQueue.begin();
        for (;;)
        {
          while (next != FQueue.end() && !(next->InBatch && !next->Known))
            ++next;
          if (next == FQueue.end())
            return FAnswers.size() == used ? TChildState::Done : TChildState::Failed;
          uint32_t length;
          if (FAnswers.size() - used < sizeof(length))
            break;
          std::memcpy(&length, FAnswers.data() + used, sizeof(length));
          if (length > MAX_ANSWER_APART_)
            return TChildState::Failed;
          if (FAnswers.size() - used - sizeof(length) < length)
            break;
          next->Shown.assign(FAnswers, used + sizeof(length), length);
          next->Known = true;
          used += sizeof(length) + length;
        }
        FAnswers.erase(0, used);
      }
    }

    // The child's unanswered addresses are read here, and so is everything
    // after them: libcurl is then loaded anyway. Only a child that waitpid
    // still knows is killed: the system may have reaped one that ended (the
    // server ignores SIGCHLD), and its number could be another process's.
    void TUrlsForLog::EndChild_(bool parKill)
    {
      bool unanswered = false;
      for (TEntry& entry : FQueue)
      {
        unanswered = unanswered || (entry.InBatch && !entry.Known);
        entry.InBatch = false;
      }
      if (parKill && waitpid(FChild, nullptr, WNOHANG) == 0)
        kill(FChild, SIGKILL);
      close(FChannel);
      FEnded.push_back({FChild, FChildStarted});
      FChild = 0;
      FChannel = -1;
      FAnswers.clear();
      if (unanswered)
        ReadHere_();
    }

    void TUrlsForLog::ReadHere_()
    {
      for (TEntry& entry : FQueue)
        if (!entry.Known && !entry.InBatch)
        {
          entry.Shown = UrlForLog(entry.Url);
          entry.Known = true;
        }
    }

    // ECHILD: the process ignores SIGCHLD, so the system reaped the child.
    void TUrlsForLog::Reap_()
    {
      for (size_t i = 0; i < FEnded.size();)
      {
        const pid_t reaped = waitpid(FEnded[i].Pid, nullptr, WNOHANG);
        if (reaped < 0 && errno == EINTR)
          continue;
        if (reaped == 0)
          ++i;
        else
          FEnded.erase(FEnded.begin() + long(i));
      }
    }

    bool IsExcludedFromProxy(const std::string& parHost, const char* parNoProxy)
    {
      if (parHost.empty() || parNoProxy == nullptr || parNoProxy[0] == '\0')
        return false;
      if (std::strcmp(parNoProxy, "*") == 0)
        return true;
      // Only an IPv4 address is matched as an address: libcurl sees an IPv6
      // literal without its brackets and matches it as a name, by its text.
      const bool ipv4 = IsIPv4_(parHost);
      std::string name = parHost;
      if (!ipv4 && name.back() == '.')
        name.pop_back();
      const char* p = parNoProxy;
      while (*p != '\0')
      {
        while (*p == ' ' || *p == '\t' || *p == ',')
          ++p;
        const char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',')
          ++end;
        std::string token(p, size_t(end - p));
        p = end;
        if (token.empty())
          continue;
        if (ipv4)
        {
          if (AddressInRange_(parHost, token))
            return true;
          continue;
        }
        if (token.back() == '.')
          token.pop_back();
        if (!token.empty() && token.front() == '.')
          token.erase(0, 1);
        if (token.size() > name.size())
          continue;
        // "example.com" matches itself and "www.example.com", not "nonexample.com".
        const size_t at = name.size() - token.size();
        if (strncasecmp(name.c_str() + at, token.c_str(), token.size()) == 0 && (at == 0 || name[at - 1] == '.'))
          return true;
      }
      return false;
    }

    THttpProxy ProxyFromEnvironment(const THttpUrlParts& parParts)
    {
      THttpProxy proxy;
      const char* noProxy = CurlGetEnv_("no_proxy");
      if (noProxy == nullptr)
        noProxy = CurlGetEnv_("NO_PROXY");
      if (IsExcludedFromProxy(parParts.Host, noProxy))
        return proxy;
      std::string variable = parParts.Scheme + "_proxy";
      const char* text = CurlGetEnv_(variable.c_str());
      // HTTP_PROXY is never read: a CGI program gets the request's "Proxy:"
      // header under that name.
      if (text == nullptr && variable != "http_proxy")
      {
        for (char& c : variable)
          if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        text = CurlGetEnv_(variable.c_str());
      }
      if (text == nullptr)
      {
        text = CurlGetEnv_("all_proxy");
        if (text == nullptr)
          text = CurlGetEnv_("ALL_PROXY");
      }
      if (text == nullptr)
        return proxy;
      proxy.Text = text;
      const TCurlApi* curl = CurlIFP();
      if (curl == nullptr)
        return proxy;
      TCurlUrl_ url(nullptr, TCurlUrlDeleter_{curl});
      std::string why;
      if (!ParseUrl_(*curl, proxy.Text, url, why))
        return proxy;
      std::string scheme;
      std::string host;
      std::string port;
      GetUrlPart_(*curl, url.get(), CURLUPART_SCHEME, 0, scheme);
      scheme = LowerUrlText_(scheme);
      const bool https = scheme == "https";
      const bool known = scheme == "http" || https || scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
                         scheme == "socks5h";
      if (!known || !GetUrlPart_(*curl, url.get(), CURLUPART_HOST, CURLU_URLDECODE | CURLU_PUNYCODE, host))
        return proxy;
      GetUrlPart_(*curl, url.get(), CURLUPART_PORT, 0, port);
      proxy.Host = WithoutBrackets_(host);
      proxy.Port = PortNumber_(port, https ? 443 : 1080);
      proxy.ResolvesTarget = scheme == "http" || https || scheme == "socks4a" || scheme == "socks5h";
      return proxy;
    }
  }
}
