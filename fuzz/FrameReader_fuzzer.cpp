// The frame receiver fed outside bytes in pieces whose sizes the input chooses,
// against a plain reading of the frame format: the same frames in the same
// order, empty frames skipped, and a stop at the first length above the maximum.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/PacketHelper.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

namespace
{
  class TMemoryStreamSocket_ : public IStreamInterface
  {
  public:
    void Close() override {}
    bool IsClosed() const override { return false; }
    SOCKET GetRealSocket() const override { return 3; }
    SocketPeekResult::Type Peek(size_t n) override { return FIn.size() >= n ? SocketPeekResult::Available : SocketPeekResult::Blocked; }
    size_t Read(void* buffer, size_t n) override
    {
      const size_t count = n < FIn.size() ? n : FIn.size();
      for (size_t i = 0; i < count; ++i)
      {
        static_cast<char*>(buffer)[i] = FIn.front();
        FIn.pop_front();
      }
      return count;
    }
    bool Write(const void*, size_t) override { return true; }
    std::deque<char> FIn;
  };

  constexpr size_t MAX_ = 512;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  if (parSize < 1)
    return 0;
  const size_t piece = 1 + parData[0] % 16;
  const char* stream = reinterpret_cast<const char*>(parData + 1);
  const size_t streamSize = parSize - 1;

  // The reference reading.
  std::vector<std::string> expected;
  bool expectRefusal = false;
  for (size_t at = 0; at + 2 <= streamSize;)
  {
    const size_t length = (static_cast<uint8_t>(stream[at]) << 8) | static_cast<uint8_t>(stream[at + 1]);
    if (length > MAX_)
    {
      expectRefusal = true;
      break;
    }
    if (at + 2 + length > streamSize)
      break;
    if (length != 0)
      expected.emplace_back(stream + at + 2, length);
    at += 2 + length;
  }

  TPacketHelperBase helper(MAX_);
  TMemoryStreamSocket_ socket;
  uint16_t sizeToRead = 0, got = 0;
  std::vector<std::string> frames;
  bool refused = false;
  for (size_t at = 0; at < streamSize && !refused; at += piece)
  {
    for (size_t i = at; i < at + piece && i < streamSize; ++i)
      socket.FIn.push_back(stream[i]);
    for (;;)
    {
      if (!helper.ReceivePacket(&socket, sizeToRead, got))
      {
        refused = true;
        break;
      }
      if (got == 0)
        break;
      Require(got <= MAX_);
      frames.emplace_back(helper.GetBufferForPacket(), got);
    }
  }
  Require(refused == expectRefusal);
  Require(frames == expected);
  return 0;
}
