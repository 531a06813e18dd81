/*
 * Ends a user's connection in two stages: the operation first sends a disconnect message carrying
 * the reason, then holds the socket, discarding its input, until an error or the time-out ends it.
 * EndConnection_ tells the connection once, through EndKilledConnection. TKillConnectionOperations
 * launches the operations and lists those still alive; each operation takes itself off that list
 * in its destructor. KillAll relies on this to empty the list.
 */
#include "DedicatedServer/Headers/OperationKillConnectionWithUser.h"

#include <algorithm>

#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    // ----------------------------------------------------------------- operation

    TOperationKillConnectionWithUser::TOperationKillConnectionWithUser(Network::TNetworkOperationManager* parOperationManager,
                                                                       IConnectionToKill* parConnection, uint32_t parReason,
                                                                       Network::TPacketHelperBase* parHelper,
                                                                       TKillConnectionOperations* parLauncher)
      : TOperationWithTimeOut(parOperationManager, TimeOutKillingUserConnectionMs),
        FConnection(parConnection),
        FReason(parReason),
        FHelper(parHelper),
        FLauncher(parLauncher)
    {
    }

    TOperationKillConnectionWithUser::~TOperationKillConnectionWithUser()
    {
      // Every way out passes here, a refused launch included.
      if (FLauncher != nullptr)
        FLauncher->Forget_(this);
    }

    // Returning false refuses the launch when the socket is already gone.
    bool TOperationKillConnectionWithUser::OnOperationLaunched()
    {
      Network::TBufferEventSocket* socket = GetSocket();
      if (socket == nullptr || socket->IsClosed())
        return false;
      const TDedicatedSystemMessage message{TDedicatedToClientCommand::Disconnect, FReason};
      // A failed send is only logged, and the socket is still switched to the killing callbacks.
      if (FHelper == nullptr || !FHelper->EncodeAndSendMessageTo(socket, Network::NETWORK_CHANNEL_DEDICATED_DISCONNECT, message))
        Network::NetworkLog(Network::LogSeverity::info,
                            ("TOperationKillConnectionWithUser::OnOperationLaunched() -> Failed to send packet to user " + GetUserId()).c_str());
      // Sent first: the socket's writes go out later, so no callback runs here.
      socket->SetReadCallback(&DiscardInput_);
      socket->SetWriteCallback(nullptr);
      socket->SetErrorCallback(&CallbackErrorWhileKilling);
      // The operation itself becomes the user data that both callbacks cast back.
      socket->SetDataToGet(this);
      socket->ActualizeCallbacks();
      return true;
    }

    void TOperationKillConnectionWithUser::EndConnection_()
    {
      // FConnection is cleared before the call, so EndKilledConnection runs at most once, even if
      // this is entered again.
      IConnectionToKill* connection = FConnection;
      FConnection = nullptr;
      if (connection != nullptr)
        connection->EndKilledConnection();
    }

    void TOperationKillConnectionWithUser::CallbackErrorWhileKilling(bufferevent*, short, void* parOperation)
    {
      // Any error or end-of-file event asks for the operation to end early.
      static_cast<TOperationKillConnectionWithUser*>(parOperation)->RequestTerminate();
    }

    void TOperationKillConnectionWithUser::DiscardInput_(bufferevent*, void* parOperation)
    {
      TOperationKillConnectionWithUser* operation = static_cast<TOperationKillConnectionWithUser*>(parOperation);
      // Once EndConnection_ has cleared FConnection, input is no longer discarded.
      Network::TBufferEventSocket* socket = operation->FConnection != nullptr ? operation->GetSocket() : nullptr;
      if (socket != nullptr)
        socket->DiscardInput();
    }

    // ----------------------------------------------------------------- launcher's list

    bool TKillConnectionOperations::Launch(Network::TNetworkOperationManager* parManager, IConnectionToKill* parConnection, uint32_t parReason,
                                           Network::TPacketHelperBase* parHelper)
    {
      // A null manager or connection is refused before any operation is created.
      if (parManager == nullptr || parConnection == nullptr)
        return false;
      auto* operation = new TOperationKillConnectionWithUser(parManager, parConnection, parReason, parHelper, this);
      // Listed before the launch: a refused launch deletes the operation, which forgets itself.
      FRunning.push_back(operation);
      // True only when the manager returned a valid operation id.
      return operation->RequestLaunchOperation() != Network::INVALID_OPERATION_ID;
    }

    void TKillConnectionOperations::KillAll()
    {
      // Each kill takes its operation off the list.
      while (!FRunning.empty())
        FRunning.back()->Kill();
    }

    // The function cannot throw, because the destructor calls it. An operation that is not in the
    // list is ignored.
    void TKillConnectionOperations::Forget_(TOperationKillConnectionWithUser* parOperation) noexcept
    {
      auto found = std::find(FRunning.begin(), FRunning.end(), parOperation);
      // FRunning's erase takes an index, so the iterator is turned into its position.
      if (found != FRunning.end())
        FRunning.erase(size_t(found - FRunning.begin()));
    }
  }
}
