// Uncontended lock round trips and clock reads, each beside its standard-library peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Timers.h"

namespace
{
  using namespace Kovan;

  void BM_CriticalSection_EnterLeave(benchmark::State& state)
  {
    CSHandle::TCriticalSection section(4000);
    for (auto _ : state)
    {
      // Entered and left on one thread only, so the timing covers the uncontended path.
      section.Enter();
      section.Leave();
    }
  }
  // The three RecursiveLock rows form one group of recursive locks; non-recursive locks are
  // grouped under Lock.
  BENCHMARK(BM_CriticalSection_EnterLeave)->Name("RecursiveLock/Kovan::TCriticalSection");

  void BM_StdRecursiveMutex_LockUnlock(benchmark::State& state)
  {
    std::recursive_mutex mutex;
    for (auto _ : state)
    {
      mutex.lock();
      mutex.unlock();
    }
  }
  BENCHMARK(BM_StdRecursiveMutex_LockUnlock)->Name("RecursiveLock/std::recursive_mutex");

  // The system mutex the critical section wraps: most of its cost is the
  // priority-inheritance path of the C library, not the guard words.
  void BM_PthreadRecursivePriorityInheritingMutex_LockUnlock(benchmark::State& state)
  {
    pthread_mutex_t mutex;
    // Set up through the same helper the critical section wraps, so this row shows the system
    // mutex's share of the cost.
    InitRecursivePriorityInheritingMutex(&mutex);
    for (auto _ : state)
    {
      pthread_mutex_lock(&mutex);
      pthread_mutex_unlock(&mutex);
    }
    // Destroyed after the loop, when it is no longer held.
    pthread_mutex_destroy(&mutex);
  }
  BENCHMARK(BM_PthreadRecursivePriorityInheritingMutex_LockUnlock)->Name("RecursiveLock/glibc::pthread_mutex(recursive,PI)");

  void BM_AtomicSpinLock_LockUnlock(benchmark::State& state)
  {
    TAtomicSpinLock spinLock;
    for (auto _ : state)
    {
      spinLock.Lock();
      // Acts as a compiler barrier between the two calls, so the empty locked region cannot be
      // merged away. The std::mutex case does the same, so the two rows match.
      benchmark::ClobberMemory();
      spinLock.Unlock();
    }
  }
  BENCHMARK(BM_AtomicSpinLock_LockUnlock)->Name("Lock/Kovan::TAtomicSpinLock");

  void BM_StdMutex_LockUnlock(benchmark::State& state)
  {
    std::mutex mutex;
    for (auto _ : state)
    {
      mutex.lock();
      benchmark::ClobberMemory();
      mutex.unlock();
    }
  }
  BENCHMARK(BM_StdMutex_LockUnlock)->Name("Lock/std::mutex");

  void BM_HighPerformanceCounter_Read(benchmark::State& state)
  {
    // DoNotOptimize keeps every read; without it the loop body could be dropped.
    for (auto _ : state)
      benchmark::DoNotOptimize(GetHighPerformanceCounter());
  }
  BENCHMARK(BM_HighPerformanceCounter_Read)->Name("ClockRead/Kovan::GetHighPerformanceCounter");

  void BM_SteadyClock_Now(benchmark::State& state)
  {
    for (auto _ : state)
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
  BENCHMARK(BM_SteadyClock_Now)->Name("ClockRead/std::chrono::steady_clock::now");

  void BM_HighPerformanceDeltaTimeInMilliSec(benchmark::State& state)
  {
    // start is read once. Each iteration reads the counter again and converts the difference, so
    // the row costs one read plus the conversion.
    const THighPerformanceCounter start = GetHighPerformanceCounter();
    for (auto _ : state)
      benchmark::DoNotOptimize(GetHighPerformanceDeltaTimeInMilliSec(start, GetHighPerformanceCounter()));
  }
  BENCHMARK(BM_HighPerformanceDeltaTimeInMilliSec)->Name("ElapsedMilliSec/Kovan::GetHighPerformanceDeltaTimeInMilliSec");

  void BM_SteadyClock_DurationInMilliSec(benchmark::State& state)
  {
    // The peer matches this: one now() per iteration, then a conversion of the difference to
    // milliseconds as a double.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
      benchmark::DoNotOptimize(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  BENCHMARK(BM_SteadyClock_DurationInMilliSec)->Name("ElapsedMilliSec/std::chrono::duration<double,std::milli>");
}
