#include "KovCore/Headers/Exception.h"

#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  EException::EException(const ewstring& parMessage) : FMessage(to_string(parMessage)) {}

  EException::~EException() {}

  ewstring EException::Message() const { return to_wstring(FMessage); }
}

namespace boost
{
  // The core library builds Boost without exceptions of its own types: an error
  // raised inside Boost reaches callers as a plain std::exception.
  [[noreturn]] void throw_exception(const std::exception&) { throw std::exception(); }
}
