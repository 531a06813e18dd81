// The in-memory recording of one game, in the chunked save format, and what of it
// a spectator may see now: the header and the game information at once, ticks only
// from the spectator delay after the first tick closed, then the tick rate's worth
// of ticks per second, never more than were recorded.
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/Streams.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/SaveFormat.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TSessionRecorder
    {
    public:
      // Takes the writer, which owns the stream the recording grows in.
      TSessionRecorder(float parDelay, uint32_t parTickRate, scopedptr<SaveFileWritter> parRecorder);
      ~TSessionRecorder();
      TSessionRecorder(const TSessionRecorder&) = delete;
      TSessionRecorder& operator=(const TSessionRecorder&) = delete;

      // Notes the file size where the next tick starts; the second mark (the first
      // tick complete) starts the spectator delay.
      void MarkNextTickStart();
      void MarkNextTickStart(const THighPerformanceCounter& parNow);
      void EndRecording();
      void AddWatcher() noexcept { ++FWatchers; }
      void RemoveWatcher() noexcept
      {
        if (FWatchers != 0)
          --FWatchers;
      }
      // No watchers and the file closed: the recorder may go.
      bool Unused() const noexcept { return FWatchers == 0 && FRecorder->Closed(); }

      // The number of ticks a spectator may see; negative: minus the whole seconds
      // still to wait; 0 before the first tick is complete.
      int GetMaxVisibleTick() const;
      int GetMaxVisibleTick(const THighPerformanceCounter& parNow) const;
      // A view of the file from byte 0 up to the visible ticks' end. It goes stale
      // once the recording grows past its memory: copy from it before that.
      PMemoryView GetAcceptableDataForClient();
      PMemoryView GetAcceptableDataForClient(const THighPerformanceCounter& parNow);
      // How many bytes GetAcceptableDataForClient shows now.
      size_t GetAcceptableSizeForClient(const THighPerformanceCounter& parNow) const;

      SaveFileWritter& Writer() noexcept { return *FRecorder; }
      const SaveFileWritter& Writer() const noexcept { return *FRecorder; }
      uint32_t GetWatchers() const noexcept { return FWatchers; }
      const evector<uint64_t>& GetTickStartPositions() const noexcept { return FTickStartPosition; }

    private:
      float FDelay;
      uint32_t FTickRate;
      uint32_t FWatchers = 0;
      THighPerformanceCounter FDateDelayStart;
      evector<uint64_t> FTickStartPosition;
      scopedptr<SaveFileWritter> FRecorder;
    };
  }
}
