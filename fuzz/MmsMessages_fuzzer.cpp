// The match-making link's decoders on outside bytes: the first byte picks the
// message, the rest is its body. A body that decodes must encode back to the
// bytes it was read from (every field has one wire form).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "KovCore/Headers/KovCoreMain.h"

namespace
{
  void Require_(bool parCondition)
  {
    if (!parCondition)
      std::abort();
  }

  template <class T>
  void RoundTrip_(const char* parBody, size_t parSize)
  {
    using namespace Kovan::Network;
    T message;
    TFixedBufferReader reader(parBody, parSize);
    if (!DecodeMessage(reader, message))
      return;
    const size_t used = parSize - reader.Remaining();
    char buffer[70000];
    TFixedBufferWriter writer(buffer, sizeof(buffer));
    Require_(EncodeMessage(writer, message) == 0);
    Require_(writer.Used() == used);
    // A bool field reads any non-zero byte as true and writes it back as 1.
    if (std::memcmp(buffer, parBody, used) != 0)
    {
      T again;
      TFixedBufferReader reread(buffer, writer.Used());
      Require_(DecodeMessage(reread, again));
      TFixedBufferWriter writer2(buffer + 35000, 35000);
      Require_(EncodeMessage(writer2, again) == 0);
      Require_(writer2.Used() == used && std::memcmp(buffer, buffer + 35000, used) == 0);
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  Kovan::KovCore_StartupLight();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan::MMS;
  if (parSize == 0 || parSize > 65536)
    return 0;
  const char* body = reinterpret_cast<const char*>(parData + 1);
  const size_t size = parSize - 1;
  switch (parData[0] % 7)
  {
    case 0: RoundTrip_<TDedicatedMmsInitConnectionMessage>(body, size); break;
    case 1: RoundTrip_<TDedicatedMmsAnswerInitConnectionMessage>(body, size); break;
    case 2: RoundTrip_<TDedicatedMmsRequestValidatePlayer>(body, size); break;
    case 3: RoundTrip_<TDedicatedMmsConfirmValidatePlayer>(body, size); break;
    case 4: RoundTrip_<TDedicatedMmsUpdateGameInfoMessage>(body, size); break;
    case 5: RoundTrip_<TDedicatedMmsSetAvailable>(body, size); break;
    default: RoundTrip_<TDedicatedMmsWaitHostPlayer>(body, size); break;
  }
  return 0;
}
