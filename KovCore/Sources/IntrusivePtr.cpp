/*
 * Deletes an object through its virtual destructor once its reference count reaches zero.
 */
#include "KovCore/Headers/RTTIBase.h"

namespace Kovan
{
  void on_refptr_release_reached_zero(const RTTI::TClassWithVirtualDestructor* parObject)
  {
    delete parObject;
  }
}
