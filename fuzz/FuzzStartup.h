// The start-up the fuzz targets share: including this header defines the
// target's LLVMFuzzerInitialize (so include it from the target's one source
// file), which brings the core up once for the whole run: heaps, string tables
// and interned names. The core stays up until the process ends.
#pragma once
#include "KovCore/Headers/KovCoreMain.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  Kovan::KovCore_StartupLight();
  return 0;
}
