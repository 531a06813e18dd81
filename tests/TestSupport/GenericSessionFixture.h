// The fixture of the tests that drive a session in process: the socket
// manager and packet helper the session sends through, an operation manager
// for the session's time-limited operations (unless a test gives its own), a
// listener on a free loopback port for the clients' connections, a scratch
// folder for the session's files, and the session's start and teardown. NewSession writes
// "variables.ini" and "admins.ini" and makes the session, which a test can
// configure before InitSession hands it its services and settings and
// initialises it. A session is torn down as the server does it (its users
// disconnected) before the next one comes and at the end of each test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "TestSupport/LoopbackListener.h"
#include "TestSupport/ScratchDirectory.h"

namespace Kovan::Testing
{
  template <class TSession>
  class TGenericSessionFixture : public ::testing::Test
  {
  protected:
    // The scratch folder's name starts with the prefix; with parEnter it is the
    // working directory meanwhile (for what the session writes to relative paths).
    explicit TGenericSessionFixture(const std::string& parScratchPrefix, bool parEnter = false)
      : FScratch(parScratchPrefix, parEnter), FDir(FScratch.Path())
    {
    }

    void SetUp() override { ASSERT_TRUE(FListener.Ready()); }
    void TearDown() override { DestroySession(); }

    std::string PathOf(const std::string& parName) const { return FScratch.PathOf(parName); }
    void WriteFile(const std::string& parName, const std::string& parText) { FScratch.Write(parName, parText); }

    // Tears down the session there is, writes the two ini files and makes a new
    // session for game 25, not yet initialised.
    void NewSession(const std::string& parVariables, const std::string& parAdmins = "")
    {
      DestroySession();
      WriteFile("variables.ini", parVariables);
      WriteFile("admins.ini", parAdmins);
      FSession = std::make_unique<TSession>(25);
    }

    // Gives the new session the services (sending to users through FHelper, its
    // operations in FOperations unless they name a manager), the settings when
    // there are, the two ini files, and initialises it.
    void InitSession(Dedicated::TDedicatedSessionServices parServices, const Dedicated::TDedicatedSessionSettings* parSettings = nullptr)
    {
      parServices.PacketHelperForUsers = &FHelper;
      if (parServices.OperationManager == nullptr)
        parServices.OperationManager = &FOperations;
      FSession->SetServices(parServices);
      if (parSettings != nullptr)
        FSession->SetSettings(*parSettings);
      FSession->SetIniFileNames(PathOf("variables.ini").c_str(), PathOf("admins.ini").c_str());
      FSession->Init();
    }

    void DestroySession()
    {
      if (FSession != nullptr)
        FSession->PrepareDestroySession();
      FSession.reset();
    }

    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    Network::TPacketHelperBase FHelper{4096};
    // Nothing drives it unless a test does: the closing of dropped clients runs
    // until they close or the session goes. It outlives the session.
    Network::TNetworkOperationManager FOperations;
    TLoopbackListener FListener{FManager};
    TScratchDirectory FScratch;
    const std::string FDir;
    std::unique_ptr<TSession> FSession;
  };
}
