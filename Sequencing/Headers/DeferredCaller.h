// The deferred-call templates: a free function or a member function with its
// arguments stored by value, packed into a pooled deferred call to be run later.
// MakeDeferredCaller and MakeDeferredFunctionCall build them; the caller owns the result.
#pragma once
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include "KovCore/Headers/DeferredCall.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PoolAllocation.h"

namespace Kovan
{
  namespace StorageStructForArity
  {
    struct storage_struct0
    {
      template <class F>
      void Apply(F&& f)
      {
        f();
      }
    };
    template <class P0>
    struct storage_struct1
    {
      P0 p0;
      template <class F>
      void Apply(F&& f)
      {
        f(p0);
      }
    };
    template <class P0, class P1>
    struct storage_struct2
    {
      P0 p0;
      P1 p1;
      template <class F>
      void Apply(F&& f)
      {
        f(p0, p1);
      }
    };

    // The storage of a parameter list: each held by value, references and const removed.
    template <class... P>
    struct TStorageFor;
    template <>
    struct TStorageFor<>
    {
      using Type = storage_struct0;
    };
    template <class P0>
    struct TStorageFor<P0>
    {
      using Type = storage_struct1<std::remove_cvref_t<P0>>;
    };
    template <class P0, class P1>
    struct TStorageFor<P0, P1>
    {
      using Type = storage_struct2<std::remove_cvref_t<P0>, std::remove_cvref_t<P1>>;
    };
  }

  namespace DeferredCallerDetail_
  {
    // An argument converted to its stored type; a null C string stored as a string is empty.
    template <class Stored, class A>
    Stored ToStored(A&& parArgument)
    {
      if constexpr (std::is_same_v<Stored, estring> && std::is_convertible_v<A, const char*>)
      {
        const char* text = parArgument;
        return text != nullptr && *text != 0 ? estring(text) : estring();
      }
      else
        return Stored(std::forward<A>(parArgument));
    }

    template <class M>
    struct TMethodTraits;
    template <class R, class C, class... P>
    struct TMethodTraits<R (C::*)(P...)>
    {
      using Params = std::tuple<P...>;
    };
    template <class R, class C, class... P>
    struct TMethodTraits<R (C::*)(P...) const>
    {
      using Params = std::tuple<P...>;
    };
    template <class R, class... P>
    struct TMethodTraits<R (*)(P...)>
    {
      using Params = std::tuple<P...>;
    };

    template <class Tuple>
    struct TStorageOfTuple;
    template <class... P>
    struct TStorageOfTuple<std::tuple<P...>>
    {
      using Type = typename StorageStructForArity::TStorageFor<P...>::Type;
    };

    template <class Storage, class Tuple, class... A>
    Storage MakeStorage(A&&... parArguments)
    {
      return [&]<size_t... I>(std::index_sequence<I...>) {
        return Storage{ToStored<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>(std::forward<A>(parArguments))...};
      }(std::index_sequence_for<A...>{});
    }
  }

  // A free function and its stored arguments.
  template <class Storage, class Func>
  class TDeferredFunctionCallWithParams : public TAbstractDeferredCall
  {
  public:
    TDeferredFunctionCallWithParams(const char* parDebugName, Func parFunction, Storage parParams)
      : TAbstractDeferredCall(parDebugName), FStoredParams(std::move(parParams)), FunctionToCall(parFunction)
    {
    }
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator*) override
    {
      FStoredParams.Apply([this](auto&... parArgs) { FunctionToCall(parArgs...); });
    }

    Storage FStoredParams;
    Func FunctionToCall;

    KOV_DECLARE_REGION_SEGREGATED_POOL_ALLOCATION(TDeferredFunctionCallWithParams, TAbstractDeferredCall)
  };

  // The object is not owned and must outlive the call; it may be const-qualified.
  template <class C>
  class TAbstractDeferredMemberFunctionCall : public TAbstractDeferredCall
  {
  public:
    TAbstractDeferredMemberFunctionCall(const char* parDebugName, C* parObject) : TAbstractDeferredCall(parDebugName), FObjectToCall(parObject) {}
    C* FObjectToCall;
  };

  template <class C, class Storage, class Method>
  class TDeferredMemberFunctionCallWithParams : public TAbstractDeferredMemberFunctionCall<C>
  {
  public:
    TDeferredMemberFunctionCallWithParams(const char* parDebugName, C* parObject, Method parMethod, Storage parParams)
      : TAbstractDeferredMemberFunctionCall<C>(parDebugName, parObject), FStoredParams(std::move(parParams)), FunctionToCall(parMethod)
    {
    }
    // A virtual method is looked up in the object's table now.
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator*) override
    {
      C* const object = this->FObjectToCall;
      const Method method = FunctionToCall;
      FStoredParams.Apply([object, method](auto&... parArgs) { std::invoke(method, object, parArgs...); });
    }

    Storage FStoredParams;
    Method FunctionToCall;

    KOV_DECLARE_REGION_SEGREGATED_POOL_ALLOCATION(TDeferredMemberFunctionCallWithParams, TAbstractDeferredCall)
  };

  // A call of parMethodToCall on parObjectToCall with up to two arguments, converted
  // to the method's parameter types and stored by value.
  template <class C, class Method, class... A>
  TAbstractDeferredMemberFunctionCall<C>* MakeDeferredCaller(C* parObjectToCall, const char* parDebugName, Method parMethodToCall, A&&... parArguments)
  {
    using Params = typename DeferredCallerDetail_::TMethodTraits<Method>::Params;
    static_assert(std::tuple_size_v<Params> == sizeof...(A), "one argument per parameter");
    using Storage = typename DeferredCallerDetail_::TStorageOfTuple<Params>::Type;
    return new TDeferredMemberFunctionCallWithParams<C, Storage, Method>(
      parDebugName, parObjectToCall, parMethodToCall, DeferredCallerDetail_::MakeStorage<Storage, Params>(std::forward<A>(parArguments)...));
  }

  // A call of a free function with up to two arguments stored by value.
  template <class R, class... P, class... A>
  TAbstractDeferredCall* MakeDeferredFunctionCall(const char* parDebugName, R (*parFunction)(P...), A&&... parArguments)
  {
    using Func = R (*)(P...);
    using Params = std::tuple<P...>;
    static_assert(sizeof...(P) == sizeof...(A), "one argument per parameter");
    using Storage = typename StorageStructForArity::TStorageFor<P...>::Type;
    return new TDeferredFunctionCallWithParams<Storage, Func>(parDebugName, parFunction,
                                                              DeferredCallerDetail_::MakeStorage<Storage, Params>(std::forward<A>(parArguments)...));
  }
}
