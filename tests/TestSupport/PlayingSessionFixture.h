// The fixture of the tests that play a session in process with real loopback
// clients: StartSession makes and initialises it on a shortened second with a
// fixed seed, a chat log and a banned-clients file in the scratch folder
// (ConfigureNewSession lets a fixture set more before Init); Join links a
// client as an admitted player; the pumps run the session and the network
// until a client has the frame a test waits for, optionally with the playing
// clients reporting a digest for every closed tick as real clients do.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DedicatedServer/Headers/BanList.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "ServerTools/Headers/FileLogService.h"
#include "TestSupport/GenericSessionFixture.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/SessionClient.h"
#include "TestSupport/SessionLoop.h"

namespace Kovan::Testing
{
  template <class TSession>
  class TPlayingSessionFixture : public TGenericSessionFixture<TSession>
  {
  protected:
    using TBase = TGenericSessionFixture<TSession>;
    using TBase::FDir;
    using TBase::FListener;
    using TBase::FManager;
    using TBase::FSession;
    using TBase::PathOf;

    // The working directory meanwhile: replays are written under it.
    explicit TPlayingSessionFixture(const std::string& parScratchPrefix) : TBase(parScratchPrefix, true) {}
    void TearDown() override
    {
      TBase::TearDown();
      FClients.clear();
    }

    // Before Init: what a fixture sets on the new session.
    virtual void ConfigureNewSession() {}

    void StartSession(const std::string& parVariables = "", const std::string& parAdmins = "", uint32_t parSecondMs = 20)
    {
      this->NewSession(parVariables, parAdmins);
      ConfigureNewSession();
      FSession->SetBannedClientsFileName(PathOf("banned_clients.ini").c_str());
      FSession->SetUnixClock(FUnixClock);
      Dedicated::TDedicatedSessionServices services;
      services.IsMmsSlave = FSlave;
      FChatLog = std::make_unique<ServerTools::TFileLogService>(estring(PathOf("chat.log").c_str()), ServerTools::FileLogTimestamp::Inactive);
      services.ChatLog = FChatLog.get();
      Dedicated::TDedicatedSessionSettings settings;
      settings.SecondLengthMs = parSecondMs;
      settings.HasSeed = true;
      settings.Seed = 7;
      this->InitSession(services, &settings);
    }

    // Connects a client and links it as an admitted player with these statistics.
    TSessionClient* Join(uint64_t parUserId, const std::string& parName = "", const std::string& parVersion = "0")
    {
      FClients.push_back(std::make_unique<TSessionClient>(FListener.Port()));
      TSessionClient* client = FClients.back().get();
      EXPECT_TRUE(client->Connected());
      sockaddr_storage peer = {};
      Network::TBufferEventSocket* socket = FListener.Accept(peer);
      EXPECT_NE(socket, nullptr);
      if (socket == nullptr)
        return client;
      Dedicated::TUserStatistics stats;
      if (!parName.empty())
        stats[0][estring("@name")] = estring(parName.c_str());
      EXPECT_NE(FSession->LinkAdmittedPlayer(socket, peer, Network::TKovNetId(parUserId), estring(parVersion.c_str()), stats), nullptr);
      Pump();
      return client;
    }

    // Runs the loop and the session for a while, then collects every client's frames.
    void Pump(std::chrono::milliseconds parFor = std::chrono::milliseconds(60))
    {
      RunSessionFor(FManager, *FSession, parFor, 2);
      FManager.ProcessNetworkEvent(2);
      for (auto& client : FClients)
        client->Drain();
    }

    // Pumps until the client has a frame of that text, returning the frames before it.
    bool WaitFor(TSessionClient* parClient, const std::string& parText, std::vector<std::string>* outBefore = nullptr,
                 std::chrono::milliseconds parLimit = std::chrono::milliseconds(5000))
    {
      const auto wanted = [&](const std::string& parFrame) { return parFrame == parText; };
      const auto passed = [&](const std::string& parFrame) {
        // The countdown's once-a-second property change is left out of the list.
        if (outBefore != nullptr && parFrame.rfind("201 TimeLeft=", 0) != 0)
          outBefore->push_back(parFrame);
      };
      return NextWhere(parClient, wanted, {}, parLimit, passed).has_value();
    }

    std::vector<std::string> Texts(TSessionClient* parClient)
    {
      std::vector<std::string> out;
      for (const TServerFrame& frame : parClient->FFrames)
        out.push_back(SessionFrameText(frame));
      parClient->FFrames.clear();
      return out;
    }

    std::string Property(const char* parName) { return FSession->GetPropertyValue(estring(parName))->c_str(); }

    // A variable of the session's user at that position.
    std::string Variable(size_t parUser, const char* parName)
    {
      const estring* value = FSession->GetUsers()[parUser]->GetVariableValue(estring(parName));
      return value != nullptr ? value->c_str() : "<none>";
    }

    // Sends a command and runs the session until it was handled: "ok", "invalid" or "rejected".
    std::string Command(TSessionClient* parFrom, uint64_t parFromId, const std::string& parLine)
    {
      FLog.Clear();
      parFrom->Command(parLine);
      const std::string request = "Client " + std::to_string(parFromId) + " request command : ";
      for (int i = 0; i < 200 && !FLog.Has(request); ++i)
        Pump(std::chrono::milliseconds(5));
      EXPECT_TRUE(FLog.Has(request)) << parLine;
      if (FLog.Has("Invalid command received from client " + std::to_string(parFromId) + " : "))
        return "invalid";
      if (FLog.Has("Command received from client " + std::to_string(parFromId) + " rejected (reason : not enough right) : "))
        return "rejected";
      return "ok";
    }

    bool InSession(uint64_t parId) { return FSession->GetDedicatedClient(Network::TKovNetId(parId)) != nullptr; }

    // Every key=value line of a file, whatever its section.
    std::vector<std::string> FileLines(const char* parName)
    {
      std::ifstream in(FDir + "/" + parName);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);)
        if (line.find('=') != std::string::npos)
          lines.push_back(line);
      return lines;
    }

    std::string ChatLog()
    {
      std::ifstream in(FDir + "/chat.log");
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Pumps while the clients keep reporting a digest for the last closed tick,
    // as playing clients do.
    void Play(std::chrono::milliseconds parFor, std::initializer_list<TSessionClient*> parPlaying)
    {
      const auto end = std::chrono::steady_clock::now() + parFor;
      while (std::chrono::steady_clock::now() < end)
      {
        for (TSessionClient* client : parPlaying)
          if (FSession->GetCurrentTick() > 0)
            client->Digest(FSession->GetCurrentTick() - 1);
        Pump(std::chrono::milliseconds(10));
      }
    }

    // Pumps (with digests from the playing clients) until the client has a frame
    // that starts with the prefix; returns it, or "" after the limit. Frames
    // before it are dropped.
    std::string Next(TSessionClient* parClient, const std::string& parPrefix, std::initializer_list<TSessionClient*> parPlaying = {},
                     std::chrono::milliseconds parLimit = std::chrono::milliseconds(5000))
    {
      const auto wanted = [&](const std::string& parFrame) { return parFrame.rfind(parPrefix, 0) == 0; };
      return NextWhere(parClient, wanted, parPlaying, parLimit).value_or("");
    }

    // Pumps (with digests from the playing clients) until the client has a frame
    // whose text is wanted; returns it, or nothing after the limit. The frames
    // before it are taken off and handed to parPassed.
    std::optional<std::string> NextWhere(TSessionClient* parClient, const std::function<bool(const std::string&)>& parWanted,
                                         std::initializer_list<TSessionClient*> parPlaying, std::chrono::milliseconds parLimit,
                                         const std::function<void(const std::string&)>& parPassed = {})
    {
      const auto end = std::chrono::steady_clock::now() + parLimit;
      for (;;)
      {
        while (!parClient->FFrames.empty())
        {
          std::string text = SessionFrameText(parClient->FFrames.front());
          parClient->FFrames.pop_front();
          if (parWanted(text))
            return text;
          if (parPassed)
            parPassed(text);
        }
        if (std::chrono::steady_clock::now() > end)
          return std::nullopt;
        Play(std::chrono::milliseconds(10), parPlaying);
      }
    }

    // The next tick packet relayed to the client (digest and chat relays skipped).
    std::string NextTick(TSessionClient* parClient, std::initializer_list<TSessionClient*> parPlaying = {},
                         std::chrono::milliseconds parLimit = std::chrono::milliseconds(5000))
    {
      for (;;)
      {
        const std::string text = Next(parClient, "194 ", parPlaying, parLimit);
        if (text.empty() || text.find(" d ") == 7)
          return text;
      }
    }

    TLogCapture FLog;
    std::unique_ptr<ServerTools::TFileLogService> FChatLog;
    std::vector<std::unique_ptr<TSessionClient>> FClients;
    Dedicated::TUnixClock FUnixClock = nullptr;  // the system's
    bool FSlave = false;
  };
}
