/*
 * Records a session through a save file writer and works out how much of it a watcher may see.
 * Each MarkNextTickStart stores the current file size as the offset where the next tick begins,
 * and the second mark starts the delay clock. GetMaxVisibleTick turns the time since then, less
 * the delay, into a tick count. GetAcceptableDataForClient returns the file up to that tick's
 * start offset.
 */
#include "DedicatedServer/Headers/SessionRecorder.h"

#include <climits>
#include <cmath>

namespace Kovan
{
  namespace Dedicated
  {
    TSessionRecorder::TSessionRecorder(float parDelay, uint32_t parTickRate, scopedptr<SaveFileWritter> parRecorder)
      : FDelay(parDelay), FTickRate(parTickRate), FRecorder(std::move(parRecorder))
    {
    }

    TSessionRecorder::~TSessionRecorder() = default;

    void TSessionRecorder::MarkNextTickStart() { MarkNextTickStart(GetHighPerformanceCounter()); }

    void TSessionRecorder::MarkNextTickStart(const THighPerformanceCounter& parNow)
    {
      FTickStartPosition.push_back(uint64_t(FRecorder->GetFileSize()));
      if (FTickStartPosition.size() == 2)
        FDateDelayStart = parNow;
    }

    void TSessionRecorder::EndRecording() { FRecorder->EndFile(); }

    int TSessionRecorder::GetMaxVisibleTick() const { return GetMaxVisibleTick(GetHighPerformanceCounter()); }

    int TSessionRecorder::GetMaxVisibleTick(const THighPerformanceCounter& parNow) const
    {
      // A zero counter means the clock has not started, i.e. fewer than two marks exist.
      if (FDateDelayStart.GetUnderlyingData() == 0)
        return 0;
      const double x = GetHighPerformanceDeltaTimeInSec(FDateDelayStart, parNow) - double(FDelay);
      // A delay or a recording too long for an int is held at its limit.
      if (x < 0)
      {
        // Before the delay runs out the result is minus the whole seconds left, but never 0: with
        // a 30 s delay, 27.2 s elapsed gives -2 and 29.5 s gives -1.
        const double waited = std::trunc(x);
        if (waited == 0)
          return -1;
        return waited < double(INT_MIN + 1) ? INT_MIN + 1 : int(waited);
      }
      // E.g. a 30 s delay, 10 ticks/s and 32.57 s elapsed give 2.57 × 10 → 25 ticks, capped at the
      // number of marks.
      const double ticks = std::trunc(x * double(FTickRate));
      const double recorded = double(FTickStartPosition.size());
      const double visible = ticks < recorded ? ticks : recorded;
      return visible > double(INT_MAX) ? INT_MAX : int(visible);
    }

    size_t TSessionRecorder::GetAcceptableSizeForClient(const THighPerformanceCounter& parNow) const
    {
      // Nothing is visible before the start of tick 0 is marked (the "rply" chunk's end).
      if (FTickStartPosition.empty())
        return 0;
      const int visible = GetMaxVisibleTick(parNow);
      const size_t last = FTickStartPosition.size() - 1;
      const size_t wanted = visible < 0 ? 0 : size_t(visible);
      // The start offset of tick visible, so only earlier ticks are included; e.g. marks [100,
      // 250, 400] with visible 1 give 250 bytes, and a negative visible gives 100.
      return size_t(FTickStartPosition[wanted < last ? wanted : last]);
    }

    PMemoryView TSessionRecorder::GetAcceptableDataForClient() { return GetAcceptableDataForClient(GetHighPerformanceCounter()); }

    PMemoryView TSessionRecorder::GetAcceptableDataForClient(const THighPerformanceCounter& parNow)
    {
      return FRecorder->GetFileData(GetAcceptableSizeForClient(parNow));
    }
  }
}
