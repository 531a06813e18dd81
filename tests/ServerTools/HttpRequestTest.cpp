#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServerTools/Headers/HttpRequest.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/CurlGlobalEnvironment.h"
#include "TestSupport/FakeHostLookups.h"
#include "TestSupport/OperationsEndGuard.h"

using namespace Kovan;
using namespace Kovan::Network;
using Kovan::Testing::TChildProcess;
using Kovan::Testing::TOperationsEndGuard;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);
  [[maybe_unused]] auto* gCurl = Kovan::Testing::AddCurlGlobalEnvironment();

  double gNowMs = 1000.0;
  THighPerformanceCounter FakeClock() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }

  struct TOutcome
  {
    HttpRequestResultStatus Status;
    int Code;
    std::string Body;
  };

  class TRecorder : public IHttpRequestResult
  {
  public:
    void OnHttpRequestResult(HttpRequestResultStatus parStatus, int parHttpCode, const estring& parBody) override
    {
      FOutcomes.push_back({parStatus, parHttpCode, std::string(parBody.c_str(), parBody.size())});
    }
    std::vector<TOutcome> FOutcomes;
  };

  class HttpRequestTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      sPeer = new TChildProcess({"python3", KOV_SOURCE_DIR "/tests/ServerTools/http_peer.py"});
      std::string port;
      sPeer->ReadLine(port, std::chrono::seconds(90));
      sPort = std::atoi(port.c_str());
    }
    static void TearDownTestSuite()
    {
      delete sPeer;
      sPeer = nullptr;
    }
    void SetUp() override
    {
      // A peer that did not come up fails the test (it is not skipped).
      ASSERT_GT(sPort, 0) << "the python endpoint did not start";
      SetHttpTransferSettings(THttpTransferSettings());
    }
    void TearDown() override
    {
      FOperations.KillAllOperations(true);
      SetHttpTransferSettings(THttpTransferSettings());
    }

    static estring Url(const char* parPath) { return estring(("http://127.0.0.1:" + std::to_string(sPort) + parPath).c_str()); }

    uint32_t Get(const char* parPath, TRecorder* parRecorder)
    {
      return (new THttpRequestGetJSON(&FOperations, &FHttp, Url(parPath), parRecorder))->RequestLaunchOperation();
    }

    // Drives the manager as the main loop does, until the condition holds (10 s at most).
    void PumpUntil(const std::function<bool()>& parDone)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!parDone() && std::chrono::steady_clock::now() < deadline)
      {
        FHttp.ProcessRequests();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    void PumpFor(int parMs)
    {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(parMs);
      PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }

    static TChildProcess* sPeer;
    static int sPort;
    TNetworkOperationManager FOperations;
    THttpRequestManager FHttp;
  };
  TChildProcess* HttpRequestTest::sPeer = nullptr;
  int HttpRequestTest::sPort = 0;
}

TEST_F(HttpRequestTest, AnswersRefusalsAndForbiddenSchemes)
{
  const int closedPort = Kovan::Testing::FindFreeLowPort();
  struct TCase
  {
    estring Url;
    HttpRequestResultStatus Status;
    int Code;
    std::string Body;
  } cases[] = {
    {Url("/ok"), Success, 200, "hello"},
    {Url("/missing"), Failed, 404, "not here"},
    {estring(("http://127.0.0.1:" + std::to_string(closedPort) + "/ok").c_str()), Failed, 0, ""},
    {estring("file:///etc/passwd"), Failed, 0, ""},
    {estring("gopher://127.0.0.1/"), Failed, 0, ""},
  };
  for (const TCase& c : cases)
  {
    TRecorder recorder;
    const TOperationsEndGuard ended(FOperations);
    (new THttpRequestGetJSON(&FOperations, &FHttp, c.Url, &recorder))->RequestLaunchOperation();
    PumpUntil([&] { return !recorder.FOutcomes.empty(); });
    ASSERT_EQ(recorder.FOutcomes.size(), 1u) << c.Url.c_str();
    EXPECT_EQ(recorder.FOutcomes[0].Status, c.Status) << c.Url.c_str();
    EXPECT_EQ(recorder.FOutcomes[0].Code, c.Code) << c.Url.c_str();
    EXPECT_EQ(recorder.FOutcomes[0].Body, c.Body) << c.Url.c_str();
  }
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

TEST_F(HttpRequestTest, PostSendsAMultipartFormAndWithoutFieldsAGet)
{
  TRecorder recorder;
  const TOperationsEndGuard ended(FOperations);
  auto* post = new THttpRequestPostJSON(&FOperations, &FHttp, Url("/form"), &recorder);
  post->AddPostParam("result", estring("{\"winner\":1}"));
  post->AddPostParam("note", estring("a b&c=d\xC3\xA9"));
  post->RequestLaunchOperation();
  auto* bare = new THttpRequestPostJSON(&FOperations, &FHttp, Url("/echo"), &recorder);
  bare->RequestLaunchOperation();
  PumpUntil([&] { return recorder.FOutcomes.size() == 2; });
  ASSERT_EQ(recorder.FOutcomes.size(), 2u);
  for (const TOutcome& o : recorder.FOutcomes)
  {
    EXPECT_EQ(o.Status, Success);
    if (o.Body.find("\"POST\"") != std::string::npos)
    {
      EXPECT_NE(o.Body.find("\"content_type\": \"multipart/form-data\""), std::string::npos) << o.Body;
      EXPECT_NE(o.Body.find("\"result\": \"{\\\"winner\\\":1}\""), std::string::npos) << o.Body;
      EXPECT_NE(o.Body.find("\"note\": \"a b&c=d\\u00e9\""), std::string::npos) << o.Body;
    }
    else
      EXPECT_NE(o.Body.find("\"method\": \"GET\""), std::string::npos) << o.Body;
  }
}

namespace
{
  // The database layer's upload path: a PUT of a JSON body from a read callback.
  struct TUpload
  {
    std::string Body;
    size_t Sent = 0;
    std::string Answer;
  };
  size_t ReadUpload(char* parBuffer, size_t parSize, size_t parCount, void* parUser)
  {
    auto* u = static_cast<TUpload*>(parUser);
    const size_t n = std::min(parSize * parCount, u->Body.size() - u->Sent);
    memcpy(parBuffer, u->Body.data() + u->Sent, n);
    u->Sent += n;
    return n;
  }
  size_t WriteAnswer(char* parData, size_t parSize, size_t parCount, void* parUser)
  {
    static_cast<TUpload*>(parUser)->Answer.append(parData, parSize * parCount);
    return parSize * parCount;
  }
}

TEST_F(HttpRequestTest, TransferToolkitPutsAJsonBodyThenReusesTheHandleForAGet)
{
  CURLM* multi = HttpTransfer::CreateMulti();
  CURL* easy = HttpTransfer::CreateEasy();
  const estring url = Url("/echo");
  auto run = [&](TUpload& parUpload) {
    HttpTransfer::PrepareTransfer(easy, url.c_str(), &WriteAnswer, &parUpload, &ReadUpload, &parUpload, parUpload.Body.size());
    HttpTransfer::Attach(multi, easy);
    CURL* done = nullptr;
    int result = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HttpTransfer::NextFinished(multi, done, result) && std::chrono::steady_clock::now() < deadline)
    {
      HttpTransfer::Perform(multi);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    HttpTransfer::Detach(multi, easy);
    EXPECT_EQ(done, easy);
    EXPECT_EQ(result, 0) << HttpTransfer::ErrorText(result);
    EXPECT_EQ(HttpTransfer::ResponseCode(easy), 200);
  };
  TUpload put;
  put.Body = "{\"_id\":\"u25_123\",\"ELO\":\"1500\"}";
  run(put);
  EXPECT_EQ(put.Answer, "{\"method\": \"PUT\", \"content_type\": \"application/json\", \"body\": \"{\\\"_id\\\":\\\"u25_123\\\",\\\"ELO\\\":\\\"1500\\\"}\"}");
  TUpload get;
  run(get);
  EXPECT_EQ(get.Answer, "{\"method\": \"GET\", \"content_type\": null, \"body\": \"\"}");
  HttpTransfer::DestroyEasy(easy);
  HttpTransfer::DestroyMulti(multi);

  EXPECT_EQ(HttpTransfer::Escape(estring("a b/\xC3\xA9~-_.")), estring("a%20b%2F%C3%A9~-_."));
}

TEST_F(HttpRequestTest, SixteenthRequestWaitsForTheHandleGivenBackLast)
{
  TRecorder hanging, last;
  const TOperationsEndGuard ended(FOperations);
  std::vector<uint32_t> ids;
  for (int i = 0; i < THttpRequestManager::HANDLE_COUNT; ++i)
    ids.push_back(Get("/hang", &hanging));
  FHttp.ProcessRequests();
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), 0u);

  Get("/ok", &last);
  PumpFor(200);
  EXPECT_EQ(FHttp.GetPendingCount(), 1u);
  EXPECT_TRUE(last.FOutcomes.empty());

  CURL* freed = static_cast<THttpRequest*>(FOperations.GetOperationById(ids[7]))->GetCurl();
  FOperations.KillOperation(ids[7]);
  ASSERT_EQ(hanging.FOutcomes.size(), 1u);
  EXPECT_EQ(hanging.FOutcomes[0].Status, Killed);
  EXPECT_EQ(FHttp.GetNextAvailableHandle(), freed);

  PumpUntil([&] { return !last.FOutcomes.empty(); });
  ASSERT_EQ(last.FOutcomes.size(), 1u);
  EXPECT_EQ(last.FOutcomes[0].Status, Success);
  EXPECT_EQ(last.FOutcomes[0].Body, "hello");

  FOperations.KillAllOperations(false);
  EXPECT_EQ(hanging.FOutcomes.size(), size_t(THttpRequestManager::HANDLE_COUNT));
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
}

TEST_F(HttpRequestTest, KillAllRequestsEndsTransferringAndWaitingOnesAndGivesEveryHandleBack)
{
  // Every handle busy with an unanswered transfer, and two more waiting for one:
  // a quit kills them all, each told once, and nothing is left registered.
  TRecorder hanging;
  const TOperationsEndGuard ended(FOperations);
  for (int i = 0; i < THttpRequestManager::HANDLE_COUNT + 2; ++i)
    Get("/hang", &hanging);
  PumpFor(100);
  ASSERT_EQ(FHttp.GetPendingCount(), 2u);
  ASSERT_EQ(FHttp.GetAvailableHandleCount(), 0u);
  FHttp.KillAllRequests();
  ASSERT_EQ(hanging.FOutcomes.size(), size_t(THttpRequestManager::HANDLE_COUNT + 2));
  for (const TOutcome& outcome : hanging.FOutcomes)
    EXPECT_EQ(outcome.Status, Killed);
  EXPECT_EQ(FHttp.GetPendingCount(), 0u);
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

TEST_F(HttpRequestTest, UnansweredTransferEndsAtItsTimeOut)
{
  FOperations.SetClock(&FakeClock);
  TRecorder recorder;
  const TOperationsEndGuard ended(FOperations);
  Get("/hang", &recorder);
  PumpFor(200);
  gNowMs += THttpRequest::TIME_OUT_MS;  // exactly the time-out: still waiting
  FOperations.ProcessOperations();
  ASSERT_TRUE(recorder.FOutcomes.empty()) << recorder.FOutcomes[0].Status << " " << recorder.FOutcomes[0].Code << " " << recorder.FOutcomes[0].Body;
  gNowMs += 101.0;
  FOperations.ProcessOperations();
  ASSERT_EQ(recorder.FOutcomes.size(), 1u);
  EXPECT_EQ(recorder.FOutcomes[0].Status, Timeout);
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

// A named host is looked up off the loop and its address handed to libcurl
// (names under .test resolve nowhere else); a name that cannot be looked up
// fails the request, and one whose lookup never ends holds no handle and ends at
// the request's own time-out or kill while the lookup still runs.
TEST_F(HttpRequestTest, NamedHostsAreLookedUpOffTheLoopAndNeverWaitedFor)
{
  Kovan::Testing::TFakeHostLookups fake;
  FOperations.SetClock(&FakeClock);
  auto named = [&](const std::string& parHost, const char* parPath) {
    return estring(("http://" + parHost + ":" + std::to_string(sPort) + parPath).c_str());
  };
  TRecorder found, gone, silent, killed;
  const TOperationsEndGuard ended(FOperations);
  (new THttpRequestGetJSON(&FOperations, &FHttp, named("peer.found.test", "/ok"), &found))->RequestLaunchOperation();
  (new THttpRequestGetJSON(&FOperations, &FHttp, named("peer.gone.test", "/ok"), &gone))->RequestLaunchOperation();
  (new THttpRequestGetJSON(&FOperations, &FHttp, named("peer.silent.test", "/ok"), &silent))->RequestLaunchOperation();
  PumpUntil([&] { return !found.FOutcomes.empty() && !gone.FOutcomes.empty(); });
  ASSERT_EQ(found.FOutcomes.size(), 1u);
  EXPECT_EQ(found.FOutcomes[0].Status, Success);
  EXPECT_EQ(found.FOutcomes[0].Body, "hello");
  ASSERT_EQ(gone.FOutcomes.size(), 1u);
  EXPECT_EQ(gone.FOutcomes[0].Status, Failed);
  EXPECT_EQ(gone.FOutcomes[0].Code, 0);

  PumpFor(100);
  EXPECT_TRUE(silent.FOutcomes.empty());
  EXPECT_EQ(FHttp.GetPendingCount(), 1u);
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
  gNowMs += THttpRequest::TIME_OUT_MS + 1.0;
  FOperations.ProcessOperations();
  ASSERT_EQ(silent.FOutcomes.size(), 1u);
  EXPECT_EQ(silent.FOutcomes[0].Status, Timeout);
  (new THttpRequestGetJSON(&FOperations, &FHttp, named("peer.silent.test", "/ok"), &killed))->RequestLaunchOperation();
  PumpFor(20);
  FHttp.KillAllRequests();
  ASSERT_EQ(killed.FOutcomes.size(), 1u);
  EXPECT_EQ(killed.FOutcomes[0].Status, Killed);
  // One lookup for both, still running: nothing waited for it.
  EXPECT_EQ(fake.Lookups().GetRunningCount(), 1u);
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("peer.silent.test"), 1);
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

// Every form libcurl reads is read as it reads it: the names the transfer
// connects to are the ones looked up and pinned, so it is delivered, and any
// lookup libcurl would start itself (refused) never happens. Through a proxy
// from the environment, only the proxy's name is looked up.
TEST_F(HttpRequestTest, EveryUrlFormIsPinnedAsTheTransferReadsIt)
{
  Kovan::Testing::TFakeHostLookups fake;
  const std::string port = std::to_string(sPort);
  struct TCase
  {
    std::string Url;
    const char* Proxy;  // http_proxy, or null
  } cases[] = {
    {"http:///peer.found.test:" + port + "/ok", nullptr},
    {"http:/peer.found.test:" + port + "/ok", nullptr},
    {"http://%70eer.found.test:" + port + "/ok", nullptr},
    {"HTTP://Peer.Found.Test:" + port + "/ok", nullptr},
    {"peer.found.test:" + port + "/ok", nullptr},
    {"http://localhost:" + port + "/ok", nullptr},
    {"http://127.0.0.1:" + port + "/ok", nullptr},
    {"http://target.silent.test/ok", "http://proxy.found.test:"},
    {"http://target.silent.test/ok", "127.0.0.1:"},
  };
  for (const TCase& c : cases)
  {
    if (c.Proxy != nullptr)
      setenv("http_proxy", (c.Proxy + port).c_str(), 1);
    TRecorder recorder;
    const TOperationsEndGuard ended(FOperations);
    (new THttpRequestGetJSON(&FOperations, &FHttp, estring(c.Url.c_str()), &recorder))->RequestLaunchOperation();
    PumpUntil([&] { return !recorder.FOutcomes.empty(); });
    unsetenv("http_proxy");
    ASSERT_EQ(recorder.FOutcomes.size(), 1u) << c.Url;
    EXPECT_EQ(recorder.FOutcomes[0].Status, Success) << c.Url;
    EXPECT_EQ(recorder.FOutcomes[0].Body, "hello") << c.Url;
  }
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("target.silent.test"), 0);
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("peer.found.test"), 1);
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("localhost"), 0);
}

// A proxy whose name cannot be found fails the request; the target's name,
// which the proxy would look up, is not looked up here.
TEST_F(HttpRequestTest, AProxyWhoseNameIsGoneFailsTheRequest)
{
  Kovan::Testing::TFakeHostLookups fake;
  setenv("http_proxy", "http://proxy.gone.test:3128", 1);
  TRecorder recorder;
  const TOperationsEndGuard ended(FOperations);
  (new THttpRequestGetJSON(&FOperations, &FHttp, estring("http://target.found.test/ok"), &recorder))->RequestLaunchOperation();
  PumpUntil([&] { return !recorder.FOutcomes.empty(); });
  unsetenv("http_proxy");
  ASSERT_EQ(recorder.FOutcomes.size(), 1u);
  EXPECT_EQ(recorder.FOutcomes[0].Status, Failed);
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("proxy.gone.test"), 1);
  EXPECT_EQ(Kovan::Testing::TFakeHostLookups::Calls("target.found.test"), 0);
}

TEST_F(HttpRequestTest, TransferTimeOutSettingEndsAStalledTransfer)
{
  THttpTransferSettings settings;
  settings.TransferTimeoutSeconds = 1;
  SetHttpTransferSettings(settings);
  TRecorder recorder;
  const TOperationsEndGuard ended(FOperations);
  Get("/hang", &recorder);
  PumpUntil([&] { return !recorder.FOutcomes.empty(); });
  ASSERT_EQ(recorder.FOutcomes.size(), 1u);
  EXPECT_EQ(recorder.FOutcomes[0].Status, Failed);
  EXPECT_EQ(recorder.FOutcomes[0].Code, 0);
}

TEST_F(HttpRequestTest, OversizeBodyAbortsTheTransfer)
{
  THttpTransferSettings settings;
  settings.MaxBodyBytes = 100000;
  SetHttpTransferSettings(settings);
  TRecorder atCap, overCap;
  const TOperationsEndGuard ended(FOperations);
  Get("/big?n=100000", &atCap);
  Get("/big?n=100001", &overCap);
  PumpUntil([&] { return !atCap.FOutcomes.empty() && !overCap.FOutcomes.empty(); });
  ASSERT_EQ(atCap.FOutcomes.size(), 1u);
  EXPECT_EQ(atCap.FOutcomes[0].Status, Success);
  EXPECT_EQ(atCap.FOutcomes[0].Body.size(), 100000u);
  ASSERT_EQ(overCap.FOutcomes.size(), 1u);
  EXPECT_EQ(overCap.FOutcomes[0].Status, Failed);
  EXPECT_EQ(overCap.FOutcomes[0].Code, 0);
  EXPECT_EQ(overCap.FOutcomes[0].Body, "");
}

namespace
{
  class TRefusingRequest : public THttpRequest
  {
  public:
    TRefusingRequest(TNetworkOperationManager* parOps, THttpRequestManager* parHttp, std::vector<int>* parEnds)
      : THttpRequest(parOps, parHttp), FEnds(parEnds)
    {
    }
    bool VirtualOnCurlHandleAvailable() override { return false; }
    void VirtualOnOperationTerminated() override { FEnds->push_back(FHttpResultCode); }
    void VirtualOnOperationTimeout() override {}
    void VirtualOnOperationKilled() override {}
    std::vector<int>* FEnds;
  };
}

TEST_F(HttpRequestTest, RefusedConfigurationEndsInTheSamePassWithoutTakingAHandle)
{
  std::vector<int> ends;
  (new TRefusingRequest(&FOperations, &FHttp, &ends))->RequestLaunchOperation();
  (new TRefusingRequest(&FOperations, &FHttp, &ends))->RequestLaunchOperation();
  EXPECT_EQ(FHttp.GetPendingCount(), 2u);
  FHttp.ProcessRequests();
  EXPECT_EQ(ends, (std::vector<int>{0, 0}));
  EXPECT_EQ(FHttp.GetPendingCount(), 0u);
  EXPECT_EQ(FHttp.GetAvailableHandleCount(), size_t(THttpRequestManager::HANDLE_COUNT));
  EXPECT_EQ(FOperations.GetRegisteredCount(), 0u);
}

TEST_F(HttpRequestTest, HttpsChecksTheCertificateAgainstTheConfiguredAuthorities)
{
  // A self-signed certificate for 127.0.0.1, trusted only when named as the CA file.
  char dir[] = "/tmp/kov-https-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TChildProcess tlsPeer({"python3", KOV_SOURCE_DIR "/tests/ServerTools/http_peer.py", "--tls", cert, key});
  std::string port;
  ASSERT_TRUE(tlsPeer.ReadLine(port, std::chrono::seconds(90)));
  const estring url(("https://127.0.0.1:" + port + "/ok").c_str());

  auto fetch = [&] {
    TRecorder recorder;
    const TOperationsEndGuard ended(FOperations);
    (new THttpRequestGetJSON(&FOperations, &FHttp, url, &recorder))->RequestLaunchOperation();
    PumpUntil([&] { return !recorder.FOutcomes.empty(); });
    return recorder.FOutcomes.empty() ? TOutcome{Timeout, -1, ""} : recorder.FOutcomes[0];
  };
  const TOutcome untrusted = fetch();
  EXPECT_EQ(untrusted.Status, Failed);
  EXPECT_EQ(untrusted.Code, 0);

  THttpTransferSettings settings;
  settings.CaFile = cert;
  SetHttpTransferSettings(settings);
  const TOutcome trusted = fetch();
  EXPECT_EQ(trusted.Status, Success);
  EXPECT_EQ(trusted.Body, "hello");
  std::system(("rm -rf " + std::string(dir)).c_str());
}
