// The process's one task object: it owns every network service of the server,
// the client listen socket and the link to the match-making server, and drives
// the game session from one main loop of about 25 ms passes. Other parts of the
// server reach it through its static instance.
#pragma once
#include <csignal>
#include <cstdint>

#include "KovBase/ExitCodes.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/ConsoleAdmin.h"
#include "ServerTools/Headers/LogLimiter.h"

struct bufferevent;
struct evdns_base;
struct sockaddr_storage;

// Set by the signal handler, read once per pass of the main loop.
extern volatile std::sig_atomic_t quit_asked;

namespace Kovan
{
  namespace Network
  {
    class TNativeSocket;
    class TBufferEventSocket;
    class TPacketHelperBase;
    class TSocketInterfaceManagerForLibEvent;
    class TRateLimitingGroup;
    class TKovNetId;
    class TNetworkOperationManager;
    class THttpRequestManager;
    class TDatabaseAccesser;
    class TUrlsForLog;
  }
  namespace MMS
  {
    struct TDedicatedMmsRequestValidatePlayer;
    struct TDedicatedMmsConfirmValidatePlayer;
  }
  namespace ServerTools
  {
    class TFileLogService;
    class TRConSocket;
  }

  namespace Dedicated
  {
    class IDedicatedSession;

    namespace TConnectionState
    {
      enum Type
      {
        NotConnected = 0,
        Connecting = 1,  // the TCP connection is being made
        Connected = 2,   // the init message is sent, its answer awaited
        Ready = 3,       // registered: clients may join
      };
      // "NotConnected", "Connecting", "Connected", "Ready"; "Unkown" otherwise.
      const char* ToString(int parState) noexcept;
    }

    // The link's durations, and the console's wait after wrong passwords. The
    // defaults are the protocol's; tests shorten them through the environment
    // variable KOV_SERVER_TEST_TIMINGS, read once at start:
    // "connect=MS,init=MS,retry=MS,keepalive=MS,rconwait=MS,rconbook=N,post=MS,lookupkeep=MS" (any subset).
    struct TMainServerTaskTimings
    {
      uint32_t ConnectTimeoutMs = 10000;  // limit of the Connecting state
      uint32_t InitTimeoutMs = 30000;     // limit of the Connected state
      uint32_t RetryDelayMs = 20000;      // from the start of one attempt to the next
      uint32_t KeepAliveMs = 120000;      // silence on the link before a keep-alive
      uint32_t RConWaitMs = 0;            // the console's first wait after wrong passwords; 0: its own
      uint32_t RConBookSize = 0;          // the console's bound on sources and on networks it remembers; 0: its own
      uint32_t ResultPostTimeoutMs = 120000;  // limit of a game's result post, which a quit waits for
      uint32_t LookupKeepMs = 0;              // age at which a found host name is looked up again; 0: the lookups' own

      // The defaults, changed by the environment variable when it is set; a
      // malformed entry is ignored.
      static TMainServerTaskTimings FromEnvironment();
      // Parses the text form above into outTimings; false at the first bad entry.
      static bool Parse(const char* parText, TMainServerTaskTimings& outTimings);
    };

    class TMainServerTask final : public ServerTools::IConsoleCommand
    {
    public:
      // Constructs the task on the session, stores it, reads "login.ini" when the
      // flags left the credentials empty. Called once, by main.
      static TMainServerTask* CreateInstance(IDedicatedSession* parSession);
      static TMainServerTask* Instance() noexcept { return FInstance; }
      static void DestroyInstance();

      void Kill() noexcept { FSession = nullptr; }
      void Init();
      // Returns when the server stops: credentials missing, a descriptor limit
      // too low to run, client port unusable, or a quit request once the
      // session may quit and no game's result is still being posted (each post
      // ends within its time-out); a second quit request at once.
      void Run();
      // The process's exit status once Run has returned: an error when the
      // server could not run (credentials, descriptor limit, client port, the
      // match-making link's socket), success after a quit request.
      ExitCode GetExitCode() const noexcept { return FExitCode; }
      // One pass; false asks the caller to quit.
      bool MainLoop();
      // The longest network step of a pass: every timer but the tick clock is
      // served within it.
      static constexpr unsigned NETWORK_STEP_MS = 25;
      // How long a pass waits for network events: NETWORK_STEP_MS, or less when
      // the session's next tick is due sooner (rounded up to the millisecond).
      static unsigned NetworkStepMs(double parMsUntilNextTick) noexcept;

      bool OpenClientListenSocket();
      bool OpenInternalListenSocket(Network::TNativeSocket*& parSocket, unsigned short parPortOnNetworkOrder,
                                    void (*parCallback)(int, short, void*), const char* parSocketDebugName);
      void ValidateRequestedDedicatedAddress();
      // Accepts waiting clients, CLIENT_ACCEPTS_PER_CALL at most: the listener
      // stays readable and is called again, so a flood of connections cannot
      // hold the loop here, and the logins just accepted are read between rounds.
      void AcceptClientConnectionIFP();
      static constexpr int CLIENT_ACCEPTS_PER_CALL = 8;
      // Connections of the statistics database (fewer when the descriptor limit
      // cannot hold them).
      static constexpr int STATS_DATABASE_CONNECTIONS = 20;

      // The console's command object: the whole command line goes to the session.
      void ExecuteConsoleCommand(const estring& parParams, ServerTools::IVirtualConsole* parDisplay) override;

      uint32_t GetGameId() const;
      bool IsConnectedToMms() const noexcept { return FConnectionState == TConnectionState::Ready; }
      TConnectionState::Type GetConnectionState() const noexcept { return FConnectionState; }
      void WritePlayerStringLog(const estring& parLine);

      // The match-making link.
      bool LaunchConnectionToMms();
      void OnConnectToMmsSuccessful();
      void OnConnectToMmsFailed();
      bool OnInitPacketReceivedFromMms();
      void OnConnectToMmsReady(const Network::TKovNetId& parDedicatedId);
      void ProcessPacketFromMms();
      void DisconnectFromMms();
      void CheckTimeoutConnectionToMms();
      bool GetAndParseGameInfo(const estring& parGameInfo);
      bool SendKeepAlive_IFN();
      bool SendValidatePlayerMessageToMms(const MMS::TDedicatedMmsRequestValidatePlayer& parMessage);
      // Slave mode: "available for a new hosted game"; false without a ready link.
      bool SendSetAvailableToMms();
      void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict);

      static void Signal_Handler(int parSignal);
      static bool FileExists(const char* parFileName);
      static int CallbackLoginReadFromIniFile(const char* parSection, const char* parKey, const char* parValue, const void* parUserData);
      // What "login.ini" gives for the login and the key; a later line overrides an earlier one.
      void OnLoginReadFromIniFile(const estring& parLogin);
      void OnDedicatedKeyReadFromIniFile(const estring& parKey);

      // The fields other parts of the server read.
      evdns_base* FDnsResolver;
      Network::TNativeSocket* FSocketToClient;
      Network::TNativeSocket* FSocketToObs;  // nothing opens it
      Network::TBufferEventSocket* FSocketToMms;
      uint32_t FRequestedDedicatedIpInNetworkOrder;
      uint16_t FDedicatedClientPortInNetworkOrder;
      bool FIsMmsSlave;
      bool FForcedGameVersion;
      bool FAllowAllGameVersion;
      estring FDedicatedLogin;
      estring FDedicatedKey;  // never written to a log
      Network::TDatabaseAccesser* FDatabaseAccesser;  // only while the link is ready
      TConnectionState::Type FConnectionState;
      THighPerformanceCounter FDateLastTryConnectMms;
      // Out of descriptors (or kernel memory) the listen socket stays readable and
      // every pass would fail to accept again: acceptance rests a while instead.
      bool FClientAcceptancePaused = false;
      THighPerformanceCounter FDateClientAcceptancePaused;
      THighPerformanceCounter FDateBeginCurrentConnectionStep;
      Network::TPacketHelperBase* FPacketHelperForMms;
      uint16_t FSizeNextPacketFromMms;
      IDedicatedSession* FSession;
      Network::TRateLimitingGroup* FUserRateLimiting;
      estring FURLToStats;
      estring FOverrideCouchdbServer;
      Network::TPacketHelperBase* FPacketHelperForUsers;
      Network::TSocketInterfaceManagerForLibEvent* FSocketInterfaceManager;
      Network::TNetworkOperationManager* FOperationManager;
      ServerTools::TConsoleAdmin* FConsoleAdmin;
      ServerTools::TRConSocket* FAdminSocket;  // null without a remote console
      ServerTools::TFileLogService* FChatFileLogService;
      Network::THttpRequestManager* FHttpRequestManager;
      estring FGameReporting;
      // The database base URL was refused (not http or https): statistics stay off
      // until the next registration brings a usable one.
      bool FStatsUrlRefused;
      TMainServerTaskTimings FTimings;

    private:
      explicit TMainServerTask(IDedicatedSession* parSession);
      ~TMainServerTask();
      TMainServerTask(const TMainServerTask&) = delete;
      TMainServerTask& operator=(const TMainServerTask&) = delete;

      // The listen event exists only while the link is ready, so connections that
      // wait in the backlog meanwhile do not wake the loop on every pass.
      void EnableClientAcceptance_(bool parEnable);
      void ResumeClientAcceptanceIFN_();
      static constexpr uint32_t CLIENT_ACCEPTANCE_PAUSE_MS = 1000;
      // Raises the descriptor limit as far as it goes and gives the session the
      // pending-login places that the limit holds beside every other place;
      // false (and said on the log and standard error) when the limit cannot
      // hold what the server needs to run at all.
      bool PlanDescriptors_();
      // Why the server cannot run, in the log and on standard error: an
      // operator starting it by hand, or a supervisor capturing its error
      // stream, sees it without the log.
      static void LogCannotRun_(Network::LogSeverity::Type parSeverity, const estring& parText);
      // A game result or statistics address no transfer could use is said at
      // start-up, in the log and on standard error; the server runs all the same.
      void CheckConfiguredAddresses_();
      void SetState_(TConnectionState::Type parState);
      // Starts the statistics database on the link's address (or the override).
      void StartStatisticsDatabase_();
      void StopStatisticsDatabase_();
      // A line showing an address (from a peer or a flag) as libcurl reads it,
      // without user or password, control characters escaped; written once the
      // address is read, in the order asked, without the loop ever waiting.
      void LogWithUrl_(Network::LogSeverity::Type parSeverity, const char* parBefore, const estring& parUrl, const char* parAfter);
      // A first quit request waits while this is true: a game's result being posted.
      bool ResultPostsInFlight_() const;

      static TMainServerTask* FInstance;
      // The addresses log lines show, read off the loop; pumped every pass.
      Network::TUrlsForLog* FUrlsForLog = nullptr;
      // The line of each accepted client connection: strangers may open them at will.
      ServerTools::TLogLimiter FClientLog;
      // Which of login (1) and key (2) "login.ini" may fill.
      uint8_t FLoginIniWanted_ = 0;
      uint32_t FStatsDatabaseConnections = STATS_DATABASE_CONNECTIONS;
      ExitCode FExitCode = KOVAN_EXIT_SUCCESS;
    };
  }
}
