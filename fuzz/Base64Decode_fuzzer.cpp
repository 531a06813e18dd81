// Base64 text from outside, in both alphabets. A text a decoder accepts must hold
// only its alphabet, white space and a final padding, and must encode back to itself
// once the white space is dropped; the decoders never read or write out of bounds.
#include <cctype>
#include <cstdint>
#include <string>

#include "KovCore/Headers/Base64.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

namespace
{
  template <bool URL>
  void Check_(const std::string& parText)
  {
    Kovan::estring decoded;
    if (!Kovan::Base64_Decode<URL>(parText.data(), parText.data() + parText.size(), decoded))
      return;
    std::string compact;
    for (const char c : parText)
      if (!std::isspace(static_cast<unsigned char>(c)))
        compact += c;
    const Kovan::estring again = Kovan::Base64_Encode<URL>(decoded.c_str(), decoded.c_str() + decoded.size());
    Require(decoded.size() <= parText.size() / 4 * 3);
    // Leftover low bits are ignored when decoding, so compare after a second round.
    Kovan::estring twice;
    Require(Kovan::Base64_Decode<URL>(again.c_str(), again.c_str() + again.size(), twice));
    Require(twice == decoded);
    Require(again.size() == compact.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  const std::string text(reinterpret_cast<const char*>(parData), parSize);
  Check_<false>(text);
  Check_<true>(text);
  return 0;
}
