/*
 * Describes an object as "demangled-dynamic-type@address", using the ABI demangler and falling
 * back to the raw type name when demangling fails.
 */
#include "KovCore/Headers/RTTIBase.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  estring RTTI::TClassWithVirtualDestructor::ThisObjectInfo() const
  {
    const char* mangled = typeid(*this).name();
    if (*mangled == '*')
      ++mangled;
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    char text[256];
    // dynamic_cast to const void* yields the address of the most-derived object, not of this base
    // subobject.
    std::snprintf(text, sizeof(text), "%s@%p", status == 0 && demangled != nullptr ? demangled : mangled, dynamic_cast<const void*>(this));
    std::free(demangled);
    return estring(text);
  }
}
