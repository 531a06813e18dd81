// Integers in test byte strings, big- and little-endian: reading what a server
// sent and building what a client sends, written from the wire's description
// rather than with the server's own codec. Reads past the end throw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace Kovan::Testing
{
  // A byte string written out byte by byte, as a protocol description lists it.
  inline std::string Bytes(std::initializer_list<int> parBytes)
  {
    std::string out;
    for (int b : parBytes)
      out.push_back(static_cast<char>(b));
    return out;
  }

  inline uint32_t ReadBe32(const std::string& parBytes, size_t parAt)
  {
    return (uint32_t(uint8_t(parBytes.at(parAt))) << 24) | (uint32_t(uint8_t(parBytes.at(parAt + 1))) << 16) |
           (uint32_t(uint8_t(parBytes.at(parAt + 2))) << 8) | uint32_t(uint8_t(parBytes.at(parAt + 3)));
  }
  inline uint64_t ReadBe64(const std::string& parBytes, size_t parAt)
  {
    return (uint64_t(ReadBe32(parBytes, parAt)) << 32) | ReadBe32(parBytes, parAt + 4);
  }
  inline uint32_t ReadLe32(const std::string& parBytes, size_t parAt)
  {
    return uint32_t(uint8_t(parBytes.at(parAt))) | (uint32_t(uint8_t(parBytes.at(parAt + 1))) << 8) |
           (uint32_t(uint8_t(parBytes.at(parAt + 2))) << 16) | (uint32_t(uint8_t(parBytes.at(parAt + 3))) << 24);
  }
  // A text behind its big-endian 32-bit length; varAt moves past both.
  inline std::string ReadBeString(const std::string& parBytes, size_t& varAt)
  {
    const uint32_t length = ReadBe32(parBytes, varAt);
    std::string out = parBytes.substr(varAt + 4, length);
    varAt += 4 + length;
    return out;
  }

  inline std::string Be32Bytes(uint32_t parValue)
  {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
      out[size_t(i)] = char(parValue >> (24 - 8 * i));
    return out;
  }
  inline std::string Le32Bytes(uint32_t parValue)
  {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
      out[size_t(i)] = char(parValue >> (8 * i));
    return out;
  }
}
