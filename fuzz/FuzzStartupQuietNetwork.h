// The start-up of the fuzz targets that read answers through the network
// library: the core's, as in FuzzStartup.h, and the network log silenced, since
// every refused input is logged and a run would spend its time writing lines.
// Including this header defines the target's LLVMFuzzerInitialize.
#pragma once
#include "KovCore/Headers/KovCoreMain.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  Kovan::KovCore_StartupLight();
  Kovan::Network::SetLoggingFn([](Kovan::Network::LogSeverity::Type, const char*) {});
  return 0;
}
