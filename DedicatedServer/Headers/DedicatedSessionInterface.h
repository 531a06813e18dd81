// What the main server task asks of the game session. The task drives the
// session from its main loop and the match-making link, and knows it only
// through this interface; the session (`TDedicatedSession`) implements it and
// `main` owns it.
#pragma once
#include <cstdint>
#include <limits>

#include "DedicatedServer/Headers/DescriptorBudget.h"
#include "KovCore/Headers/KovString.h"

struct sockaddr_storage;

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TKovNetId;
  }
  namespace MMS
  {
    struct TDedicatedMmsConfirmValidatePlayer;
  }
  namespace ServerTools
  {
    class IVirtualConsole;
  }

  namespace Dedicated
  {
    class IDedicatedSession
    {
    public:
      virtual ~IDedicatedSession() = default;

      // The game's id announced to the match-making server (25 for this game).
      virtual uint32_t GetGameId() const = 0;

      // Called once by the task's Run, after the client listen socket is open and
      // the signals are set: properties and their information socket, defaults,
      // "variables.ini", "admins.ini", the state engine.
      virtual void Init() = 0;

      // One processing pass; the main loop calls it every pass (about 25 ms) while
      // the match-making link is connected or ready.
      virtual void Process() = 0;

      // Milliseconds until the session's next tick is due (0 or less: due now);
      // infinity while no tick clock runs. The main loop's network step ends then,
      // so that ticks close on time.
      virtual double GetMsUntilNextTick() const { return std::numeric_limits<double>::infinity(); }

      // True when a quit asked once may end the process now (the session is back
      // in match making, no game to finish).
      virtual bool IsOKToQuit() const = 0;

      // True while connections whose clients were told why they are dropped
      // (refused logins, users sent away) are still being closed: each ends
      // within its closing's second. The exit lets them end first, so that
      // the reason is not lost in an output buffer.
      virtual bool HasConnectionsClosing() const { return false; }

      // An orderly stop was asked: a game under way is played to its end, but no
      // new game starts and no new player is admitted (refused NotAvailable),
      // so that the stop ends once the last game's result is posted.
      virtual void BeginOrderlyStop() = 0;

      // True when the match-making link becomes ready, false when a ready link is
      // lost: start or stop answering server-information queries and drop every
      // pending login.
      virtual void OnConnectToMmsStatusChanged(bool parIsReady) = 0;

      // The match-making server's verdict on one joining player's ticket.
      virtual void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict) = 0;

      // New game information arrived and was accepted (the state engine's event).
      virtual void OnNewGameInfoReceived() = 0;

      // Slave mode: wait for this client as host, with at most this many players.
      virtual void RequestWaitClientInSlaveMode(const Network::TKovNetId& parClientHostId, uint32_t parNbMaxPlayer) = 0;

      // A client connection accepted while the link is ready; the session takes
      // ownership of the socket.
      virtual void AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress) = 0;

      // The task's descriptor budget, before Init: how many logins may wait at
      // once, how many refused ones may wait for their clients to close, and the
      // most players and spectators it holds.
      virtual void SetDescriptorPlaces(const TDescriptorBudget& parBudget) = 0;

      // A console command line (remote console), answered on parDisplay.
      virtual void VirtualExecuteRConCommand(const estring& parParams, ServerTools::IVirtualConsole* parDisplay) = 0;

      // Sets a session property as a change coming from the server itself (which
      // always has the right): the forced game version and the match-making
      // server's "gameVersion" set "Version" through it. False when the value is
      // refused.
      virtual bool RequestChangePropertyFromServer(const estring& parName, const estring& parValue) = 0;

      // Before the session is deleted: every user is disconnected with the reason
      // ConnectionLost and the pending logins are dropped.
      virtual void PrepareDestroySession() = 0;
    };
  }
}
