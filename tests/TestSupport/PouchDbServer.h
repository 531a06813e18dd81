// pouchdb-server (a CouchDB-compatible database, from the project's npm test
// peers) in memory on a free loopback port for one test suite, with a blocking
// JSON client to seed and inspect it, and a runner that drives database
// operations on a CouchDB accesser until their listener hears "done".
#pragma once
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTools/Headers/DatabaseAccesser.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/DatabaseTestListener.h"

namespace Kovan::Testing
{
  struct THttpAnswer
  {
    long Status = 0;
    std::string Body;
  };

  // One blocking request with a JSON body (none when empty).
  inline THttpAnswer JsonRequest(const std::string& parMethod, const std::string& parUrl, const std::string& parBody = std::string())
  {
    THttpAnswer answer;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, parUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, parMethod.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    if (!parBody.empty())
    {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, parBody.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(parBody.size()));
    }
    auto write = [](char* data, size_t size, size_t count, void* body) -> size_t {
      static_cast<std::string*>(body)->append(data, size * count);
      return size * count;
    };
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.Body);
    if (curl_easy_perform(easy) == CURLE_OK)
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.Status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return answer;
  }

  class TPouchDbServer
  {
  public:
    // Starts the server and creates the databases; Ready() tells whether it came up.
    explicit TPouchDbServer(const std::vector<std::string>& parDatabases)
    {
      char dir[] = "/tmp/kov-pouchdb-XXXXXX";
      if (mkdtemp(dir) != nullptr)
        FWorkDir = dir;
      FPort = FindFreeLowPort();
      FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{KOV_SOURCE_DIR "/tools/npm/node_modules/.bin/pouchdb-server", "--in-memory", "--host", "127.0.0.1", "--port",
                                 std::to_string(FPort)},
        FWorkDir, false);
      FReady = WaitForLoopbackPort(FPort, 90000);
      for (const std::string& database : parDatabases)
        FReady = FReady && JsonRequest("PUT", Url(database)).Status == 201;
    }
    ~TPouchDbServer()
    {
      FProcess.reset();
      if (!FWorkDir.empty())
        std::system(("rm -rf " + FWorkDir).c_str());
    }

    bool Ready() const { return FReady; }
    // "http://127.0.0.1:<port>/" followed by the path.
    std::string Url(const std::string& parPath = std::string()) const { return "http://127.0.0.1:" + std::to_string(FPort) + "/" + parPath; }

  private:
    std::string FWorkDir;
    int FPort = 0;
    std::unique_ptr<TChildProcess> FProcess;
    bool FReady = false;
  };

  // Runs database operations on a CouchDB accesser and pumps it.
  class TDatabaseRunner
  {
  public:
    explicit TDatabaseRunner(const std::string& parServerURI)
      : FAccesser(std::make_unique<Kovan::Network::TCouchDBDatabaseAccesser>(Kovan::estring(parServerURI.c_str()), 4))
    {
      FAccesser->ReloadConfigFile();
    }
    ~TDatabaseRunner()
    {
      FAccesser.reset();
      FManager.KillAllOperations(true);
    }

    // The operation's id: the operation itself is deleted once it ends.
    uint32_t Launch(TDatabaseTestListener& parListener, std::vector<Kovan::Network::IGenericDbStruct*> parRequests)
    {
      auto* operation = new Kovan::Network::TOperationOnDatabase(&FManager, FAccesser.get(), &parListener);
      for (Kovan::Network::IGenericDbStruct* request : parRequests)
        operation->AddRequest(request);
      return operation->RequestLaunchOperation();
    }

    // Pumps until the condition holds or the limit passes; the condition's last value.
    bool PumpUntil(const std::function<bool()>& parDone, std::chrono::milliseconds parLimit = std::chrono::seconds(30))
    {
      const auto deadline = std::chrono::steady_clock::now() + parLimit;
      while (!parDone() && std::chrono::steady_clock::now() < deadline)
      {
        FAccesser->ProcessDatabaseOperation();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return parDone();
    }

    // Runs one operation over the requests to its end; the listener's events.
    std::vector<std::string> Run(std::vector<Kovan::Network::IGenericDbStruct*> parRequests)
    {
      TDatabaseTestListener listener;
      const uint32_t id = Launch(listener, std::move(parRequests));
      // One that has not ended is killed now: the accesser's end would otherwise
      // tell this listener, and the caller's requests, once they are gone.
      if (!PumpUntil([&] { return Done(listener); }))
        FManager.KillOperation(id);
      return listener.FEvents;
    }

    static bool Done(const TDatabaseTestListener& parListener) { return !parListener.FEvents.empty() && parListener.FEvents.back() == "done"; }

    Kovan::Network::TNetworkOperationManager FManager;
    std::unique_ptr<Kovan::Network::TCouchDBDatabaseAccesser> FAccesser;
  };
}
