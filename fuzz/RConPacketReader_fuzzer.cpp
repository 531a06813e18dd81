// The remote console's packet reader on bytes from outside, arriving in pieces:
// the first input byte picks the piece size. However the bytes are cut, the
// reader must give the same packets, in the same order, as a one-shot parse of
// the whole input, and stop on the same bad size field.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "KovCore/Headers/KovString.h"
#include "ServerTools/Headers/RConPacket.h"
#include "fuzz/FuzzRequire.h"
// Bodies are the core's strings.
#include "fuzz/FuzzStartup.h"
#include "tests/TestSupport/MemoryStreamSocket.h"

using namespace Kovan;
using namespace Kovan::ServerTools;

using Kovan::Fuzzing::Require;

namespace
{
  struct TExpected
  {
    uint32_t Id, Type;
    std::string Body;
  };

  uint32_t U32_(const std::string& parBytes, size_t parAt)
  {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(parBytes[parAt + size_t(i)]);
    return v;
  }

  // The whole input at once: packets until the end or a bad size field.
  std::vector<TExpected> ParseAll_(const std::string& parBytes, bool& outInvalid)
  {
    std::vector<TExpected> packets;
    outInvalid = false;
    size_t at = 0;
    while (parBytes.size() - at >= 4)
    {
      const uint32_t size = U32_(parBytes, at);
      if (size < 10 || size > 4096)
      {
        outInvalid = true;
        break;
      }
      if (parBytes.size() - at - 4 < size)
        break;
      const std::string body = parBytes.substr(at + 12, size - 10);
      packets.push_back({U32_(parBytes, at + 4), U32_(parBytes, at + 8), body.substr(0, body.find('\0'))});
      at += 4 + size;
    }
    return packets;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  if (parSize == 0)
    return 0;
  const size_t piece = size_t(parData[0] % 16) + 1;
  const std::string bytes(reinterpret_cast<const char*>(parData + 1), parSize - 1);
  bool expectInvalid = false;
  const std::vector<TExpected> expected = ParseAll_(bytes, expectInvalid);

  Testing::TMemoryStreamSocket stream;
  size_t fed = 0;

  TRConPacketReader reader;
  std::vector<TExpected> got;
  bool invalid = false;
  while (!invalid)
  {
    TRConPacket packet;
    const TRConPacketReader::Result result = reader.ReadNext(stream, packet);
    if (result == TRConPacketReader::Result::Packet)
    {
      Require(packet.Body.size() <= 4086);
      got.push_back({packet.Id, packet.Type, std::string(packet.Body.c_str(), packet.Body.size())});
    }
    else if (result == TRConPacketReader::Result::Invalid)
      invalid = true;
    else if (fed == bytes.size())
      break;
    else
    {
      const size_t n = std::min(piece, bytes.size() - fed);
      stream.Arrive(bytes.data() + fed, n);
      fed += n;
    }
  }
  Require(invalid == expectInvalid);
  Require(got.size() == expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    Require(got[i].Id == expected[i].Id && got[i].Type == expected[i].Type && got[i].Body == expected[i].Body);
  return 0;
}
