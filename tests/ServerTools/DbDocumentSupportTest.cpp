/*
 * Checks the helpers that turn a database URI and outside names into URL parts: the server root
 * above the statistics database, a document name encoded as exactly one path segment or refused,
 * and arbitrary bytes escaped for one log line.
 */
#include <gtest/gtest.h>

#include <string>

#include "ServerTools/Headers/DbDocumentSupport.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  // Copies by size rather than up to the first zero byte, so gtest compares and prints the whole
  // estring.
  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }
}

// The accesser's URI names the statistics database; the other databases are its siblings.
TEST(DbDocumentSupportTest, ServerRootOfADatabaseUri)
{
  // The last path segment is dropped whether or not it ends in a slash, so the other databases sit
  // beside it; a URI with no path keeps its host and gains exactly one slash.
  const std::pair<const char*, const char*> cases[] = {
    {"http://127.0.0.1:5984/stats/", "http://127.0.0.1:5984/"},
    {"http://127.0.0.1:5984/stats", "http://127.0.0.1:5984/"},
    {"https://user:pw@db.example/couch/stats/", "https://user:pw@db.example/couch/"},
    {"http://db.example:5984/", "http://db.example:5984/"},
    {"http://db.example:5984", "http://db.example:5984/"},
  };
  for (const auto& [uri, root] : cases)
    EXPECT_EQ(Str(DbDocument::ServerRoot(estring(uri))), root) << uri;
}

TEST(DbDocumentSupportTest, NamesBecomeOneSegment)
{
  const std::pair<const char*, const char*> encoded[] = {
    {"player_one", "player_one"}, {"a/b", "a%2Fb"}, {"%2e%2e", "%252e%252e"}, {"a b?c#d", "a%20b%3Fc%23d"}, {"\xC3\xA9.~-", "%C3%A9.~-"}, {"...", "..."},
  };
  for (const auto& [name, segment] : encoded)
  {
    estring out;
    EXPECT_TRUE(DbDocument::EncodeNameSegment(estring(name), out)) << name;
    EXPECT_EQ(Str(out), segment) << name;
  }
  // Empty names, "." and ".." (though "..." passes) and any name starting with an underscore are
  // refused, and the output is emptied even when it held text, so a stale segment is never reused.
  for (const char* refused : {"", ".", "..", "_design/x", "_all_docs", "_"})
  {
    estring out("stale");
    EXPECT_FALSE(DbDocument::EncodeNameSegment(estring(refused), out)) << refused;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(Str(DbDocument::EscapeForLog("a\nb\x01")), "a\\nb\\x01");
  // Control bytes become \n or \xNN; a complete multi-byte sequence passes through, while a byte
  // that starts none, a lead byte not followed by its continuation, or a sequence cut off by the
  // end is escaped byte by byte.
  EXPECT_EQ(Str(DbDocument::EscapeForLog("caf\xC3\xA9 \xFF\xC3(\xE2\x82")), "caf\xC3\xA9 \\xFF\\xC3(\\xE2\\x82");
}
