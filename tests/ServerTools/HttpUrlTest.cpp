#include <gtest/gtest.h>

#include <string>

#include "ServerTools/Headers/HttpUrl.h"

using namespace Kovan::Network;

TEST(HttpUrlTest, SplitsHostAndPortAsATransferConnects)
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
    {"https://user:pa@ss@db.example.org:6984", "https", "db.example.org", 6984},
    {"http://[2001:db8::1]:5984/stats/", "http", "2001:db8::1", 5984},
    {"http://[::1]/x", "http", "::1", 80},
    {"http://127.0.0.1:10281?x=1", "http", "127.0.0.1", 10281},
    // As libcurl reads it: no scheme means http.
    {"db.example.org:5984/stats/", "http", "db.example.org", 5984},
    {"db.example.org/stats/?from=http://other.example.org/", "http", "db.example.org", 80},
  };
  for (const TCase& c : cases)
  {
    THttpUrlParts parts;
    std::string why;
    ASSERT_TRUE(SplitHttpUrl(c.Url, parts, why)) << c.Url << ": " << why;
    EXPECT_EQ(parts.Scheme, c.Scheme) << c.Url;
    EXPECT_EQ(parts.Host, c.Host) << c.Url;
    EXPECT_EQ(parts.Port, c.Port) << c.Url;
  }
}

TEST(HttpUrlTest, AConfiguredUrlThatCannotWorkSaysWhy)
{
  struct TCase
  {
    const char* Url;
    const char* Why;  // null: usable
  } cases[] = {
    {"https://results.example.org/recorddedicatedgame", nullptr},
    {"http://127.0.0.1:10281/recorddedicatedgame", nullptr},
    {"", "it is empty"},
    {"ftp://results.example.org/x", "its scheme \"ftp\" is neither http nor https"},
    {"file:///etc/passwd", "its scheme \"file\" is neither http nor https"},
    {"http:///recorddedicatedgame", "it has no host"},
    {"https://:443/x", "it has no host"},
    {"results.example.org/recorddedicatedgame", "it is not a URL (no \"http://\" or \"https://\")"},
    {"http://results.example.org:0/", "its port \"0\" is not a number from 1 to 65535"},
    {"http://results.example.org:99999/", "its port \"99999\" is not a number from 1 to 65535"},
    {"http://results.example.org:80a/", "its port \"80a\" is not a number from 1 to 65535"},
    {"http://results example.org/", "it holds a space or a control character"},
    {"http://[::1/", "its IPv6 address has no closing bracket"},
    {"://results.example.org/", "it has no scheme before \"://\""},
    {"results.example.org/x?to=http://y/", "it is not a URL (no \"http://\" or \"https://\")"},
  };
  for (const TCase& c : cases)
  {
    std::string why;
    EXPECT_EQ(CheckConfiguredHttpUrl(c.Url, why), c.Why == nullptr) << c.Url;
    if (c.Why != nullptr)
    {
      EXPECT_EQ(why, c.Why) << c.Url;
    }
  }
}
