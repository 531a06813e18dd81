#include "DedicatedServer/Headers/MainServerTask.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSessionInterface.h"
#include "DedicatedServer/Headers/DescriptorBudget.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "DedicatedServer/Headers/Seats.h"
#include "DedicatedServer/Headers/SessionCommands.h"
#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/Portability.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/DatabaseAccesser.h"
#include "ServerTools/Headers/DescriptorLimit.h"
#include "ServerTools/Headers/FileLogService.h"
#include "ServerTools/Headers/HostLookup.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "ServerTools/Headers/HttpUrl.h"
#include "ServerTools/Headers/RConSocket.h"
#include "ServerTools/Headers/StandardErrorLine.h"

volatile std::sig_atomic_t quit_asked = 0;

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;

    TMainServerTask* TMainServerTask::FInstance = nullptr;

    namespace
    {
      void Log_(LogSeverity::Type parSeverity, const estring& parText) { Network::NetworkLog(parSeverity, parText.c_str()); }

      uint16_t SwapBytes_(uint16_t parValue) { return static_cast<uint16_t>((parValue >> 8) | (parValue << 8)); }

      estring ErrorText_(int parErrno) { return Network::GetErrorAsString(parErrno); }

      constexpr size_t CLIENT_LOG_ACCEPTED_ = 0;

      void CallBackNewPlayer(int, short parWhat, void*)
      {
        if ((parWhat & 0x02) != 0 && TMainServerTask::Instance() != nullptr)
          TMainServerTask::Instance()->AcceptClientConnectionIFP();
      }
    }

    // ---- TConnectionState

    const char* TConnectionState::ToString(int parState) noexcept
    {
      switch (parState)
      {
        case NotConnected: return "NotConnected";
        case Connecting: return "Connecting";
        case Connected: return "Connected";
        case Ready: return "Ready";
        default: return "Unkown";
      }
    }

    // ---- TMainServerTaskTimings

    bool TMainServerTaskTimings::Parse(const char* parText, TMainServerTaskTimings& outTimings)
    {
      TMainServerTaskTimings timings = outTimings;
      const char* p = parText;
      while (*p != '\0')
      {
        const char* equal = std::strchr(p, '=');
        if (equal == nullptr)
          return false;
        const estring name(p, static_cast<size_t>(equal - p));
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(equal + 1, &end, 10);
        if (end == equal + 1 || errno != 0 || value == 0 || value > 3600000ul || (*end != ',' && *end != '\0'))
          return false;
        uint32_t* slot = name == "connect" ? &timings.ConnectTimeoutMs
                         : name == "init"      ? &timings.InitTimeoutMs
                         : name == "retry"     ? &timings.RetryDelayMs
                         : name == "keepalive" ? &timings.KeepAliveMs
                         : name == "rconwait"  ? &timings.RConWaitMs
                         : name == "rconbook"  ? &timings.RConBookSize
                         : name == "post"      ? &timings.ResultPostTimeoutMs
                         : name == "lookupkeep" ? &timings.LookupKeepMs
                                               : nullptr;
        if (slot == nullptr)
          return false;
        *slot = static_cast<uint32_t>(value);
        if (*end == ',' && end[1] == '\0')
          return false;
        p = *end == ',' ? end + 1 : end;
      }
      outTimings = timings;
      return true;
    }

    TMainServerTaskTimings TMainServerTaskTimings::FromEnvironment()
    {
      TMainServerTaskTimings timings;
      const char* text = std::getenv("KOV_SERVER_TEST_TIMINGS");
      if (text != nullptr && !Parse(text, timings))
        Log_(LogSeverity::warn, estring("Ignoring KOV_SERVER_TEST_TIMINGS (expected connect=MS,init=MS,retry=MS,keepalive=MS,rconwait=MS,rconbook=N,post=MS,lookupkeep=MS)"));
      return timings;
    }

    void TMainServerTask::LogCannotRun_(Network::LogSeverity::Type parSeverity, const estring& parText)
    {
      Log_(parSeverity, parText);
      ServerTools::WriteStandardErrorLineIFP(parText.c_str());
    }

    // ---- construction and destruction

    TMainServerTask* TMainServerTask::CreateInstance(IDedicatedSession* parSession)
    {
      FInstance = new TMainServerTask(parSession);
      FInstance->Init();
      return FInstance;
    }

    void TMainServerTask::DestroyInstance()
    {
      if (FInstance == nullptr)
        return;
      FInstance->FSession = nullptr;
      delete FInstance;
      FInstance = nullptr;
    }

    TMainServerTask::TMainServerTask(IDedicatedSession* parSession)
      : FDnsResolver(nullptr),
        FSocketToClient(nullptr),
        FSocketToObs(nullptr),
        FSocketToMms(nullptr),
        FRequestedDedicatedIpInNetworkOrder(0),
        FDedicatedClientPortInNetworkOrder(0),
        FIsMmsSlave(FLAGS_slave),
        FForcedGameVersion(false),
        FAllowAllGameVersion(false),
        FDedicatedLogin(FLAGS_login.c_str()),
        FDedicatedKey(FLAGS_key.c_str()),
        FDatabaseAccesser(nullptr),
        FConnectionState(TConnectionState::NotConnected),
        FDateLastTryConnectMms(),
        FDateBeginCurrentConnectionStep(),
        FPacketHelperForMms(nullptr),
        FSizeNextPacketFromMms(0),
        FSession(parSession),
        FUserRateLimiting(nullptr),
        FPacketHelperForUsers(nullptr),
        FSocketInterfaceManager(nullptr),
        FOperationManager(nullptr),
        FConsoleAdmin(nullptr),
        FAdminSocket(nullptr),
        FChatFileLogService(nullptr),
        FHttpRequestManager(nullptr),
        FGameReporting(FLAGS_game_reporting.c_str()),
        FStatsUrlRefused(false),
        FTimings(TMainServerTaskTimings::FromEnvironment())
    {
      FClientLog.AddKind("New client trying to connect", LogSeverity::info);
      const int listenPort = FLAGS_listenport != 0 ? FLAGS_listenport : FLAGS_port;
      FDedicatedClientPortInNetworkOrder = SwapBytes_(static_cast<uint16_t>(listenPort));

      FPacketHelperForMms = new Network::TPacketHelperBase(4096);
      FPacketHelperForUsers = new Network::TPacketHelperBase(4096);
      FOperationManager = new Network::TNetworkOperationManager();
      FSocketInterfaceManager = new Network::TSocketInterfaceManagerForLibEvent(true);
      FUserRateLimiting = new Network::TRateLimitingGroup();
      const timeval period = {1, 0};
      FUserRateLimiting->ConfigureRateLimiting(FSocketInterfaceManager, 1073741824u, 1073741824u, &period);
      FDnsResolver = Network::CreateDnsResolver(FSocketInterfaceManager);
      FAllowAllGameVersion = FLAGS_allow_all_game_version;
      srandom(static_cast<unsigned>(std::time(nullptr)));

      // The forced version itself goes to the session once its Init has made its properties.
      FForcedGameVersion = FLAGS_forced_game_version != 0 || FAllowAllGameVersion;

      // The console starts with the password of the environment, if any; the
      // flag replaces it.
      FConsoleAdmin = new ServerTools::TConsoleAdmin();
      if (!FLAGS_rcon_password.empty())
        FConsoleAdmin->SetPassword(estring(FLAGS_rcon_password.c_str()));
      for (const TSessionCommandName& name : SESSION_COMMAND_NAMES)
        if (name.FromConsole)
          FConsoleAdmin->AddConsoleCommand(estring(name.Text), this);
      if (FLAGS_rcon_port != 0 && !FConsoleAdmin->GetPassword().empty())
      {
        FAdminSocket = new ServerTools::TRConSocket(FConsoleAdmin);
        ServerTools::TRConSettings settings = FAdminSocket->GetSettings();
        if (FTimings.RConWaitMs != 0)
          settings.SlowdownSeconds = FTimings.RConWaitMs / 1000.0;
        if (FTimings.RConBookSize != 0)
          settings.MaxGuardedSources = settings.MaxGuardedNetworks = FTimings.RConBookSize;
        FAdminSocket->SetSettings(settings);
        FAdminSocket->InitializeSocket(FSocketInterfaceManager, static_cast<unsigned short>(FLAGS_rcon_port));
      }
      else
        Log_(LogSeverity::warn, estring("No rcon port or no rcon password specified, rcon won't be available"));

      if (!FLAGS_chat_log_file.empty())
        FChatFileLogService = new ServerTools::TFileLogService(estring(FLAGS_chat_log_file.c_str()), ServerTools::FileLogTimestamp::Active);
      FHttpRequestManager = new Network::THttpRequestManager();
      FUrlsForLog = new Network::TUrlsForLog();
    }

    TMainServerTask::~TMainServerTask()
    {
      // Every line still waiting for its address is written (Run's end did it
      // already, unless the task never ran).
      delete FUrlsForLog;
      FUrlsForLog = nullptr;
      // A request still running (a game's result being posted after a second
      // quit request) is ended, not left behind; it says its result is lost.
      if (FHttpRequestManager != nullptr)
        FHttpRequestManager->KillAllRequests();
      delete FHttpRequestManager;
      FHttpRequestManager = nullptr;
      delete FChatFileLogService;
      FChatFileLogService = nullptr;
      StopStatisticsDatabase_();
      Network::FreeDnsResolver(FDnsResolver);
      FDnsResolver = nullptr;
      delete FAdminSocket;
      FAdminSocket = nullptr;
      delete FConsoleAdmin;
      FConsoleAdmin = nullptr;
      Network::CloseAndDeleteSocket(FSocketToObs);
      Network::CloseAndDeleteSocket(FSocketToClient);
      Network::CloseAndDeleteSocket(FSocketToMms);
      delete FPacketHelperForMms;
      delete FPacketHelperForUsers;
      delete FOperationManager;
      delete FUserRateLimiting;
      delete FSocketInterfaceManager;
      FClientLog.WriteLeftOvers();
    }

    // ---- start

    int TMainServerTask::CallbackLoginReadFromIniFile(const char*, const char* parKey, const char* parValue, const void* parUserData)
    {
      // The user data says which of the two the flags left empty; a flag wins over the file.
      TMainServerTask* task = static_cast<TMainServerTask*>(const_cast<void*>(parUserData));
      const uint8_t wanted = task->FLoginIniWanted_;
      if (std::strcmp(parKey, "login") == 0 && (wanted & 1) != 0)
        task->OnLoginReadFromIniFile(estring(parValue));
      else if (std::strcmp(parKey, "dedicated_key") == 0 && (wanted & 2) != 0)
        task->OnDedicatedKeyReadFromIniFile(estring(parValue));
      return 1;
    }

    void TMainServerTask::OnLoginReadFromIniFile(const estring& parLogin) { FDedicatedLogin = parLogin; }

    void TMainServerTask::OnDedicatedKeyReadFromIniFile(const estring& parKey) { FDedicatedKey = parKey; }

    void TMainServerTask::Init()
    {
      // The key need not be on the command line (where every user of the machine
      // can read it): whatever the flags left empty comes from "login.ini".
      FLoginIniWanted_ = static_cast<uint8_t>((FDedicatedLogin.empty() ? 1 : 0) | (FDedicatedKey.empty() ? 2 : 0));
      if (FLoginIniWanted_ == 0)
        return;
      if (!FileExists("login.ini"))
      {
        LogCannotRun_(LogSeverity::error, estring("Error : login.ini file doesn't exist !!"));
        return;
      }
      ini_browse(&CallbackLoginReadFromIniFile, this, "login.ini");
    }

    bool TMainServerTask::FileExists(const char* parFileName)
    {
      std::FILE* file = std::fopen(parFileName, "rb");
      if (file == nullptr)
        return false;
      std::fclose(file);
      return true;
    }

    void TMainServerTask::Signal_Handler(int parSignal)
    {
      if (parSignal == SIGTERM || parSignal == SIGINT)
        quit_asked = 1;
    }

    void TMainServerTask::Run()
    {
      // However the task ends, the lines waiting for an address are written
      // before the session's and the task's last lines.
      struct TFlushAtEnd
      {
        Network::TUrlsForLog* Urls;
        ~TFlushAtEnd() { Urls->Flush(); }
      } flushAtEnd{FUrlsForLog};
      // A server that never ran must not look to its supervisor like one that
      // stopped cleanly.
      if (FDedicatedLogin.empty() || FDedicatedKey.empty())
      {
        LogCannotRun_(LogSeverity::fatal, estring("No login or dedicated key specified, can't connect to match making server"));
        FExitCode = KOVAN_EXIT_UNDEFINED_ERROR;
        return;
      }
      ValidateRequestedDedicatedAddress();
      if (FTimings.LookupKeepMs != 0)
        Network::ProcessHostLookups().SetKeepMs(FTimings.LookupKeepMs);
      CheckConfiguredAddresses_();
      if (!PlanDescriptors_() ||
          !OpenInternalListenSocket(FSocketToClient, FDedicatedClientPortInNetworkOrder, CallBackNewPlayer, "client"))
      {
        FExitCode = KOVAN_EXIT_UNDEFINED_ERROR;
        return;
      }
      EnableClientAcceptance_(IsConnectedToMms());

      std::signal(SIGPIPE, SIG_IGN);
      std::signal(SIGTERM, &TMainServerTask::Signal_Handler);
      std::signal(SIGINT, &TMainServerTask::Signal_Handler);
      std::signal(SIGCHLD, SIG_IGN);

      if (FSession != nullptr)
      {
        FSession->Init();
        if (FLAGS_forced_game_version != 0)
        {
          char version[16];
          std::snprintf(version, sizeof(version), "%d", FLAGS_forced_game_version);
          FSession->RequestChangePropertyFromServer(estring(DedicatedVarVersion), estring(version));
        }
      }

      int quitCount = 0;
      bool waitingForResult = false;
      THighPerformanceCounter closingsWaitBegan;  // unset until the exit waits for the closings
      for (;;)
      {
        if (!MainLoop())
        {
          quit_asked = 0;
          if (quitCount > 0)
          {
            Log_(LogSeverity::info, estring("Exiting immediatly."));
            return;
          }
          Log_(LogSeverity::info, estring("Server will exit as soon as possible."));
          quitCount = 1;
          // Otherwise the lobby would start the next game while the last one's
          // result is posted, and the stop would wait for that game too.
          if (FSession != nullptr)
            FSession->BeginOrderlyStop();
        }
        if (quitCount > 0 && (FSession == nullptr || FSession->IsOKToQuit()))
        {
          // A game's result is not thrown away by an orderly stop: its post is
          // waited for, and it ends (delivered or not) within its time-out.
          if (!ResultPostsInFlight_())
          {
            // The clients refused or sent away (those under way at the stop
            // among them) are told why before the exit: the last pass queued
            // their reasons, which only later passes send. Their closings end
            // when the clients close or after their second, and the exit waits
            // that second at most, so that newcomers refused meanwhile or a
            // client that never reads do not hold it. Without the link no pass
            // drives their sockets.
            const THighPerformanceCounter now = GetHighPerformanceCounter();
            const bool firstLook = closingsWaitBegan == THighPerformanceCounter();
            if (firstLook)
              closingsWaitBegan = now;
            if (FSession == nullptr || !FSession->HasConnectionsClosing() || FConnectionState == TConnectionState::NotConnected ||
                GetHighPerformanceDeltaTimeInMilliSec(closingsWaitBegan, now) > TOperationKillConnectionWithUser::TimeOutKillingUserConnectionMs)
              return;
            if (firstLook)
              Log_(LogSeverity::info, estring("Waiting for the dropped clients to be told why before exiting"));
            continue;
          }
          if (!waitingForResult)
            Log_(LogSeverity::info, estring("Waiting for the game's result to be posted before exiting"));
          waitingForResult = true;
          // Without the link the loop drives no transfer: the post and its
          // time-out are driven here.
          if (FConnectionState == TConnectionState::NotConnected)
          {
            FHttpRequestManager->ProcessRequests();
            FOperationManager->ProcessOperations();
          }
        }
      }
    }

    bool TMainServerTask::ResultPostsInFlight_() const { return FHttpRequestManager != nullptr && FHttpRequestManager->GetRequestCount() != 0; }

    bool TMainServerTask::MainLoop()
    {
      // Counts of strangers' lines left out are written within about a second,
      // whether more come or not.
      FClientLog.WriteLeftOversIFN(GetHighPerformanceCounter());
      // Lines showing an address are written once their reader answers; no
      // pass waits for it.
      FUrlsForLog->Pump();
      if (FAdminSocket != nullptr)
        FAdminSocket->WriteLogLeftOversIFN();
      if (FConnectionState != TConnectionState::NotConnected)
      {
        // The step ends when the next tick is due, so that the session closes it
        // on time in this pass (only a pass that processes the session may end early).
        const bool processesSession = FSession != nullptr && (FConnectionState == TConnectionState::Connected || FConnectionState == TConnectionState::Ready);
        const double untilTick = processesSession ? FSession->GetMsUntilNextTick() : std::numeric_limits<double>::infinity();
        FSocketInterfaceManager->ProcessNetworkEvent(NetworkStepMs(untilTick));
        if (FDatabaseAccesser != nullptr)
          FDatabaseAccesser->ProcessDatabaseOperation();
        FHttpRequestManager->ProcessRequests();
        // Time-outs of operations (HTTP, database, closing connections) are real
        // only if something drives them.
        FOperationManager->ProcessOperations();
        CheckTimeoutConnectionToMms();
        ResumeClientAcceptanceIFN_();
        if (FConnectionState == TConnectionState::Connected || FConnectionState == TConnectionState::Ready)
        {
          SendKeepAlive_IFN();
          if (FSession != nullptr)
            FSession->Process();
        }
      }
      else
      {
        const THighPerformanceCounter now = GetHighPerformanceCounter();
        const bool neverTried = FDateLastTryConnectMms == THighPerformanceCounter();
        if (neverTried || GetHighPerformanceDeltaTimeInMilliSec(FDateLastTryConnectMms, now) > FTimings.RetryDelayMs)
        {
          FDateLastTryConnectMms = now;
          if (!LaunchConnectionToMms())
          {
            FExitCode = KOVAN_EXIT_UNDEFINED_ERROR;
            return false;
          }
        }
        else
          Sleep(25);
      }
      return quit_asked == 0;
    }

    unsigned TMainServerTask::NetworkStepMs(double parMsUntilNextTick) noexcept
    {
      if (!(parMsUntilNextTick < double(NETWORK_STEP_MS)))
        return NETWORK_STEP_MS;
      return parMsUntilNextTick <= 0 ? 0u : static_cast<unsigned>(std::ceil(parMsUntilNextTick));
    }

    void TMainServerTask::ValidateRequestedDedicatedAddress()
    {
      if (FLAGS_ip.empty())
        return;
      addrinfo hints;
      std::memset(&hints, 0, sizeof(hints));
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      addrinfo* results = nullptr;
      if (getaddrinfo(FLAGS_ip.c_str(), "0", &hints, &results) == 0)
      {
        for (addrinfo* it = results; it != nullptr; it = it->ai_next)
        {
          if (it->ai_family == AF_INET)
          {
            FRequestedDedicatedIpInNetworkOrder = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
            break;
          }
        }
        freeaddrinfo(results);
      }
      if (FRequestedDedicatedIpInNetworkOrder == 0)
        Log_(LogSeverity::warn, estring("Invalid IP given, default IP will be used"));
    }

    void TMainServerTask::CheckConfiguredAddresses_()
    {
      // The server still runs and uses each address as told; the operator learns
      // now, not when a game's result or a login is lost. An address itself is
      // never repeated: it may carry credentials.
      auto check = [&](const char* parFlag, const std::string& parUrl, const char* parConsequence) {
        std::string why;
        if (Network::CheckConfiguredHttpUrlApart(parUrl, why))
          return;
        const estring text = estring("--") + parFlag + " cannot be used (" + estring(why.c_str()) + "): " + parConsequence;
        Log_(LogSeverity::warn, text);
        // Standard error may be a pipe nobody reads: a warning never holds the start.
        ServerTools::WriteStandardErrorLineIFP(text.c_str());
      };
      check("game_reporting", FLAGS_game_reporting, "game results will not be delivered");
      // Empty, it leaves the address to the match-making server.
      if (!FLAGS_override_couchdb_server.empty())
        check("override_couchdb_server", FLAGS_override_couchdb_server, "player statistics cannot be read, so logins will be refused");
    }

    bool TMainServerTask::OpenClientListenSocket()
    {
      const bool opened = OpenInternalListenSocket(FSocketToClient, FDedicatedClientPortInNetworkOrder, CallBackNewPlayer, "client");
      if (opened)
        EnableClientAcceptance_(IsConnectedToMms());
      return opened;
    }

    bool TMainServerTask::OpenInternalListenSocket(Network::TNativeSocket*& parSocket, unsigned short parPortOnNetworkOrder,
                                                   void (*parCallback)(int, short, void*), const char* parSocketDebugName)
    {
      const estring name(parSocketDebugName);
      Network::CloseAndDeleteSocket(parSocket);
      if (parPortOnNetworkOrder == 0)
      {
        LogCannotRun_(LogSeverity::fatal, "Failed opening " + name + " socket (error : port is invalid)");
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (fd < 0)
      {
        LogCannotRun_(LogSeverity::fatal, "Failed opening " + name + " socket (error : " + ErrorText_(errno) + ")");
        return false;
      }
      if (!Network::SetSocketModeNonBlocking(fd))
      {
        LogCannotRun_(LogSeverity::fatal, "Failed setting " + name + " socket in non blocking mode (error : " + ErrorText_(errno) + ")");
        ::close(fd);
        return false;
      }
      parSocket = new Network::TNativeSocket(fd, FSocketInterfaceManager);
      const int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        Log_(LogSeverity::warn, "Failed to set " + name + " socket option SO_REUSEADDR (error : " + ErrorText_(errno) + ")");
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = parPortOnNetworkOrder;
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      {
        LogCannotRun_(LogSeverity::fatal, "Failed to bind " + name + " socket, you have probably another server running on the same port");
        Network::CloseAndDeleteSocket(parSocket);
        return false;
      }
      if (listen(fd, 128) != 0)
      {
        LogCannotRun_(LogSeverity::fatal, "Failed to listen on " + name + " socket (error : " + ErrorText_(errno) + ")");
        Network::CloseAndDeleteSocket(parSocket);
        return false;
      }
      FSocketInterfaceManager->SetCallbackForSocket(parSocket, true, false, -1, parCallback, nullptr);
      return true;
    }

    void TMainServerTask::EnableClientAcceptance_(bool parEnable)
    {
      if (FSocketToClient == nullptr || FSocketToClient->IsClosed())
        return;
      if (parEnable && FClientAcceptancePaused)
        return;  // the pause's end enables it
      if (parEnable)
        FSocketInterfaceManager->SetCallbackForSocket(FSocketToClient, true, false, -1, CallBackNewPlayer, nullptr);
      else
        FSocketInterfaceManager->FreeSocketInterface(FSocketToClient);
    }

    void TMainServerTask::ResumeClientAcceptanceIFN_()
    {
      if (!FClientAcceptancePaused ||
          GetHighPerformanceDeltaTimeInMilliSec(FDateClientAcceptancePaused, GetHighPerformanceCounter()) < CLIENT_ACCEPTANCE_PAUSE_MS)
        return;
      FClientAcceptancePaused = false;
      EnableClientAcceptance_(IsConnectedToMms());
    }

    void TMainServerTask::AcceptClientConnectionIFP()
    {
      if (FConnectionState != TConnectionState::Ready || FSocketToClient == nullptr)
        return;
      for (int taken = 0; taken < CLIENT_ACCEPTS_PER_CALL; ++taken)
      {
        sockaddr_storage peer;
        std::memset(&peer, 0, sizeof(peer));
        socklen_t peerSize = sizeof(peer);
        const int fd = accept(FSocketToClient->GetRealSocket(), reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (fd < 0)
        {
          const int error = errno;
          if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
          {
            Log_(LogSeverity::warn, "Failed to accept new client (error : " + ErrorText_(error) + "), accepting again in 1 s");
            EnableClientAcceptance_(false);
            FClientAcceptancePaused = true;
            FDateClientAcceptancePaused = GetHighPerformanceCounter();
          }
          else if (error != EAGAIN && error != EWOULDBLOCK)
            Log_(LogSeverity::warn, "Failed to accept new client (error : " + ErrorText_(error) + ")");
          return;
        }
        const estring peerText = Network::FormatConnectionInfoWithPeerInfo(peer);
        char descriptor[16];
        std::snprintf(descriptor, sizeof(descriptor), "%d", fd);
        FClientLog.Write(CLIENT_LOG_ACCEPTED_, "New client trying to connect from IP " + peerText + " (socket : " + descriptor + ")",
                         GetHighPerformanceCounter());
        Network::TBufferEventSocket* socket = new Network::TBufferEventSocket(fd, FSocketInterfaceManager);
        Network::SetSocketModeNonBlocking(fd);
        const int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
          Log_(LogSeverity::warn, "Failed to activate no delay on client socket (error : " + ErrorText_(errno) + ", client IP : " + peerText + ")");
        FUserRateLimiting->AddConnectionToRateLimiting(socket);
        if (FSession != nullptr)
          FSession->AddNewUserPendingConnection(socket, peer);
        else
        {
          FUserRateLimiting->RemoveConnectionFromRateLimiting(socket);
          delete socket;
        }
      }
    }

    bool TMainServerTask::PlanDescriptors_()
    {
      const ServerTools::TDescriptorLimit limit = ServerTools::RaiseDescriptorLimit();
      if (!limit.Known)
      {
        Log_(LogSeverity::warn, "Descriptor limit unknown (error : " + ErrorText_(errno) + "), the pending logins keep their places");
        return true;
      }
      auto count = [](uint64_t parValue) { return parValue == UINT64_MAX ? estring("unlimited") : Format("%1", parValue); };
      Log_(LogSeverity::info, "Descriptor limit " + count(limit.Soft) + " (started with " + count(limit.Before) + ", hard limit " + count(limit.Hard) + ")");
      // What each place may hold at once. A client link is one socket; a
      // database or HTTP transfer holds its connection and two more, which also
      // cover the name lookups' own (two threads, a name server's socket each).
      constexpr uint32_t transfer = 3;
      TDescriptorNeeds needs;
      needs.Players = TSeats::NbMaxUserInSession;
      needs.Spectators = FLAGS_max_spectators > 0 ? uint32_t(FLAGS_max_spectators) : 0u;
      // Authenticated consoles are not capped: room for a few administrators.
      needs.ConsoleConnections = FAdminSocket != nullptr ? uint32_t(FAdminSocket->GetSettings().MaxUnauthenticatedConnections) + 8 : 0u;
      // Clients, console, information socket.
      needs.Listeners = 3;
      // Server and chat logs, a replay, a configuration file, a daemon's lock and null device.
      needs.Files = 6;
      needs.DatabaseConnections = STATS_DATABASE_CONNECTIONS;
      // The match-making link, DNS, the HTTP transfers, libcurl's own.
      needs.Links = 1 + 3 + transfer * Network::THttpRequestManager::HANDLE_COUNT + 4;
      // Standard streams, libevent's, and a margin (the sanitizers, /proc reads).
      needs.Internal = 3 + 8 + 32;
      needs.PendingLogins = TAdmission::LoginTimeoutQueueMaxCapacity;
      needs.Closings = TAdmission::LoginTimeoutQueueMaxCapacity;
      // The least the server starts on holds everything it hands strangers at
      // that limit, so that accepting never takes what a game needs:
      // - the pending logins' and closings' floors, and the console's places
      //   for connections not authenticated, each with the one newcomer that
      //   accept holds before a place is freed for it;
      // - what the server holds at rest: listeners, the match-making link with
      //   DNS, libcurl's own, the standard streams and libevent's (not the margin);
      // - a reserve for a game: its two players (each with its closing), a
      //   login's statistics read, the replay and the other files, the result's
      //   post, and an administrator when the console is on.
      // 63, 81 with the console. Beyond it, ticket holders (players, spectators,
      // the database's connections) share what the limit holds.
      constexpr uint32_t newcomer = 1;
      TDescriptorNeeds least;
      least.Players = 2;
      least.DatabaseConnections = 1;
      least.ConsoleConnections = FAdminSocket != nullptr ? uint32_t(FAdminSocket->GetSettings().MaxUnauthenticatedConnections) + newcomer + 1 : 0u;
      least.Listeners = needs.Listeners;
      least.Files = needs.Files;
      least.Links = 1 + 3 + transfer + 4;
      least.Internal = 3 + 8;
      least.PendingLogins = MinPendingLoginPlaces + newcomer;
      least.Closings = MinClosingPlaces;
      const TDescriptorBudget budget = PlanDescriptorBudget(limit.Soft, needs, least);
      if (budget.TooLow)
      {
        const estring text = "Descriptor limit " + count(limit.Soft) + " is below the " + count(budget.Least) +
                             " the server needs to run at all, it will not start; raise the hard limit (ulimit -Hn, LimitNOFILE)";
        LogCannotRun_(LogSeverity::fatal, text);
        return false;
      }
      if (budget.Short)
        Log_(LogSeverity::warn, "Descriptor limit " + count(limit.Soft) + " is short of the " + count(budget.Needed) +
                                    " the server's places need: at most " + Format("%1", budget.PendingLogins) + " pending logins (instead of " +
                                    Format("%1", needs.PendingLogins) + "), " + Format("%1", budget.Closings) +
                                    " refused ones closing at a time (more are closed at once); raise the hard limit (ulimit -Hn, LimitNOFILE)");
      if (budget.Bounded)
        Log_(LogSeverity::warn, "Descriptor limit " + count(limit.Soft) + " holds at most " + Format("%1", budget.Players) + " players, " +
                                    Format("%1", budget.Spectators) + " spectators and " + Format("%1", budget.DatabaseConnections) +
                                    " statistics database connections beside the places strangers may hold (instead of " +
                                    Format("%1", needs.Players) + ", " + Format("%1", needs.Spectators) + " and " +
                                    Format("%1", needs.DatabaseConnections) + "); raise the hard limit (ulimit -Hn, LimitNOFILE) to " +
                                    Format("%1", budget.Unbounded) + " or more to keep them all");
      FStatsDatabaseConnections = budget.DatabaseConnections;
      if (FSession != nullptr)
        FSession->SetDescriptorPlaces(budget);
      return true;
    }

    // ---- what the session and the console ask

    void TMainServerTask::ExecuteConsoleCommand(const estring& parParams, ServerTools::IVirtualConsole* parDisplay)
    {
      if (FSession != nullptr)
        FSession->VirtualExecuteRConCommand(parParams, parDisplay);
    }

    uint32_t TMainServerTask::GetGameId() const { return FSession != nullptr ? FSession->GetGameId() : 0; }

    void TMainServerTask::WritePlayerStringLog(const estring& parLine)
    {
      if (FChatFileLogService != nullptr)
        FChatFileLogService->Write(parLine);
    }
  }
}
