// The names of the string types, for headers that only pass strings by reference or
// return them: including this instead of KovString.h keeps the string library out
// of their includers.
#pragma once
#include <iosfwd>

#include "KovBase/MemoryDomain.h"

namespace Kovan
{
  template <class T, class DomainType>
  class string_allocator;
  template <class C, class Traits, class Alloc>
  class TKovString;

  using estring = TKovString<char, std::char_traits<char>, string_allocator<char, Domain::TMemoryDomainTag>>;
  using ewstring = TKovString<wchar_t, std::char_traits<wchar_t>, string_allocator<wchar_t, Domain::TMemoryDomainTag>>;
}
