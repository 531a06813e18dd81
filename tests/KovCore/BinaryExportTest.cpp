/*
 * Checks big-endian binary writers and readers. Ints go out as four bytes, doubles as their eight
 * IEEE bytes, and size_t values, through the stream wrappers, as their low 32 bits. Values round
 * trip, including -0.0, a subnormal, infinity and NaN, and a short read leaves the stream failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "KovCore/Headers/BinaryExport.h"

namespace
{
  // Hex dump with a space between bytes and none at the end, so expected strings read as byte
  // lists.
  std::string Hex_(const std::string& parBytes)
  {
    std::string out;
    // "%02X " needs three characters plus the terminator.
    char buffer[4];
    for (unsigned char c : parBytes)
    {
      std::snprintf(buffer, sizeof(buffer), "%02X ", c);
      out += buffer;
    }
    if (!out.empty())
      out.pop_back();
    return out;
  }
}

TEST(BinaryExportTest, WritesMostSignificantByteFirst)
{
  struct TCase
  {
    const char* Name;
    void (*Write)(std::ostream&);
    const char* Bytes;
  };
  const TCase cases[] = {
    {"size_t keeps its low 32 bits", [](std::ostream& s) { TOutputBinaryStreamWrapper(s) << size_t(0x0102030405060708ull); }, "05 06 07 08"},
    {"ltob_int of -2", [](std::ostream& s) { ltob_int(s, -2); }, "FF FF FF FE"},
    {"ltob_int of 0x12345678", [](std::ostream& s) { ltob_int(s, 0x12345678); }, "12 34 56 78"},
    {"ltob_double of 1.0", [](std::ostream& s) { ltob_double(s, 1.0); }, "3F F0 00 00 00 00 00 00"},
    {"wrapper double -2.5", [](std::ostream& s) { TOutputBinaryStreamWrapper(s) << -2.5; }, "C0 04 00 00 00 00 00 00"},
    {"chained", [](std::ostream& s) { TOutputBinaryStreamWrapper(s) << size_t(1) << size_t(2); }, "00 00 00 01 00 00 00 02"},
  };
  for (const TCase& c : cases)
  {
    std::ostringstream out;
    c.Write(out);
    EXPECT_EQ(Hex_(out.str()), c.Bytes) << c.Name;
  }
}

TEST(BinaryExportTest, EveryWriterReadsBackWithEveryReader)
{
  for (int value : {0, 1, -1, -2, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
  {
    std::stringstream s;
    ltob_int(s, value);
    EXPECT_EQ(btol_int(s), value);
  }
  {
    std::stringstream s;
    TOutputBinaryStreamWrapper(s) << size_t(0xFFFFFFFFull) << size_t(7);
    size_t a = 1234, b = 0;
    TInputBinaryStreamWrapper(s) >> a >> b;
    EXPECT_EQ(a, 0xFFFFFFFFull) << "the high 32 bits of the result are zero";
    EXPECT_EQ(b, 7u);
  }
  for (double value : {0.0, -0.0, 1.0, 3.141592653589793, 1e-310, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max()})
  {
    std::stringstream s;
    ltob_double(s, value);
    // Each value is written twice, once per writer, then read back by the function and the wrapper
    // in the same order.
    TOutputBinaryStreamWrapper(s) << value;
    double viaWrapper = 0;
    const double viaFunction = btol_double(s);
    TInputBinaryStreamWrapper(s) >> viaWrapper;
    // The signbit check is needed because -0.0 == 0.0 would pass the equality check alone.
    EXPECT_EQ(std::signbit(viaFunction), std::signbit(value));
    EXPECT_EQ(viaFunction, value);
    EXPECT_EQ(viaWrapper, value);
  }
  std::stringstream nan;
  ltob_double(nan, std::numeric_limits<double>::quiet_NaN());
  // NaN never compares equal, so only isnan can check it.
  EXPECT_TRUE(std::isnan(btol_double(nan)));
}

TEST(BinaryExportTest, ShortStreamLeavesTheStreamFailed)
{
  // Only 2 of the 8 bytes a double needs.
  std::stringstream s(std::string("\x3F\xF0", 2));
  double value = 0;
  TInputBinaryStreamWrapper(s) >> value;
  EXPECT_TRUE(s.fail());
  std::stringstream t(std::string("\x01", 1));
  (void)btol_int(t);
  // A one-byte stream runs out while reading an int, which leaves eof set.
  EXPECT_TRUE(t.eof());
}
