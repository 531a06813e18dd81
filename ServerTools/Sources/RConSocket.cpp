/*
 * Runs the RCon listener and its consoles. TRConSocket refuses sources that its TRConAuthGuard
 * locks out or that already hold their share of unauthenticated places. When the global cap on
 * unauthenticated connections is reached, it drops a place of the busiest source. Each RConConsole
 * reads packets with its own TRConPacketReader, checks the password once, then forwards commands
 * to the console admin. A failed login is charged to the guard, and the connection closes after
 * its refusal is flushed. The libevent callbacks at the end route socket events to these objects,
 * and a closing console is deleted through its owner.
 */
#include "ServerTools/Headers/RConSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "KovCore/Headers/DeadMark.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "ServerTools/Headers/ToolListener.h"

namespace Kovan
{
  namespace ServerTools
  {
    using Network::LogSeverity::info;
    using Network::LogSeverity::warn;

    namespace
    {
      constexpr short EVENT_TIMEOUT_ = 1;  // libevent's time-out bit
      constexpr short EVENT_READ_ = 2;     // libevent's read bit
      // Idle time-out set once a console authenticates, replacing the shorter authentication
      // deadline.
      constexpr long IDLE_TIME_OUT_SECONDS_ = 10000;

      double SecondsBetween_(const THighPerformanceCounter& parFrom, const THighPerformanceCounter& parTo)
      {
        return GetHighPerformanceDeltaTimeInSec(parFrom, parTo);
      }

      // Equal texts, in a time that does not depend on where they first differ.
      bool ConstantTimeEquals_(const estring& parA, const estring& parB)
      {
        // Both texts are walked to the longer length, the shorter padded with zeros, and a length
        // mismatch alone counts as a difference, so the work depends on lengths only. An empty
        // text never matches, so an empty password is never met.
        const size_t lengthA = parA.size(), lengthB = parB.size();
        const size_t length = std::max(lengthA, lengthB);
        const unsigned char* a = reinterpret_cast<const unsigned char*>(parA.c_str());
        const unsigned char* b = reinterpret_cast<const unsigned char*>(parB.c_str());
        unsigned difference = lengthA == lengthB ? 0u : 1u;
        for (size_t i = 0; i < length; ++i)
        {
          const unsigned char x = i < lengthA ? a[i] : 0;
          const unsigned char y = i < lengthB ? b[i] : 0;
          difference |= unsigned(x ^ y);
        }
        return difference == 0 && lengthA > 0;
      }

      void Log_(Network::LogSeverity::Type parSeverity, const estring& parText) { Network::NetworkLog(parSeverity, parText.c_str()); }

      // A listening socket on 127.0.0.1 alone, or -1.
      int ListenOnLoopback_(unsigned short parPort)
      {
        // Non-blocking and close-on-exec from creation; SO_REUSEADDR lets a restart rebind the
        // port while old connections linger.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
          return -1;
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(parPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0)
        {
          ::close(fd);
          return -1;
        }
        return fd;
      }
    }

    // -------------------------------------------------------------- places

    size_t ChooseRConPlaceToFree(const TRConSource* parPlaces, size_t parCount)
    {
      // A source's count is kept with its oldest place; the places are few
      // (the cap on unauthenticated connections), so the square is cheap.
      size_t chosen = parCount, most = 0;
      // Returns the index of the oldest place of the source holding the most places, the earliest
      // such source on a tie, or parCount when there are none. Example: A,B,A,C,B,A gives A with 3
      // places, index 0.
      for (size_t i = 0; i < parCount; ++i)
      {
        if (std::find(parPlaces, parPlaces + i, parPlaces[i]) != parPlaces + i)
          continue;  // counted with an older place of its source
        const size_t held = size_t(std::count(parPlaces + i, parPlaces + parCount, parPlaces[i]));
        if (held > most)
        {
          most = held;
          chosen = i;
        }
      }
      return chosen;
    }

    // ------------------------------------------------------------- listener

    TRConSocket::TRConSocket(TConsoleAdmin* parConsoleAdmin)
      : FSocket(nullptr), FSocketInterfaceManager(nullptr), FConsoleAdmin(parConsoleAdmin), FSettings(), FAuthGuard(FSettings),
        FClock(&GetHighPerformanceCounter)
    {
      // In the order of TRConLogKind.
      FLog.AddKind("New Rcon connection in progress", info);
      FLog.AddKind("Rcon connection refused", info);
      FLog.AddKind("New rcon connection validated", info);
      FLog.AddKind("Rcon connection dropped for a newcomer", info);
      FLog.AddKind("Rcon login refused too often", warn);
    }

    TRConSocket::~TRConSocket()
    {
      // Consoles are deleted directly, not through CloseConsole, so the admin gets no
      // RemoveConsoleDisplayIFP call during teardown.
      while (!FOpenConsoles.empty())
      {
        RConConsole* console = FOpenConsoles.back();
        FOpenConsoles.pop_back();
        delete console;
      }
      Network::CloseAndDeleteSocket(FSocket);
      FLog.WriteLeftOvers();
    }

    bool TRConSocket::InitializeSocket(Network::TSocketInterfaceManagerForLibEvent* parManager, unsigned short parPort)
    {
      FSocketInterfaceManager = parManager;
      // Any earlier listener is closed first, so calling this again rebinds.
      Network::CloseAndDeleteSocket(FSocket);
      if (FSettings.LoopbackOnly)
      {
        const int fd = ListenOnLoopback_(parPort);
        if (fd < 0)
          Log_(warn, estring("Rcon socket error -> cannot listen on 127.0.0.1 port ") + estring(std::to_string(parPort).c_str()));
        else
          FSocket = new Network::TNativeSocket(fd, parManager);
      }
      else
        FSocket = Network::CreateNewListenConnectionSocket(parManager, uint16_t(parPort));
      if (FSocket == nullptr)
        return false;
      // Read events on the listener reach CallbackNewRConConnection with this object as its
      // argument.
      parManager->SetCallbackForSocket(FSocket, true, false, 0, &CallbackNewRConConnection, this);
      return true;
    }

    size_t TRConSocket::CountUnauthenticatedFrom_(const TRConSource& parSource) const
    {
      return size_t(std::count_if(FOpenConsoles.begin(), FOpenConsoles.end(),
                                  [&parSource](const RConConsole* c) { return !c->IsAuthenticated() && c->GetSource() == parSource; }));
    }

    // Closes unauthenticated consoles until fewer than MaxUnauthenticatedConnections remain,
    // collecting again after each close because CloseConsole removes the console from
    // FOpenConsoles. Returns false only when none can be chosen; with a cap of 0 that refuses
    // every connection.
    bool TRConSocket::FreeAPlace_()
    {
      for (;;)
      {
        // FOpenConsoles is in accept order, so these are oldest first.
        evector<RConConsole*> waiting;
        evector<TRConSource> sources;
        for (RConConsole* console : FOpenConsoles)
          if (!console->IsAuthenticated())
          {
            waiting.push_back(console);
            sources.push_back(console->GetSource());
          }
        if (waiting.size() < FSettings.MaxUnauthenticatedConnections)
          return true;
        const size_t chosen = ChooseRConPlaceToFree(sources.Pointer(), sources.size());
        if (chosen >= waiting.size())
          return false;
        Log(TRConLogKind::Dropped, estring("Rcon connection dropped for a newcomer -> ") + waiting[chosen]->GetPeerAddress() + " (Socket : " +
                                     estring(std::to_string(waiting[chosen]->GetSocketNumber()).c_str()) + ")");
        waiting[chosen]->CloseConsole();
      }
    }

    void TRConSocket::OnNewConnection(bool parSslSocket)
    {
      Log(TRConLogKind::InProgress, estring("New Rcon connection in progress ") + (parSslSocket ? "(SSL)" : "(clear text)"));
      // The connection's accept date is the one its refusal was judged at.
      THighPerformanceCounter now;
      // The filter returns true to refuse; the adding lambda reads the now stored by the filter
      // for the same connection.
      const bool outOfDescriptors = AcceptToolConnections(
        FSocket, FSocketInterfaceManager, parSslSocket, "Rcon socket error -> failed to accept new client",
        [this, &now](const sockaddr_storage& parPeer) {
          now = Now();
          const TRConSource source = RConSourceOf(parPeer);
          // A source at its cap is refused before any place is freed for it.
          if (!FAuthGuard.IsLockedOut(source, now) && CountUnauthenticatedFrom_(source) < FSettings.MaxUnauthenticatedPerAddress && FreeAPlace_())
            return false;
          Log(TRConLogKind::Refused, estring("Rcon connection refused -> ") + Network::FormatConnectionInfoWithPeerInfo(parPeer));
          return true;
        },
        [this, &now, parSslSocket](Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer) {
          AddConnection(parSocket, parPeer, now, parSslSocket);
        });
      // When accepting ran out of descriptors the listener rests; its later time-out event calls
      // ResumeAcceptance.
      if (outOfDescriptors)
        RestToolListener(FSocket, FSocketInterfaceManager, &CallbackNewRConConnection, this);
    }

    void TRConSocket::ResumeAcceptance()
    {
      // A closed or never-created listener is not resumed.
      if (FSocket != nullptr && !FSocket->IsClosed())
        ResumeToolListener(FSocket, FSocketInterfaceManager, &CallbackNewRConConnection, this);
    }

    void TRConSocket::AddConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const THighPerformanceCounter& parDate, bool)
    {
      Log(TRConLogKind::Validated, estring("New rcon connection validated -> ") + Network::FormatConnectionInfoWithPeerInfo(parPeer) + " (Socket : " +
                                     estring(std::to_string(parSocket->GetRealSocket()).c_str()) + ")");
      auto* console = new RConConsole(parSocket, this, FConsoleAdmin->GetPassword(), Network::FormatConnectionInfoWithPeerInfoWithoutPort(parPeer),
                                      RConSourceOf(parPeer), parDate);
      FSocketInterfaceManager->SetDataCallbackForBufferEventSocket(parSocket, true, false, &CallbackPacketReceived);
      FSocketInterfaceManager->SetErrorCallbackForBufferEventSocket(parSocket, &CallbackErrorReceived);
      // The console is the data handed to the data and error callbacks set above.
      FSocketInterfaceManager->SetDataToGetWhenTriggeredForBufferEventSocket(parSocket, console);
      // Until it authenticates, an idle connection lives only as long as the deadline.
      FSocketInterfaceManager->SetTimeoutForBufferEventSocket(parSocket, std::max(1L, long(std::ceil(FSettings.AuthDeadlineSeconds))));
      // Appended last, keeping FOpenConsoles in accept order for FreeAPlace_.
      FOpenConsoles.push_back(console);
    }

    // The console is deleted even when it is not in the list.
    void TRConSocket::DestroyConsole(RConConsole* parConsole)
    {
      auto found = std::find(FOpenConsoles.begin(), FOpenConsoles.end(), parConsole);
      if (found != FOpenConsoles.end())
        FOpenConsoles.erase(size_t(found - FOpenConsoles.begin()));
      delete parConsole;
    }

    void TRConSocket::NotifyClosedConsole(RConConsole* parConsole)
    {
      // The admin drops any display of the console before it is deleted.
      FConsoleAdmin->RemoveConsoleDisplayIFP(parConsole);
      DestroyConsole(parConsole);
    }

    void TRConSocket::ExecuteCommand(const estring& parCommand, RConConsole* parConsole)
    {
      FConsoleAdmin->ExecuteCommand(parConsole, parCommand);
    }

    // -------------------------------------------------------------- console

    RConConsole::RConConsole(Network::TBufferEventSocket* parSocket, TRConSocket* parOwner, const estring& parPassword, const estring& parPeerAddress,
                             const TRConSource& parSource, const THighPerformanceCounter& parAcceptDate)
      : FSocket(parSocket), FOwner(parOwner), FCurrentPacketId(0), FIsAuthenticated(false), FClosingAfterFlush(false), FPassword(parPassword),
        FPeerAddress(parPeerAddress), FSource(parSource), FAcceptDate(parAcceptDate), FTest(ALIVE)
    {
    }

    int RConConsole::GetSocketNumber() const
    {
      return FSocket == nullptr || FSocket->IsClosed() ? -1 : int(FSocket->GetRealSocket());
    }

    RConConsole::~RConConsole()
    {
      Network::CloseAndDeleteSocket(FSocket);
      // PacketReceived points FDestroyed_ at a local flag while it runs, so it notices a deletion
      // before touching members again.
      if (FDestroyed_ != nullptr)
        *FDestroyed_ = true;
      WriteDeadMark(FTest, DEAD);
    }

    void RConConsole::OutMessage(const estring& parText)
    {
      if (FSocket == nullptr || FSocket->IsClosed())
        return;
      evector<char> bytes;
      // Answers carry the id of the last packet read, so a command's output is tagged with that
      // command's id.
      AppendRConAnswer(bytes, FCurrentPacketId, parText);
      FSocket->Write(&bytes[0], bytes.size());
    }

    void RConConsole::SendPacket(uint32_t parId, uint32_t parType, const estring& parText)
    {
      if (FSocket == nullptr || FSocket->IsClosed())
        return;
      evector<char> bytes;
      // Longer text is cut at RCON_MAX_BODY_SIZE bytes, not split.
      AppendRConPacket(bytes, parId, parType, parText.c_str(), std::min(parText.size(), RCON_MAX_BODY_SIZE));
      FSocket->Write(&bytes[0], bytes.size());
    }

    // Callers must not touch the console after this returns.
    void RConConsole::CloseConsole()
    {
      Network::CloseAndDeleteSocket(FSocket);
      FOwner->NotifyClosedConsole(this);  // deletes this console
    }

    void RConConsole::OutputFlushed()
    {
      // Reached through the write callback set by a refused login; the console closes only once no
      // output is pending.
      if (FClosingAfterFlush && (FSocket == nullptr || FSocket->PendingOutputSize() == 0))
        CloseConsole();
    }

    void RConConsole::PacketReceived()
    {
      if (FSocket == nullptr || FSocket->IsClosed() || FClosingAfterFlush)
        return;
      // Besides the socket time-out, a connection still unauthenticated past AuthDeadlineSeconds
      // from its accept date is closed on its next packet, however active it has been.
      if (!FIsAuthenticated && SecondsBetween_(FAcceptDate, FOwner->Now()) > FOwner->GetSettings().AuthDeadlineSeconds)
      {
        CloseConsole();
        return;
      }
      bool destroyed = false;
      FDestroyed_ = &destroyed;
      // Several packets may be buffered; each is handled in turn until the reader needs more
      // bytes.
      for (;;)
      {
        TRConPacket packet;
        const TRConPacketReader::Result result = FReader.ReadNext(*FSocket, packet);
        if (result == TRConPacketReader::Result::NeedMore)
          break;
        if (result == TRConPacketReader::Result::Invalid)
        {
          CloseConsole();
          return;
        }
        // Stored before dispatch so OutMessage answers with this packet's id.
        FCurrentPacketId = packet.Id;
        switch (packet.Type)
        {
          case RConPacketType::ExecCommand:
            if (!FIsAuthenticated)
            {
              CloseConsole();
              return;
            }
            FOwner->ExecuteCommand(packet.Body, this);
            if (destroyed)
              return;  // the command ended this console
            break;
          case RConPacketType::Auth:
            // A second authentication is consumed without an answer; what
            // follows it is still handled.
            if (!FIsAuthenticated)
            {
              Authenticate_(packet);
              // After a refused login the rest of the input is left unread. FDestroyed_ is cleared
              // only while the console still exists.
              if (destroyed || FClosingAfterFlush)
              {
                if (!destroyed)
                  FDestroyed_ = nullptr;
                return;
              }
            }
            break;
          case RConPacketType::ResponseValue:
            if (!FIsAuthenticated)
            {
              CloseConsole();
              return;
            }
            // Clients send an empty one after a command to find the end of a
            // long answer: mirror it, then the marker packet.
            SendPacket(packet.Id, RConPacketType::ResponseValue, estring());
            {
              evector<char> bytes;
              const char marker[4] = {0, 1, 0, 0};
              AppendRConPacket(bytes, packet.Id, RConPacketType::ResponseValue, marker, sizeof marker);
              FSocket->Write(&bytes[0], bytes.size());
            }
            break;
          default:
            break;
        }
      }
      FDestroyed_ = nullptr;
    }

    void RConConsole::Authenticate_(const TRConPacket& parPacket)
    {
      TRConAuthGuard& guard = FOwner->GetAuthGuard();
      // Taken once so MayTry and RecordFailure judge the same instant.
      const THighPerformanceCounter now = FOwner->Now();
      // With no password every login is refused; a source in its wait is
      // refused without looking at what it sent, from any of its addresses.
      const bool mayTry = !FPassword.empty() && guard.MayTry(FSource, now);
      if (mayTry && ConstantTimeEquals_(parPacket.Body, FPassword))
      {
        guard.RecordSuccess(FSource);
        // Only password holders get here, so the line is never limited: who
        // logged in stays in the log whatever strangers do around it.
        Log_(info, estring("Rcon login accepted from ") + FPeerAddress + " (Socket : " + estring(std::to_string(GetSocketNumber()).c_str()) + ")");
        SendPacket(parPacket.Id, RConPacketType::ResponseValue, estring());
        SendPacket(parPacket.Id, RConPacketType::AuthResponse, estring());
        FIsAuthenticated = true;
        FSocket->SetTimeout(IDLE_TIME_OUT_SECONDS_);
        return;
      }
      // A try refused by MayTry is not charged, so logins sent during a wait add nothing to the
      // counts, and all lock-out flags stay false.
      const TRConLockouts lockouts = mayTry ? guard.RecordFailure(FSource, now) : TRConLockouts();
      // The logged period is LockoutSeconds truncated to whole seconds.
      const estring lockout = ", locked out for " + estring(std::to_string(long(FOwner->GetSettings().LockoutSeconds)).c_str()) + " s";
      if (lockouts.Source)
        FOwner->Log(TRConLogKind::LockedOut, estring("Rcon login refused too often from ") + FPeerAddress + lockout);
      if (lockouts.Network)
        FOwner->Log(TRConLogKind::LockedOut, estring("Rcon login refused too often from ") + FormatRConNetwork(lockouts.LockedNetwork) + lockout);
      // At most once a lock-out period: the shared record is one.
      if (lockouts.Shared)
        Log_(warn, estring("Rcon login refused too often from the networks the guard cannot hold apart") + lockout);
      SendPacket(parPacket.Id, RConPacketType::ResponseValue, estring());
      // The refusal uses id 0xFFFFFFFF, whereas the success reply echoes the client's id.
      SendPacket(0xFFFFFFFFu, RConPacketType::AuthResponse, estring());
      // Close once the answer is out: closing now would drop it unsent.
      FClosingAfterFlush = true;
      // Reading stops so no further packets are handled; the write callback then calls
      // OutputFlushed, which closes once nothing is pending.
      FSocket->SetReadCallback(nullptr);
      FSocket->SetWriteCallback(&CallbackOutputFlushed);
      FSocket->ActualizeCallbacks();
    }

    // ------------------------------------------------------------ callbacks

    void CallbackNewRConConnection(int, short parWhat, void* parListener)
    {
      // A read event means connections are waiting to be accepted.
      auto* listener = static_cast<TRConSocket*>(parListener);
      if ((parWhat & EVENT_READ_) != 0)
        listener->OnNewConnection(false);
      else if ((parWhat & EVENT_TIMEOUT_) != 0)  // a rest for want of descriptors is over
        listener->ResumeAcceptance();
    }

    void CallbackPacketReceived(bufferevent*, void* parConsole)
    {
      // The data pointer is the console registered in AddConnection.
      static_cast<RConConsole*>(parConsole)->PacketReceived();
    }

    void CallbackOutputFlushed(bufferevent*, void* parConsole)
    {
      static_cast<RConConsole*>(parConsole)->OutputFlushed();
    }

    void CallbackErrorReceived(bufferevent*, short, void* parConsole)
    {
      static_cast<RConConsole*>(parConsole)->ErrorReceived();
    }
  }
}
