/*
 * Tests the format-driven Pack and Unpack functions and the single-value EncodeMessage and
 * DecodeMessage codec. Each letter of a format takes one argument, and '#' takes a count argument
 * for the letter after it. Bytes go out big-endian into a fixed-buffer writer or come in from a
 * fixed-buffer reader. Results are checked as hex, against literal bytes, by round trips, and
 * against Python's struct module run as a child process. The codes seen are 0 for success, 22 for
 * a refused format or value, 1 when the writer has no room and 2 when the reader runs out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/NetworkPacking.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  // Turns bytes into upper-case hex, two digits per byte; the four-byte buffer holds the two
  // digits and the terminator.
  std::string Hex(const char* data, size_t size)
  {
    std::string out;
    char two[4];
    for (size_t i = 0; i < size; ++i)
    {
      std::snprintf(two, sizeof(two), "%02X", static_cast<unsigned char>(data[i]));
      out += two;
    }
    return out;
  }

  // Packs into a 256-byte area and returns the result code and the bytes as hex.
  template <class... A>
  std::pair<int, std::string> PackHex(const char* format, A... args)
  {
    // The hex covers writer.Used(), so bytes written before a failure still show in the result.
    char area[256];
    TFixedBufferWriter writer(area, sizeof(area));
    const int r = Pack(writer, format, args...);
    return {r, Hex(area, writer.Used())};
  }

  // Builds a byte vector from ints, so values above 127 such as 0x80 need no cast at each use.
  std::vector<char> Bytes(std::initializer_list<int> values)
  {
    std::vector<char> out;
    for (int v : values)
      out.push_back(static_cast<char>(v));
    return out;
  }
}

TEST(NetworkPackingTest, ByteExamples)
{
  const estring empty;
  struct TCase { std::pair<int, std::string> got; int code; const char* hex; };
  // "B" keeps the low byte of 300, 0x2C; "a" writes 01 for any non-zero value; "s" writes a 4-byte
  // length; "#v" with count 0 writes nothing and 65536 is refused; "#c" writes a 2-byte length
  // then the text and needs a count above the text length; a lone '#', '#' before an unknown
  // letter and an unknown letter are refused; -0.0 packs as all zero bytes.
  const TCase cases[] = {
    {PackHex("HI", 0x1234, 0x89ABCDEFu), 0, "123489ABCDEF"},
    {PackHex("B", 300), 0, "2C"},
    {PackHex("a", 7), 0, "01"},
    {PackHex("a", 0), 0, "00"},
    {PackHex("s", &empty), 0, "00000000"},
    {PackHex("#v", 0u, "xyz"), 0, ""},
    {PackHex("#v", 65536u, "xyz"), 22, ""},
    {PackHex("#c", 4u, "abc"), 0, "0003616263"},
    {PackHex("#c", 3u, "abc"), 22, ""},
    {PackHex("#x", 3u, "abc"), 22, ""},
    {PackHex("#", 3u), 22, ""},
    {PackHex("x"), 22, ""},
    {PackHex(""), 0, ""},
    {PackHex("Bx", 1), 22, "01"},  // stops at the bad letter, keeping what came before
    {PackHex("d", 1.5), 0, "3FF8000000000000"},
    {PackHex("d", -2.0), 0, "C000000000000000"},
    {PackHex("d", -0.0), 0, "0000000000000000"},
    {PackHex("f", 0.1), 0, "3DCCCCCD"},
    {PackHex("Q", uint64_t(0x0102030405060708ull)), 0, "0102030405060708"},
    {PackHex("hLilbq", 0xFFFF, 1u, 2u, 3u, 4, uint64_t(5)), 0, "FFFF00000001000000020000000304" "0000000000000005"},
  };
  // The expected hex is streamed with a wrong code so the failing case can be found.
  for (const TCase& c : cases)
  {
    EXPECT_EQ(c.got.first, c.code) << c.hex;
    EXPECT_EQ(c.got.second, c.hex);
  }
}

TEST(NetworkPackingTest, UnrepresentableFloatsAreRefused)
{
  const double refused[] = {
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
  };
  // Infinities and NaN are refused in both widths.
  for (double v : refused)
  {
    EXPECT_EQ(PackHex("d", v).first, 22) << v;
    EXPECT_EQ(PackHex("f", v).first, 22) << v;
  }
  // The smallest subnormal double is refused as a double.
  EXPECT_EQ(PackHex("d", std::numeric_limits<double>::denorm_min()).first, 22);
  // Narrowed to a float it is zero, which has a representation.
  EXPECT_EQ(PackHex("f", std::numeric_limits<double>::denorm_min()), std::make_pair(0, std::string("00000000")));
  // Finite as a double but not as a float, or below the float's normal range.
  EXPECT_EQ(PackHex("f", 1e300).first, 22);
  // 1e-40 is a float subnormal and is refused as well.
  EXPECT_EQ(PackHex("f", 1e-40).first, 22);
  // The largest and smallest normal doubles are accepted.
  EXPECT_EQ(PackHex("d", std::numeric_limits<double>::max()).first, 0);
  EXPECT_EQ(PackHex("d", std::numeric_limits<double>::min()).first, 0);
}

TEST(NetworkPackingTest, EveryLetterRoundTrips)
{
  // Packs one argument per letter, then unpacks into pointers with the counts repeated, and
  // expects every byte consumed.
  char area[512];
  TFixedBufferWriter writer(area, sizeof(area));
  // The non-ASCII bytes check that the string is carried as raw bytes.
  const estring text("h\xC3\xA9llo");
  // The zero in the middle checks that "#v" copies its fixed count instead of stopping at a
  // terminator.
  const char raw[3] = {1, 0, 2};
  ASSERT_EQ(Pack(writer, "BbHhIiLlQqaafdds#v#c", 0xAB, 0x7F, 0xBEEF, 1, 0xDEADBEEFu, 2u, 3u, 4u, uint64_t(~0ull), uint64_t(6), 1, 0, 3.25,
                 -1.0e-300, 6.02214076e23, &text, 3u, raw, 8u, "chat"),
            0);
  uint8_t b1 = 0, b2 = 0;
  uint16_t h1 = 0, h2 = 0;
  uint32_t i1 = 0, i2 = 0, i3 = 0, i4 = 0;
  uint64_t q1 = 0, q2 = 0;
  bool a1 = false, a2 = true;
  float f = 0;
  double d1 = 0, d2 = 0;
  estring s;
  char rawOut[3] = {};
  char chat[8] = {};
  TFixedBufferReader reader(area, writer.Used());
  ASSERT_EQ(Unpack(reader, "BbHhIiLlQqaafdds#v#c", &b1, &b2, &h1, &h2, &i1, &i2, &i3, &i4, &q1, &q2, &a1, &a2, &f, &d1, &d2, &s, 3u, rawOut, 8u, chat), 0);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_EQ(b1, 0xAB);
  EXPECT_EQ(b2, 0x7F);
  EXPECT_EQ(h1, 0xBEEF);
  EXPECT_EQ(h2, 1);
  EXPECT_EQ(i1, 0xDEADBEEFu);
  EXPECT_EQ(i4, 4u);
  EXPECT_EQ(q1, ~0ull);
  EXPECT_EQ(q2, 6u);
  EXPECT_TRUE(a1);
  EXPECT_FALSE(a2);
  // 3.25 is exact in a float, so narrowing it loses nothing.
  EXPECT_EQ(f, 3.25f);
  EXPECT_EQ(d1, -1.0e-300);
  EXPECT_EQ(d2, 6.02214076e23);
  EXPECT_EQ(s, text);
  EXPECT_EQ(std::memcmp(rawOut, raw, 3), 0);
  EXPECT_STREQ(chat, "chat");

  // The longest string there is.
  const estring longest(std::string(65535, 'z').c_str());
  char big[70000];
  TFixedBufferWriter bigWriter(big, sizeof(big));
  ASSERT_EQ(Pack(bigWriter, "s", &longest), 0);
  estring back;
  TFixedBufferReader bigReader(big, bigWriter.Used());
  ASSERT_EQ(Unpack(bigReader, "s", &back), 0);
  EXPECT_EQ(back, longest);
  const estring tooLong(std::string(65536, 'z').c_str());
  TFixedBufferWriter refusing(big, sizeof(big));
  EXPECT_EQ(Pack(refusing, "s", &tooLong), 22);
  EXPECT_EQ(refusing.Used(), 0u);
}

TEST(NetworkPackingTest, ReaderAndWriterLimits)
{
  char area[3];
  TFixedBufferWriter small(area, sizeof(area));
  // Three bytes cannot hold a 4-byte integer: the code is 1 and nothing is written.
  EXPECT_EQ(Pack(small, "I", 1u), 1);
  EXPECT_EQ(small.Used(), 0u);

  const std::vector<char> three = Bytes({1, 2, 3});
  TFixedBufferReader shortReader(three.data(), three.size());
  uint32_t value = 0;
  // A short reader gives code 2 and leaves FRead at 0, so the failed field consumes nothing.
  EXPECT_EQ(Unpack(shortReader, "I", &value), 2);
  EXPECT_EQ(shortReader.FRead, 0u);

  // A string length above 65535 is refused once the length is read.
  const std::vector<char> hugeString = Bytes({0x00, 0x01, 0x00, 0x00, 'a'});
  // The length 0x00010000, 65536, is read in full (FRead 4) and then refused with 22, keeping the
  // old string.
  TFixedBufferReader hugeReader(hugeString.data(), hugeString.size());
  estring s("kept");
  EXPECT_EQ(Unpack(hugeReader, "s", &s), 22);
  EXPECT_EQ(hugeReader.FRead, 4u);
  EXPECT_EQ(s, estring("kept"));

  // "#c" needs room for the text and its terminator.
  const std::vector<char> four = Bytes({0x00, 0x04, 'a', 'b', 'c', 'd'});
  char text[4];
  TFixedBufferReader cReader(four.data(), four.size());
  // With count 4 there is no room for four letters plus a terminator, so it fails after reading
  // only the 2-byte length; count 5 succeeds.
  EXPECT_EQ(Unpack(cReader, "#c", 4u, text), 22);
  EXPECT_EQ(cReader.FRead, 2u);
  TFixedBufferReader cReader5(four.data(), four.size());
  char text5[5];
  EXPECT_EQ(Unpack(cReader5, "#c", 5u, text5), 0);
  EXPECT_STREQ(text5, "abcd");

  // A string that announces more bytes than there are.
  const std::vector<char> truncated = Bytes({0x00, 0x00, 0x00, 0x05, 'a'});
  TFixedBufferReader truncReader(truncated.data(), truncated.size());
  // The length announces 5 bytes but only one follows, giving code 2.
  EXPECT_EQ(Unpack(truncReader, "s", &s), 2);

  // "a" reads any non-zero byte as true; negative zero patterns read as tiny values, not zero.
  const std::vector<char> five = Bytes({0x05});
  TFixedBufferReader aReader(five.data(), five.size());
  bool flag = false;
  EXPECT_EQ(Unpack(aReader, "a", &flag), 0);
  EXPECT_TRUE(flag);
  const std::vector<char> negZero = Bytes({0x80, 0, 0, 0, 0, 0, 0, 0});
  TFixedBufferReader dReader(negZero.data(), negZero.size());
  double d = 0;
  EXPECT_EQ(Unpack(dReader, "d", &d), 0);
  // The bytes 80 00 00 00 00 00 00 00 read back as minus two to the power -1023 rather than as
  // negative zero.
  EXPECT_EQ(d, -std::ldexp(1.0, -1023));

  uint8_t u8 = 0;
  uint64_t u64 = 0;
  char codec[9];
  TFixedBufferWriter codecWriter(codec, sizeof(codec));
  // Each value is written in its own width, one byte then eight big-endian, exactly filling the
  // nine-byte buffer.
  EXPECT_EQ(EncodeMessage(codecWriter, uint8_t(0)), 0);
  EXPECT_EQ(EncodeMessage(codecWriter, uint64_t(0x1122334455667788ull)), 0);
  EXPECT_EQ(Hex(codec, codecWriter.Used()), "001122334455667788");
  TFixedBufferReader codecReader(codec, codecWriter.Used());
  EXPECT_TRUE(DecodeMessage(codecReader, u8));
  EXPECT_TRUE(DecodeMessage(codecReader, u64));
  EXPECT_EQ(u64, 0x1122334455667788ull);
  // Once all nine bytes are read, another decode reports false.
  EXPECT_FALSE(DecodeMessage(codecReader, u8));
}

// Every letter against an independent encoder, Python's struct module with
// big-endian formats, so a misreading shared by Pack and Unpack shows.
TEST(NetworkPackingTest, AgreesWithPythonStruct)
{
  // Each case pairs a Python expression with our Pack result for the same value.
  struct TCase { std::string python; std::pair<int, std::string> ours; };
  const estring text("caf\xC3\xA9");
  // Signed letters get unsigned arguments, such as uint32_t(-2) for 'i', whose two's-complement
  // bytes match Python's signed pack of -2.
  const std::vector<TCase> cases = {
    {"struct.pack('>B', 0xAB)", PackHex("B", 0xAB)},
    {"struct.pack('>B', 300 & 0xFF)", PackHex("b", 300)},
    {"struct.pack('>H', 0xBEEF)", PackHex("H", 0xBEEF)},
    {"struct.pack('>H', 7)", PackHex("h", 7)},
    {"struct.pack('>I', 0xDEADBEEF)", PackHex("I", 0xDEADBEEFu)},
    {"struct.pack('>I', 1)", PackHex("L", 1u)},
    {"struct.pack('>i', -2)", PackHex("i", uint32_t(-2))},
    {"struct.pack('>l', 123456)", PackHex("l", 123456u)},
    {"struct.pack('>Q', 0x0123456789ABCDEF)", PackHex("Q", uint64_t(0x0123456789ABCDEFull))},
    {"struct.pack('>q', -3)", PackHex("q", uint64_t(-3))},
    {"struct.pack('>?', True)", PackHex("a", 9)},
    {"struct.pack('>?', False)", PackHex("a", 0)},
    {"struct.pack('>f', 0.1)", PackHex("f", 0.1)},
    {"struct.pack('>f', -1234.5)", PackHex("f", -1234.5)},
    {"struct.pack('>f', 3.4e38)", PackHex("f", 3.4e38)},
    {"struct.pack('>f', 1.2e-38)", PackHex("f", 1.2e-38)},
    {"struct.pack('>d', 0.1)", PackHex("d", 0.1)},
    {"struct.pack('>d', -6.02214076e23)", PackHex("d", -6.02214076e23)},
    {"struct.pack('>d', 2.2250738585072014e-308)", PackHex("d", 2.2250738585072014e-308)},
    {"struct.pack('>d', 1.7976931348623157e308)", PackHex("d", 1.7976931348623157e308)},
    {"struct.pack('>d', 0.0)", PackHex("d", 0.0)},
    {"(lambda b: struct.pack('>I', len(b)) + b)('caf\\u00e9'.encode())", PackHex("s", &text)},
    {"struct.pack('>3s', b'\\x00\\x01\\x02')", PackHex("#v", 3u, "\x00\x01\x02")},
    {"(lambda b: struct.pack('>H', len(b)) + b)(b'hello')", PackHex("#c", 6u, "hello")},
    {"struct.pack('>HIB', 1, 2, 3)", PackHex("HIB", 1, 2u, 3)},
  };
  // The script prints one upper-case hex line per case, in case order, so output lines match cases
  // by position.
  std::string program = "import struct, sys\n";
  for (const TCase& c : cases)
    program += "print((" + c.python + ").hex().upper())\n";
  char path[] = "/tmp/packing_struct_XXXXXX";
  // mkstemp replaces the X's with a unique name and opens the file, returning a descriptor that
  // fdopen wraps for writing.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "w");
  std::fputs(program.c_str(), file);
  std::fclose(file);
  // popen runs python3 on the script and gives its standard output for reading.
  FILE* python = popen((std::string("python3 ") + path).c_str(), "r");
  ASSERT_NE(python, nullptr);
  char line[512];
  for (const TCase& c : cases)
  {
    ASSERT_NE(std::fgets(line, sizeof(line), python), nullptr) << c.python;
    std::string expected(line);
    // Strips the line ending so the hex compares exactly.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
      expected.pop_back();
    EXPECT_EQ(c.ours.first, 0) << c.python;
    EXPECT_EQ(c.ours.second, expected) << c.python;
  }
  // pclose returns the interpreter's exit status, and 0 means the script ran without error.
  EXPECT_EQ(pclose(python), 0);
  std::remove(path);
}
