/*
 * Keeps an object's reference and weak counts in one ptrdiff_t that holds either the packed value,
 * ref count times two plus one, or the address of a heap record with both counts. The first weak
 * reference moves the counts into a new record, and the last weak release folds them back into the
 * packed value and frees the record. The file also owns a fixed array of critical sections that
 * TWeakAndRefCountableThreadSafe reaches through SCriticalSections.
 */
#include "KovCore/Headers/KovPtr.h"
#include <new>

#include "KovCore/Headers/KovCoreStaticInitPriority.h"

namespace Kovan
{
  void TPackedRefAndWeakCount::AddWeakRef()
  {
    if (IsPacked())
    {
      TAdditionalRefAndWeakCount* record = new TAdditionalRefAndWeakCount;
      // Packed value minus one is the record's ref count times two: a packed 7 (ref count 3)
      // becomes 6.
      record->FRefCountTimesTwo = FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount - 1;
      record->FWeakCount = 1;
      FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount = reinterpret_cast<ptrdiff_t>(record);
      return;
    }
    ++Additional()->FWeakCount;
  }

  void TPackedRefAndWeakCount::DecWeakRef()
  {
    TAdditionalRefAndWeakCount* record = Additional();
    // With no record, nothing is held as weak, so there is nothing to undo.
    if (record == nullptr || --record->FWeakCount != 0)
      return;
    // Restores the packed form with the same ref count, after which Additional() has no record to
    // return.
    FRefCountTimeTwoPlusOneOrAdditionalRefAndWeakCount = record->FRefCountTimesTwo + 1;
    delete record;
  }

  void OnTrackedObjectRefCountModified(const TWeakAndRefCountable*) {}

  namespace
  {
    // Built before main and destroyed at process exit, so usable by any static object.
    struct TWeakCountableCriticalSections_
    {
      // Raw storage, so each critical section is constructed explicitly in the constructor and
      // destroyed explicitly in the destructor.
      alignas(CSHandle::TCriticalSection) unsigned char Storage[sizeof(CSHandle::TCriticalSection) * TWeakAndRefCountableThreadSafe::CRITICAL_SECTION_COUNT];

      CSHandle::TCriticalSection* Array() { return reinterpret_cast<CSHandle::TCriticalSection*>(Storage); }
      TWeakCountableCriticalSections_()
      {
        for (size_t i = 0; i < TWeakAndRefCountableThreadSafe::CRITICAL_SECTION_COUNT; ++i)
          new (Array() + i) CSHandle::TCriticalSection(4000);
      }
      ~TWeakCountableCriticalSections_()
      {
        // Destroyed in reverse order of construction.
        for (size_t i = TWeakAndRefCountableThreadSafe::CRITICAL_SECTION_COUNT; i-- > 0;)
          Array()[i].~TCriticalSection();
      }
    };
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) TWeakCountableCriticalSections_ sWeakCountableCriticalSections;
  }

  CSHandle::TCriticalSection* TWeakAndRefCountableThreadSafe::SCriticalSections()
  {
    return sWeakCountableCriticalSections.Array();
  }
}
