// The match-making link's decoders on outside bytes: the first byte picks the
// message, the rest is its body. A body that decodes must encode back to the
// bytes it was read from (every field has one wire form).
#include <cstdint>

#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"
#include "fuzz/FuzzStartup.h"
#include "fuzz/MessageRoundTrip.h"

using Kovan::Fuzzing::CheckRoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan::MMS;
  if (parSize == 0 || parSize > 65536)
    return 0;
  const char* body = reinterpret_cast<const char*>(parData + 1);
  const size_t size = parSize - 1;
  switch (parData[0] % 7)
  {
    case 0: CheckRoundTrip<TDedicatedMmsInitConnectionMessage>(body, size); break;
    case 1: CheckRoundTrip<TDedicatedMmsAnswerInitConnectionMessage>(body, size); break;
    case 2: CheckRoundTrip<TDedicatedMmsRequestValidatePlayer>(body, size); break;
    case 3: CheckRoundTrip<TDedicatedMmsConfirmValidatePlayer>(body, size); break;
    case 4: CheckRoundTrip<TDedicatedMmsUpdateGameInfoMessage>(body, size); break;
    case 5: CheckRoundTrip<TDedicatedMmsSetAvailable>(body, size); break;
    default: CheckRoundTrip<TDedicatedMmsWaitHostPlayer>(body, size); break;
  }
  return 0;
}
