// The fuzz targets' check: a broken promise aborts, so that libFuzzer keeps the
// input that broke it and the seed replay fails on it.
#pragma once
#include <cstdlib>

namespace Kovan::Fuzzing
{
  inline void Require(bool parCondition)
  {
    if (!parCondition)
      std::abort();
  }
}
