/*
 * Builds deferred calls with no, one and two stored arguments on member functions, const ones
 * included, then runs them in queue order and destroys them. The first batch sits in the test
 * object's own queue. The second sits in a local vector that mixes two objects. Append_ hands each
 * call to a vector, and RunAll_ evaluates the vector's calls and then empties it.
 */
#include "Sequencing/Headers/DeferredCallTest.h"

#include "Sequencing/Headers/DeferredCaller.h"

namespace Kovan
{
  TTestClassForDeferredCall::~TTestClassForDeferredCall()
  {
    while (FDeferredQueue.size() != 0)
      FDeferredQueue.pop_back();
  }

  namespace
  {
    void Append_(evector<scopedptr<TAbstractDeferredCall>>& parVector, TAbstractDeferredCall* parCall)
    {
      // The scoped pointer holds the call before the vector grows; the call then moves into the
      // new default-constructed back slot.
      scopedptr<TAbstractDeferredCall> owned(parCall);
      parVector.push_back_default_construct_return_back() = std::move(owned);
    }

    void RunAll_(evector<scopedptr<TAbstractDeferredCall>>& parVector)
    {
      // The evaluator is null because these calls never read it.
      for (size_t i = 0; i < parVector.size(); ++i)
        parVector[i]->VirtualEvalNow(nullptr);
      while (parVector.size() != 0)
        parVector.pop_back();
    }
  }

  void DeferredCallTest()
  {
    refptr<TTestClassForDeferredCall> a(new TTestClassForDeferredCall);
    // Through a const pointer the builder deduces a const class, which the const methods below
    // need.
    const TTestClassForDeferredCall* constA = a.get();
    Append_(a->FDeferredQueue, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::SetValue, "hello"));
    Append_(a->FDeferredQueue, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::Print));
    Append_(a->FDeferredQueue, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::SetValue, "world"));
    Append_(a->FDeferredQueue, MakeDeferredCaller(constA, "", &TTestClassForDeferredCall::PrintConst));
    Append_(a->FDeferredQueue, MakeDeferredCaller(constA, "", &TTestClassForDeferredCall::PrintChar, 1ul));
    Append_(a->FDeferredQueue, MakeDeferredCaller(constA, "", &TTestClassForDeferredCall::PrintRepeatChar, 1ul, 5ul));
    // The calls run in order, so FValue becomes "hello" and then "world".
    RunAll_(a->FDeferredQueue);

    refptr<TTestClassForDeferredCall> b(new TTestClassForDeferredCall);
    evector<scopedptr<TAbstractDeferredCall>> calls;
    Append_(calls, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::SetValue, estring("hello")));
    Append_(calls, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::Print));
    Append_(calls, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::SetValue, estring("world")));
    Append_(calls, MakeDeferredCaller(a.get(), "", &TTestClassForDeferredCall::Print));
    Append_(calls, MakeDeferredCaller(b.get(), "", &TTestClassForDeferredCall::SetValue, "2"));
    RunAll_(calls);
  }
}
