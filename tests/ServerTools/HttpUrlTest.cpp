#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerTools/Headers/HttpUrl.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/Tracer.h"

using namespace Kovan::Network;

namespace
{
  const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

  ::testing::Environment* const sCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  // The names the transfers below may ask for, each pinned to an address of
  // its own, so that where a transfer connects tells which name it chose.
  struct TPin_
  {
    const char* Host;
    const char* Address;
  };
  const TPin_ PINS_[] = {{"db.test", "127.0.0.2"}, {"db.test.", "127.0.0.2"}, {"proxy.test", "127.0.0.3"}, {"other.test", "127.0.0.4"}};

  std::string PinnedAddress_(const std::string& parHost)
  {
    for (const TPin_& pin : PINS_)
      if (strcasecmp(parHost.c_str(), pin.Host) == 0)
        return pin.Address;
    return parHost;
  }

  int RecordConnect_(void* parWhere, curlsocktype, struct curl_sockaddr* parAddress)
  {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (parAddress->family == AF_INET)
    {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&parAddress->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      port = ntohs(in->sin_port);
    }
    else if (parAddress->family == AF_INET6)
    {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&parAddress->addr);
      inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
      port = ntohs(in->sin6_port);
    }
    *static_cast<std::string*>(parWhere) = std::string(text) + " " + std::to_string(port);
    return CURL_SOCKET_BAD;  // nothing is ever connected
  }

  // Where libcurl itself, reading the environment, connects for the URL:
  // "address port", or "fails" when it connects nowhere.
  std::string LibcurlConnects_(const std::string& parUrl)
  {
    CURL* easy = curl_easy_init();
    curl_slist* pins = nullptr;
    for (const TPin_& pin : PINS_)
      for (const char* port : {"80", "443", "1080", "3128"})
        pins = curl_slist_append(pins, (std::string(pin.Host) + ":" + port + ":" + pin.Address).c_str());
    std::string where;
    curl_easy_setopt(easy, CURLOPT_URL, parUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pins);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &RecordConnect_);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &where);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(pins);
    return where.empty() ? "fails" : where;
  }

  // Where a transfer connects with the proxy the server chose.
  std::string ServerConnects_(const std::string& parUrl)
  {
    THttpUrlParts parts;
    std::string why;
    if (!ReadHttpUrl(parUrl, parts, why))
      return "fails";
    const THttpProxy proxy = ProxyFromEnvironment(parts);
    if (proxy.Text.empty())
      return PinnedAddress_(parts.Host) + " " + std::to_string(parts.Port);
    if (proxy.Host.empty())
      return "fails";
    return PinnedAddress_(proxy.Host) + " " + std::to_string(proxy.Port);
  }
}

namespace
{
  // Whether this process runs one thread only, as the log's reader counts
  // them: it then reads in children. A thread just joined may still be listed
  // for a moment, so it is waited for, 2 s at most.
  bool IsSingleThreaded_()
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;)
    {
      int count = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        count += entry.path().filename().string()[0] != '.' ? 1 : 0;
      if (count == 1)
        return true;
      if (std::chrono::steady_clock::now() > until)
        return false;
      usleep(1000);
    }
  }

  bool CurlNotLoaded_() { return false; }

  // libcurl is loaded in this test program: a reader told it is not reads in
  // children as an idle server's does.
  TUrlsForLog::TOptions ApartOptions_(std::chrono::milliseconds parBound = std::chrono::milliseconds(5000))
  {
    TUrlsForLog::TOptions options;
    options.IsCurlLoaded = &CurlNotLoaded_;
    options.Bound = parBound;
    return options;
  }

  // Pumps until parDone, for 10 s at most.
  bool PumpUntil_(TUrlsForLog& parUrls, const std::function<bool()>& parDone)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!parDone())
    {
      if (std::chrono::steady_clock::now() > until)
        return false;
      parUrls.Pump();
      usleep(500);
    }
    return true;
  }
}

// Every form libcurl reads gives the host and port a transfer connects to.
TEST(HttpUrlTest, ReadsHostAndPortAsATransferDoes)
{
  struct TCase
  {
    const char* Url;
    const char* Scheme;
    const char* Host;
    uint16_t Port;
  } cases[] = {
    {"http://results.example.org/recorddedicatedgame", "http", "results.example.org", 80},
    {"HTTPS://Results.Example.org:8443/a?b#c", "https", "Results.Example.org", 8443},
    {"http://[2001:db8::1]:5984/stats/", "http", "2001:db8::1", 5984},
    {"http://[fe80::1%25eth0]:5984/stats/", "http", "fe80::1", 5984},
    {"http://127.0.0.1:10281?x=1", "http", "127.0.0.1", 10281},
    // One to three slashes after the scheme.
    {"http:/results.example.org:81/x", "http", "results.example.org", 81},
    {"http:///results.example.org:81/x", "http", "results.example.org", 81},
    // %-escapes in the host are decoded.
    {"http://%72esults.example.org/x", "http", "results.example.org", 80},
    {"http://user:Zq8pW@db.example.org:6984/", "http", "db.example.org", 6984},
    // No scheme: guessed.
    {"db.example.org:5984/stats/", "http", "db.example.org", 5984},
    {"db.example.org/stats/?from=http://other.example.org/", "http", "db.example.org", 80},
  };
  for (const TCase& c : cases)
  {
    THttpUrlParts parts;
    std::string why;
    ASSERT_TRUE(ReadHttpUrl(c.Url, parts, why)) << c.Url << ": " << why;
    EXPECT_EQ(parts.Scheme, c.Scheme) << c.Url;
    EXPECT_EQ(parts.Host, c.Host) << c.Url;
    EXPECT_EQ(parts.Port, c.Port) << c.Url;
  }
}

// An international name is looked up in the ASCII form a transfer converts it
// to, which depends on the locale as the transfer's conversion does.
TEST(HttpUrlTest, AnInternationalNameIsReadInItsAsciiFormWhereTheLocaleAllows)
{
  THttpUrlParts parts;
  std::string why;
  const char* url = "http://b\xC3\xBC" "cher.example/x";
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr)
  {
    ASSERT_TRUE(ReadHttpUrl(url, parts, why)) << why;
    EXPECT_EQ(parts.Host, "xn--bcher-kva.example");
  }
  std::setlocale(LC_CTYPE, "C");
  EXPECT_FALSE(ReadHttpUrl(url, parts, why));
  EXPECT_EQ(why, "its international host name has no ASCII form here");
  std::setlocale(LC_CTYPE, saved.c_str());
}

// Five labels of 60 characters (304 in all) and the longest a name can be:
// 253 characters, with or without its final dot.
const std::string LONG_NAME_URL_ = "http://" + std::string(60, 'a') + "." + std::string(60, 'b') + ".label" + std::string(55, 'c') + "." +
                                   std::string(60, 'd') + "." + std::string(60, 'e') + "/r";
const std::string LONGEST_NAME_URL_ = "http://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                      std::string(61, 'd') + "./r";

TEST(HttpUrlTest, AConfiguredUrlThatCannotWorkSaysWhyWithoutQuotingIt)
{
  struct TCase
  {
    const char* Url;
    bool Usable;
    const char* Secret;  // never in the reason
  } cases[] = {
    {"https://results.example.org/recorddedicatedgame", true, nullptr},
    {"http://127.0.0.1:10281/recorddedicatedgame", true, nullptr},
    {"http:///results.example.org:81/x", true, nullptr},
    {"results.example.org/recorddedicatedgame", true, nullptr},
    {"", false, nullptr},
    {"ftp://results.example.org/x", false, nullptr},
    {"file:///etc/passwd", false, nullptr},
    {"https://:443/x", false, nullptr},
    {"http://results.example.org:99999/", false, nullptr},
    {"http://results example.org/", false, nullptr},
    {"http://[::1/", false, nullptr},
    {"http://user:Zq8pW/x3@results.example.org/r", false, "Zq8pW"},
    {"http://user:Zq8pW?x3@results.example.org/r", false, "Zq8pW"},
    {"https://user:pa@ss@results.example.org/x", false, "pa@ss"},
    {"http://127.0.0.1:0/r", false, nullptr},
    {"http://user:Zq8pW@results.example.org:00/r", false, "Zq8pW"},
    {LONG_NAME_URL_.c_str(), false, "label"},
    {LONGEST_NAME_URL_.c_str(), true, nullptr},
  };
  for (const TCase& c : cases)
  {
    std::string why;
    EXPECT_EQ(CheckConfiguredHttpUrl(c.Url, why), c.Usable) << c.Url << ": " << why;
    // The same verdict read in a child process.
    std::string apart;
    EXPECT_EQ(CheckConfiguredHttpUrlApart(c.Url, apart), c.Usable) << c.Url;
    EXPECT_EQ(apart, why) << c.Url;
    EXPECT_EQ(why.empty(), c.Usable) << c.Url;
    if (c.Secret != nullptr)
    {
      EXPECT_EQ(why.find(c.Secret), std::string::npos) << why;
    }
  }
  // Forms libcurl reads that still cannot work name what is wrong.
  std::string why;
  EXPECT_FALSE(CheckConfiguredHttpUrl("http://127.0.0.1:0/r", why));
  EXPECT_EQ(why, "its port is 0");
  EXPECT_FALSE(CheckConfiguredHttpUrl(LONG_NAME_URL_, why));
  EXPECT_EQ(why, "its host name is longer than 253 characters");
}

// A log line shows an address as a transfer reads it, never its user or
// password, whatever form it takes; one libcurl cannot read shows only its scheme.
TEST(HttpUrlTest, AnAddressIsLoggedAsLibcurlReadsItWithoutItsCredentials)
{
  struct TCase
  {
    const char* Url;
    const char* Shown;
  } cases[] = {
    {"http://127.0.0.1:5984/stats", "http://127.0.0.1:5984/stats"},
    {"HTTPS://admin:hunter2@db.example.org:6984/db?key=hunter2#hunter2", "https://***@db.example.org:6984/db"},
    {"rep:hunter2@127.0.0.1:5984/stats/", "http://***@127.0.0.1:5984/stats/"},
    {"http:///rep:hunter2@127.0.0.1:5984/stats/", "http://***@127.0.0.1:5984/stats/"},
    {"http:/rep:hunter2@127.0.0.1:5984/stats/", "http://***@127.0.0.1:5984/stats/"},
    {"http://:hunter2@db.example.org/", "http://***@db.example.org/"},
    {"http://hunter2;AUTH=x@db.example.org/", "http://***@db.example.org/"},
    {"http://rep:hunter2@[fe80::1%25eth0]:5984/", "http://***@[fe80::1]:5984/"},
    {"file:///etc/passwd", "file:///etc/passwd"},
    {"db.example.org", "http://db.example.org/"},
    // What libcurl cannot read: its password would be anywhere in it.
    {"https://rep:hunter@2@db.example.org/x", "https:(not shown)"},
    {"http://rep:hunter2/x@db.example.org/", "http:(not shown)"},
    {"rep:hunter2@db example.org/", "(not shown)"},
    // An "@" libcurl does not take as the end of a user and password: what it
    // reads as host, port and path may be the password's, so only the scheme
    // shows. Read with no user: a password holding "/", "?" or "#" after an
    // empty or numeric head.
    {"http://rep:/S3cQq9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:31337/S3cQq9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:31337?S3cQq9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:#S3cQq9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://db.example.org:5984/a@b", "http:(not shown)"},
    // Read with a user: a password holding "@" and then "/", "?", "#" or a
    // port, in any form of the scheme; a user that is an e-mail address.
    {"http://rep:S3c@Kk9/Mm9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"https://rep:S3c@Ks9/Ms9@127.0.0.1:5984/stats/", "https:(not shown)"},
    {"HTTP://rep:S3c@Ku9/Mu9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http:///rep:S3c@Kt9/Mt9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"rep:S3c@Kn9/Mn9@127.0.0.1:5984/stats/", "(not shown)"},
    {"http://rep:S3c@Kp9:4321/Mp9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:S3c@Kq9?Mq9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:S3c@Kh9#Mh9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://ops@Ke9.example:31337/Me9@127.0.0.1:5984/stats/", "http:(not shown)"},
    {"http://rep:pw@db.example.org/x?mail=a@b", "http:(not shown)"},
    // Escaped, the same password is libcurl's and shows as any.
    {"http://rep:S3c%40Kk9%2FMm9@127.0.0.1:5984/stats/", "http://***@127.0.0.1:5984/stats/"},
    {"http://ops%40Ke9.example:31337%2FMe9@127.0.0.1:5984/stats/", "http://***@127.0.0.1:5984/stats/"},
    {"", "(not shown)"},
  };
  // The same read by the log's reader: here (libcurl is loaded) and at once,
  // and in children.
  // The lines are declared first: the readers hand theirs over until their end.
  std::vector<std::string> shownHere;
  std::vector<std::string> shownApart;
  TUrlsForLog here;
  TUrlsForLog apart(ApartOptions_());
  for (const TCase& c : cases)
  {
    EXPECT_EQ(UrlForLog(c.Url), c.Shown) << c.Url;
    const size_t before = shownHere.size();
    here.Show(c.Url, [&](const std::string& parShown) { shownHere.push_back(parShown); });
    EXPECT_EQ(shownHere.size(), before + 1) << c.Url;
    apart.Show(c.Url, [&](const std::string& parShown) { shownApart.push_back(parShown); });
  }
  EXPECT_EQ(here.ChildrenStarted(), 0u);
  ASSERT_TRUE(PumpUntil_(apart, [&] { return shownApart.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    EXPECT_EQ(shownHere[i], cases[i].Shown) << cases[i].Url;
    EXPECT_EQ(shownApart[i], cases[i].Shown) << cases[i].Url;
  }
  if (IsSingleThreaded_())
  {
    EXPECT_GT(apart.ChildrenStarted(), 0u);
  }
}

namespace
{
  std::string StatsUrl_(int parNumber) { return "rep:hunter2@db" + std::to_string(parNumber) + ".example.org:5984/stats/"; }
  std::string StatsUrlShown_(int parNumber) { return "http://***@db" + std::to_string(parNumber) + ".example.org:5984/stats/"; }

  // Starts a child on a new address and stops it before it answers (a child
  // that wins the race is let go, and another tried); its pid, 0 if none
  // could be stopped in time.
  int StopReadingChild_(TUrlsForLog& parUrls, std::vector<std::string>& outShown, int& ioNumber)
  {
    for (int attempt = 0; attempt < 50; ++attempt)
    {
      const size_t before = outShown.size();
      parUrls.Show(StatsUrl_(++ioNumber), [&](const std::string& parShown) { outShown.push_back(parShown); });
      const int child = parUrls.ReadingChild();
      if (child == 0 || kill(child, SIGSTOP) != 0)
        return 0;
      siginfo_t state = {};
      if (waitid(P_PID, id_t(child), &state, WSTOPPED | WEXITED | WNOWAIT) == 0 && state.si_code == CLD_STOPPED)
      {
        parUrls.Pump();
        if (parUrls.ReadingChild() == child)
          return child;
        kill(child, SIGCONT);
      }
      if (!PumpUntil_(parUrls, [&] { return outShown.size() == before + 1; }))
        return 0;
    }
    return 0;
  }
}

// A child that does not answer holds back no pass: later addresses queue
// behind it, and once it answers every line comes, in order, the addresses
// that came meanwhile read by one more child, a repeat by none.
TEST(HttpUrlTest, TheLogsReaderNeverWaitsForAChildAndKeepsTheLinesInOrder)
{
  if (!IsSingleThreaded_())
    GTEST_SKIP() << "other threads run in this test process: addresses are read here, by no child";
  std::vector<std::string> shown;  // before the reader, which shows lines until its end
  TUrlsForLog urls(ApartOptions_());
  int number = 0;
  const int child = StopReadingChild_(urls, shown, number);
  ASSERT_NE(child, 0);
  const int stopped = number;
  const size_t before = shown.size();
  const unsigned children = urls.ChildrenStarted();
  const int later[] = {stopped + 1, stopped + 2, stopped + 2, stopped + 3};
  for (const int n : later)
    urls.Show(StatsUrl_(n), [&](const std::string& parShown) { shown.push_back(parShown); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until)
  {
    urls.Pump();
    usleep(1000);
  }
  EXPECT_EQ(shown.size(), before);
  EXPECT_EQ(urls.ReadingChild(), child);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_TRUE(PumpUntil_(urls, [&] { return shown.size() == before + 5; }));
  EXPECT_EQ(shown[before], StatsUrlShown_(stopped));
  for (size_t i = 0; i < std::size(later); ++i)
    EXPECT_EQ(shown[before + 1 + i], StatsUrlShown_(later[i]));
  EXPECT_EQ(urls.ChildrenStarted(), children + 1);
}

// A child past its bound is killed (and reaped) and its addresses read here.
TEST(HttpUrlTest, TheLogsReaderKillsAChildThatDoesNotAnswerInTime)
{
  if (!IsSingleThreaded_())
    GTEST_SKIP() << "other threads run in this test process: addresses are read here, by no child";
  std::vector<std::string> shown;  // before the reader, which shows lines until its end
  TUrlsForLog urls(ApartOptions_(std::chrono::milliseconds(200)));
  int number = 0;
  const int child = StopReadingChild_(urls, shown, number);
  ASSERT_NE(child, 0);
  const size_t before = shown.size();
  urls.Show(StatsUrl_(number + 1), [&](const std::string& parShown) { shown.push_back(parShown); });
  ASSERT_TRUE(PumpUntil_(urls, [&] { return shown.size() == before + 2; }));
  EXPECT_EQ(shown[before], StatsUrlShown_(number));
  EXPECT_EQ(shown[before + 1], StatsUrlShown_(number + 1));
  EXPECT_EQ(urls.ReadingChild(), 0);
  urls.Flush();
  EXPECT_NE(kill(child, 0), 0);
}

namespace
{
  void StopAfterAnswering_() { raise(SIGSTOP); }

  // The process's state letter ('T' stopped, 't' traced, 'Z' ended and not
  // reaped); 0 when it is gone.
  char StateOf_(int parPid)
  {
    std::ifstream file("/proc/" + std::to_string(parPid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos || stat.rfind(')') + 2 >= stat.size())
      return 0;
    return stat[stat.rfind(')') + 2];
  }

  // What each of the process's descriptors names ("0 /dev/null", "5 socket:[123]").
  std::vector<std::string> DescriptorsOf_(int parPid)
  {
    std::vector<std::string> named;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(parPid) + "/fd", error))
      named.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), error).string());
    return named;
  }

  // A listening socket on loopback, as a server holds its ports.
  int ListeningSocket_()
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0))
    {
      close(fd);
      return -1;
    }
    return fd;
  }
}

// A child held once it has answered, before it ends (stopped from outside, or
// by a debugger), or held by a debugger before it answers, holds up nothing:
// past 256 waiting lines an answer given is taken and the child is not
// signalled; at the process's end it is killed once its bound has passed, and
// reaped, or left to the debugger holding it, every line in order. It holds
// none of the process's sockets meanwhile.
TEST(HttpUrlTest, AHeldChildHoldsUpNoEndAndNoSocket)
{
  struct TCase
  {
    const char* What;
    bool Traced;
    bool Answered;  // held after its answers; before them otherwise
    bool Overflow;  // past the 256-line bound while held
  } cases[] = {
    {"stopped after answering", false, true, false},
    {"stopped after answering, past the bound", false, true, true},
    {"traced after answering", true, true, false},
    {"traced after answering, past the bound", true, true, true},
    {"traced before answering", true, false, false},
  };
  std::string refused;  // why no debugger may attach here, once a row found it
  for (const TCase& c : cases)
  {
    if (!IsSingleThreaded_())
      GTEST_SKIP() << "other threads run in this test process: addresses are read here, by no child";
    if (c.Traced && !refused.empty())
      continue;
    // Before the reader, which shows lines until its end, on any way out of the row.
    std::vector<std::string> shown;
    const auto show = [&](const std::string& parShown) { shown.push_back(parShown); };
    const int listening = ListeningSocket_();
    ASSERT_GE(listening, 0);
    TUrlsForLog::TOptions options = ApartOptions_(std::chrono::milliseconds(300));
    if (c.Answered)
      options.ChildAnswered = &StopAfterAnswering_;
    auto urls = std::make_unique<TUrlsForLog>(options);
    int child = 0;
    int lines = 0;  // the addresses shown so far, each new one numbered on
    if (c.Answered)
    {
      lines = 1;
      urls->Show(StatsUrl_(1), show);
      child = urls->ReadingChild();
      ASSERT_NE(child, 0) << c.What;
      siginfo_t state = {};
      ASSERT_EQ(waitid(P_PID, id_t(child), &state, WSTOPPED | WEXITED | WNOWAIT), 0);
      ASSERT_EQ(state.si_code, CLD_STOPPED) << c.What;
    }
    else
    {
      child = StopReadingChild_(*urls, shown, lines);
      ASSERT_NE(child, 0) << c.What;
    }
    // The debugger's own time is up after 10 s: an end still waiting then goes on.
    std::unique_ptr<Kovan::Testing::TTracer> tracer;
    if (c.Traced)
    {
      tracer = std::make_unique<Kovan::Testing::TTracer>(child, std::chrono::seconds(10));
      if (!tracer->Holds())
      {
        // Only the rows a debugger holds are skipped; the reader's end reaps
        // the child, killed so that the end need not wait for its bound.
        kill(child, SIGKILL);
        close(listening);
        refused = tracer->Why();
        continue;
      }
    }
    // Held before its answers, it may not have run yet at all.
    if (c.Answered)
    {
      for (const std::string& descriptor : DescriptorsOf_(child))
        EXPECT_LE(std::stoi(descriptor), 2) << c.What << ": the child holds " << descriptor;
    }
    close(listening);
    if (c.Overflow)
    {
      for (lines = 2; lines <= 257; ++lines)
        urls->Show(StatsUrl_(lines), show);
      lines = 257;
    }
    else if (c.Answered)
    {
      ASSERT_TRUE(PumpUntil_(*urls, [&] { return !shown.empty(); })) << c.What;
    }
    if (c.Answered)
    {
      EXPECT_EQ(urls->ReadingChild(), 0) << c.What;
      const char state = StateOf_(child);
      EXPECT_TRUE(state == 'T' || state == 't') << c.What << ": a child that had answered was signalled (" << state << ")";
    }
    // A stopped child is continued if the end still waits after 10 s, so that the test ends.
    std::atomic<bool> done{false};
    std::atomic<bool> continued{false};
    std::thread watchdog;
    if (!c.Traced)
      watchdog = std::thread([&] {
        for (int i = 0; i < 1000 && !done; ++i)
          usleep(10000);
        if (!done)
        {
          continued = true;
          kill(child, SIGCONT);
        }
      });
    urls.reset();
    done = true;
    if (watchdog.joinable())
      watchdog.join();
    EXPECT_FALSE(continued) << "the end waited for the stopped child: " << c.What;
    if (c.Traced)
    {
      EXPECT_TRUE(tracer->StillHolding()) << "the end waited for the debugger: " << c.What;
      EXPECT_EQ(StateOf_(child), 'Z') << "not killed: " << c.What;
      // Let go by the debugger, the killed child is this process's to reap.
      tracer->Release();
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child) << c.What;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.What;
    }
    EXPECT_NE(kill(child, 0), 0) << "not reaped: " << c.What;
    ASSERT_EQ(shown.size(), size_t(lines)) << c.What;
    for (int n = 1; n <= lines; ++n)
      EXPECT_EQ(shown[size_t(n - 1)], StatsUrlShown_(n)) << c.What;
  }
  if (!refused.empty())
    GTEST_SKIP() << "the rows a debugger holds: " << refused;
}

// A burst of new addresses, as a peer may send, costs few children, and every
// line comes, in order, the last ones by the process's end.
TEST(HttpUrlTest, TheLogsReaderTakesABurstInFewChildren)
{
  constexpr int COUNT = 500;
  std::vector<std::string> shown;
  {
    TUrlsForLog urls(ApartOptions_());
    for (int n = 0; n < COUNT; ++n)
    {
      urls.Show(StatsUrl_(n), [&](const std::string& parShown) { shown.push_back(parShown); });
      urls.Pump();
    }
    EXPECT_LT(urls.ChildrenStarted(), unsigned(COUNT / 10));
    if (IsSingleThreaded_())
    {
      EXPECT_GT(urls.ChildrenStarted(), 0u);
    }
  }
  ASSERT_EQ(shown.size(), size_t(COUNT));
  for (int n = 0; n < COUNT; ++n)
    EXPECT_EQ(shown[size_t(n)], StatsUrlShown_(n));
}

TEST(HttpUrlTest, NoProxyMatchesAsLibcurlDoes)
{
  struct TCase
  {
    const char* Host;
    const char* NoProxy;
    bool Excluded;
  } cases[] = {
    {"db.example.org", nullptr, false},
    {"db.example.org", "", false},
    {"db.example.org", "*", true},
    {"db.example.org", "example.org", true},
    {"db.example.org", ".example.org", true},
    {"db.example.org", "other.org, example.org.", true},
    {"example.org", "example.org", true},
    {"notexample.org", "example.org", false},
    {"db.example.org.", "DB.Example.org", true},
    {"10.1.2.3", "10.0.0.0/8", true},
    {"10.1.2.3", "10.1.2.4", false},
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.0.0/16", true},
    {"10.1.2.3", "10.1.0.0/33", false},
    // IPv6 addresses are matched by their text.
    {"::1", "::1", true},
    {"::1", "::1/128", false},
    {"::1", "0::1", false},
    {"2001:db8::7", "2001:db8::/32", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IsExcludedFromProxy(c.Host, c.NoProxy), c.Excluded) << c.Host << " / " << (c.NoProxy != nullptr ? c.NoProxy : "(none)");
}

// The proxy a transfer takes from the environment, and the name it looks up for it.
TEST(HttpUrlTest, TheProxyIsTakenFromTheEnvironmentAsLibcurlTakesIt)
{
  struct TCase
  {
    std::vector<std::pair<const char*, const char*>> Environment;
    const char* Url;
    const char* Text;  // "" for none
    const char* Host;
    uint16_t Port;
    bool ResolvesTarget;
  } cases[] = {
    {{}, "http://db.example.org/", "", "", 0, false},
    {{{"http_proxy", "http://proxy.example.org:3128"}}, "http://db.example.org/", "http://proxy.example.org:3128", "proxy.example.org", 3128, true},
    // HTTP_PROXY is never read; the others are in either case.
    {{{"HTTP_PROXY", "http://proxy.example.org:3128"}}, "http://db.example.org/", "", "", 0, false},
    {{{"HTTPS_PROXY", "proxy.example.org"}}, "https://db.example.org/", "proxy.example.org", "proxy.example.org", 1080, true},
    {{{"https_proxy", "https://proxy.example.org"}}, "https://db.example.org/", "https://proxy.example.org", "proxy.example.org", 443, true},
    {{{"all_proxy", "socks5://[::1]:1080"}}, "http://db.example.org/", "socks5://[::1]:1080", "::1", 1080, false},
    {{{"ALL_PROXY", "socks5h://%70roxy.example.org:9050"}}, "http://db.example.org/", "socks5h://%70roxy.example.org:9050", "proxy.example.org",
     9050, true},
    // An empty variable is unset: the next one is read.
    {{{"http_proxy", ""}, {"all_proxy", "http://proxy.example.org"}}, "http://db.example.org/", "http://proxy.example.org", "proxy.example.org", 1080,
     true},
    {{{"http_proxy", "http://proxy.example.org"}, {"no_proxy", ""}, {"NO_PROXY", "example.org"}}, "http://db.example.org/", "", "", 0, false},
    {{{"http_proxy", "http://proxy.example.org"}, {"no_proxy", "example.org"}}, "http://db.example.org/", "", "", 0, false},
    {{{"http_proxy", "http://proxy.example.org"}, {"NO_PROXY", "other.org"}}, "http://db.example.org/", "http://proxy.example.org",
     "proxy.example.org", 1080, true},
    // A proxy libcurl cannot use fails the transfer without a lookup.
    {{{"http_proxy", "gopher://proxy.example.org"}}, "http://db.example.org/", "gopher://proxy.example.org", "", 0, false},
  };
  for (const TCase& c : cases)
  {
    for (const char* variable : PROXY_VARIABLES)
      unsetenv(variable);
    for (const auto& [name, value] : c.Environment)
      setenv(name, value, 1);
    THttpUrlParts parts;
    std::string why;
    ASSERT_TRUE(ReadHttpUrl(c.Url, parts, why)) << why;
    const THttpProxy proxy = ProxyFromEnvironment(parts);
    EXPECT_EQ(proxy.Text, c.Text) << c.Url;
    EXPECT_EQ(proxy.Host, c.Host) << c.Text;
    EXPECT_EQ(proxy.Port, c.Port) << c.Text;
    EXPECT_EQ(proxy.ResolvesTarget, c.ResolvesTarget) << c.Text;
  }
  for (const char* variable : PROXY_VARIABLES)
    unsetenv(variable);
}

// The proxy, or none, that the server hands a transfer is the one libcurl would
// have taken from the same environment itself, for every URL form.
TEST(HttpUrlTest, TheProxyChosenIsTheOneLibcurlChoosesFromTheSameEnvironment)
{
  const std::vector<std::vector<std::pair<const char*, const char*>>> environments = {
    {},
    {{"http_proxy", "http://proxy.test:3128"}, {"https_proxy", "proxy.test:3128"}},
    {{"HTTP_PROXY", "http://proxy.test:3128"}, {"HTTPS_PROXY", "http://proxy.test:3128"}},
    {{"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", "proxy.test:3128"}, {"all_proxy", "http://other.test:3128"}},
    {{"all_proxy", ""}, {"ALL_PROXY", "socks5://proxy.test"}},
    {{"all_proxy", "socks://proxy.test"}},
    {{"all_proxy", "socks4a://proxy.test:3128"}, {"no_proxy", "other.test"}},
    {{"https_proxy", "https://proxy.test"}, {"http_proxy", "gopher://proxy.test"}},
    {{"http_proxy", "http://[::1"}, {"https_proxy", "ftp://proxy.test"}},
    {{"http_proxy", "http://proxy.test:3128"}, {"no_proxy", ""}, {"NO_PROXY", "db.test"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "*"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "*, other.test"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"NO_PROXY", ".test."}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "xdb.test b.test,,  DB.TEST"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "10.0.0.0/8"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "10.1.2.4,10.1.2.0/33, ::1"}},
    {{"all_proxy", "http://proxy.test:3128"}, {"no_proxy", "::1/128,0::1, 2001:db8::/32,fe80::1"}},
  };
  const char* urls[] = {"http://db.test/", "https://db.test/x", "HTTP://DB.Test./", "db.test:3128/", "http://10.1.2.3/", "http://[::1]/",
                        "https://[2001:db8::7]/", "http://[fe80::1%25lo]/"};
  for (const auto& environment : environments)
  {
    for (const char* variable : PROXY_VARIABLES)
      unsetenv(variable);
    std::string shown;
    for (const auto& [name, value] : environment)
    {
      setenv(name, value, 1);
      shown += std::string(name) + "=" + value + " ";
    }
    for (const char* url : urls)
      EXPECT_EQ(ServerConnects_(url), LibcurlConnects_(url)) << shown << url;
  }
  for (const char* variable : PROXY_VARIABLES)
    unsetenv(variable);
}
