/*
 * Instantiates the named callback templates for no argument, float, int and const TFileName&, so
 * their code is built here. It also implements TVirtualNamedToggle, a boolean that registers a
 * named callback the first time it is read while enabled. Each run of that callback flips the
 * state and passes the new value to FFunc.
 */
#include "KovCore/Headers/GenericVirtualCallbackSystem.h"

namespace Kovan
{
  template class TVirtualNamedCallbackOf<>;
  template class TNamedCallBackManagerOf<>;
  template class TNamedCallbackProxyOf<>;
  template class TVirtualNamedCallbackOf<float>;
  template class TNamedCallBackManagerOf<float>;
  template class TNamedCallbackProxyOf<float>;
  template class TVirtualNamedCallbackOf<int>;
  template class TNamedCallBackManagerOf<int>;
  template class TNamedCallbackProxyOf<int>;
  template class TVirtualNamedCallbackOf<const TFileName&>;
  template class TNamedCallBackManagerOf<const TFileName&>;
  template class TNamedCallbackProxyOf<const TFileName&>;

  TVirtualNamedToggle::TVirtualNamedToggle(const char* parName, bool parDefaultValue, bool parEnabled, TVirtualNamedToggleCallback parFunc)
    : FName(parName), FBoolState(parDefaultValue), FEnabled(parEnabled), FFunc(parFunc)
  {
  }

  TVirtualNamedToggle::~TVirtualNamedToggle()
  {
    // The item is null if the toggle was never read while enabled, and exchange clears the pointer
    // as the item is freed.
    delete FToggleCallback.exchange(nullptr);
  }

  bool TVirtualNamedToggle::operator()()
  {
    if (FEnabled)
      RegisterIFN();
    return FBoolState;
  }

  // The acquire load pairs with the release store below, so a thread that sees the item sees it
  // fully built. The second check under the mutex keeps two threads from each creating an item. On
  // a throw, the mutex is released before the exception is rethrown.
  void TVirtualNamedToggle::RegisterIFN()
  {
    if (FToggleCallback.load(std::memory_order_acquire) != nullptr)
      return;
    FMutex.Lock();
    if (FToggleCallback.load(std::memory_order_relaxed) == nullptr)
    {
      try
      {
        const estring name = FName != nullptr ? estring(FName) : estring();
        FToggleCallback.store(new TNamedCallbackItem<TVirtualNamedToggle, &TVirtualNamedToggle::Toggle>(name, this), std::memory_order_release);
      }
      catch (...)
      {
        FMutex.Unlock();
        throw;
      }
    }
    FMutex.Unlock();
  }

  void TVirtualNamedToggle::Toggle()
  {
    FBoolState = !FBoolState;
    if (FFunc != nullptr)
      FFunc(FBoolState);
  }
}
