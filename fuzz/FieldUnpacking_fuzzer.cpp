// Field unpacking of message bodies from outside bytes. The first bytes choose
// a format of up to eight letters (and the sizes of '#' fields); the rest is
// unpacked with it. Whatever decodes must pack back to exactly the bytes it came
// from, for every letter whose wire form is canonical.
#include <cstdint>
#include <cstring>
#include <string>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkPacking.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using namespace Kovan;
using namespace Kovan::Network;

using Kovan::Fuzzing::Require;

namespace
{
  const char LETTERS_[] = "BHIQabhilqLfdsvc";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  if (parSize < 1)
    return 0;
  const size_t letters = 1 + parData[0] % 8;
  if (parSize < 1 + letters)
    return 0;
  const char* body = reinterpret_cast<const char*>(parData + 1 + letters);
  const size_t bodySize = parSize - 1 - letters;
  TFixedBufferReader reader(body, bodySize);

  for (size_t i = 0; i < letters; ++i)
  {
    const uint8_t choice = parData[1 + i];
    const char letter = LETTERS_[choice % (sizeof(LETTERS_) - 1)];
    // '#' fields take a size from the top bits; some sizes break the limit on purpose.
    const uint32_t fieldSize = (choice >> 4) == 15 ? 65536u : (choice >> 4) * 7u;
    const size_t before = reader.FRead;
    int r = 0;
    char packed[65536 + 16];
    TFixedBufferWriter writer(packed, sizeof(packed));
    bool canonical = true;
    switch (letter)
    {
      case 'B': case 'b': { uint8_t v; r = Unpack(reader, "B", &v); if (r == 0) Pack(writer, "B", int(v)); break; }
      case 'H': case 'h': { uint16_t v; r = Unpack(reader, "h", &v); if (r == 0) Pack(writer, "H", int(v)); break; }
      case 'I': case 'i': case 'l': case 'L': { uint32_t v; r = Unpack(reader, "L", &v); if (r == 0) Pack(writer, "I", v); break; }
      case 'Q': case 'q': { uint64_t v; r = Unpack(reader, "q", &v); if (r == 0) Pack(writer, "Q", v); break; }
      case 'a': { bool v; r = Unpack(reader, "a", &v); canonical = false; break; }
      case 'f': { float v; r = Unpack(reader, "f", &v); canonical = false; break; }
      case 'd': { double v; r = Unpack(reader, "d", &v); canonical = false; break; }
      case 's':
      {
        estring v;
        r = Unpack(reader, "s", &v);
        Require(r != 0 || v.size() <= 0xFFFF);
        if (r == 0)
          Require(Pack(writer, "s", &v) == 0);
        break;
      }
      case 'v':
      {
        std::string area(fieldSize, '\0');
        r = Unpack(reader, "#v", fieldSize, area.data());
        Require(fieldSize <= 0xFFFF || r == 22);
        if (r == 0)
          Require(Pack(writer, "#v", fieldSize, area.data()) == 0);
        break;
      }
      case 'c':
      {
        std::string area(fieldSize + 1, '\x55');
        r = Unpack(reader, "#c", fieldSize, area.data());
        if (r == 0)
        {
          const size_t length = std::strlen(area.c_str());
          Require(length < fieldSize || fieldSize == 0);
          // A text with a NUL inside reads back shorter: only clean texts round-trip.
          canonical = length + 2 == reader.FRead - before;
          if (canonical)
            Require(Pack(writer, "#c", fieldSize, area.c_str()) == 0);
        }
        break;
      }
    }
    if (r != 0)
    {
      Require(r == 2 || r == 22);
      return 0;
    }
    Require(reader.FRead <= bodySize);
    if (canonical)
      Require(writer.Used() == reader.FRead - before && std::memcmp(packed, body + before, writer.Used()) == 0);
  }
  return 0;
}
