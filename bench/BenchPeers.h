// Peers that benchmarks compare against but must not link directly.
// mimalloc replaces malloc process-wide when linked; loading it privately keeps
// glibc malloc as the baseline in the same run.
#pragma once
#include <dlfcn.h>
#include <cstddef>

namespace KovBench
{
  struct TMimalloc
  {
    void* (*Malloc)(size_t) = nullptr;
    void (*Free)(void*) = nullptr;
    void* (*Realloc)(void*, size_t) = nullptr;

    bool Available() const { return Malloc != nullptr && Free != nullptr && Realloc != nullptr; }

    static const TMimalloc& Get()
    {
      static const TMimalloc sInstance = []
      {
        TMimalloc m;
        void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr)
        {
          m.Malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(lib, "mi_malloc"));
          m.Free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
          m.Realloc = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(lib, "mi_realloc"));
        }
        return m;
      }();
      return sInstance;
    }
  };
}
