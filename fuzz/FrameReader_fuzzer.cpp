// The frame receiver fed outside bytes in pieces whose sizes the input chooses,
// against a plain reading of the frame format: the same frames in the same
// order, empty frames skipped, and a stop at the first length above the maximum.
#include <cstdint>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/PacketHelper.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"
#include "tests/TestSupport/MemoryStreamSocket.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

namespace
{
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
  Testing::TMemoryStreamSocket socket;
  uint16_t sizeToRead = 0, got = 0;
  std::vector<std::string> frames;
  bool refused = false;
  for (size_t at = 0; at < streamSize && !refused; at += piece)
  {
    socket.Arrive(stream + at, piece < streamSize - at ? piece : streamSize - at);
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
