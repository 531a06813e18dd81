/*
 * Runs a listening socket for monitoring clients. It accepts connections up to a client limit,
 * drains and discards whatever they send, and writes each monitoring message to every connected
 * client. Accepted sockets live in FMonitoringClients until an error event removes them or the
 * destructor deletes them. The free callbacks get the TMonitoringSocket as their user pointer and
 * route listener, read and error events to its methods. When AcceptToolConnections signals it, the
 * listener is rested, and it is resumed later through the same listener callback.
 */
#include "ServerTools/Headers/MonitoringSocket.h"

#include <algorithm>
#include <string>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/ToolListener.h"

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      void Log_(Network::LogSeverity::Type parSeverity, const estring& parText) { Network::NetworkLog(parSeverity, parText.c_str()); }
      // Renders the socket's real descriptor number as text for log lines.
      estring Descriptor_(const Network::TBufferEventSocket* parSocket) { return estring(std::to_string(parSocket->GetRealSocket()).c_str()); }
    }

    TMonitoringSocket::TMonitoringSocket() : FSocket(nullptr), FSocketInterfaceManager(nullptr) {}

    TMonitoringSocket::~TMonitoringSocket()
    {
      // Clients are deleted directly, and only the listener goes through CloseAndDeleteSocket.
      for (Network::TBufferEventSocket* client : FMonitoringClients)
        delete client;
      FMonitoringClients.clear();
      Network::CloseAndDeleteSocket(FSocket);
    }

    bool TMonitoringSocket::InitializeSocket(Network::TSocketInterfaceManagerForLibEvent* parManager, unsigned short parPort)
    {
      // The manager is stored first because accept, rest and resume calls use it later. Any
      // earlier listener is closed, so a second call rebinds to the new port.
      FSocketInterfaceManager = parManager;
      Network::CloseAndDeleteSocket(FSocket);
      FSocket = Network::CreateNewListenConnectionSocket(parManager, uint16_t(parPort));
      // On failure FSocket is left null, which ResumeAcceptance checks before resuming.
      if (FSocket == nullptr)
        return false;
      parManager->SetCallbackForSocket(FSocket, true, false, 0, &CallbackNewMonitoringConnection, this);
      return true;
    }

    void TMonitoringSocket::OnNewConnection(bool parSslSocket)
    {
      using Network::LogSeverity::info;
      Log_(info, estring("New monitoring connection in progress ") + (parSslSocket ? "(SSL)" : "(clear text)"));
      // AcceptToolConnections gets a refusal test and a handler for each accepted socket, and a
      // true result rests the listener.
      const bool outOfDescriptors = AcceptToolConnections(
        FSocket, FSocketInterfaceManager, parSslSocket, "Monitoring socket error -> failed to accept new client",
        [this](const sockaddr_storage& parPeer) {
          // Returning false lets the peer in, and at MaxClients or more the peer is logged and
          // refused. With MaxClients 4, a fifth peer arriving while four are connected is refused.
          if (FMonitoringClients.size() < FSettings.MaxClients)
            return false;
          Log_(info, estring("Monitoring connection refused -> ") + Network::FormatConnectionInfoWithPeerInfo(parPeer) + " (too many clients)");
          return true;
        },
        [this, parSslSocket](Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer) { AddConnection(parSocket, parPeer, parSslSocket); });
      if (outOfDescriptors)
        RestToolListener(FSocket, FSocketInterfaceManager, &CallbackNewMonitoringConnection, this);
    }

    void TMonitoringSocket::ResumeAcceptance()
    {
      if (FSocket != nullptr && !FSocket->IsClosed())
        ResumeToolListener(FSocket, FSocketInterfaceManager, &CallbackNewMonitoringConnection, this);
    }

    void TMonitoringSocket::AddConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, bool)
    {
      Log_(Network::LogSeverity::info, estring("New monitoring connection validated -> ") + Network::FormatConnectionInfoWithPeerInfo(parPeer) +
                                           " (Socket : " + Descriptor_(parSocket) + ")");
      // Only writes time out: a monitoring client that never sends anything is normal.
      parSocket->SetTimeouts(0, FSettings.WriteTimeOutSeconds);
      parSocket->SetReadCallback(&CallbackDataReceivedFromMonitoringSocket);
      parSocket->SetErrorCallback(&CallbackErrorReceivedFromMonitoringSocket);
      // This object becomes the user pointer of the read and error callbacks, and
      // ActualizeCallbacks then applies what was set above.
      parSocket->SetDataToGet(this);
      parSocket->ActualizeCallbacks();
      FMonitoringClients.push_back(parSocket);
    }

    void TMonitoringSocket::RemoveConnection(bufferevent* parBufferEvent)
    {
      // Clients are matched by their bufferevent, the only identity the callbacks hand back. An
      // unknown or already removed bufferevent is ignored.
      auto found = std::find_if(FMonitoringClients.begin(), FMonitoringClients.end(),
                                [&](const Network::TBufferEventSocket* c) { return c->GetBufferEvent() == parBufferEvent; });
      if (found == FMonitoringClients.end())
        return;
      Network::TBufferEventSocket* client = *found;
      Log_(Network::LogSeverity::info, estring("Monitoring connection closed (Socket : ") + Descriptor_(client) + ")");
      const size_t index = size_t(found - FMonitoringClients.begin());
      // Removal swaps in the last client, so the order of clients changes. The socket is closed
      // only after it has left the list, so SendMonitoringMessage never reaches a deleted client.
      FMonitoringClients[index] = FMonitoringClients.back();
      FMonitoringClients.pop_back();
      Network::CloseAndDeleteSocket(client);
    }

    void TMonitoringSocket::DiscardInput(bufferevent* parBufferEvent)
    {
      for (Network::TBufferEventSocket* client : FMonitoringClients)
        if (client->GetBufferEvent() == parBufferEvent)
        {
          // Input is read and thrown away in 4096-byte chunks until Read returns 0 or less, so
          // unread data does not pile up.
          char scratch[4096];
          while (client->Read(scratch, sizeof scratch) > 0)
          {
          }
          return;
        }
    }

    void TMonitoringSocket::SendMonitoringMessage(const char* parData, size_t parDataSize)
    {
      // Every client gets the same bytes, and write failures come back through the error callback,
      // which removes the client.
      for (Network::TBufferEventSocket* client : FMonitoringClients)
        client->Write(parData, parDataSize);
    }

    void CallbackNewMonitoringConnection(int, short parWhat, void* parMonitor)
    {
      // The user pointer is the TMonitoringSocket passed to SetCallbackForSocket or
      // RestToolListener/ResumeToolListener.
      auto* monitor = static_cast<TMonitoringSocket*>(parMonitor);
      if ((parWhat & 0x02) != 0)  // readable: connections wait
        monitor->OnNewConnection(false);
      else if ((parWhat & 0x01) != 0)  // a rest for want of descriptors is over
        monitor->ResumeAcceptance();
    }

    void CallbackErrorReceivedFromMonitoringSocket(bufferevent* parBufferEvent, short parWhat, void* parMonitor)
    {
      using namespace Network::BufferEventFlags;
      // Only events carrying Error or Writing remove the client, and any other flag combination is
      // ignored.
      if ((parWhat & (Error | Writing)) != 0)
        static_cast<TMonitoringSocket*>(parMonitor)->RemoveConnection(parBufferEvent);
    }

    void CallbackDataReceivedFromMonitoringSocket(bufferevent* parBufferEvent, void* parMonitor)
    {
      // Monitoring clients are not read from, so their incoming data is only drained.
      static_cast<TMonitoringSocket*>(parMonitor)->DiscardInput(parBufferEvent);
    }
  }
}
