/*
 * Turns integers and floats into estring text through snprintf or a character string stream. It
 * also offers zero padding, a float form with a fixed count of decimals, and an estring wrapper
 * for the time formatter.
 */
#include "KovCore/Headers/NumberTexts.h"

#include <climits>
#include <cstdio>
#include <ios>
#include <string>
#include <sys/types.h>

#include "KovCore/Headers/StringStream.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  estring IntToStr(int parValue)
  {
    // Twelve bytes hold the longest 32-bit int, "-2147483648", plus the terminator.
    char text[12];
    std::snprintf(text, sizeof(text), "%d", parValue);
    return estring(text);
  }

  estring IntToStr(size_t parValue)
  {
    char text[24];
    std::snprintf(text, sizeof(text), "%zd", static_cast<ssize_t>(parValue));
    return estring(text);
  }

  namespace
  {
    // Prefixes zeros up to the wanted width and never truncates: 42 with 5 digits gives "00042",
    // while 12345 with 3 digits stays as it is.
    estring PadWithZeros_(const estring& parText, size_t parNbDigit)
    {
      if (parText.size() >= parNbDigit)
        return parText;
      std::string padded(parNbDigit - parText.size(), '0');
      padded.append(parText.c_str(), parText.size());
      return estring(padded.c_str(), padded.size());
    }
  }

  estring IntToStr_WithNbDigit(int parValue, size_t parNbDigit) { return PadWithZeros_(IntToStr(parValue), parNbDigit); }

  estring IntToStr_WithNbDigit(size_t parValue, size_t parNbDigit) { return PadWithZeros_(IntToStr(parValue), parNbDigit); }

  estring FloatToStr(float parValue)
  {
    basic_ostringstream<char> stream;
    stream << parValue;
    const auto text = stream.str();
    return estring(text.c_str(), text.size());
  }

  // Fixed notation makes the count the number of digits after the point: 1.5f with 2 gives "1.50".
  estring FloatToStr(float parValue, size_t parNumber)
  {
    basic_ostringstream<char> stream;
    // The stream's precision is a signed count.
    const std::streamsize digits = parNumber > size_t(INT_MAX) ? std::streamsize(INT_MAX) : std::streamsize(parNumber);
    stream.setf(std::ios_base::fixed, std::ios_base::floatfield);
    stream.precision(digits);
    stream << parValue;
    const auto text = stream.str();
    return estring(text.c_str(), text.size());
  }

  estring ConvertDeltaTimeAutoScaleToString(double parSeconds)
  {
    char buffer[128];
    ConvertDeltaTimeAutoScaleToString(buffer, sizeof(buffer), parSeconds);
    return buffer[0] == '\0' ? estring() : estring(buffer);
  }
}
