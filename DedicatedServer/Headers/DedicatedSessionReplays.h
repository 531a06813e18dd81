// The session's recording of its games: one recorder per game under a growing
// index, the state events and departures kept for the tick being collected, the
// replay chunks written as ticks close, and the replay files written when a game
// ends ("Replays/lastreplay001.rpl3" and "...002" in turn, plus a
// "Replays/desync_replay" copy after a desynchronisation).
//
// Replay chunks, all with stream id 0, bodies little-endian:
//   "rply"  the game-information JSON, once after the file header;
//   "star"  u32 tick, u32 event count, per event: u32 type, u16 name length, name,
//           u32 player id, u32 current state, u32 next state, u32 time left, u32 tick;
//   "pact"  one tick packet's payload per active human player;
//   "endt"  u32 tick, u64 mask with bit (id & 63) set for each player who left.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/SessionRecorder.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovNetworkBase/Headers/NetworkEvent.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedSessionReplays
    {
    public:
      static constexpr uint32_t MaxReplayToSave = 2;
      static constexpr uint32_t CHUNK_GAME_INFO = MakeChunkType("rply");
      static constexpr uint32_t CHUNK_TICK_START = MakeChunkType("star");
      static constexpr uint32_t CHUNK_PLAYER_ACTIONS = MakeChunkType("pact");
      static constexpr uint32_t CHUNK_TICK_END = MakeChunkType("endt");

      TDedicatedSessionReplays() = default;
      TDedicatedSessionReplays(const TDedicatedSessionReplays&) = delete;
      TDedicatedSessionReplays& operator=(const TDedicatedSessionReplays&) = delete;

      // --- one game's recording, in the order tick management calls them
      // A new recorder under the next index (replacing one left there), the file
      // header and the "rply" chunk of the game-information JSON (none when null).
      void StartRecording(float parDelay, uint32_t parTickRate, const estring* parGameInfo);
      // Forgets the events and departures kept for the tick being collected.
      void ClearPendingEvents();
      // The file size where the next tick starts (the first call marks tick 0).
      void MarkNextTickStart();
      // "star": the tick's events, which are then forgotten.
      void WriteTickStart(uint32_t parTick);
      // "pact": a channel-100 tick packet's payload.
      void WriteTickPacket(const Network::TNetworkPacketPtr& parTickPacket);
      // "endt": the departures of the tick, which are then forgotten.
      void WriteTickEnd(uint32_t parTick);
      // Ends the current recorder's file (total size and checksum).
      void EndRecording();
      // Writes the current recording to "Replays/lastreplayNNN.rpl3", and also to
      // "Replays/desync_replayNNN.rpl3" after a desynchronisation, then moves to the
      // next number. Each file is written under a temporary name and renamed once
      // complete, so a reader never sees half a replay; a failure is logged.
      void WriteReplayFiles(bool parDesyncDetected);
      // A game cut short (the server quitting during it): ends its recording and
      // writes its files, unless it was ended already.
      void FinishRecordingIFN(bool parDesyncDetected);

      // --- what happened during the tick being collected
      void QueueStateWillChange(uint32_t parCurrentStateType, uint32_t parTimeRemaining, uint32_t parTick);
      void QueueStateChanged(uint32_t parOldStateType, uint32_t parNewStateType, uint32_t parTick);
      void AddDisconnectedPlayer(uint32_t parIngameSessionId);

      // --- recorders
      TSessionRecorder* GetCurrentRecorder() const;
      TSessionRecorder* GetRecorder(uint32_t parIndex) const;
      uint32_t GetCurrentReplaySaverIndex() const noexcept { return FCurrentReplaySaverIndex; }
      // The number in the next replay file name (1 or 2).
      uint32_t GetCurrentReplayIndex() const noexcept { return FCurrentReplayIndex; }
      // Releases the first recorder that is not the current one and is unused (no
      // watchers, file closed); at most one per call. True when one went.
      bool ClearUnusedReplays();
      size_t GetRecorderCount() const noexcept { return FReplaySavers.size(); }

      const evector<Network::TNetworkEvent>& GetPendingEvents() const noexcept { return FPendingEventForReplays; }
      const evector<uint32_t>& GetPendingDisconnectedPlayers() const noexcept { return FPendingDisconnectedPlayerSessionIdForReplays; }

      // "Replays/lastreplay" or "Replays/desync_replay" + the number on 3 digits + ".rpl3".
      static estring ReplayFileName(const char* parPrefix, uint32_t parReplayIndex);

    private:
      TFastHashMap<uint32_t, scopedptr<TSessionRecorder>> FReplaySavers;
      uint32_t FCurrentReplaySaverIndex = 0;
      uint32_t FCurrentReplayIndex = 1;
      evector<Network::TNetworkEvent> FPendingEventForReplays;
      evector<uint32_t> FPendingDisconnectedPlayerSessionIdForReplays;
    };
  }
}
