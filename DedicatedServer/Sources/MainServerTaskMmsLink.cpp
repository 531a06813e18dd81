// The main server task's link to the match-making server: connecting,
// registering, the time-outs of each step, the keep-alive and what the server
// does with every message it receives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSessionInterface.h"
#include "DedicatedServer/Headers/GameInfoReader.h"
#include "DedicatedServer/Headers/MainServerTask.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/DatabaseAccesser.h"
#include "ServerTools/Headers/HttpUrl.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    namespace BEV = Network::BufferEventFlags;

    namespace
    {
      void Log_(LogSeverity::Type parSeverity, const estring& parText) { Network::NetworkLog(parSeverity, parText.c_str()); }

      // Writes the value in base ten; 24 bytes hold the largest 64-bit value, whose 20 digits and
      // the terminating NUL need 21.
      estring Decimal_(uint64_t parValue)
      {
        char text[24];
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(parValue));
        return estring(text);
      }

      // Only an http or https address is handed to the database layer: any other
      // scheme would make the server fetch something else (files, other protocols).
      bool IsHttpUrl_(const estring& parUrl)
      {
        auto startsWith = [&](const char* parPrefix) {
          const size_t n = std::strlen(parPrefix);
          if (parUrl.size() <= n)
            return false;
          for (size_t i = 0; i < n; ++i)
          {
            char c = parUrl.c_str()[i];
            if (c >= 'A' && c <= 'Z')
              c = static_cast<char>(c - 'A' + 'a');
            if (c != parPrefix[i])
              return false;
          }
          return true;
        };
        return startsWith("http://") || startsWith("https://");
      }

      // The libevent callbacks below carry no user data, so they reach the task only through this
      // instance and return at once when it is null.
      TMainServerTask* Task_() { return TMainServerTask::Instance(); }
    }

    // ---- libevent callbacks: no user data, they act on the task's instance

    void CallbackEventConnectMms(bufferevent* parBufferEvent, short parEvents, void*)
    {
      // Installed as the error callback while the TCP connect is pending; libevent reports the
      // connect's outcome through it.
      TMainServerTask* task = Task_();
      if (task == nullptr)
        return;
      // A connected event is handled first; only without it do the error and end-of-file flags end
      // the attempt.
      if ((parEvents & BEV::Connected) != 0)
        task->OnConnectToMmsSuccessful();
      else if ((parEvents & (BEV::Error | BEV::EndOfFile)) != 0)
      {
        if ((parEvents & BEV::Error) != 0)
        {
          // A DNS failure is only logged in more detail; it ends the attempt just as any other
          // error or end of file does.
          const estring dnsError = Network::GetBufferEventDnsError(parBufferEvent);
          if (!dnsError.empty())
            Log_(LogSeverity::warn, "DNS error while connecting to mms : " + dnsError + ")");
        }
        task->OnConnectToMmsFailed();
      }
    }

    void CallbackInitPacketReceivedFromMms(bufferevent*, void*)
    {
      TMainServerTask* task = Task_();
      if (task == nullptr)
        return;
      // Frames may arrive together: read every whole one while the link is still
      // registering, then hand what follows the answer to the ready link's reader.
      while (task->FConnectionState == TConnectionState::Connected && task->OnInitPacketReceivedFromMms())
      {
      }
      if (task->FConnectionState == TConnectionState::Ready)
        task->ProcessPacketFromMms();
    }

    // Error callback during registration, after the TCP connect and before the answer arrives: any
    // error ends the attempt.
    void CallbackInitErrorReceivedFromMms(bufferevent* parBufferEvent, short parEvents, void*)
    {
      TMainServerTask* task = Task_();
      if (task == nullptr)
        return;
      Log_(LogSeverity::info, "Failed to connect to match making server -> " + Network::LogBufferEventErrors(parBufferEvent, parEvents, 0));
      task->OnConnectToMmsFailed();
    }

    // Data callback of the registered link, installed by OnConnectToMmsReady.
    void CallbackPacketReceivedFromMms(bufferevent*, void*)
    {
      if (Task_() != nullptr)
        Task_()->ProcessPacketFromMms();
    }

    // Error callback of the registered link; DisconnectFromMms sees the Ready state and so also
    // stops client acceptance.
    void CallbackErrorReceivedFromMms(bufferevent* parBufferEvent, short parEvents, void*)
    {
      TMainServerTask* task = Task_();
      if (task == nullptr)
        return;
      Log_(LogSeverity::info, "Disconnected from match making server -> " + Network::LogBufferEventErrors(parBufferEvent, parEvents, 0));
      task->DisconnectFromMms();
    }

    // ---- connecting

    bool TMainServerTask::LaunchConnectionToMms()
    {
      // The state and the step's start date start the connect time-out that
      // CheckTimeoutConnectionToMms measures.
      FConnectionState = TConnectionState::Connecting;
      FDateBeginCurrentConnectionStep = GetHighPerformanceCounter();
      // Returning false means the server cannot run at all; true means an attempt is under way or
      // will be made again later.
      if (FDedicatedLogin.empty() || FDedicatedKey.empty())
      {
        LogCannotRun_(LogSeverity::fatal, estring("No login or dedicated key specified, can't connect to match making server"));
        return false;
      }
      // Only IPv4 TCP is used, matching the AF_INET given to Connect below.
      const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (fd < 0)
      {
        LogCannotRun_(LogSeverity::fatal, "Failed to create socket to connect to match making server (error : " + Network::GetErrorAsString(errno) + ")");
        return false;
      }
      Log_(LogSeverity::info, estring("Connecting to match making server"));
      Network::SetSocketModeNonBlocking(fd);
      // Any socket left by an earlier attempt is closed and deleted before it is replaced. The
      // pending frame size is reset so that the new stream's framing starts from its first byte.
      Network::CloseAndDeleteSocket(FSocketToMms);
      FSizeNextPacketFromMms = 0;
      FSocketToMms = new Network::TBufferEventSocket(fd, FSocketInterfaceManager);
      // No user data is attached, because the callbacks find the task through Task_().
      FSocketInterfaceManager->SetDataToGetWhenTriggeredForBufferEventSocket(FSocketToMms, nullptr);
      FSocketInterfaceManager->SetErrorCallbackForBufferEventSocket(FSocketToMms, CallbackEventConnectMms);
      // A non-zero result means the connect request itself failed; the name is then resolved
      // through FDnsResolver.
      if (FSocketToMms->Connect(FDnsResolver, AF_INET, FLAGS_ipmms.c_str(), static_cast<uint16_t>(FLAGS_portmms)) != 0)
      {
        Log_(LogSeverity::error, estring("Failed to request connect to match making server"));
        FConnectionState = TConnectionState::NotConnected;
        Network::CloseAndDeleteSocket(FSocketToMms);
        // Tried again after the usual delay, as any other failed attempt.
        return true;
      }
      return true;
    }

    void TMainServerTask::OnConnectToMmsSuccessful()
    {
      Log_(LogSeverity::info, estring("Connected to match making server"));
      FConnectionState = TConnectionState::Connected;
      // The step date restarts, so the init time-out is measured from the moment of connection,
      // not from the launch.
      FDateBeginCurrentConnectionStep = GetHighPerformanceCounter();

      MMS::TDedicatedMmsInitConnectionMessage init;
      init.RequestedDedicatedIp = FRequestedDedicatedIpInNetworkOrder;
      // The port is sent in network byte order; the requested IP is passed on as it is stored.
      init.DedicatedPort = htons(static_cast<uint16_t>(FLAGS_port));
      init.GameId = GetGameId();
      init.IsSlave = FIsMmsSlave;
      init.DedicatedLogin = FDedicatedLogin;
      init.DedicatedKey = FDedicatedKey;

      // Both callbacks are switched before the init message is sent, so the answer and its errors
      // reach the registration handlers.
      FSocketInterfaceManager->SetDataCallbackForBufferEventSocket(FSocketToMms, true, false, CallbackInitPacketReceivedFromMms);
      FSocketInterfaceManager->SetErrorCallbackForBufferEventSocket(FSocketToMms, CallbackInitErrorReceivedFromMms);
      FPacketHelperForMms->EncodeAndSendMessageTo(FSocketToMms, Network::NETWORK_CHANNEL_MMS_DEDICATED_INIT_MESSAGE, init);
    }

    // Reached from the connect callback, from the registration error callback and from the
    // time-out; the state falls back to NotConnected and the socket is deleted.
    void TMainServerTask::OnConnectToMmsFailed()
    {
      Log_(LogSeverity::warn, estring("Failed to connect to match making server"));
      FConnectionState = TConnectionState::NotConnected;
      Network::CloseAndDeleteSocket(FSocketToMms);
    }

    bool TMainServerTask::OnInitPacketReceivedFromMms()
    {
      // Returning false stops the caller's loop; true asks it to try reading another frame.
      if (FSocketToMms == nullptr || FSocketToMms->IsClosed())
        return false;
      uint16_t size = 0;
      // FSizeNextPacketFromMms carries the frame size between calls. A zero size below means no
      // whole frame is available yet.
      if (!FPacketHelperForMms->ReceivePacket(FSocketToMms, FSizeNextPacketFromMms, size))
      {
        // The init time-out ends the attempt.
        Log_(LogSeverity::warn, estring("Failed to received init packet from match making server !!!"));
        return false;
      }
      if (size == 0)
        return false;
      const char* frame = FPacketHelperForMms->GetBufferForPacket();
      // The first byte is the channel. A frame on any other channel is skipped, and true lets the
      // next frame be read.
      if (static_cast<uint8_t>(frame[0]) != Network::NETWORK_CHANNEL_MMS_DEDICATED_INIT_MESSAGE)
        return true;
      MMS::TDedicatedMmsAnswerInitConnectionMessage answer;
      // The message body follows the channel byte, so the reader covers size - 1 bytes starting at
      // frame + 1.
      Network::TFixedBufferReader reader(frame + 1, size - 1u);
      if (!Network::DecodeMessage(reader, answer))
      {
        Log_(LogSeverity::warn, estring("Drop init packet received from match making server (reason : decode packet failed, channel : "
                                        "NETWORK_CHANNEL_MMS_DEDICATED_INIT_MESSAGE)"));
        return true;
      }
      // A refused registration disconnects the link. The caller's loop then stops, because the
      // state is no longer Connected.
      if (answer.Result != MMS::TDedicatedMmsInitConnectionResult::Success)
      {
        Log_(LogSeverity::info, estring("Connection to mms failed (reason : ") + MMS::TDedicatedMmsInitConnectionResult::ToString(answer.Result) + ")");
        DisconnectFromMms();
        return true;
      }
      // The link becomes Ready only when the game info parses and holds a stats URL; otherwise it
      // is dropped.
      if (GetAndParseGameInfo(answer.GameInfo))
        OnConnectToMmsReady(Network::TKovNetId(answer.DedicatedId));
      else
        DisconnectFromMms();
      return true;
    }

    // The result depends only on finding StatsURL. The game version is optional: if it is missing,
    // only a warning is logged. It is not read at all while FForcedGameVersion is set.
    bool TMainServerTask::GetAndParseGameInfo(const estring& parGameInfo)
    {
      std::map<estring, estring> members;
      if (!ReadGameInfoStrings(parGameInfo, members))
      {
        Log_(LogSeverity::warn, estring("Error parsing game info received from match making server -> Disconnected from match making server !"));
        return false;
      }
      bool result = false;
      auto statsUrl = members.find(estring("StatsURL"));
      if (statsUrl == members.end())
        Log_(LogSeverity::warn, estring("Failed to get game info from data received from match making server -> Disconnected from match making server !"));
      else
      {
        // The URL is stored as received; StartStatisticsDatabase_ decides whether to use it.
        FURLToStats = statsUrl->second;
        LogWithUrl_(LogSeverity::info, "Stats URL for game ", FURLToStats, "");
        result = true;
      }
      if (!FForcedGameVersion)
      {
        auto version = members.find(estring("gameVersion"));
        if (version != members.end())
        {
          // The version is applied even when StatsURL is missing and the caller then disconnects.
          if (FSession != nullptr)
            FSession->RequestChangePropertyFromServer(estring(DedicatedVarVersion), version->second);
        }
        else
          Log_(LogSeverity::warn, estring("Failed to get game version from data received from match making server -> Disconnected from match making server !"));
      }
      return result;
    }

    void TMainServerTask::OnConnectToMmsReady(const Network::TKovNetId& parDedicatedId)
    {
      FConnectionState = TConnectionState::Ready;
      // The address is built only for the log line, from the IP held in the dedicated id and the
      // server's own game port.
      sockaddr_storage storage;
      std::memset(&storage, 0, sizeof(storage));
      sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = Network::GetDedicatedIpFromKovNetId(parDedicatedId);
      address->sin_port = htons(static_cast<uint16_t>(FLAGS_port));
      Log_(LogSeverity::info, estring("Connection to match making server validated ") + (FIsMmsSlave ? "(SlaveMode)" : "") +
                                  ", dedicated server can be used by clients on IP " + Network::FormatConnectionInfoWithPeerInfo(storage));
      // From here on, frames and errors go to the handlers of the registered link.
      FSocketInterfaceManager->SetDataCallbackForBufferEventSocket(FSocketToMms, true, false, CallbackPacketReceivedFromMms);
      FSocketInterfaceManager->SetErrorCallbackForBufferEventSocket(FSocketToMms, CallbackErrorReceivedFromMms);
      EnableClientAcceptance_(true);
      if (FSession != nullptr)
        FSession->OnConnectToMmsStatusChanged(true);
      // Runs after GetAndParseGameInfo has stored FURLToStats, which this step reads.
      StartStatisticsDatabase_();
    }

    void TMainServerTask::StartStatisticsDatabase_()
    {
      // Any earlier accesser is deleted first, so at most one is held at a time.
      StopStatisticsDatabase_();
      estring source;
      // A non-empty override flag takes precedence and is not checked against the http/https rule.
      if (!FLAGS_override_couchdb_server.empty())
      {
        source = FLAGS_override_couchdb_server.c_str();
        LogWithUrl_(LogSeverity::info, "Using ", source, " as CouchDB stats source");
      }
      else if (!IsHttpUrl_(FURLToStats))
      {
        // The URL is refused: FDatabaseAccesser stays null, and FStatsUrlRefused records that
        // statistics are off.
        FStatsUrlRefused = true;
        LogWithUrl_(LogSeverity::warn, "Refusing CouchDB stats source ", FURLToStats,
                    " received from match making server (reason : it does not open with http:// or https://), statistics are off");
        return;
      }
      else
      {
        source = FURLToStats;
        LogWithUrl_(LogSeverity::info, "Using ", source, " as CouchDB stats source");
      }
      FStatsUrlRefused = false;
      // FStatsDatabaseConnections is handed to the accesser's constructor as an int.
      FDatabaseAccesser = new Network::TCouchDBDatabaseAccesser(source, int(FStatsDatabaseConnections));
      FDatabaseAccesser->ReloadConfigFile();
    }

    void TMainServerTask::LogWithUrl_(LogSeverity::Type parSeverity, const char* parBefore, const estring& parUrl, const char* parAfter)
    {
      // The URL goes to FUrlsForLog->Show with this writer. Whatever text Show hands back is
      // escaped before it is logged between the two fixed parts.
      auto write = [parSeverity, before = estring(parBefore), after = estring(parAfter)](const std::string& parShown) {
        Log_(parSeverity, before + ServerTools::EscapeForLog(parShown.data(), parShown.size()) + after);
      };
      FUrlsForLog->Show(std::string(parUrl.c_str(), parUrl.size()), write);
    }

    void TMainServerTask::StopStatisticsDatabase_()
    {
      // The accesser ends the operations still running on it, their listeners told.
      delete FDatabaseAccesser;
      // Deleting a null pointer does nothing, so calling this without an accesser is harmless.
      FDatabaseAccesser = nullptr;
    }

    // ---- the ready link

    void TMainServerTask::ProcessPacketFromMms()
    {
      // Reads every whole frame in turn. It stops when the socket closes, when a handler has moved
      // the link out of Ready, or when no whole frame remains.
      for (;;)
      {
        if (FSocketToMms == nullptr || FSocketToMms->IsClosed() || FConnectionState != TConnectionState::Ready)
          return;
        uint16_t size = 0;
        // A read failure here drops the link. During registration the same failure is only logged,
        // and the time-out ends the attempt.
        if (!FPacketHelperForMms->ReceivePacket(FSocketToMms, FSizeNextPacketFromMms, size))
        {
          DisconnectFromMms();
          return;
        }
        if (size == 0)
          return;
        const char* frame = FPacketHelperForMms->GetBufferForPacket();
        const uint8_t channel = static_cast<uint8_t>(frame[0]);
        Network::TFixedBufferReader reader(frame + 1, size - 1u);
        // A frame that fails to decode is dropped alone, and the loop goes on with the next one.
        switch (channel)
        {
          case Network::NETWORK_CHANNEL_MMS_DEDICATED_VALIDATE_PLAYER_MESSAGE:
          {
            MMS::TDedicatedMmsConfirmValidatePlayer verdict;
            if (Network::DecodeMessage(reader, verdict))
              OnValidatePlayerPacketReceivedFromMms(verdict);
            else
              Log_(LogSeverity::error, estring("Drop packet received from match making server (reason : failed to decode a validate player message"));
            break;
          }
          case Network::NETWORK_CHANNEL_MMS_DEDICATED_UPDATE_GAME_INFO:
          {
            MMS::TDedicatedMmsUpdateGameInfoMessage update;
            if (!Network::DecodeMessage(reader, update))
              Log_(LogSeverity::error, estring("Drop packet received from match making server (reason : failed to decode an update game info message"));
            else if (GetAndParseGameInfo(update.GameInfo))
            {
              if (FSession != nullptr)
                FSession->OnNewGameInfoReceived();
            }
            else
              Log_(LogSeverity::error, estring("Drop packet received from match making server (reason : invalid game info received"));
            break;
          }
          case Network::NETWORK_CHANNEL_MMS_DEDICATED_DEDICATED_AVAILABLE:
          {
            // An availability message is obeyed only in slave mode; otherwise it is dropped.
            if (!FIsMmsSlave)
            {
              Log_(LogSeverity::warn, estring("Drop packet received from match making server (reason : dedicated server is not a mms slave"));
              break;
            }
            MMS::TDedicatedMmsWaitHostPlayer wait;
            if (!Network::DecodeMessage(reader, wait))
              Log_(LogSeverity::error, estring("Drop packet received from match making server (reason : failed to decode a slave update message"));
            else if (FSession != nullptr)
              FSession->RequestWaitClientInSlaveMode(Network::TKovNetId(wait.ClientHostId), wait.NbMaxPlayer);
            break;
          }
          default:
            // The unknown channel number is logged in base ten.
            Log_(LogSeverity::error, "Drop packet received from match making server (reason : invalid channel -> " + Decimal_(channel) + ")");
            break;
        }
      }
    }

    void TMainServerTask::DisconnectFromMms()
    {
      // The earlier state is kept so that only a link that was Ready disables client acceptance
      // and notifies the session.
      const TConnectionState::Type previous = FConnectionState;
      // The socket is closed here but not deleted. The next launch or failed attempt deletes it.
      if (FSocketToMms != nullptr)
        FSocketToMms->Close();
      FConnectionState = TConnectionState::NotConnected;
      if (previous == TConnectionState::Ready)
      {
        EnableClientAcceptance_(false);
        if (FSession != nullptr)
          FSession->OnConnectToMmsStatusChanged(false);
      }
      // Statistics stop on every disconnect, whatever the earlier state.
      StopStatisticsDatabase_();
    }

    void TMainServerTask::CheckTimeoutConnectionToMms()
    {
      // Only the Connecting and Connected steps have a limit. For example, with a ConnectTimeoutMs
      // of 5000, an attempt fails once more than 5000 ms have passed since LaunchConnectionToMms.
      uint32_t limit = 0;
      if (FConnectionState == TConnectionState::Connecting)
        limit = FTimings.ConnectTimeoutMs;
      else if (FConnectionState == TConnectionState::Connected)
        limit = FTimings.InitTimeoutMs;
      else
        return;
      // The comparison is strict, so an elapsed time equal to the limit is still allowed.
      if (GetHighPerformanceDeltaTimeInMilliSec(FDateBeginCurrentConnectionStep, GetHighPerformanceCounter()) > limit)
      {
        Log_(LogSeverity::warn, estring("Timeout during connection to match making server : state was ") + TConnectionState::ToString(FConnectionState));
        OnConnectToMmsFailed();
      }
    }

    bool TMainServerTask::SendKeepAlive_IFN()
    {
      if (FConnectionState != TConnectionState::Ready)
        return true;
      // The time is measured from the helper's last send on this link. Whenever more than
      // KeepAliveMs have passed, a one-byte zero keep-alive goes out.
      if (GetHighPerformanceDeltaTimeInMilliSec(FPacketHelperForMms->GetDateLastSend(), GetHighPerformanceCounter()) <= FTimings.KeepAliveMs)
        return true;
      return FPacketHelperForMms->EncodeAndSendMessageTo(FSocketToMms, Network::NETWORK_CHANNEL_MMS_DEDICATED_KEEPALIVE, static_cast<uint8_t>(0));
    }

    bool TMainServerTask::SendValidatePlayerMessageToMms(const MMS::TDedicatedMmsRequestValidatePlayer& parMessage)
    {
      // The helper's send result is returned unchanged.
      return FPacketHelperForMms->EncodeAndSendMessageTo(FSocketToMms, Network::NETWORK_CHANNEL_MMS_DEDICATED_VALIDATE_PLAYER_MESSAGE, parMessage);
    }

    bool TMainServerTask::SendSetAvailableToMms()
    {
      // Only a registered link: before its answer the match-making server reads nothing else.
      if (FConnectionState != TConnectionState::Ready || FSocketToMms == nullptr)
        return false;
      MMS::TDedicatedMmsSetAvailable available;
      available.IsAvailable = true;
      return FPacketHelperForMms->EncodeAndSendMessageTo(FSocketToMms, Network::NETWORK_CHANNEL_MMS_DEDICATED_DEDICATED_AVAILABLE, available);
    }

    void TMainServerTask::OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict)
    {
      // The verdict is dropped when no session exists.
      if (FSession != nullptr)
        FSession->OnValidatePlayerPacketReceivedFromMms(parVerdict);
    }
  }
}
