// The library's self-test of deferred calls: builds, runs and destroys member and
// function calls of each stored-argument shape, on a small counted test class.
#pragma once
#include <cstdint>
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/RTTIBase.h"

namespace Kovan
{
  class TAbstractDeferredCall;

  class TTestClassForDeferredCall : public RTTI::TWeakAndRefCountableWithVirtualDestructor
  {
  public:
    TTestClassForDeferredCall() = default;
    // Destroys the queued calls, last first.
    ~TTestClassForDeferredCall() override;

    void SetValue(const estring& parValue) { FValue = parValue; }
    void Print() {}
    void PrintConst() const {}
    void PrintChar(unsigned long) const {}
    void PrintRepeatChar(unsigned long, unsigned long) const {}

    estring FValue;
    evector<scopedptr<TAbstractDeferredCall>> FDeferredQueue;
  };

  void DeferredCallTest();
}
