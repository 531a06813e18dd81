/*
 * Tests BytesMatchGolden and ReadGoldenFile. Each mismatch test checks the failure message's first
 * differing offset, sizes and hex rows, plus the copies written under golden-mismatch/.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport/GoldenBytes.h"

namespace
{
  using Kovan::Testing::BytesMatchGolden;

  // Binary mode keeps bytes such as 0x00 and 0xFF exactly as written.
  std::string ReadAll(const std::filesystem::path& parPath)
  {
    std::ifstream file(parPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  TEST(GoldenBytesTest, EqualBytesPassAndWriteNothing)
  {
    // Removing a leftover from an earlier run lets the exists check prove this call wrote nothing.
    std::filesystem::remove_all("golden-mismatch/equal.actual");
    // The explicit length 3 is needed because the literal begins with a NUL byte.
    EXPECT_TRUE(BytesMatchGolden("equal", std::string("\x00\x01\xFF", 3), std::string("\x00\x01\xFF", 3)));
    EXPECT_FALSE(std::filesystem::exists("golden-mismatch/equal.actual"));
  }

  TEST(GoldenBytesTest, MismatchNamesTheFirstDifferingOffsetShowsBothRowsAndWritesBothFiles)
  {
    std::string expected(40, 'a');
    std::string actual = expected;
    // Offset 17 is 0x11; the row starting at 0x10 holds bytes 16 to 31, so 61 7F 61 is bytes 16 to
    // 18.
    actual[17] = '\x7F';
    // Appending four bytes makes 44 actual against 40 expected.
    actual += "tail";
    const testing::AssertionResult result = BytesMatchGolden("one-byte", actual, expected);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("from offset 17 (0x11); actual 44 bytes, expected 40 bytes"), std::string::npos) << message;
    EXPECT_NE(message.find("offset   00000010:"), std::string::npos) << message;
    EXPECT_NE(message.find("actual:   61 7F 61"), std::string::npos) << message;
    EXPECT_NE(message.find("expected: 61 61 61"), std::string::npos) << message;
    EXPECT_EQ(ReadAll("golden-mismatch/one-byte.actual"), actual);
    EXPECT_EQ(ReadAll("golden-mismatch/one-byte.expected"), expected);
  }

  TEST(GoldenBytesTest, APrefixDiffersWhereTheShorterEnds)
  {
    // "abc" matches "abcdef" up to where it ends, so offset 3 differs, and the absent bytes show
    // as "--".
    const testing::AssertionResult result = BytesMatchGolden("prefix", std::string("abc"), std::string("abcdef"));
    ASSERT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("from offset 3 (0x3)"), std::string::npos) << result.message();
    EXPECT_NE(std::string(result.message()).find("actual:   61 62 63 -- --"), std::string::npos) << result.message();
  }

  TEST(GoldenBytesTest, GoldenFilesAreReadFromTheSourceTree)
  {
    EXPECT_EQ(Kovan::Testing::ReadGoldenFile("fuzz/seeds/CheckedIntParse/int-min"), "-2147483648");
  }
}
