// The polymorphic root of the exception classes, the killable objects and the counted
// objects with a virtual destructor: a virtual destructor and a description of the
// object (its dynamic type and address) for reports.
#pragma once
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovStringFwd.h"

namespace Kovan
{
  namespace RTTI
  {
    class TClassWithVirtualDestructor
    {
    public:
      virtual ~TClassWithVirtualDestructor() {}
      // "type@address" with the dynamic type demangled when possible; for a live object only.
      virtual estring ThisObjectInfo() const;
    };

    // Single-threaded strong and weak counting for a polymorphic class: held through
    // refptr, watched through weak containers, deleted through the virtual destructor
    // with the last strong release, leaving its weak containers as it dies.
    class TWeakAndRefCountableWithVirtualDestructor : public TWeakAndRefCountable, public TClassWithVirtualDestructor
    {
    public:
      TWeakAndRefCountableWithVirtualDestructor() noexcept = default;
      TWeakAndRefCountableWithVirtualDestructor(const TWeakAndRefCountableWithVirtualDestructor&) noexcept = default;
      TWeakAndRefCountableWithVirtualDestructor& operator=(const TWeakAndRefCountableWithVirtualDestructor&) noexcept = default;
      ~TWeakAndRefCountableWithVirtualDestructor() override {}
    };
  }

  // Deletes the object through its virtual destructor; null does nothing.
  void on_refptr_release_reached_zero(const RTTI::TClassWithVirtualDestructor* parObject);
}
