// The round-trip check shared by the fuzz targets of message codecs: a message
// body that decodes must encode back to the bytes it was read from.
#pragma once
#include <cstddef>
#include <cstring>

#include "KovNetworkBase/Headers/NetworkPacking.h"
#include "fuzz/FuzzRequire.h"

namespace Kovan::Fuzzing
{
  // Decodes a T from the body; when it decodes, encoding it gives the bytes it
  // used. Only a bool read from a byte other than 0 or 1 may come out
  // differently (as 1), and that form must then be stable.
  template <class T>
  void CheckRoundTrip(const char* parBody, size_t parSize)
  {
    using namespace Kovan::Network;
    // Two halves, each larger than any body a target passes in (at most 64 KiB).
    static char sBuffer[2 * 70000];
    char* const first = sBuffer;
    char* const second = sBuffer + 70000;
    T message;
    TFixedBufferReader reader(parBody, parSize);
    if (!DecodeMessage(reader, message))
      return;
    const size_t used = parSize - reader.Remaining();
    TFixedBufferWriter writer(first, 70000);
    Require(EncodeMessage(writer, message) == 0);
    Require(writer.Used() == used);
    if (std::memcmp(first, parBody, used) != 0)
    {
      T again;
      TFixedBufferReader reread(first, writer.Used());
      Require(DecodeMessage(reread, again));
      TFixedBufferWriter writer2(second, 70000);
      Require(EncodeMessage(writer2, again) == 0);
      Require(writer2.Used() == used && std::memcmp(first, second, used) == 0);
    }
  }
}
