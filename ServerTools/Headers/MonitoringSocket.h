// A broadcast channel for monitoring tools: a TCP listener that keeps every
// connection it accepts and writes each monitoring message, as it is, to all of
// them. What a client sends is read and thrown away. A client is dropped on any
// error and when a write makes no progress for the write time-out (a reader that
// stalls must not hold the server's memory); the number of clients is capped.
#pragma once
#include <sys/socket.h>

#include <cstddef>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"

struct bufferevent;

namespace Kovan
{
  namespace Network
  {
    class TNativeSocket;
    class TBufferEventSocket;
    class TSocketInterfaceManagerForLibEvent;
  }

  namespace ServerTools
  {
    struct TMonitoringSettings
    {
      long WriteTimeOutSeconds = 5;  // a write without progress this long drops the client
      size_t MaxClients = 64;        // connections beyond are closed at once
    };

    class TMonitoringSocket
    {
    public:
      TMonitoringSocket();
      // Deletes every client, then the listening socket.
      ~TMonitoringSocket();
      TMonitoringSocket(const TMonitoringSocket&) = delete;
      TMonitoringSocket& operator=(const TMonitoringSocket&) = delete;

      // Listens on the port (replacing an earlier listener); false when it cannot.
      bool InitializeSocket(Network::TSocketInterfaceManagerForLibEvent* parManager, unsigned short parPort);
      // Accepts every waiting connection.
      void OnNewConnection(bool parSslSocket);
      // Listens again after a rest for want of descriptors.
      void ResumeAcceptance();
      void AddConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, bool parSsl);
      // Closes and deletes the client of that buffered event; nothing when it is not one.
      void RemoveConnection(bufferevent* parBufferEvent);
      // Throws away what the client of that buffered event sent.
      void DiscardInput(bufferevent* parBufferEvent);
      // The bytes as they are, to every client in connection order.
      void SendMonitoringMessage(const char* parData, size_t parDataSize);

      // Applies to clients accepted afterwards.
      void SetSettings(const TMonitoringSettings& parSettings) { FSettings = parSettings; }
      const TMonitoringSettings& GetSettings() const { return FSettings; }
      const evector<Network::TBufferEventSocket*>& GetClients() const { return FMonitoringClients; }
      bool IsListening() const { return FSocket != nullptr; }

    private:
      Network::TNativeSocket* FSocket;
      Network::TSocketInterfaceManagerForLibEvent* FSocketInterfaceManager;
      evector<Network::TBufferEventSocket*> FMonitoringClients;
      TMonitoringSettings FSettings;
    };

    // The listener's read event: accepts when parWhat has the read bit.
    void CallbackNewMonitoringConnection(int parFd, short parWhat, void* parMonitor);
    // A client's events: any error, any writing failure or time-out removes it;
    // the end of its input alone does not (a client may close its sending side
    // and go on reading).
    void CallbackErrorReceivedFromMonitoringSocket(bufferevent* parBufferEvent, short parWhat, void* parMonitor);
    void CallbackDataReceivedFromMonitoringSocket(bufferevent* parBufferEvent, void* parMonitor);
  }
}
