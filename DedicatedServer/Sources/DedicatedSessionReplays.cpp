/*
 * Records a dedicated session as replay chunks and saves them to disk. StartRecording creates a
 * recorder under a new index and writes the header, plus the game-information chunk when one is
 * given. On each tick, WriteTickStart, WriteTickPacket and WriteTickEnd append chunks to the
 * current recorder. WriteTickStart and WriteTickEnd build theirs from the events and
 * disconnections queued since the previous tick, and they clear those queues even when no recorder
 * exists. FinishRecordingIFN ends the current recording once and writes it to a rotating
 * "lastreplay" file, plus a "desync_replay" copy when a desync was detected. Recorders for earlier
 * indices stay in the map until ClearUnusedReplays removes them one call at a time.
 */
#include "DedicatedServer/Headers/DedicatedSessionReplays.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KovCore/Headers/FileUtils.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      namespace LogSeverity = Network::LogSeverity;
      using Network::NetworkLog;

      const char* const REPLAY_DIRECTORY_ = "Replays/";

      // Appends a value in the host's byte order, little-endian here.
      template <class T>
      void Append_(evector<uint8_t>& outBody, T parValue)
      {
        // The value is copied into a local parameter first, so reading its bytes never touches the
        // caller's storage; sizeof(T) decides the width, so a uint16_t adds 2 bytes and a uint64_t
        // adds 8.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&parValue);
        for (size_t i = 0; i < sizeof(T); ++i)
          outBody.push_back(bytes[i]);
      }

      // Writes the bytes to a temporary file beside the name, then renames it over
      // the name, so the name only ever holds a complete replay. False, with the
      // reason logged, when any step fails; the temporary file is then removed.
      bool WriteWholeFile_(const estring& parName, const uint8_t* parData, size_t parSize)
      {
        // The temporary name is the final name plus ".tmp", so "Replays/lastreplay007.rpl3" is
        // staged as "Replays/lastreplay007.rpl3.tmp" in the same directory, and the rename stays
        // within one directory.
        const estring temporary = parName + ".tmp";
        const char* failedStep = nullptr;
        int error = 0;
        FILE* file = std::fopen(temporary.c_str(), "wb");
        if (file == nullptr)
        {
          failedStep = "open";
          error = errno;
        }
        else
        {
          // A zero size skips fwrite, so an empty payload still produces an empty file instead of
          // passing a possibly null pointer.
          if (parSize != 0 && std::fwrite(parData, 1, parSize, file) != parSize)
          {
            failedStep = "write";
            error = errno;
          }
          // Only the first failing step is recorded; later steps still run so the handle is always
          // closed, but they cannot overwrite the reason and errno that are logged.
          if (std::fflush(file) != 0 && failedStep == nullptr)
          {
            failedStep = "write";
            error = errno;
          }
          if (std::fclose(file) != 0 && failedStep == nullptr)
          {
            failedStep = "close";
            error = errno;
          }
          // The rename runs only when every earlier step succeeded, so an incomplete temporary
          // file never replaces an existing replay.
          if (failedStep == nullptr && std::rename(temporary.c_str(), parName.c_str()) != 0)
          {
            failedStep = "rename";
            error = errno;
          }
          if (failedStep != nullptr)
            std::remove(temporary.c_str());
        }
        if (failedStep == nullptr)
          return true;
        NetworkLog(LogSeverity::warn, ("Failed to write replay file " + parName + " (" + failedStep + ": " + std::strerror(error) + ")").c_str());
        return false;
      }
    }

    // Pads the index to at least three digits, for example prefix "lastreplay" and index 7 give
    // "Replays/lastreplay007.rpl3". Index 1234 is not cut and gives "lastreplay1234".
    estring TDedicatedSessionReplays::ReplayFileName(const char* parPrefix, uint32_t parReplayIndex)
    {
      char number[16];
      std::snprintf(number, sizeof(number), "%03u", unsigned(parReplayIndex));
      return estring(REPLAY_DIRECTORY_) + parPrefix + number + ".rpl3";
    }

    void TDedicatedSessionReplays::StartRecording(float parDelay, uint32_t parTickRate, const estring* parGameInfo)
    {
      // file is a raw pointer taken before the scopedptr is moved into the recorder; the recorder
      // owns the writer from then on, and file is used only inside this call.
      scopedptr<SaveFileWritter> writer(new SaveFileWritter());
      SaveFileWritter* file = writer.get();
      // Each recording gets a fresh index, and GetCurrentRecorder follows that index, so every
      // later tick chunk goes to this recorder. Earlier recorders remain in FReplaySavers.
      ++FCurrentReplaySaverIndex;
      FReplaySavers.Insert_OverwriteIFN(FCurrentReplaySaverIndex,
                                        scopedptr<TSessionRecorder>(new TSessionRecorder(parDelay, parTickRate, std::move(writer))));
      file->WriteHeader();
      if (parGameInfo != nullptr)
        file->WriteChunkData(CHUNK_GAME_INFO, 0, parGameInfo->c_str(), parGameInfo->size());
    }

    void TDedicatedSessionReplays::ClearPendingEvents()
    {
      FPendingEventForReplays.clear();
      FPendingDisconnectedPlayerSessionIdForReplays.clear();
    }

    void TDedicatedSessionReplays::MarkNextTickStart()
    {
      if (TSessionRecorder* recorder = GetCurrentRecorder())
        recorder->MarkNextTickStart();
    }

    void TDedicatedSessionReplays::WriteTickStart(uint32_t parTick)
    {
      TSessionRecorder* recorder = GetCurrentRecorder();
      if (recorder != nullptr)
      {
        evector<uint8_t> body;
        Append_(body, parTick);
        Append_(body, uint32_t(FPendingEventForReplays.size()));
        // The layout of each event follows: its message type, a u16 name length, the raw name
        // bytes with no terminator, then the network id, the current and next state types, the
        // time remaining and the tick to execute. Each field takes the width of its type.
        for (const Network::TNetworkEvent& event : FPendingEventForReplays)
        {
          Append_(body, event.MessageType);
          // The name's length is a u16: a longer name is cut there.
          const size_t nameLength = event.PlayerName.size() < 0xFFFF ? event.PlayerName.size() : 0xFFFF;
          Append_(body, uint16_t(nameLength));
          for (size_t i = 0; i < nameLength; ++i)
            body.push_back(uint8_t(event.PlayerName.c_str()[i]));
          Append_(body, event.PlayerNetworkId);
          Append_(body, event.CurrentStateType);
          Append_(body, event.NextStateType);
          Append_(body, event.TimeRemaining);
          Append_(body, event.TickToExecute);
        }
        recorder->Writer().WriteChunkData(CHUNK_TICK_START, 0, body.Pointer(), body.size());
      }
      // The queue is cleared even without a recorder, so events from a period with no recording
      // never appear in a later replay.
      FPendingEventForReplays.clear();
    }

    void TDedicatedSessionReplays::WriteTickPacket(const Network::TNetworkPacketPtr& parTickPacket)
    {
      TSessionRecorder* recorder = GetCurrentRecorder();
      if (recorder == nullptr || !parTickPacket)
        return;
      // The packet's bytes are stored unchanged as one player-actions chunk. A null packet or a
      // missing recorder writes nothing.
      recorder->Writer().WriteChunkData(CHUNK_PLAYER_ACTIONS, 0, parTickPacket->Data(), parTickPacket->DataSize);
    }

    void TDedicatedSessionReplays::WriteTickEnd(uint32_t parTick)
    {
      // Each disconnected session id sets bit (id & 63). For example, ids 3 and 5 give mask 0x28,
      // and ids 3 and 67 both set bit 3.
      uint64_t mask = 0;
      for (uint32_t id : FPendingDisconnectedPlayerSessionIdForReplays)
        mask |= uint64_t(1) << (id & 63);
      if (TSessionRecorder* recorder = GetCurrentRecorder())
      {
        evector<uint8_t> body;
        Append_(body, parTick);
        Append_(body, mask);
        recorder->Writer().WriteChunkData(CHUNK_TICK_END, 0, body.Pointer(), body.size());
      }
      FPendingDisconnectedPlayerSessionIdForReplays.clear();
    }

    void TDedicatedSessionReplays::EndRecording()
    {
      if (TSessionRecorder* recorder = GetCurrentRecorder())
        recorder->EndRecording();
    }

    void TDedicatedSessionReplays::WriteReplayFiles(bool parDesyncDetected)
    {
      TSessionRecorder* recorder = GetCurrentRecorder();
      if (recorder != nullptr)
      {
        if (!FileUtils::DirExists(REPLAY_DIRECTORY_))
          FileUtils::CreateDirs(REPLAY_DIRECTORY_);
        // Nothing writes into the recording while the files are written: the view stays valid.
        PMemoryView data = recorder->Writer().GetFileData();
        // Both files take the same rotating index, so a desync copy is saved beside the
        // "lastreplay" file from the same game.
        WriteWholeFile_(ReplayFileName("lastreplay", FCurrentReplayIndex), data->Pointer(), data->Size());
        if (parDesyncDetected)
          WriteWholeFile_(ReplayFileName("desync_replay", FCurrentReplayIndex), data->Pointer(), data->Size());
      }
      // The index advances even when there is no recorder and wraps after MaxReplayToSave back to
      // 1. If MaxReplayToSave were 5, the sequence would be 1..5, then 1 again, so at most that
      // many "lastreplay" files are kept.
      FCurrentReplayIndex = FCurrentReplayIndex + 1 > MaxReplayToSave ? 1 : FCurrentReplayIndex + 1;
    }

    void TDedicatedSessionReplays::FinishRecordingIFN(bool parDesyncDetected)
    {
      TSessionRecorder* recorder = GetCurrentRecorder();
      // A writer that is already closed means this recording was finished before, so repeated
      // calls write no duplicate files.
      if (recorder == nullptr || recorder->Writer().Closed())
        return;
      EndRecording();
      WriteReplayFiles(parDesyncDetected);
    }

    void TDedicatedSessionReplays::QueueStateWillChange(uint32_t parCurrentStateType, uint32_t parTimeRemaining, uint32_t parTick)
    {
      Network::TNetworkEvent event;
      event.MessageType = Network::TNetworkEvent::DedicatedEventStateWillChange;
      // All-ones values mark the fields that do not apply to a state-will-change event: there is
      // no player and no next state.
      event.PlayerNetworkId = 0xFFFFFFFFu;
      event.CurrentStateType = parCurrentStateType;
      event.NextStateType = 0xFFFFFFFFu;
      event.TimeRemaining = parTimeRemaining;
      event.TickToExecute = parTick;
      FPendingEventForReplays.push_back(event);
    }

    void TDedicatedSessionReplays::QueueStateChanged(uint32_t parOldStateType, uint32_t parNewStateType, uint32_t parTick)
    {
      Network::TNetworkEvent event;
      event.MessageType = Network::TNetworkEvent::DedicatedEventStateChanged;
      event.PlayerNetworkId = 0xFFFFFFFFu;
      event.CurrentStateType = parOldStateType;
      event.NextStateType = parNewStateType;
      event.TimeRemaining = 0xFFFFFFFFu;
      event.TickToExecute = parTick;
      FPendingEventForReplays.push_back(event);
    }

    void TDedicatedSessionReplays::AddDisconnectedPlayer(uint32_t parIngameSessionId)
    {
      FPendingDisconnectedPlayerSessionIdForReplays.push_back(parIngameSessionId);
    }

    // Returns null before the first StartRecording and whenever no recorder is stored under the
    // current index. Every tick writer checks for that case.
    TSessionRecorder* TDedicatedSessionReplays::GetCurrentRecorder() const { return GetRecorder(FCurrentReplaySaverIndex); }

    TSessionRecorder* TDedicatedSessionReplays::GetRecorder(uint32_t parIndex) const
    {
      const scopedptr<TSessionRecorder>* found = FReplaySavers.GetIFP(parIndex);
      return found != nullptr ? found->get() : nullptr;
    }

    bool TDedicatedSessionReplays::ClearUnusedReplays()
    {
      // The current recorder is never removed. At most one unused recorder is erased per call, and
      // the loop stops right after erasing. It returns true when one was removed, so the caller
      // can call again to remove more.
      for (auto it = FReplaySavers.begin(); it != FReplaySavers.end(); ++it)
        if ((*it).first != FCurrentReplaySaverIndex && (*it).second->Unused())
        {
          FReplaySavers.erase(it);
          return true;
        }
      return false;
    }
  }
}
