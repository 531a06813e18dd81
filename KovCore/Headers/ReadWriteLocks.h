// A readers/writer lock over two semaphores: readers share it, a writer excludes
// everyone. New readers pass while a writer waits, and a reader may take the read
// lock again while it holds it.
#pragma once
#include "KovCore/Headers/CriticalSection.h"

namespace Kovan
{
  class TMutexRW
  {
  public:
    TMutexRW() : m_semReaders(1), m_semWriters(1), m_nReaders(0) {}
    TMutexRW(const TMutexRW&) = delete;
    TMutexRW& operator=(const TMutexRW&) = delete;

    void Lock_DataRead();
    void Unlock_DataRead();
    void Lock_DataWrite() { m_semWriters.Lock(); }
    void Unlock_DataWrite() { m_semWriters.Unlock(1); }

    bool IsLocked_DataRead() const { return false; }
    bool IsLocked_DataWrite() const { return false; }
    // A snapshot without the lock, for assertions only.
    int _ReaderCount_UseForAssertOnly() const { return m_nReaders; }

  private:
    TSemaphore m_semReaders;
    TSemaphore m_semWriters;
    int m_nReaders;
  };
}
