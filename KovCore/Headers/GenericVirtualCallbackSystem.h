// Named callbacks: one part of a program calls code in another by a text name,
// without a link between the two. A callback registers itself under its name in its
// family's registry; a caller asks the registry by name each time, or holds a proxy
// that resolves the name once and is told when its target goes. Four families: no
// argument, and one float, int or file-name argument, each with its own registry and
// names. A toggle is a named boolean that flips each time its name is called.
// Registries, callbacks and proxies take no lock: use them from one thread at a time.
#pragma once
#include <atomic>
#include <cstddef>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  template <class... TArgs>
  class TNamedCallbackProxyOf;
  template <class... TArgs>
  class TNamedCallBackManagerOf;

  // A callback of one family, registered under its name from construction to
  // destruction. A name belongs to its first live registration: a second callback
  // under a name already registered stays unregistered (RegisterSelf says so) and
  // may register once the first has left.
  template <class... TArgs>
  class TVirtualNamedCallbackOf
  {
  public:
    using manager_type = TNamedCallBackManagerOf<TArgs...>;
    using proxy_type = TNamedCallbackProxyOf<TArgs...>;
    using proxies_type = TFastHashSet<proxy_type*, HashWrap::default_hash<proxy_type*>, HashWrap::default_equal<proxy_type*>,
                                      longlasting_allocator<proxy_type*>>;

    virtual void VirtualCall(TArgs... parArgs) = 0;

    // The family's registry must exist.
    explicit TVirtualNamedCallbackOf(const estring& parName) : FName(parName) { RegisterSelf(); }
    // Unregisters, which clears every proxy resolved to this callback.
    virtual ~TVirtualNamedCallbackOf()
    {
      UnregisterSelf();
      FProxies.reset();
    }
    TVirtualNamedCallbackOf(const TVirtualNamedCallbackOf&) = delete;
    TVirtualNamedCallbackOf& operator=(const TVirtualNamedCallbackOf&) = delete;

    const estring& Name() const noexcept { return FName; }
    // True when this callback is (now) the one registered under its name.
    bool RegisterSelf();
    // Leaves the registry when registered there, and sends every resolved proxy back
    // to resolving by name on its next call.
    void UnregisterSelf();

    void _AddProxy(proxy_type* parProxy);
    void _RemoveProxy(proxy_type* parProxy);

  private:
    estring FName;
    // Created on the first proxy that resolves here. Not the proxies' owner.
    longlasting_scopedptr<proxies_type> FProxies;
  };

  // The registry of one family: names to callbacks, case-sensitive. It owns none of them.
  template <class... TArgs>
  class TNamedCallBackManagerOf : public Meta::TSingleton<TNamedCallBackManagerOf<TArgs...>>
  {
  public:
    using callback_type = TVirtualNamedCallbackOf<TArgs...>;
    using callbacks_type =
      TStringFastHashMap<estring, callback_type*, CASE_SENSITIVE, longlasting_allocator<KovPair<estring, callback_type*>>>;

    TNamedCallBackManagerOf() = default;
    ~TNamedCallBackManagerOf() override = default;
    TNamedCallBackManagerOf(const TNamedCallBackManagerOf&) = delete;
    TNamedCallBackManagerOf& operator=(const TNamedCallBackManagerOf&) = delete;

    // Null when nothing is registered under the name.
    callback_type* GetCallbackIFP(const estring& parCallbackName) const
    {
      callback_type* const* found = FCallbacks.GetIFP(parCallbackName);
      return found != nullptr ? *found : nullptr;
    }
    // False when nothing is registered under the name.
    bool CallIFP_ReturnSuccess(const estring& parCallbackName, TArgs... parArgs)
    {
      callback_type* callback = GetCallbackIFP(parCallbackName);
      if (callback == nullptr)
        return false;
      callback->VirtualCall(parArgs...);
      return true;
    }
    void Call(const estring& parCallbackName, TArgs... parArgs) { CallIFP_ReturnSuccess(parCallbackName, parArgs...); }
    bool Contains(const estring& parCallbackName) const
      requires(sizeof...(TArgs) == 0)
    {
      return GetCallbackIFP(parCallbackName) != nullptr;
    }

    // For the callbacks themselves.
    bool _Register(callback_type* parCallback) { return FCallbacks.Insert_KeepOldIFN(parCallback->Name(), parCallback).second; }
    void _Unregister(callback_type* parCallback)
    {
      if (GetCallbackIFP(parCallback->Name()) == parCallback)
        FCallbacks.Erase_ReturnWasInContainer(parCallback->Name());
    }

  private:
    callbacks_type FCallbacks;
  };

  // Calls whatever is registered under its name, resolving the name on first use
  // and again after its target left.
  template <class... TArgs>
  class TNamedCallbackProxyOf
  {
  public:
    using callback_type = TVirtualNamedCallbackOf<TArgs...>;
    using manager_type = TNamedCallBackManagerOf<TArgs...>;

    explicit TNamedCallbackProxyOf(const estring& parName) : FName(parName) {}
    ~TNamedCallbackProxyOf()
    {
      if (FCallback != nullptr)
        FCallback->_RemoveProxy(this);
    }
    TNamedCallbackProxyOf(const TNamedCallbackProxyOf&) = delete;
    TNamedCallbackProxyOf& operator=(const TNamedCallbackProxyOf&) = delete;

    // False when nothing is registered under the name (or there is no registry).
    bool CallIFP_ReturnSuccess(TArgs... parArgs)
    {
      if (FCallback == nullptr)
      {
        manager_type* manager = manager_type::Instance();
        callback_type* found = manager != nullptr ? manager->GetCallbackIFP(FName) : nullptr;
        if (found == nullptr)
          return false;
        found->_AddProxy(this);
        FCallback = found;
      }
      FCallback->VirtualCall(parArgs...);
      return true;
    }
    void Call(TArgs... parArgs) { CallIFP_ReturnSuccess(parArgs...); }

    const estring& Name() const noexcept { return FName; }
    // The resolved target, or null.
    callback_type* _Callback() const noexcept { return FCallback; }
    // Its target is leaving.
    void _Unresolve() noexcept { FCallback = nullptr; }

  private:
    estring FName;
    callback_type* FCallback = nullptr;
  };

  template <class... TArgs>
  bool TVirtualNamedCallbackOf<TArgs...>::RegisterSelf()
  {
    manager_type* manager = manager_type::Instance();
    return manager != nullptr && (manager->_Register(this) || manager->GetCallbackIFP(FName) == this);
  }

  template <class... TArgs>
  void TVirtualNamedCallbackOf<TArgs...>::UnregisterSelf()
  {
    manager_type* manager = manager_type::Instance();
    if (manager != nullptr)
      manager->_Unregister(this);
    // The proxies leave the set as they are cleared: a proxy destroyed later, before
    // it resolved again, then leaves nothing behind here.
    if (FProxies)
    {
      for (proxy_type* proxy : *FProxies)
        proxy->_Unresolve();
      FProxies->clear();
    }
  }

  template <class... TArgs>
  void TVirtualNamedCallbackOf<TArgs...>::_AddProxy(proxy_type* parProxy)
  {
    if (!FProxies)
    {
      void* memory = LongLastingAlloc(sizeof(proxies_type), Domain::TMemoryDomainTag::Domain);
      FProxies.reset(::new (memory) proxies_type());
    }
    FProxies->Insert_KeepOldIFN(parProxy);
  }

  template <class... TArgs>
  void TVirtualNamedCallbackOf<TArgs...>::_RemoveProxy(proxy_type* parProxy)
  {
    if (FProxies && !FProxies->empty())
      FProxies->Erase_ReturnWasInContainer(parProxy);
  }

  using TVirtualNamedCallback = TVirtualNamedCallbackOf<>;
  using TNamedCallBackManager = TNamedCallBackManagerOf<>;
  using TNamedCallbackProxy = TNamedCallbackProxyOf<>;
  // The one-argument families, for float, int and const TFileName&.
  template <class TParameter>
  using TVirtualNamedCallbackWithParameter = TVirtualNamedCallbackOf<TParameter>;
  template <class TParameter>
  using TNamedCallBackWithParameterManager = TNamedCallBackManagerOf<TParameter>;
  template <class TParameter>
  using TNamedCallbackWithParameterProxy = TNamedCallbackProxyOf<TParameter>;

  extern template class TVirtualNamedCallbackOf<>;
  extern template class TNamedCallBackManagerOf<>;
  extern template class TNamedCallbackProxyOf<>;
  extern template class TVirtualNamedCallbackOf<float>;
  extern template class TNamedCallBackManagerOf<float>;
  extern template class TNamedCallbackProxyOf<float>;
  extern template class TVirtualNamedCallbackOf<int>;
  extern template class TNamedCallBackManagerOf<int>;
  extern template class TNamedCallbackProxyOf<int>;
  extern template class TVirtualNamedCallbackOf<const TFileName&>;
  extern template class TNamedCallBackManagerOf<const TFileName&>;
  extern template class TNamedCallbackProxyOf<const TFileName&>;

  // A callback that calls a member function without arguments of one object.
  template <class TObject, void (TObject::*TMethod)()>
  class TNamedCallbackItem : public TVirtualNamedCallback
  {
  public:
    TNamedCallbackItem(const estring& parName, TObject* parObjectToCall) : TVirtualNamedCallback(parName), FObjectToCall(parObjectToCall) {}
    void VirtualCall() override { (FObjectToCall->*TMethod)(); }

  private:
    TObject* FObjectToCall;
  };

  // Receives a toggle's new value.
  using TVirtualNamedToggleCallback = void (*)(bool parNewValue);

  // A named boolean: once an enabled toggle has been read, each call of its name in
  // the no-argument registry flips it and reports the new value to its function.
  // A disabled toggle only reads its value and never takes its name.
  class TVirtualNamedToggle
  {
  public:
    // The name is not copied and must outlive the toggle.
    TVirtualNamedToggle(const char* parName, bool parDefaultValue, bool parEnabled, TVirtualNamedToggleCallback parFunc = nullptr);
    // Unregisters the name.
    ~TVirtualNamedToggle();
    TVirtualNamedToggle(const TVirtualNamedToggle&) = delete;
    TVirtualNamedToggle& operator=(const TVirtualNamedToggle&) = delete;

    // The value; registers the name first when the toggle is enabled.
    bool operator()();
    // Registers the name once, whichever thread asks first.
    void RegisterIFN();
    void Toggle();
    bool IsEnabled() const noexcept { return FEnabled; }

  private:
    TMutex FMutex;
    const char* FName;
    // Owned; set once under FMutex.
    std::atomic<TVirtualNamedCallback*> FToggleCallback{nullptr};
    bool FBoolState;
    bool FEnabled;
    TVirtualNamedToggleCallback FFunc;
  };
}
