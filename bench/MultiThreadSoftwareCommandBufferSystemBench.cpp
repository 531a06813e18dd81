// The job system's queue and its fork-join of small jobs, each beside a queue of
// std::mutex and std::condition_variable and beside oneTBB (concurrent queue,
// task group in an arena of the same number of threads). The evaluator's workers
// run real-time (SCHED_FIFO) where the system permits it, and then so do the peers'
// worker threads: a woken real-time worker preempts the thread that pushes, which
// changes a fork-join's cost more than the queue does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/concurrent_queue.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"
#include "Sequencing/Headers/DeferredCaller.h"

namespace
{
  using namespace Kovan;

  bool StartCoreOnce_()
  {
    static const bool sUp = [] {
      KovCore_StartupLight();
      return true;
    }();
    return sUp;
  }

  // The evaluator's worker policy, for the peers' workers.
  void LikeEvaluatorWorkers_(pthread_t parThread) { (void)KovThreadPriority::SetKovThreadPriority(parThread, KovThreadPriority::Normal); }

  class TLikeEvaluatorWorkersObserver_ : public tbb::task_scheduler_observer
  {
  public:
    explicit TLikeEvaluatorWorkersObserver_(tbb::task_arena& parArena) : tbb::task_scheduler_observer(parArena) { observe(true); }
    ~TLikeEvaluatorWorkersObserver_() override { observe(false); }
    void on_scheduler_entry(bool parIsWorker) override
    {
      if (parIsWorker)
        LikeEvaluatorWorkers_(pthread_self());
    }
  };

  const int kAllCores = int(std::thread::hardware_concurrency());
  constexpr int kJobs = 1000;

  // A small job: a few dozen dependent operations, then one shared count.
  void SmallJob_(std::atomic<uint64_t>* parSum)
  {
    uint64_t x = uint64_t(parSum);
    for (int i = 0; i < 64; ++i)
      x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
    parSum->fetch_add(1, std::memory_order_relaxed);
  }

  // A plain job for the peers: the same function and argument.
  struct TJob_
  {
    void (*FFunction)(std::atomic<uint64_t>*);
    std::atomic<uint64_t>* FArgument;
  };

  // The usual locked queue: one mutex, one condition variable, a deque.
  class TLockedQueue_
  {
  public:
    void Push(TJob_* parJob)
    {
      {
        std::lock_guard<std::mutex> lock(FMutex);
        FJobs.push_back(parJob);
      }
      FNotEmpty.notify_one();
    }
    // Blocks until a job or the end.
    TJob_* Pop()
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FNotEmpty.wait(lock, [this] { return !FJobs.empty() || FStop; });
      if (FJobs.empty())
        return nullptr;
      TJob_* job = FJobs.front();
      FJobs.pop_front();
      return job;
    }
    void Stop()
    {
      {
        std::lock_guard<std::mutex> lock(FMutex);
        FStop = true;
      }
      FNotEmpty.notify_all();
    }

  private:
    std::mutex FMutex;
    std::condition_variable FNotEmpty;
    std::deque<TJob_*> FJobs;
    bool FStop = false;
  };

  // Push one, pop one, from every benchmark thread on one shared queue.

  // Each case's queue lives for the whole run: every thread gives back as many
  // jobs as it takes, so it is empty between runs.
  void BM_JobPushPop_SCBSStacks(benchmark::State& state)
  {
    StartCoreOnce_();
    static TPrioritizedMultiThreadedLIFOForSCBS sStacks;
    static std::atomic<uint64_t> sum{0};
    TAbstractDeferredCall* mine = MakeDeferredFunctionCall("", &SmallJob_, &sum);
    for (auto _ : state)
    {
      sStacks.PushSingleCommand(mine, SCBS_BASELINE_PRIORITY, true);
      scopedptr<TAbstractDeferredCall> taken;
      uint32_t priority = 0;
      while (!sStacks.PopCommandIFP(taken, priority))
      {
      }
      mine = taken.release();
    }
    delete mine;
  }
  BENCHMARK(BM_JobPushPop_SCBSStacks)->Name("JobPushPop/Kovan::TPrioritizedMultiThreadedLIFOForSCBS")->Threads(1)->Threads(2)->Threads(kAllCores)->UseRealTime();

  void BM_JobPushPop_MutexConditionQueue(benchmark::State& state)
  {
    static TLockedQueue_ sQueue;
    static std::atomic<uint64_t> sum{0};
    TJob_ job{&SmallJob_, &sum};
    TJob_* mine = &job;
    for (auto _ : state)
    {
      sQueue.Push(mine);
      mine = sQueue.Pop();
    }
  }
  BENCHMARK(BM_JobPushPop_MutexConditionQueue)->Name("JobPushPop/std::mutex+condition_variable")->Threads(1)->Threads(2)->Threads(kAllCores)->UseRealTime();

  void BM_JobPushPop_TbbConcurrentQueue(benchmark::State& state)
  {
    static tbb::concurrent_queue<TJob_*> sQueue;
    static std::atomic<uint64_t> sum{0};
    TJob_ job{&SmallJob_, &sum};
    TJob_* mine = &job;
    for (auto _ : state)
    {
      sQueue.push(mine);
      while (!sQueue.try_pop(mine))
      {
      }
    }
  }
  BENCHMARK(BM_JobPushPop_TbbConcurrentQueue)->Name("JobPushPop/tbb::concurrent_queue")->Threads(1)->Threads(2)->Threads(kAllCores)->UseRealTime();

  // Fork-join: 1000 small jobs started together, and a wait for all of them.

  void WorkerArgs_(benchmark::internal::Benchmark* parBench)
  {
    parBench->ArgNames({"workers", "jobs"});
    for (int workers : {1, 2, kAllCores})
      parBench->Args({workers, kJobs});
    parBench->UseRealTime()->Unit(benchmark::kMicrosecond);
  }

  void BM_ForkJoin_SCBSEvaluator(benchmark::State& state)
  {
    StartCoreOnce_();
    TSoftwareCommandBufferEvaluator evaluator("BENCH", false, uint32_t(state.range(0)), KovThreadPriority::Normal);
    std::atomic<uint64_t> sum{0};
    const int jobs = int(state.range(1));
    for (auto _ : state)
    {
      PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
      buffer->Reserve(size_t(jobs));
      for (int i = 0; i < jobs; ++i)
        buffer->PushCommand(MakeDeferredFunctionCall("", &SmallJob_, &sum));
      evaluator.PushCommandBufferWaitForCompletion(buffer, SCBS_BASELINE_PRIORITY);
    }
    state.SetItemsProcessed(state.iterations() * jobs);
  }
  BENCHMARK(BM_ForkJoin_SCBSEvaluator)->Name("ForkJoin/Kovan::TSoftwareCommandBufferEvaluator")->Apply(WorkerArgs_);

  void BM_ForkJoin_MutexConditionPool(benchmark::State& state)
  {
    TLockedQueue_ queue;
    const int workers = int(state.range(0));
    const int jobs = int(state.range(1));
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    int remaining = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        while (TJob_* job = queue.Pop())
        {
          job->FFunction(job->FArgument);
          std::lock_guard<std::mutex> lock(doneMutex);
          if (--remaining == 0)
            doneCondition.notify_one();
        }
      });
    for (std::thread& t : threads)
      LikeEvaluatorWorkers_(t.native_handle());
    std::atomic<uint64_t> sum{0};
    std::vector<TJob_> batch(size_t(jobs), TJob_{&SmallJob_, &sum});
    for (auto _ : state)
    {
      {
        std::lock_guard<std::mutex> lock(doneMutex);
        remaining = jobs;
      }
      for (TJob_& job : batch)
        queue.Push(&job);
      std::unique_lock<std::mutex> lock(doneMutex);
      doneCondition.wait(lock, [&] { return remaining == 0; });
    }
    queue.Stop();
    for (std::thread& t : threads)
      t.join();
    state.SetItemsProcessed(state.iterations() * jobs);
  }
  BENCHMARK(BM_ForkJoin_MutexConditionPool)->Name("ForkJoin/std::mutex+condition_variable")->Apply(WorkerArgs_);

  void BM_ForkJoin_TbbTaskGroup(benchmark::State& state)
  {
    tbb::task_arena arena(int(state.range(0)));
    TLikeEvaluatorWorkersObserver_ observer(arena);
    std::atomic<uint64_t> sum{0};
    const int jobs = int(state.range(1));
    for (auto _ : state)
      arena.execute([&] {
        tbb::task_group group;
        for (int i = 0; i < jobs; ++i)
          group.run([&sum] { SmallJob_(&sum); });
        group.wait();
      });
    state.SetItemsProcessed(state.iterations() * jobs);
  }
  BENCHMARK(BM_ForkJoin_TbbTaskGroup)->Name("ForkJoin/tbb::task_group")->Apply(WorkerArgs_);
}
