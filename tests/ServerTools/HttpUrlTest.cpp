#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ServerTools/Headers/HttpUrl.h"

using namespace Kovan::Network;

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
    {"2001:db8::7", "2001:db8::/32", true},
    {"2001:db9::7", "2001:db8::/32", false},
    {"::1", "::1", true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IsExcludedFromProxy(c.Host, c.NoProxy), c.Excluded) << c.Host << " / " << (c.NoProxy != nullptr ? c.NoProxy : "(none)");
}

// The proxy a transfer takes from the environment, and the name it looks up for it.
TEST(HttpUrlTest, TheProxyIsTakenFromTheEnvironmentAsLibcurlTakesIt)
{
  const char* variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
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
    // An empty variable is no proxy, and all_proxy is not read then.
    {{{"http_proxy", ""}, {"all_proxy", "http://proxy.example.org"}}, "http://db.example.org/", "", "", 0, false},
    {{{"http_proxy", "http://proxy.example.org"}, {"no_proxy", "example.org"}}, "http://db.example.org/", "", "", 0, false},
    {{{"http_proxy", "http://proxy.example.org"}, {"NO_PROXY", "other.org"}}, "http://db.example.org/", "http://proxy.example.org",
     "proxy.example.org", 1080, true},
    // A proxy libcurl cannot use fails the transfer without a lookup.
    {{{"http_proxy", "gopher://proxy.example.org"}}, "http://db.example.org/", "gopher://proxy.example.org", "", 0, false},
  };
  for (const TCase& c : cases)
  {
    for (const char* variable : variables)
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
  for (const char* variable : variables)
    unsetenv(variable);
}
