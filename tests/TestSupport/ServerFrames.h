// Frames as a client receives them from the server: a 2-byte big-endian length
// (the channel byte included), the channel, the body. A splitter gathers what a
// non-blocking socket has received so far and hands out the whole frames.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kovan::Testing
{
  struct TServerFrame
  {
    uint8_t Channel = 0;
    std::string Body;
  };

  class TServerFrameSplitter
  {
  public:
    // Takes what has arrived on the socket without waiting; false once the peer has closed.
    bool ReceiveAvailable(int parFd)
    {
      char buffer[16384];
      for (;;)
      {
        const ssize_t n = recv(parFd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0)
          return false;
        if (n < 0)
          return true;
        FBytes.append(buffer, size_t(n));
      }
    }
    // The next whole frame, if one has arrived. A frame of length 0 (no channel) comes out as channel 0.
    bool Next(TServerFrame& outFrame)
    {
      if (FBytes.size() < 2)
        return false;
      const size_t length = (size_t(uint8_t(FBytes[0])) << 8) | uint8_t(FBytes[1]);
      if (FBytes.size() < 2 + length)
        return false;
      outFrame.Channel = length == 0 ? 0 : uint8_t(FBytes[2]);
      outFrame.Body = length == 0 ? std::string() : FBytes.substr(3, length - 1);
      FBytes.erase(0, 2 + length);
      return true;
    }

  private:
    std::string FBytes;
  };
}
