// The statistics database's address, with a user and password in it, in the
// forms libcurl reads, on the real server program: pouchdb-server holds the
// documents, the scripted match-making server hands the address (or the
// override flag names it), scripted python3 clients log in. Whatever form it
// takes, its password reaches neither the log nor standard output, and logins
// read their statistics wherever libcurl can use the address.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TestSupport/ServerWithPeers.h"

namespace
{
  struct TStatsAddress
  {
    const char* Name;    // the case's, for test lists
    const char* Prefix;  // before "127.0.0.1:PORT/stats/"
    const char* Secret;  // its password, said nowhere
    bool FromMms;        // handed by the match-making server, else the override flag
    const char* Said;    // the line that names the source, "%W" where "127.0.0.1:PORT/stats/" goes
    const char* Login;   // what a login with statistics gets
  };
  void PrintTo(const TStatsAddress& parCase, std::ostream* parOut) { *parOut << parCase.Name; }

  class StatisticsAddressProgramTest : public Kovan::Testing::ServerWithPeersTest, public ::testing::WithParamInterface<TStatsAddress>
  {
  protected:
    // A user the database knows, so that a login with its password reads as any.
    static void SetUpTestSuite()
    {
      ServerWithPeersTest::SetUpTestSuite();
      sPouchReady = sPouchReady && Kovan::Testing::JsonRequest("PUT", sPouch->Url("_users/org.couchdb.user:rep"),
                                                               R"({"name": "rep", "password": "S3cIi9", "roles": [], "type": "user"})")
                                       .Status == 201;
    }
  };
}

TEST_P(StatisticsAddressProgramTest, ItsPasswordIsNeverShownAndLoginsReadTheirStatisticsWhereLibcurlCanUseIt)
{
  const TStatsAddress address = GetParam();
  const std::string url = sPouch->Url("stats/");
  const std::string where = url.substr(url.find("://") + 3);  // "127.0.0.1:PORT/stats/"
  FStatsUrl = address.Prefix + where;
  FStatsUrlFromMms = address.FromMms;
  ASSERT_NO_FATAL_FAILURE(Start(""));
  std::string said = address.Said;
  if (said.find("%W") != std::string::npos)
    said.replace(said.find("%W"), 2, where);
  EXPECT_NE(Log().find(said), std::string::npos) << Log();
  EXPECT_EQ(LoginOutcome("first", 101), address.Login) << Log();
  QuitCleanly();
  EXPECT_EQ(Log().find(address.Secret), std::string::npos) << Log();
  EXPECT_EQ(FServer->All().find(address.Secret), std::string::npos) << FServer->All();
}

INSTANTIATE_TEST_SUITE_P(
  Forms, StatisticsAddressProgramTest,
  ::testing::Values(
    // No scheme: libcurl takes it as http, with "rep:S3cIi9" its user and password.
    TStatsAddress{"NoScheme", "rep:S3cIi9@", "S3cIi9", false, "Using http://***@%W as CouchDB stats source", "admitted"},
    // A third slash after the scheme.
    TStatsAddress{"ThreeSlashes", "http:///rep:S3cIi9@", "S3cIi9", true, "Using http://***@%W as CouchDB stats source", "admitted"},
    TStatsAddress{"ThreeSlashesSaid", "http:///rep:S3cIi9@", "S3cIi9", true, "Stats URL for game http://***@%W\n", "admitted"},
    // One slash: refused from the match-making server (statistics are off, so
    // logins are refused), shown all the same as libcurl reads it.
    TStatsAddress{"OneSlash", "http:/rep:S3cIi9@", "S3cIi9", true,
                  "Refusing CouchDB stats source http://***@%W received from match making server (reason : it does not open with http:// or "
                  "https://), statistics are off",
                  "refused 20"},
    // A password holding "/" after an empty or numeric head: libcurl reads the
    // user as the host, the head as a port and the rest as a path, so the
    // address never works; shown without port and path.
    TStatsAddress{"SlashAfterEmptyHead", "http://localhost:/S3cQq9@", "S3cQq9", true,
                  "Using http://localhost/(not shown) as CouchDB stats source", "refused 20"},
    TStatsAddress{"SlashAfterNumericHead", "http://localhost:31337/S3cQq9@", "S3cQq9", false,
                  "Using http://localhost/(not shown) as CouchDB stats source", "refused 20"},
    // A form libcurl cannot read (a second "@"): nothing but its scheme.
    TStatsAddress{"Unreadable", "http://rep:S3c@Ii9@", "S3c@Ii9", false, "Using http:(not shown) as CouchDB stats source", "refused 20"}),
  [](const ::testing::TestParamInfo<TStatsAddress>& parInfo) { return std::string(parInfo.param.Name); });
