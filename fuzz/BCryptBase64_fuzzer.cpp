// bcrypt's Base64 decoder on text from outside: it never writes past the room it
// is given, and bytes it encodes decode back to themselves.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "KovNetworkBase/Headers/BCrypt.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  if (parSize == 0)
    return 0;
  const int room = int(parData[0] % 40);
  const std::string text(reinterpret_cast<const char*>(parData + 1), parSize - 1);
  uint8_t buffer[48];
  std::memset(buffer, 0xA5, sizeof buffer);
  const int written = decode_base64(estring(text.c_str()), buffer, room);
  Require(written >= 0 && written <= room);
  for (size_t i = size_t(room); i < sizeof buffer; ++i)
    Require(buffer[i] == 0xA5);

  const size_t count = std::min<size_t>(parSize - 1, 32);
  const estring encoded = encode_base64(parData + 1, count);
  uint8_t back[32] = {};
  Require(decode_base64(encoded, back, int(count)) == int(count));
  Require(std::memcmp(back, parData + 1, count) == 0);
  return 0;
}
