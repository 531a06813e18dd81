/*
 * Reports on standard error a pool that is destroyed while blocks remain. The pool is named by its
 * demangled type name when demangling succeeds and by its raw name otherwise.
 */
#include "KovCore/Headers/PoolAllocation.h"
#include <cstdio>
#include <cwchar>
#include <cxxabi.h>
#include <cstdlib>

namespace Kovan
{
  void SendPoolNotEmptyMessage(const char* parPoolName, size_t parRemainingInstances)
  {
    int status = -1;
    char* demangled = parPoolName != nullptr ? abi::__cxa_demangle(parPoolName, nullptr, nullptr, &status) : nullptr;
    // status stays -1 for a null name, so either the raw name or an empty one is used.
    const char* name = status == 0 && demangled != nullptr ? demangled : (parPoolName != nullptr ? parPoolName : "");
    wchar_t text[4096];
    // %s in a wide format reads a narrow string.
    const int written = swprintf(text, 4096, L"le pool %s contient encore %zd blocs lors de sa destruction!\n", name,
                                 static_cast<ptrdiff_t>(parRemainingInstances));
    std::free(demangled);
    if (written < 0)
      return;
    // Standard error stays narrow-oriented: write the text as bytes, non-ASCII as '?'.
    char narrow[4096];
    size_t i = 0;
    // Stops one short of the buffer so the terminator always fits, truncating a longer message.
    for (; text[i] != 0 && i + 1 < sizeof(narrow); ++i)
      narrow[i] = (text[i] >= 0 && text[i] < 128) ? static_cast<char>(text[i]) : '?';
    narrow[i] = 0;
    std::fputs(narrow, stderr);
  }

  void SendPoolNotEmptyMessageInThread(const char* parPoolName, size_t parRemainingInstances, uint32_t)
  {
    SendPoolNotEmptyMessage(parPoolName, parRemainingInstances);
  }
}
