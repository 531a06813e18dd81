/*
 * Tests the requests that read and write one user's document in a PouchDB server started once per
 * suite. The read request lowers the user name in its URL, the write keeps it as given, both
 * percent-escape their path parts, and refused names give an empty URL. A read's members, in the
 * database's own order, are passed back to a write through a typed view. The write's generated
 * document must equal the stored text except for the changed value. FRunner runs requests and
 * returns listener events such as "done" and "fail:N", while InterpretRequestResult is also fed
 * canned HTTP answers through a TOperationOnDatabase.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <yajl/yajl_tree.h>

#include <memory>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestUserInfos.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/PouchDbFixture.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::JsonRequest;
using Kovan::Testing::TDatabaseRunner;
using Events = std::vector<std::string>;
using TMember = KovPair<estring, yajl_val>;

namespace
{
  // Created during static initialisation, before any test runs; the pointers are kept only so the
  // calls are made.
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  [[maybe_unused]] auto* gCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  // Copies by size rather than up to a NUL, so the whole estring is compared.
  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  std::vector<TMember> Members(const TUserInfosMap& parMap)
  {
    std::vector<TMember> members;
    for (const auto& entry : parMap)
      members.emplace_back(entry.first, entry.second);
    return members;
  }
  // The view borrows the vector's buffer, so it is valid only while that vector is neither resized
  // nor destroyed.
  TTypedMemoryView<const TMember> View(const std::vector<TMember>& parMembers) { return {parMembers.data(), parMembers.size()}; }

  class DbRequestUserInfosTest : public Kovan::Testing::TPouchDbFixture
  {
  protected:
    // The tests write to the userdb database.
    static void SetUpTestSuite() { StartPouch({"stats", "userdb"}); }
  };
}

TEST(DbRequestUserInfosUrls, ReadLowersTheNameWriteKeepsIt)
{
  const estring stats("http://h:1/stats/");
  // Only the scheme, host and port of the stats URL are kept, and the database name replaces its
  // path: "Some_User" is read from "some_user".
  EXPECT_EQ(Str(TDbRequestGetUserInfos(estring("userdb"), estring("Some_User")).GetURLRequest(stats)), "http://h:1/userdb/some_user");
  TDbRequestSetUserInfos write(estring("userdb"), estring("Some_User"), {});
  EXPECT_EQ(Str(write.GetDocument()), "{}");
  EXPECT_EQ(Str(write.GetURLRequest(stats)), "http://h:1/userdb/Some_User");
  // The space becomes %20 and the slash %2F, so a user name cannot add a path segment.
  EXPECT_EQ(Str(TDbRequestGetUserInfos(estring("user db"), estring("a/b")).GetURLRequest(stats)), "http://h:1/user%20db/a%2Fb");
  // Refused names address nothing.
  EXPECT_EQ(Str(TDbRequestGetUserInfos(estring("userdb"), estring("_design/x")).GetURLRequest(stats)), "");
  EXPECT_EQ(Str(TDbRequestGetUserInfos(estring("_users"), estring("x")).GetURLRequest(stats)), "");
  TDbRequestSetUserInfos hostile(estring("userdb"), estring(".."), {});
  EXPECT_EQ(Str(hostile.GetURLRequest(stats)), "");
}

TEST_F(DbRequestUserInfosTest, WholeDocumentRoundTripKeepsOrderAndNumbers)
{
  const std::string body = R"({"zeta":"first","ratio":1.50,"big":12345678901234567890,"exp":1E3,"nested":{"b":[1,2.0,{"c":null}],"a":true},)"
                           R"("off":false,"none":null,"name":"Zo\u00e9 \"q\""})";
  // The unusual number texts (1.50, a 20-digit integer, 1E3) check that numbers pass through as
  // text, not as converted values.
  ASSERT_EQ(JsonRequest("PUT", sPouch->Url("userdb/some_user"), body).Status, 201);

  // The document as the database serialises it (compact, its own member order and number texts).
  const std::string original = JsonRequest("GET", sPouch->Url("userdb/some_user")).Body;
  TDbRequestGetUserInfos read(estring("userdb"), estring("Some_User"));
  EXPECT_EQ(FRunner->Run({&read}), (Events{"done"}));
  std::vector<TMember> members = Members(read.GetUserInfos());
  // The 8 members sent, plus the _id and _rev the database adds, make 10.
  ASSERT_EQ(members.size(), 10u);
  EXPECT_EQ(Str(members[0].first), "zeta");
  EXPECT_EQ(Str(members[9].first), "_rev");

  // Written back with one member changed: the same text but for that value.
  yajl_val replacement = yajl_tree_parse(R"("second")", nullptr, 0);
  // Only the value pointer is swapped, so replacement must stay alive until the last write that
  // uses members, and it is freed there.
  members[0].second = replacement;
  TDbRequestSetUserInfos write(estring("userdb"), estring("some_user"), View(members));
  // The database's reply ends in a newline that the generated document lacks. The 7 characters of
  // "first" with quotes are replaced by "second".
  std::string expected = original.substr(0, original.find_last_not_of('\n') + 1);
  expected.replace(expected.find("\"first\""), 7, "\"second\"");
  EXPECT_EQ(Str(write.GetDocument()), expected);
  EXPECT_EQ(FRunner->Run({&write}), (Events{"done"}));

  // The stored document has the new value and the same member order.
  const std::string stored = JsonRequest("GET", sPouch->Url("userdb/some_user")).Body;
  // The database normalises 1.50 to 1.5 when storing, so only this prefix is compared.
  EXPECT_EQ(stored.rfind(R"({"zeta":"second","ratio":1.5,"big":)", 0), 0u) << stored;
  EXPECT_LT(stored.find("\"nested\""), stored.find("\"name\""));

  // The same write again carries a stale revision: the database refuses it.
  TDbRequestSetUserInfos stale(estring("userdb"), estring("some_user"), View(members));
  // members still carry the first _rev, which the previous write superseded, so the conflict is
  // reported as fail:3.
  EXPECT_EQ(FRunner->Run({&stale}), (Events{"fail:3", "done"}));
  EXPECT_TRUE(stale.HasError());
  yajl_tree_free(replacement);
}

TEST_F(DbRequestUserInfosTest, GeneratedDocumentIsExact)
{
  // A control-character escape and a negative zero with an exponent show that the generator writes
  // escapes and number texts exactly as parsed.
  yajl_val doc = yajl_tree_parse(R"({"n":1.50,"s":"a\u0001b","l":[true,false,null,-0.0e+5],"o":{}})", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  std::vector<TMember> members;
  for (size_t i = 0; i < doc->u.object.len; ++i)
    members.emplace_back(estring(doc->u.object.keys[i]), doc->u.object.values[i]);
  TDbRequestSetUserInfos write(estring("userdb"), estring("x"), View(members));
  EXPECT_EQ(Str(write.GetDocument()), R"({"n":1.50,"s":"a\u0001b","l":[true,false,null,-0.0e+5],"o":{}})");
  yajl_tree_free(doc);
}

TEST_F(DbRequestUserInfosTest, FailuresAreReported)
{
  // A document the generator cannot write (deeper than it allows) fails the
  // write instead of turning it into a GET that succeeds.
  ASSERT_EQ(JsonRequest("PUT", sPouch->Url("userdb/deep_user"), R"({"keep":1})").Status, 201);
  // The 300 nested arrays exceed the generator's depth, so the write has no document, fails with
  // fail:0, and leaves the stored {"keep":1} untouched.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  yajl_val deepValue = yajl_tree_parse(deep.c_str(), nullptr, 0);
  ASSERT_NE(deepValue, nullptr);
  const std::vector<TMember> members = {{estring("deep"), deepValue}};
  TDbRequestSetUserInfos write(estring("userdb"), estring("deep_user"), View(members));
  EXPECT_TRUE(write.GetDocument().empty());
  EXPECT_EQ(FRunner->Run({&write}), (Events{"fail:0", "done"}));
  EXPECT_EQ(FLog.Lines(LogSeverity::warn).front(), "TDbRequestSetUserInfos::TDbRequestSetUserInfos (user : deep_user) error : failed to write JSON format");
  EXPECT_NE(JsonRequest("GET", sPouch->Url("userdb/deep_user")).Body.find("\"keep\":1"), std::string::npos);
  yajl_tree_free(deepValue);

  // A missing user, an answer that is no object, and an unparsable one.
  TDbRequestGetUserInfos missing(estring("userdb"), estring("nobody"));
  EXPECT_EQ(FRunner->Run({&missing}), (Events{"fail:2", "done"}));

  Kovan::Testing::TDatabaseTestListener listener;
  // Binding a request to this operation lets InterpretRequestResult report to the listener without
  // any HTTP exchange.
  TOperationOnDatabase operation(&FRunner->FManager, FRunner->FAccesser.get(), &listener);
  TDbRequestGetUserInfos array(estring("userdb"), estring("Arr"));
  array.SetOperationOnDatabase(&operation);
  FLog.Clear();
  array.InterpretRequestResult(200, "[1,2]");
  // The user name in the message is lowered ("Arr" becomes "arr"), as in the read URL.
  EXPECT_EQ(FLog.Lines(LogSeverity::warn), (std::vector<std::string>{"TDbRequestGetUserInfos (user : arr) : Received node is not an object\n"}));
  TDbRequestGetUserInfos broken(estring("userdb"), estring("b"));
  broken.SetOperationOnDatabase(&operation);
  FLog.Clear();
  broken.InterpretRequestResult(200, "{\"a\":");
  ASSERT_EQ(FLog.Lines(LogSeverity::warn).size(), 1u);
  EXPECT_EQ(FLog.Lines(LogSeverity::warn)[0].rfind("TDbRequestGetUserInfos (user : b): Error parsing JSON result :\n", 0), 0u) << FLog.Lines(LogSeverity::warn)[0];
  broken.InterpretRequestResult(409, "{}");
  EXPECT_EQ(FLog.Lines(LogSeverity::warn).back(), "TDbRequestGetUserInfos::InterpretRequestResult() (user : b) error : request failed with httpCode : 409");
  // All three read failures are fail:0: a non-object, a parse error and a 409, which on a read is
  // not the fail:3 a write gets.
  EXPECT_EQ(listener.FEvents, (Events{"fail:0", "fail:0", "fail:0"}));
}

TEST_F(DbRequestUserInfosTest, WriteUploadsInPiecesAndJudgesTheAnswer)
{
  yajl_val one = yajl_tree_parse("1", nullptr, 0);
  ASSERT_NE(one, nullptr);
  const std::vector<TMember> members = {{estring("a"), one}, {estring("bb"), one}};
  TDbRequestSetUserInfos write(estring("userdb"), estring("u"), View(members));
  const std::string expected = R"({"a":1,"bb":1})";
  // {"a":1,"bb":1} is 14 bytes, so 4-byte chunks come as 4, 4, 4, 2, and then 0 ends the loop.
  ASSERT_EQ(write.SizeDataToUpload_IFN(), expected.size());
  std::string uploaded;
  char chunk[4];
  while (size_t n = write.CopyDataToSend(chunk, sizeof chunk))
    uploaded.append(chunk, n);
  EXPECT_EQ(uploaded, expected);
  // Once everything has been sent, further calls keep returning 0.
  EXPECT_EQ(write.CopyDataToSend(chunk, sizeof chunk), 0u);
  yajl_tree_free(one);

  Kovan::Testing::TDatabaseTestListener listener;
  TOperationOnDatabase operation(&FRunner->FManager, FRunner->FAccesser.get(), &listener);
  write.SetOperationOnDatabase(&operation);
  // 200 and 201 succeed silently, 409 gives fail:3, 404 gives fail:2 and any other code gives
  // fail:0.
  const std::pair<int, const char*> outcomes[] = {{200, nullptr}, {201, nullptr}, {409, "fail:3"}, {404, "fail:2"}, {500, "fail:0"}};
  for (const auto& [code, event] : outcomes)
  {
    listener.FEvents.clear();
    // The error flag persists between calls, so it is cleared to judge each code on its own.
    write.ResetError();
    write.InterpretRequestResult(code, "");
    EXPECT_EQ(write.HasError(), event != nullptr) << code;
    EXPECT_EQ(listener.FEvents, event != nullptr ? Events{event} : Events{}) << code;
  }
}
