// The checked integer parse that reads numbers from outside text, against the
// standard library's: accepted exactly when the text is an optional '-' and digits
// within the range of int, with the same value, and the output untouched otherwise.
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "KovCore/Headers/KovString.h"
#include "fuzz/FuzzRequire.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string text(reinterpret_cast<const char*>(parData), parSize);
  const char* const end = text.data() + text.size();

  int expected = 0;
  const std::from_chars_result reference = std::from_chars(text.data(), end, expected);
  // from_chars alone would also take a prefix of the text: the parse must take all of it.
  const bool expectedOk = reference.ec == std::errc() && reference.ptr == end;

  constexpr int untouched = 0x5EED;
  int value = untouched;
  const bool ok = Kovan::StrToInt_ROK(text.data(), text.size(), value);
  Require(ok == expectedOk);
  Require(ok ? value == expected : value == untouched);
  return 0;
}
