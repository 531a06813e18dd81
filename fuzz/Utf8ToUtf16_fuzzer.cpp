// UTF-8 bytes from outside converted to UTF-16 units, strict and tolerant. Beyond
// memory faults it checks what callers rely on: the source never leaves its range,
// a successful conversion consumes everything, every unit fits 16 bits, and text
// that converts strictly comes back byte for byte.
#include <cstdint>
#include <string>

#include "KovCore/Headers/TextEncodings.h"
#include "fuzz/FuzzRequire.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  const std::string bytes(reinterpret_cast<const char*>(parData), parSize);
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();

  for (const ConversionFlags::Type flags : {ConversionFlags::Strict, ConversionFlags::Tolerant})
  {
    std::wstring wide;
    const char* source = begin;
    const ConversionResult::Type result =
      ConvertUTF8toUTF16(source, end, TOutputIteratorAppendToString<std::wstring>(wide), flags);
    Require(source >= begin && source <= end);
    Require(result != ConversionResult::ConversionOk || source == end);
    for (const wchar_t unit : wide)
      Require(static_cast<uint32_t>(unit) <= 0xFFFF);

    if (flags == ConversionFlags::Strict && result == ConversionResult::ConversionOk)
    {
      std::string back;
      const wchar_t* wideSource = wide.data();
      const wchar_t* const wideEnd = wideSource + wide.size();
      const ConversionResult::Type backResult = ConvertUTF16toUTF8(
        wideSource, wideEnd, TOutputIteratorAppendToString<std::string>(back), ConversionFlags::Strict);
      Require(backResult == ConversionResult::ConversionOk);
      Require(back == bytes);
    }
  }
  return 0;
}
