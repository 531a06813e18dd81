// The remote console: a TCP listener speaking the Source RCON protocol. Each
// connection authenticates with the console password, then sends command lines
// that the command table runs; answers come back as type-0 packets. Wrong
// passwords are slowed and then locked out for a while (RConAuthGuard.h), a
// connection that does not authenticate in time is closed, and unauthenticated
// connections are capped per source as well as in all. When every place is
// held, a newcomer takes the place of the oldest connection of the source that
// holds the most, so that strangers cannot keep out an administrator who sends
// the password at once.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovList.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "ServerTools/Headers/ConsoleAdmin.h"
#include "ServerTools/Headers/LogLimiter.h"
#include "ServerTools/Headers/RConAuthGuard.h"
#include "ServerTools/Headers/RConPacket.h"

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
    struct TRConSettings : TRConGuardSettings
    {
      bool LoopbackOnly = false;               // listen on 127.0.0.1 only
      double AuthDeadlineSeconds = 30.0;       // to authenticate, from the accept
      size_t MaxUnauthenticatedConnections = 16;
      size_t MaxUnauthenticatedPerAddress = 4;  // per source, see TRConSource
    };

    // The place a newcomer takes when all are held: of the source holding the
    // most places, its oldest; on a tie, the oldest of those. parPlaces lists
    // the held places' sources, oldest first. Returns an index, or parCount when
    // there is no place.
    size_t ChooseRConPlaceToFree(const TRConSource* parPlaces, size_t parCount);

    using TRConClock = THighPerformanceCounter (*)();

    class RConConsole;

    // The lines about connections that have not authenticated; strangers cause
    // them at will, so each kind is written at most once a second (TLogLimiter).
    enum class TRConLogKind : size_t
    {
      InProgress,
      Refused,
      Validated,
      Dropped,
      LockedOut,
    };

    class TRConSocket
    {
    public:
      explicit TRConSocket(TConsoleAdmin* parConsoleAdmin);
      // Deletes the open connections, then the listening socket.
      ~TRConSocket();

      TRConSocket(const TRConSocket&) = delete;
      TRConSocket& operator=(const TRConSocket&) = delete;

      // Opens the listening socket (replacing an earlier one); false when it cannot.
      bool InitializeSocket(Network::TSocketInterfaceManagerForLibEvent* parManager, unsigned short parPort);
      void OnNewConnection(bool parSslSocket);
      // Listens again after a rest for want of descriptors.
      void ResumeAcceptance();
      void AddConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const THighPerformanceCounter& parDate, bool parSsl);
      void DestroyConsole(RConConsole* parConsole);
      void NotifyClosedConsole(RConConsole* parConsole);
      void ExecuteCommand(const estring& parCommand, RConConsole* parConsole);

      void SetSettings(const TRConSettings& parSettings) { FSettings = parSettings; }
      const TRConSettings& GetSettings() const { return FSettings; }
      // The clock of deadlines and lock-outs; tests move it by hand.
      void SetClock(TRConClock parClock) { FClock = parClock != nullptr ? parClock : &GetHighPerformanceCounter; }
      THighPerformanceCounter Now() const { return FClock(); }
      void Log(TRConLogKind parKind, const estring& parLine) { FLog.Write(size_t(parKind), parLine, Now()); }
      // The counts of lines left out whose second is over; on every pass of the main loop.
      void WriteLogLeftOversIFN() { FLog.WriteLeftOversIFN(Now()); }

      TConsoleAdmin* GetConsoleAdmin() const { return FConsoleAdmin; }
      TRConAuthGuard& GetAuthGuard() { return FAuthGuard; }
      size_t GetOpenConsoleCount() const { return FOpenConsoles.size(); }
      bool IsListening() const { return FSocket != nullptr; }

    private:
      // Open consoles not yet authenticated from this source.
      size_t CountUnauthenticatedFrom_(const TRConSource& parSource) const;
      // True once a place is free, after closing unauthenticated consoles as
      // ChooseRConPlaceToFree picks them; false when there are no places at all.
      bool FreeAPlace_();

      Network::TNativeSocket* FSocket;
      Network::TSocketInterfaceManagerForLibEvent* FSocketInterfaceManager;
      evector<RConConsole*> FOpenConsoles;
      TConsoleAdmin* FConsoleAdmin;
      TRConSettings FSettings;
      TRConAuthGuard FAuthGuard;
      TRConClock FClock;
      TLogLimiter FLog;
    };

    class RConConsole : public IVirtualConsole
    {
    public:
      static constexpr uint32_t ALIVE = 0xDEADBEEFu;
      static constexpr uint32_t DEAD = 0xADADADADu;

      RConConsole(Network::TBufferEventSocket* parSocket, TRConSocket* parOwner, const estring& parPassword, const estring& parPeerAddress,
                  const TRConSource& parSource, const THighPerformanceCounter& parAcceptDate);
      virtual ~RConConsole();

      // Sends the text as type-0 packets with the id of the last packet received.
      void OutMessage(const estring& parText) override;
      void SendPacket(uint32_t parId, uint32_t parType, const estring& parText);
      // Handles every complete packet buffered.
      void PacketReceived();
      // Close the socket and have the owner delete this console.
      void CloseConsole();
      void DisableConsole() { CloseConsole(); }
      void ErrorReceived() { CloseConsole(); }
      // The answer to a refused login is out: close now.
      void OutputFlushed();
      void CheckIsAlive() const {}

      bool IsAuthenticated() const { return FIsAuthenticated; }
      const estring& GetPeerAddress() const { return FPeerAddress; }
      const TRConSource& GetSource() const { return FSource; }
      // The descriptor, for log lines; -1 once closed.
      int GetSocketNumber() const;

    private:
      void Authenticate_(const TRConPacket& parPacket);

      Network::TBufferEventSocket* FSocket;
      TRConSocket* FOwner;
      TRConPacketReader FReader;
      uint32_t FCurrentPacketId;
      bool FIsAuthenticated;
      bool FClosingAfterFlush;
      estring FPassword;
      estring FPeerAddress;
      TRConSource FSource;
      THighPerformanceCounter FAcceptDate;
      bool* FDestroyed_ = nullptr;  // raised by the destructor while packets are handled
      uint32_t FTest;
    };

    void CallbackNewRConConnection(int parFd, short parWhat, void* parListener);
    void CallbackPacketReceived(bufferevent* parBufferEvent, void* parConsole);
    void CallbackOutputFlushed(bufferevent* parBufferEvent, void* parConsole);
    void CallbackErrorReceived(bufferevent* parBufferEvent, short parWhat, void* parConsole);
  }
}
