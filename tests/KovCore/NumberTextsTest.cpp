/*
 * Checks the text produced by the integer and float formatters and by the auto-scaled duration
 * formatter. Each test opens a string scope before it builds any estring.
 */
#include "KovCore/Headers/NumberTexts.h"

#include <gtest/gtest.h>

#include <climits>

#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

TEST(NumberTextsTest, IntegersAndFloats)
{
  Testing::TKovStringScope strings;
  // size_t arguments print as signed 64-bit values, so all bits set gives -1. A width shorter than
  // the text leaves it unchanged, and zeros pad the whole text, sign included. Without a
  // precision, floats print with six significant digits.
  struct { estring text; const char* want; } cases[] = {
    {IntToStr(-7), "-7"},
    {IntToStr(0), "0"},
    {IntToStr(INT_MIN), "-2147483648"},
    {IntToStr(size_t(1234567890123ull)), "1234567890123"},
    {IntToStr(~size_t(0)), "-1"},
    {IntToStr(size_t(1) << 63), "-9223372036854775808"},
    {IntToStr_WithNbDigit(42, 5), "00042"},
    {IntToStr_WithNbDigit(123456, 3), "123456"},
    {IntToStr_WithNbDigit(-5, 4), "00-5"},
    {IntToStr_WithNbDigit(7, 0), "7"},
    {IntToStr_WithNbDigit(size_t(42), 4), "0042"},
    {FloatToStr(1.5f, 3), "1.500"},
    {FloatToStr(2.0f, 0), "2"},
    {FloatToStr(-0.125f, 2), "-0.12"},
    {FloatToStr(0.1f), "0.1"},
    {FloatToStr(1234567.0f), "1.23457e+06"},
    {FloatToStr(100.0f), "100"},
    {FloatToStr(-2.5f), "-2.5"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(c.text.c_str(), c.want);
}

TEST(NumberTextsTest, AutoScaledDuration)
{
  Testing::TKovStringScope strings;
  // 61.4 s gives whole minutes and seconds with the fraction dropped, and 0.0126 s rounds to 13
  // ms.
  EXPECT_TRUE(ConvertDeltaTimeAutoScaleToString(61.4) == "1mn1s");
  EXPECT_TRUE(ConvertDeltaTimeAutoScaleToString(0.0126) == "13ms");
}
