// Numbers and durations as strings. The base floor writes them into caller buffers
// (itoa, ConvertDeltaTimeAutoScaleToString); these forms return an estring and so
// sit with the strings. They need the string library started.
#pragma once
#include <cstddef>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  // Number texts. The size form prints like "%zd": values of 2^63 and more come out negative.
  estring IntToStr(int parValue);
  estring IntToStr(size_t parValue);
  // Zeros in front up to parNbDigit characters, also in front of a minus sign (-5 with 4
  // digits gives "00-5"); a longer text is returned unchanged.
  estring IntToStr_WithNbDigit(int parValue, size_t parNbDigit);
  estring IntToStr_WithNbDigit(size_t parValue, size_t parNbDigit);
  // A stream's default format: six significant digits, the shorter of fixed and scientific.
  estring FloatToStr(float parValue);
  // Fixed notation with parNumber digits after the point.
  estring FloatToStr(float parValue, size_t parNumber);

  // The duration with a unit chosen by its size, as Timers.h's buffer form writes it.
  estring ConvertDeltaTimeAutoScaleToString(double parSeconds);
}
