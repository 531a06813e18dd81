/*
 * Tests the user-account requests: reading a login's salt, digest and account data, finding the
 * highest user id, creating accounts and resolving auto-login keys. The decoding helpers are
 * checked first on literal texts and parsed documents; the rest run against a local test database
 * seeded with Put and with a design document holding the two lookup views. Salts and digests are
 * stored in two forms, Base64 without padding and lower-case hexadecimal, and the reader records
 * which form it found in UsePBKDF2Format. The last test shows a login always addresses exactly one
 * document, whatever characters it holds.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <yajl/yajl_tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KovCore/Headers/Base64.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/DbRequestUserAccount.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/PouchDbFixture.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::JsonRequest;
using Kovan::Testing::TDatabaseRunner;
using Events = std::vector<std::string>;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  [[maybe_unused]] auto* gCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  std::string Str(const estring& parText) { return std::string(parText.c_str(), parText.size()); }

  // Byte i is parFirst + 37 * i modulo 256, so Bytes<4>(3) is 3, 40, 77, 114: known, distinct
  // bytes for each salt and digest.
  template <size_t N>
  std::array<uint8_t, N> Bytes(uint8_t parFirst)
  {
    std::array<uint8_t, N> bytes;
    for (size_t i = 0; i < N; ++i)
      bytes[i] = uint8_t(parFirst + 37 * i);
    return bytes;
  }
  // The stored Base64 form: standard Base64 without its two padding characters.
  template <size_t N>
  std::string StoredBase64(const std::array<uint8_t, N>& parBytes)
  {
    const char* data = reinterpret_cast<const char*>(parBytes.data());
    // 16 and 28 bytes both leave one byte over a multiple of three, which standard Base64 pads
    // with two characters; those two are cut.
    std::string text = Str(Base64_Encode(data, data + N));
    return text.substr(0, text.size() - 2);
  }
  template <size_t N>
  std::string Hex(const std::array<uint8_t, N>& parBytes)
  {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : parBytes)
      (text += DIGITS[b >> 4]) += DIGITS[b & 15];
    return text;
  }

  class DbRequestUserAccountTest : public Kovan::Testing::TPouchDbFixture
  {
  protected:
    static void SetUpTestSuite()
    {
      StartPouch({"stats", "userdb"});
      // Nothing is installed when the database did not start. by_mms_id emits numeric mms_id
      // values for the highest-id query, and by_steamid emits the store id for lookups by it.
      if (!sPouch->Ready())
        return;
      // The views the account requests read.
      JsonRequest("PUT", sPouch->Url("userdb/_design/user"),
                  R"({"views":{"by_mms_id":{"map":"function(doc){ if (typeof doc.mms_id === 'number') emit(doc.mms_id, null); }"},)"
                  R"("by_steamid":{"map":"function(doc){ if (doc.steamid) emit(doc.steamid, null); }"}}})");
    }
  };
}

TEST(DbRequestUserAccountDecoding, UnHexlifyAndBase64Decode)
{
  struct TCase
  {
    const char* Text;
    size_t Size;
    bool Ok;
    std::vector<uint8_t> Bytes;  // the bytes written
  };
  // UnHexlify must read exactly Size bytes at two digits each: it is true only when the text ends
  // there, and bytes decoded before an early end stay written.
  const TCase cases[] = {
    {"0aFf", 2, true, {0x0A, 0xFF}},
    {"0aFf", 3, false, {0x0A, 0xFF}},    // ends early: the bytes so far stay
    {"0aFf00", 2, false, {0x0A, 0xFF}},  // goes on past the bytes asked for
    {"0g", 1, false, {}},                // not a hexadecimal digit
    {"0", 1, false, {}},
    {"", 0, true, {}},
  };
  for (const TCase& c : cases)
  {
    uint8_t out[4] = {};
    // Zeroed so that bytes never written compare as zero.
    EXPECT_EQ(UnHexlify(c.Text, out, c.Size), c.Ok) << c.Text;
    for (size_t i = 0; i < c.Bytes.size(); ++i)
      EXPECT_EQ(out[i], c.Bytes[i]) << c.Text << " byte " << i;
  }

  uint8_t out[4];
  // The trailing newline is accepted.
  EXPECT_TRUE(Base64Decode("AQID\n", out, 3));
  EXPECT_EQ(out[2], 3);
  // Filled with 0xEE so that the zeros checked below prove a failed decode clears the output.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_FALSE(Base64Decode("AQI=\n", out, 3));  // two bytes where three are needed
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 0);
  // A character outside the Base64 alphabet fails the decode.
  EXPECT_FALSE(Base64Decode("A!ID\n", out, 3));
}

// Every way a stored account can be read, straight from documents.
TEST(DbRequestUserAccountDecoding, FillUserInfoFromDocuments)
{
  Kovan::Testing::TLogCapture logged;
  const auto salt = Bytes<16>(3);
  const auto digest = Bytes<28>(9);
  struct TCase
  {
    std::string Document;
    bool Fails;
    std::string Warning;
  };
  const std::string base = R"("_id":"player_one","mms_id":12,"salt_count":300,)";
  // The first two cases store the same salt and digest, once in each stored form; the other cases
  // each break one member.
  const TCase cases[] = {
    {"{" + base + R"("salt":")" + StoredBase64(salt) + R"(","passwd":")" + StoredBase64(digest) + R"("})", false, ""},
    {"{" + base + R"("salt":")" + Hex(salt) + R"(","passwd":")" + Hex(digest) + R"("})", false, ""},
    {"{" + base + R"("salt":")" + StoredBase64(salt) + R"("})", true, "TDbRequestGetUserLoginInfo : missing passwd key"},
    {R"({"mms_id":1})", true, "TDbRequestGetUserLoginInfo : missing _id key ???"},
    {R"({"_id":"x","mms_id":"12"})", true, "TDbRequestGetUserLoginInfo : missing mms_id key"},  // a string is no number
    // A salt or digest that does not decode whole is an error, never zeros.
    {"{" + base + R"("salt":"AQID","passwd":")" + StoredBase64(digest) + R"("})", true, "TDbRequestGetUserLoginInfo : invalid salt value"},
    {"{" + base + R"("salt":")" + Hex(salt).replace(5, 1, "z") + R"(","passwd":")" + Hex(digest) + R"("})", true,
     "TDbRequestGetUserLoginInfo : invalid salt value"},
    {"{" + base + R"("salt":")" + Hex(salt) + R"(","passwd":")" + Hex(digest).substr(2) + R"("})", true,
     "TDbRequestGetUserLoginInfo : invalid passwd value"},
    {"{" + base + R"("salt":")" + StoredBase64(salt) + R"(","passwd":"AQID"})", true, "TDbRequestGetUserLoginInfo : invalid passwd value"},
  };
  for (const TCase& c : cases)
  {
    logged.Clear();
    yajl_val node = yajl_tree_parse(c.Document.c_str(), nullptr, 0);
    ASSERT_NE(node, nullptr) << c.Document;
    TDbUserInfo info;
    // FillUserInfoFromDb returns true on failure, so the expected value is Fails.
    EXPECT_EQ(FillUserInfoFromDb(info, node), c.Fails) << c.Document;
    if (c.Warning.empty())
    {
      EXPECT_TRUE(logged.Lines().empty()) << c.Document;
      EXPECT_EQ(info.Salt, salt);
      EXPECT_EQ(info.Password, digest);
      // salt_count is kept in 8 bits: 300 & 255 is 44.
      EXPECT_EQ(info.SaltCount, uint8_t(300 & 255));
      // UsePBKDF2Format is set exactly when the hexadecimal form was read.
      EXPECT_EQ(info.UsePBKDF2Format, c.Document.find(Hex(salt)) != std::string::npos);
      // The optional members default.
      EXPECT_EQ(info.BanEndDate, 0u);
      EXPECT_EQ(info.SteamId, 0u);
      EXPECT_TRUE(info.EditorId.empty() && info.DedicatedKey.empty());
      EXPECT_EQ(info.NbDedicatedAllowed, 0u);
    }
    else
      EXPECT_TRUE(logged.HasLine(LogSeverity::warn, c.Warning)) << c.Document;
    yajl_tree_free(node);
  }
  // Fields read before a missing member keep their values.
  yajl_val node = yajl_tree_parse(cases[2].Document.c_str(), nullptr, 0);
  // cases[2] lacks passwd; the login, the id and the salt read before it stay in the partial
  // result.
  TDbUserInfo partial;
  FillUserInfoFromDb(partial, node);
  EXPECT_EQ(Str(partial.UserLogin), "player_one");
  EXPECT_EQ(partial.UserId, 12u);
  EXPECT_EQ(partial.Salt, salt);
  yajl_tree_free(node);
  TDbUserInfo none;
  // A null document counts as a failure.
  EXPECT_TRUE(FillUserInfoFromDb(none, nullptr));
}

TEST(DbRequestUserAccountDecoding, UrlsAndSetters)
{
  const estring stats("http://db.example:5984/stats/");
  // The login is lower-cased before it names a document in the user database beside stats.
  EXPECT_EQ(Str(TDbRequestGetUserLoginInfo(estring("Player_One")).GetURLRequest(stats)), "http://db.example:5984/userdb/player_one");
  // A store id is looked up through the view, its key a JSON string that is percent-encoded,
  // quotes included.
  EXPECT_EQ(Str(TDbRequestGetUserLoginInfo(uint64_t(42)).GetURLRequest(stats)),
            "http://db.example:5984/userdb/_design/user/_view/by_steamid?key=%2242%22&include_docs=true");
  // Descending order with limit 1 returns only the highest mms_id.
  EXPECT_EQ(Str(TDbRequestGetHighestMmsId().GetURLRequest(stats)), "http://db.example:5984/userdb/_design/user/_view/by_mms_id?descending=true&limit=1");
  // The auto-login key is encoded as one segment, like a login.
  EXPECT_EQ(Str(TDbRequestGetAutoLogin(estring("k 1/2")).GetURLRequest(stats)), "http://db.example:5984/userdb/k%201%2F2");

  TDbRequestGetUserLoginInfo request{estring("x")};
  const auto before = request.GetDbUserInfoResult().Password;
  // Four hex digits are two bytes, short of the digest size, so the setter refuses and the
  // password stays as it was.
  EXPECT_FALSE(request.SetPasswordInPBKDF2Format(estring("00ff")));  // short: refused, unchanged
  EXPECT_EQ(request.GetDbUserInfoResult().Password, before);
  // 32 hexadecimal digits fill the 16-byte salt exactly.
  EXPECT_TRUE(request.SetSaltInPBKDF2Format(estring(Hex(Bytes<16>(1)).c_str())));
  EXPECT_EQ(request.GetDbUserInfoResult().Salt, Bytes<16>(1));
  // 32 characters that are not hex digits are refused without touching the salt.
  EXPECT_FALSE(request.SetSaltInPBKDF2Format(estring(std::string(32, 'q').c_str())));
  EXPECT_EQ(request.GetDbUserInfoResult().Salt, Bytes<16>(1));

  // The next id is counter state: each call returns one more than the previous one.
  const uint64_t next = TDbRequestGetUserLoginInfo::GetNextMmsUserId();
  EXPECT_EQ(TDbRequestGetUserLoginInfo::GetNextMmsUserId(), next + 1);
}

// The placeholder account exists only where a test sets one.
TEST(DbRequestUserAccountDecoding, EmptyAccesserAnswersOnlyWithAPlaceholderAccount)
{
  TNetworkOperationManager manager;
  TEmptyDatabaseAccesser accesser;
  // Each run launches one operation and processes it in a single pass, returning what the listener
  // heard.
  auto run = [&](IGenericDbStruct* parRequest) {
    Kovan::Testing::TDatabaseTestListener listener;
    auto* operation = new TOperationOnDatabase(&manager, &accesser, &listener);
    operation->AddRequest(parRequest);
    operation->RequestLaunchOperation();
    accesser.ProcessDatabaseOperation();
    return listener.FEvents;
  };
  TDbRequestGetUserLoginInfo without{estring("anyone")};
  // With no placeholder set, the empty accesser fails the read.
  EXPECT_EQ(run(&without), (Events{"fail:0", "done"}));

  // Both are hex texts of the salt and digest sizes, so the placeholder is accepted.
  ASSERT_TRUE(TDbRequestGetUserLoginInfo::SetPlaceholderAccount(estring(Hex(Bytes<16>(5)).c_str()), estring(Hex(Bytes<28>(6)).c_str())));
  TDbRequestGetUserLoginInfo first{estring("anyone")}, second{estring("anyone")};
  EXPECT_EQ(run(&first), (Events{"done"}));
  EXPECT_EQ(run(&second), (Events{"done"}));
  // Each placeholder answer takes the next user id.
  EXPECT_EQ(second.GetDbUserInfoResult().UserId, first.GetDbUserInfoResult().UserId + 1);
  EXPECT_EQ(first.GetDbUserInfoResult().SaltCount, 12);
  EXPECT_TRUE(first.GetDbUserInfoResult().UsePBKDF2Format);
  EXPECT_EQ(first.GetDbUserInfoResult().Salt, Bytes<16>(5));
  EXPECT_EQ(first.GetDbUserInfoResult().Password, Bytes<28>(6));
  // The placeholder is process-wide, so it is cleared before other tests run.
  TDbRequestGetUserLoginInfo::ClearPlaceholderAccount();
  // One-byte texts are refused.
  EXPECT_FALSE(TDbRequestGetUserLoginInfo::SetPlaceholderAccount(estring("00"), estring("00")));
}

TEST_F(DbRequestUserAccountTest, ReadsAccountsByLoginAndByStoreId)
{
  const auto salt = Bytes<16>(21);
  const auto digest = Bytes<28>(22);
  // The Base64 form; the store id is kept as a string, and "extra" is an array no field reads.
  ASSERT_EQ(Put("userdb/player_one", R"({"mms_id":501,"salt_count":10,"salt":")" + StoredBase64(salt) + R"(","passwd":")" + StoredBase64(digest) +
                                         R"(","steamid":"76561198000000042","ban_end_date":1700000000,"quillonid":"Q-1","dedicated_key":"dk",)"
                                         R"("nb_dedicated_allowed":3,"extra":[1,2]})"),
            201);

  TDbRequestGetUserLoginInfo byLogin{estring("Player_One")};
  EXPECT_EQ(FRunner->Run({&byLogin}), (Events{"done"}));
  // The store-id path goes through the view and must yield the same account as the login.
  TDbRequestGetUserLoginInfo byStore{uint64_t(76561198000000042ull)};
  EXPECT_EQ(FRunner->Run({&byStore}), (Events{"done"}));
  for (TDbRequestGetUserLoginInfo* request : {&byLogin, &byStore})
  {
    const TDbUserInfo& info = request->GetDbUserInfoResult();
    EXPECT_EQ(Str(info.UserLogin), "player_one");
    EXPECT_EQ(info.UserId, 501u);
    EXPECT_EQ(info.SaltCount, 10);
    // Base64 storage leaves UsePBKDF2Format false.
    EXPECT_FALSE(info.UsePBKDF2Format);
    EXPECT_EQ(info.Salt, salt);
    EXPECT_EQ(info.Password, digest);
    EXPECT_EQ(info.SteamId, 76561198000000042ull);
    EXPECT_EQ(info.BanEndDate, 1700000000u);
    EXPECT_EQ(Str(info.EditorId), "Q-1");
    EXPECT_EQ(Str(info.DedicatedKey), "dk");
    EXPECT_EQ(info.NbDedicatedAllowed, 3u);
  }

  // An unknown store id, and an unknown login (the database's 404).
  TDbRequestGetUserLoginInfo unknownStore{uint64_t(43)};
  // An unknown store id finds no view row and is reported as not found, code 2, with a warning of
  // its own.
  EXPECT_EQ(FRunner->Run({&unknownStore}), (Events{"fail:2", "done"}));
  EXPECT_TRUE(FLog.HasLine(LogSeverity::warn, "TDbRequestGetUserLoginInfo : Unknown SteamId\n"));
  TDbRequestGetUserLoginInfo unknownLogin{estring("nobody_here")};
  // An unknown login is the database's own 404, also code 2.
  EXPECT_EQ(FRunner->Run({&unknownLogin}), (Events{"fail:2", "done"}));
  EXPECT_TRUE(unknownLogin.HasError());
}

TEST_F(DbRequestUserAccountTest, CreatesAnAccountOnceAndFindsTheHighestId)
{
  // Arguments: login, user id, hex salt, salt count, hex digest.
  TDbRequestCreateAccount create(estring("NewPlayer"), 900001, estring(Hex(Bytes<16>(1)).c_str()), 7, estring(Hex(Bytes<28>(2)).c_str()));
  EXPECT_EQ(FRunner->Run({&create}), (Events{"done"}));
  const Kovan::Testing::THttpAnswer stored = JsonRequest("GET", sPouch->Url("userdb/NewPlayer"));
  ASSERT_EQ(stored.Status, 200);
  // The stored document holds both values in hexadecimal, in the order mms_id, salt_count, passwd,
  // salt.
  EXPECT_NE(stored.Body.find(R"("mms_id":900001,"salt_count":7,"passwd":")" + Hex(Bytes<28>(2)) + R"(","salt":")" + Hex(Bytes<16>(1)) + "\""),
            std::string::npos)
    << stored.Body;

  // The same login again: the database answers 409, reported as a generic failure.
  TDbRequestCreateAccount again(estring("NewPlayer"), 900002, estring("s"), 7, estring("p"));
  EXPECT_EQ(FRunner->Run({&again}), (Events{"fail:0", "done"}));
  EXPECT_TRUE(FLog.HasLine(LogSeverity::warn, "TDbRequestCreateAccount::InterpretRequestResult() error : request failed with httpCode : 409"));

  // Read back through the lookup: the hexadecimal form (the login is looked up in lower case, the create kept its case).
  ASSERT_EQ(Put("userdb/newplayer", R"({"mms_id":900001,"salt_count":7,"salt":")" + Hex(Bytes<16>(1)) + R"(","passwd":")" + Hex(Bytes<28>(2)) + "\"}"),
            201);
  // Reads the lower-case copy just written, since the lookup lower-cases the login.
  TDbRequestGetUserLoginInfo read{estring("NewPlayer")};
  EXPECT_EQ(FRunner->Run({&read}), (Events{"done"}));
  EXPECT_TRUE(read.GetDbUserInfoResult().UsePBKDF2Format);
  EXPECT_EQ(read.GetDbUserInfoResult().Password, Bytes<28>(2));

  TDbRequestGetHighestMmsId highest;
  EXPECT_EQ(FRunner->Run({&highest}), (Events{"done"}));
  // The highest mms_id is the created account's 900001, found through by_mms_id.
  EXPECT_EQ(highest.GetHighestMmdId(), 900001u);
}

TEST_F(DbRequestUserAccountTest, HighestIdAnswers)
{
  struct TCase
  {
    std::string Answer;
    int Status;
    uint64_t Highest;
    Events Heard;
    std::string Warning;
    bool Info;
  };
  // A nonzero total_rows with no rows fails here, unlike the queue listing; "No user in database"
  // is logged only when total_rows reads as 0, even when the key is missing; a non-JSON body fails
  // with no warning text checked.
  const TCase cases[] = {
    {R"({"total_rows":0,"offset":0,"rows":[]})", 200, 0, {}, "", true},
    {R"({"offset":0,"rows":[]})", 200, 0, {"fail:0"}, "TDbRequestGetHighestMmsId : missing total_rows key", true},
    {R"({"total_rows":3,"rows":[]})", 200, 0, {"fail:0"}, "TDbRequestGetHighestMmsId : failed to parse rows", false},
    {R"({"total_rows":3,"rows":[{"id":"a"}]})", 200, 0, {"fail:0"}, "TDbRequestGetHighestMmsId : missing key \"key\"", false},
    {R"({"total_rows":3,"rows":[{"key":77}]})", 200, 77, {}, "", false},
    {R"(nope)", 200, 0, {"fail:0"}, "", false},
  };
  for (const TCase& c : cases)
  {
    FLog.Clear();
    Kovan::Testing::TDatabaseTestListener listener;
    TOperationOnDatabase operation(&FRunner->FManager, FRunner->FAccesser.get(), &listener);
    TDbRequestGetHighestMmsId request;
    request.SetOperationOnDatabase(&operation);
    request.InterpretRequestResult(c.Status, c.Answer.c_str());
    EXPECT_EQ(listener.FEvents, c.Heard) << c.Answer;
    EXPECT_EQ(request.GetHighestMmdId(), c.Highest) << c.Answer;
    if (!c.Warning.empty())
    {
      EXPECT_TRUE(FLog.HasLine(LogSeverity::warn, c.Warning)) << c.Answer;
    }
    EXPECT_EQ(FLog.HasLine(LogSeverity::info, "TDbRequestGetHighestMmsId : No user in database"), c.Info) << c.Answer;
  }
}

TEST_F(DbRequestUserAccountTest, ResolvesAutoLogins)
{
  ASSERT_EQ(Put("userdb/auto-7f3a", R"({"linked_account":"player_one","mms_id":501})"), 201);
  ASSERT_EQ(Put("userdb/auto-bad", R"({"mms_id":501})"), 201);
  TDbRequestGetAutoLogin good{estring("auto-7f3a")}, bad{estring("auto-bad")}, missing{estring("auto-none")};
  // Events follow the requests in order: the document without linked_account fails with code 0,
  // the missing document with code 2.
  EXPECT_EQ(FRunner->Run({&good, &bad, &missing}), (Events{"fail:0", "fail:2", "done"}));
  EXPECT_EQ(Str(good.Login), "player_one");
  EXPECT_EQ(good.MmsId, 501u);
  EXPECT_TRUE(FLog.HasLine(LogSeverity::warn, "ExtractAutoLoginInfo : wrong format for document userdb/auto-bad"));
}

// A login is one path segment: it never addresses another document, a design
// document or the database itself.
TEST_F(DbRequestUserAccountTest, HostileLoginsNeverAddressAnotherDocument)
{
  const std::string account = R"({"mms_id":1,"salt_count":1,"salt":")" + Hex(Bytes<16>(1)) + R"(","passwd":")" + Hex(Bytes<28>(1)) + "\"}";
  ASSERT_EQ(Put("userdb/b", account), 201);
  // Put to "userdb/.." is not a document creation.
  ASSERT_EQ(Put("userdb/..", account) == 201, false);  // the database itself, not a document
  ASSERT_EQ(Put("userdb/_design/x", R"({"mms_id":2,"salt_count":1,"salt":"x","passwd":"y"})"), 201);

  // Each login is encoded into one segment naming a document that does not exist, so the database
  // answers 404 and neither b nor the design document is read.
  for (const char* login : {"a/b", "A/../b", "%2e%2e", "%2E%2E%2Fb", "b?rev=1", "b#x"})
  {
    TDbRequestGetUserLoginInfo read{estring(login)};
    EXPECT_EQ(FRunner->Run({&read}), (Events{"fail:2", "done"})) << login;  // no such document
  }
  // Refused before any transfer: the empty name, "." and "..", and every name starting with an
  // underscore, even when the rest is encoded.
  for (const char* login : {"_design/x", "_design%2fx", "_all_docs", "..", ".", ""})
  {
    FLog.Clear();
    TDbRequestGetUserLoginInfo read{estring(login)};
    EXPECT_EQ(FRunner->Run({&read}), (Events{"fail:0", "done"})) << login;  // refused before any transfer
    EXPECT_TRUE(FLog.HasLine(LogSeverity::warn, std::string("TDbRequestGetUserLoginInfo refused the document name \"") + login + "\"")) << login;
    // Account creation and auto-login refuse the same names.
    TDbRequestCreateAccount create(estring(login), 3, estring("s"), 1, estring("p"));
    EXPECT_EQ(FRunner->Run({&create}), (Events{"fail:0", "done"})) << login;
    TDbRequestGetAutoLogin autoLogin{estring(login)};
    EXPECT_EQ(FRunner->Run({&autoLogin}), (Events{"fail:0", "done"})) << login;
  }

  // Creating "a/b" makes exactly that document; "b" and the design document are untouched.
  TDbRequestCreateAccount create(estring("a/b"), 4, estring("s"), 1, estring("p"));
  EXPECT_EQ(FRunner->Run({&create}), (Events{"done"}));
  // The new document is reachable only at the encoded name; "a" does not exist.
  EXPECT_EQ(JsonRequest("GET", sPouch->Url("userdb/a%2Fb")).Status, 200);
  EXPECT_NE(JsonRequest("GET", sPouch->Url("userdb/b")).Body.find("\"mms_id\":1,"), std::string::npos);
  EXPECT_NE(JsonRequest("GET", sPouch->Url("userdb/_design/x")).Body.find("\"mms_id\":2,"), std::string::npos);
  EXPECT_EQ(JsonRequest("GET", sPouch->Url("userdb/a")).Status, 404);
}
