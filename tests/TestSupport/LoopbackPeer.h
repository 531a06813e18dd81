// Helpers for tests that drive real sockets over the loopback interface: a
// blocking TCP peer with time-bounded reads, one UDP question and answer, the
// port a socket is bound to, a bounded pump of a libevent socket manager, and
// what its loop still watches.
#pragma once
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "KovNetworkBase/Headers/SocketManager.h"

namespace Kovan::Testing
{
  inline uint16_t BoundPort(int parFd)
  {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getsockname(parFd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return 0;
    if (address.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

  // Runs the manager's loop in short passes until the condition holds or the time is up.
  inline bool PumpUntil(const std::function<bool()>& parDone, std::initializer_list<Network::TSocketInterfaceManagerForLibEvent*> parManagers,
                        std::chrono::milliseconds parLimit = std::chrono::milliseconds(5000))
  {
    const auto end = std::chrono::steady_clock::now() + parLimit;
    while (!parDone())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      for (Network::TSocketInterfaceManagerForLibEvent* m : parManagers)
        m->ProcessNetworkEvent(2);
    }
    return true;
  }

  // How many of the loop's events watch the descriptor: added, or ready to run,
  // for reading or writing. An event libevent keeps only to finish freeing a
  // buffered event watches nothing.
  inline int EventsWatching(event_base* parBase, int parFd)
  {
    std::pair<int, int> count(parFd, 0);
    event_base_foreach_event(
      parBase,
      [](const event_base*, const event* parEvent, void* parCount) {
        auto* c = static_cast<std::pair<int, int>*>(parCount);
        if (event_get_fd(parEvent) == c->first && event_pending(parEvent, EV_READ | EV_WRITE, nullptr) != 0)
          ++c->second;
        return 0;
      },
      &count);
    return count.second;
  }

  // A blocking TCP client on the loopback interface.
  class TLoopbackPeer
  {
  public:
    explicit TLoopbackPeer(uint16_t parPort, bool parIPv6 = false)
    {
      FFd = socket(parIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (parIPv6)
      {
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(parPort);
        address.sin6_addr = in6addr_loopback;
        FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      }
      else
      {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(parPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      }
    }
    ~TLoopbackPeer()
    {
      if (FFd >= 0)
        close(FFd);
    }
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

    bool Connected() const { return FConnected; }
    bool Send(const std::string& parBytes)
    {
      size_t done = 0;
      while (done < parBytes.size())
      {
        const ssize_t n = send(FFd, parBytes.data() + done, parBytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        done += static_cast<size_t>(n);
      }
      return true;
    }
    // Up to parCount bytes that arrive within the time limit; fewer when the peer closed.
    std::string Receive(size_t parCount, int parLimitMs = 2000)
    {
      std::string out;
      while (out.size() < parCount)
      {
        pollfd p = {FFd, POLLIN, 0};
        if (poll(&p, 1, parLimitMs) <= 0)
          break;
        char buffer[4096];
        const size_t want = parCount - out.size() < sizeof(buffer) ? parCount - out.size() : sizeof(buffer);
        const ssize_t n = recv(FFd, buffer, want, 0);
        if (n <= 0)
          break;
        out.append(buffer, static_cast<size_t>(n));
      }
      return out;
    }
    // True once the other end has closed (a read gives end of stream) within the limit.
    bool SeesClose(int parLimitMs = 2000)
    {
      pollfd p = {FFd, POLLIN, 0};
      if (poll(&p, 1, parLimitMs) <= 0)
        return false;
      char byte;
      return recv(FFd, &byte, 1, 0) <= 0;
    }
    int Fd() const { return FFd; }

  private:
    int FFd = -1;
    bool FConnected = false;
  };

  // The port on 127.0.0.1.
  inline sockaddr_in LoopbackAddress(uint16_t parPort)
  {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(parPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // A blocking TCP connection to the port on 127.0.0.1; -1 when refused.
  inline int ConnectLoopback(uint16_t parPort)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(parPort);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One datagram to the port on 127.0.0.1 from a fresh UDP socket; the answer
  // that comes within the limit, or nothing.
  inline std::optional<std::string> UdpExchange(uint16_t parPort, const std::string& parDatagram, int parLimitMs)
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
      return std::nullopt;
    timeval wait = {parLimitMs / 1000, (parLimitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const sockaddr_in address = LoopbackAddress(parPort);
    sendto(fd, parDatagram.data(), parDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    char answer[4096];
    const ssize_t n = recv(fd, answer, sizeof(answer), 0);
    close(fd);
    if (n < 0)
      return std::nullopt;
    return std::string(answer, static_cast<size_t>(n));
  }

  inline std::string Frame(uint8_t parChannel, const std::string& parBody)
  {
    const size_t length = parBody.size() + 1;
    std::string out;
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(parChannel);
    out += parBody;
    return out;
  }
}
