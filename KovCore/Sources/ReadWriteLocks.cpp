#include "KovCore/Headers/ReadWriteLocks.h"

namespace Kovan
{
  // The first reader in takes the writers' semaphore for all readers, the last one
  // out gives it back; m_semReaders serialises the count.
  void TMutexRW::Lock_DataRead()
  {
    m_semReaders.Lock();
    if (m_nReaders == 0)
      m_semWriters.Lock();
    ++m_nReaders;
    m_semReaders.Unlock(1);
  }

  void TMutexRW::Unlock_DataRead()
  {
    m_semReaders.Lock();
    if (m_nReaders == 1)
      m_semWriters.Unlock(1);
    --m_nReaders;
    m_semReaders.Unlock(1);
  }
}
