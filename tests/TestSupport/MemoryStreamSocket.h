// A stream socket over memory, for the tests and fuzz targets of code that reads
// and writes frames through the stream interface: bytes handed to it become
// readable (all at once, or piece by piece as they would arrive), every Write is
// kept as one call so a test sees how frames leave, and it can be closed, made
// to fail its peeks or made to refuse writes. Needs nothing but the network
// interface, so fuzz targets include it too.
#pragma once
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/SocketInterface.h"

namespace Kovan::Testing
{
  class TMemoryStreamSocket : public Network::IStreamInterface
  {
  public:
    void Arrive(const std::string& parBytes) { FBytes += parBytes; }
    void Arrive(const void* parBytes, size_t parSize) { FBytes.append(static_cast<const char*>(parBytes), parSize); }
    void Arrive(std::initializer_list<int> parBytes)
    {
      for (int b : parBytes)
        FBytes += static_cast<char>(b);
    }
    // Bytes arrived and not read yet.
    size_t Unread() const { return FBytes.size() - FRead; }

    void Close() override { FClosed = true; }
    bool IsClosed() const override { return FClosed; }
    Network::SOCKET GetRealSocket() const override { return FClosed ? -1 : 3; }
    Network::SocketPeekResult::Type Peek(size_t parCount) override
    {
      if (FFailed)
        return Network::SocketPeekResult::Error;
      return Unread() >= parCount ? Network::SocketPeekResult::Available : Network::SocketPeekResult::Blocked;
    }
    size_t Read(void* parBuffer, size_t parCount) override
    {
      const size_t count = parCount < Unread() ? parCount : Unread();
      std::memcpy(parBuffer, FBytes.data() + FRead, count);
      FRead += count;
      return count;
    }
    bool Write(const void* parBuffer, size_t parCount) override
    {
      if (FRefuseWrites)
        return false;
      FWrites.emplace_back(static_cast<const char*>(parBuffer), parCount);
      return true;
    }

    std::vector<std::string> FWrites;
    bool FClosed = false;
    bool FFailed = false;
    bool FRefuseWrites = false;

  private:
    std::string FBytes;
    size_t FRead = 0;
  };
}
