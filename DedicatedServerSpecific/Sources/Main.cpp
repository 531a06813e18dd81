// The dedicated server program: flags, core start-up, the server log, then the
// session and its main server task, and the tear-down in reverse.
#include <gflags/gflags.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "DedicatedServer/Headers/MainServerTask.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "DedicatedServer/Headers/ServerProcess.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/HttpRequest.h"
#include "ServerTools/Headers/ServerLog.h"
#include "ServerTools/Headers/StandardErrorLine.h"

namespace
{
  // libevent cannot go on after a fatal error: log it and end the process.
  void libEventFatalErrorCallBack(int code)
  {
    ++Kovan::Network::globNetworkLogError;
    char text[96];
    std::snprintf(text, sizeof(text), "LibEvent Fatal Error %d, dedicated-server will exit !", code);
    Kovan::Network::Logging(Kovan::Network::LogSeverity::error, text);
    std::exit(1);
  }

  // Assertions of the network library have no effect in this server.
  void DedicatedAssertFailure(const char*, int, const char*) {}

  void RouteLibEventLogToServerLog(int severity, const char* text) { Kovan::ServerTools::WriteLogInServerLog(severity, text); }

  void LogToServerLog(Kovan::Network::LogSeverity::Type severity, const char* text) { Kovan::ServerTools::WriteLogInServerLog(severity, text); }
}

int main(int argc, char** argv)
{
  // Before anything is written: a standard stream or a peer whose reader has
  // gone makes a write fail, never ends the server.
  std::signal(SIGPIPE, SIG_IGN);
  Kovan::ServerTools::OpenMissingStandardStreams();
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  Kovan::Network::HttpGlobalInit();
  Kovan::Dedicated::InitKovCore();

  Kovan::Network::RouteLibEventLogging(RouteLibEventLogToServerLog, libEventFatalErrorCallBack);
  Kovan::ServerTools::TServerLog::CreateInstance(true);
  if (Kovan::ServerTools::TServerLog::Instance() != nullptr)
  {
    Kovan::Network::SetLoggingFn(LogToServerLog);
    Kovan::ServerTools::TServerLog::Instance()->SetLogFile("serverlog.txt");
  }
  Kovan::Network::SetAssertFailure(DedicatedAssertFailure);

  // The game session, then the main server task, which runs until the server stops.
  Kovan::Dedicated::IDedicatedSession* session = new Kovan::Dedicated::TSpecificDedicatedSession(Kovan::Dedicated::SpecificDedicatedGameId);
  Kovan::Dedicated::TMainServerTask* task = Kovan::Dedicated::TMainServerTask::CreateInstance(session);
  task->Run();
  const int status = task->GetExitCode();
  session->PrepareDestroySession();
  delete session;
  Kovan::Dedicated::TMainServerTask::DestroyInstance();

  Kovan::ServerTools::TServerLog::DestroyInstance();
  Kovan::Dedicated::DeInitKovCore();
  Kovan::Network::HttpGlobalCleanup();
  gflags::ShutDownCommandLineFlags();
  return status;
}
