// The fixture of suites whose database requests run against one pouchdb-server:
// the server, with the databases the suite's SetUpTestSuite names through
// StartPouch, for the whole suite; a runner on its "stats" database (the
// accesser's URI names it, the other databases live beside it) for each test;
// and the network log captured.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport/LogCapture.h"
#include "TestSupport/PouchDbServer.h"

namespace Kovan::Testing
{
  class TPouchDbFixture : public ::testing::Test
  {
  protected:
    static void StartPouch(const std::vector<std::string>& parDatabases) { sPouch = new TPouchDbServer(parDatabases); }
    static void TearDownTestSuite()
    {
      delete sPouch;
      sPouch = nullptr;
    }
    void SetUp() override
    {
      ASSERT_TRUE(sPouch != nullptr && sPouch->Ready()) << "pouchdb-server did not start (run tools/install-deps.sh)";
      FRunner = std::make_unique<TDatabaseRunner>(sPouch->Url("stats/"));
    }
    void TearDown() override { FRunner.reset(); }

    // A document written with a PUT at that path; the HTTP status.
    static long Put(const std::string& parPath, const std::string& parBody) { return JsonRequest("PUT", sPouch->Url(parPath), parBody).Status; }

    static inline TPouchDbServer* sPouch = nullptr;
    std::unique_ptr<TDatabaseRunner> FRunner;
    TLogCapture FLog;
  };
}
