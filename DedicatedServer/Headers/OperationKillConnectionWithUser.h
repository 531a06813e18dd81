// The closing of a client connection whose client must learn why it is
// dropped: a user leaving for such a reason, or a rejected pending login. The
// reason goes out on the disconnect channel, the client is read no more (what
// it still sends is thrown away, so no buffer grows, while its closing is
// still noticed), and the user or login is ended with its connection once the
// client has closed its end, once the operation's second has passed, or when
// the operation is killed. A launcher keeps its running operations in a
// TKillConnectionOperations and kills those left before it goes: the operation
// manager kills nothing at its own end, and the session goes before it.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/OperationWithTimeOut.h"

struct bufferevent;

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TPacketHelperBase;
  }

  namespace Dedicated
  {
    class TKillConnectionOperations;

    // What the operation ends: a user or a pending login.
    class IConnectionToKill
    {
    public:
      // The client's socket; the operation refuses to launch when there is none or it is closed.
      virtual Network::TBufferEventSocket* GetSocketToKill() const = 0;
      // The client's id as the log line of a failed send names it.
      virtual estring GetIdTextToKill() const = 0;
      // The operation is over: close the connection and delete the object.
      virtual void EndKilledConnection() = 0;

    protected:
      ~IConnectionToKill() = default;
    };

    class TOperationKillConnectionWithUser final : public Network::TOperationWithTimeOut
    {
    public:
      // How long the client has to read its reason and close.
      static constexpr double TimeOutKillingUserConnectionMs = 1000.0;

      // The connection is the operation's from a successful launch on. The reason
      // is sent with the helper (none: the failed send is logged). The launcher,
      // when there is one, is told when the operation goes.
      TOperationKillConnectionWithUser(Network::TNetworkOperationManager* parOperationManager, IConnectionToKill* parConnection,
                                       uint32_t parReason, Network::TPacketHelperBase* parHelper,
                                       TKillConnectionOperations* parLauncher = nullptr);
      ~TOperationKillConnectionWithUser() override;

      // Refused without an open socket; otherwise the reason is sent and the
      // socket's callbacks become the operation's.
      bool OnOperationLaunched() override;
      // The three ends close the connection and delete its user or login alike.
      void OnTerminated() override { EndConnection_(); }
      void OnTimeOut() override { EndConnection_(); }
      void OnKilled() override { EndConnection_(); }

      Network::TBufferEventSocket* GetSocket() const { return FConnection->GetSocketToKill(); }
      estring GetUserId() const { return FConnection->GetIdTextToKill(); }

      // The socket's event callback meanwhile (the client closed, failed or its
      // socket timed out): the operation terminates.
      static void CallbackErrorWhileKilling(bufferevent* parBufferEvent, short parWhat, void* parOperation);

    private:
      static void DiscardInput_(bufferevent* parBufferEvent, void* parOperation);
      void EndConnection_();

      IConnectionToKill* FConnection;
      uint32_t FReason;  // an OperationResult
      Network::TPacketHelperBase* FHelper;
      TKillConnectionOperations* FLauncher;
    };

    // The connection-closing operations one launcher has running, so that it
    // can kill them before it goes.
    class TKillConnectionOperations
    {
    public:
      TKillConnectionOperations() = default;
      ~TKillConnectionOperations() { KillAll(); }
      TKillConnectionOperations(const TKillConnectionOperations&) = delete;
      TKillConnectionOperations& operator=(const TKillConnectionOperations&) = delete;

      // Launches the closing of the connection through the manager (which must
      // outlive the operation). False when there is no manager or the launch was
      // refused (no open socket): the connection is then still the caller's to end.
      bool Launch(Network::TNetworkOperationManager* parManager, IConnectionToKill* parConnection, uint32_t parReason,
                  Network::TPacketHelperBase* parHelper);
      // Kills those still running: each ends its connection now.
      void KillAll();
      size_t GetCount() const noexcept { return FRunning.size(); }

    private:
      friend class TOperationKillConnectionWithUser;
      void Forget_(TOperationKillConnectionWithUser* parOperation) noexcept;

      evector<TOperationKillConnectionWithUser*> FRunning;
    };
  }
}
