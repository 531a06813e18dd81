// INI files come from the operator but are also rewritten by the server (bans):
// reading, enumerating and rewriting any bytes must stay inside the fixed buffers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "External/CPP/minIni/Headers/minIni.h"

namespace
{
  int CountLine_(const char*, const char*, const char*, const void* parCount)
  {
    ++*static_cast<int*>(const_cast<void*>(parCount));
    return 1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  // On tmpfs the rewrite's flush to disk costs nothing.
  static const std::string file = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kov_ini_fuzz_" + std::to_string(getpid()) + ".ini";
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr)
    return 0;
  fwrite(parData, 1, parSize, f);
  fclose(f);

  int lines = 0;
  ini_browse(CountLine_, &lines, file.c_str());
  char buf[64];
  for (int i = 0; i < 4; ++i)
  {
    ini_getsection(i, buf, sizeof(buf), file.c_str());
    ini_getkey(buf, i, buf, sizeof(buf), file.c_str());
  }
  ini_gets("Main", "Name", "", buf, sizeof(buf), file.c_str());
  ini_getl(nullptr, "Hex", 0, file.c_str());
  ini_puts("Main", "Name", "x;y ", file.c_str());
  ini_puts("Main", "Other", nullptr, file.c_str());
  ini_puts("", nullptr, nullptr, file.c_str());
  remove(file.c_str());
  return 0;
}
