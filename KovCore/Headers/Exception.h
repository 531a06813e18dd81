// EException: the root of the core library's own exceptions, a standard exception
// carrying one UTF-8 message shared by reference counting. Thrown by value, caught
// by reference; subclasses build their own message text.
#pragma once
#include <exception>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/RTTIBase.h"

namespace Kovan
{
  class EException : public std::exception, public RTTI::TClassWithVirtualDestructor
  {
  public:
    EException() noexcept {}
    // Converted to UTF-8; a text that is not valid UTF-16 gives an empty message.
    explicit EException(const ewstring& parMessage);
    // Shares the string's body.
    explicit EException(const estring& parMessage) noexcept : FMessage(parMessage) {}
    EException(const EException& parOther) noexcept = default;
    EException& operator=(const EException& parOther) noexcept = default;
    ~EException() override;

    // Never null; valid while the exception lives.
    const char* what() const noexcept override { return FMessage.c_str(); }
    // A new wide copy of the message.
    ewstring Message() const;

  protected:
    estring FMessage;
  };

  // Raised by a release-build assertion: "<file>(<line>): ASSERT RELEASE FAILED: <test>\n<call stack>".
  // Built with the assertions, which format its text.
  class EAssertionError : public EException
  {
  public:
    EAssertionError(const char* parFile, unsigned long parLine, const char* parTest, const char* parCallStack);
    ~EAssertionError() override;
  };
}
