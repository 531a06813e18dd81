// What a running game's recording costs in memory. The session keeps the whole
// recording of the game being played in memory, so that a spectator who comes
// late can stream it from the start, and nothing trims it while the game runs:
// a game without a time limit grows without end. Each case plays a game's ticks
// through the path the session uses: the tick relay takes each player's actions
// and digests and closes every tick, and its owner writes the tick into the
// session's replays exactly as the session's owner of the relay does (the
// tick's start, one tick packet per player, its end, the mark of the next
// tick's start). Only the sockets are left out: the block sent to the players
// is dropped.
//
// Per tick the file takes a "star" chunk of 24 bytes, a "pact" chunk of 30
// bytes and the actions for each player (a player without actions still has
// its tick packet) and an "endt" chunk of 28 bytes; the recorder adds 8 bytes
// marking where the tick starts, for the spectators.
//
// Each iteration records in a child process of its own, so that the resident
// memory it reports is the recording's and not left over from another case.
// The time is that child's CPU time for all the ticks. There is no peer: the
// cases show without a ratio. Counters, over the ticks played after the
// recording started (its header and the one-off game information left out):
//   bytes_per_tick       what the recording grows by per tick: the file's bytes
//                        and the 8-byte mark of where each tick starts;
//   file_bytes_per_tick  the file's share of it (the chunks a replay holds);
//   MB_per_hour          bytes_per_tick over an hour at the server's default
//                        tick rate, in millions of bytes;
//   recording_kB         the recording's bytes after all the ticks;
//   reserved_kB          the memory its buffers hold for it (they grow by half);
//   rss_growth_kB        the child's resident memory after the ticks, less before
//                        (-1 when it cannot be read). It exceeds the recording:
//                        the file's buffer grows by half into a new block, and
//                        the core's allocator of large blocks keeps the old
//                        blocks' pages resident once they are freed.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchCore.h"
#include "BenchReport.h"
#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/TickRelay.h"
#include "KovCore/Headers/MD5.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"
#include "KovNetworkBase/Headers/SharedFrame.h"

namespace
{
  using namespace Kovan;
  using namespace Kovan::Dedicated;

  [[maybe_unused]] const bool gStrings = KovBench::StartStringsOnce();

  // The session's default "ObserverDelay": it only decides what spectators see, not what is kept.
  constexpr float SPECTATOR_DELAY_S = 120.0f;

  struct TPlayer_
  {
    TPlayerTickState State;
    uint64_t SenderId = 0;
    uint32_t IngameId = 0;
  };

  // The session's share of the relay, reduced to its recording: the same calls
  // into the replays, in the same order, as the session makes.
  class TRecordingOwner_ final : public ITickRelayOwner
  {
  public:
    explicit TRecordingOwner_(size_t parPlayers)
    {
      for (size_t i = 0; i < parPlayers; ++i)
      {
        FPlayers.push_back(std::make_unique<TPlayer_>());
        FPlayers.back()->SenderId = 1000 + i;
        FPlayers.back()->IngameId = uint32_t(i);
      }
    }

    TDedicatedSessionReplays FReplays;
    std::vector<std::unique_ptr<TPlayer_>> FPlayers;

    THighPerformanceCounter Now() const override { return GetHighPerformanceCounter(); }
    double SecondsInMs(double parSeconds) const override { return parSeconds * 1000.0; }
    bool HasState() const override { return true; }
    bool NeedsTicks() const override { return true; }
    bool NeedsFirstTick() const override { return true; }
    bool KicksLatePlayers() const override { return false; }
    size_t GetNbTickUsers() const override { return FPlayers.size(); }
    TTickRelayUser GetTickUser(size_t parIndex) const override
    {
      TPlayer_& player = *FPlayers[parIndex];
      return TTickRelayUser{&player.State, player.SenderId, player.IngameId, true};
    }
    void SendTickBlock(size_t, const Network::TSharedFramePtr&) override {}
    void KickLatePlayer(const TPlayerTickState*) override {}
    void OnTicksStarted(uint32_t parTickRate) override
    {
      // The game information is written once at the start: it is no part of the growth per tick.
      FReplays.StartRecording(SPECTATOR_DELAY_S, parTickRate, nullptr);
      FReplays.ClearPendingEvents();
      FReplays.MarkNextTickStart();
    }
    void RecordTickStart(uint32_t parTick) override { FReplays.WriteTickStart(parTick); }
    void RecordTickPacket(const Network::TNetworkPacketPtr& parTickPacket) override { FReplays.WriteTickPacket(parTickPacket); }
    void RecordTickEnd(uint32_t parTick) override
    {
      FReplays.WriteTickEnd(parTick);
      FReplays.MarkNextTickStart();
    }
    void OnTicksEnded(bool) override { FReplays.EndRecording(); }
  };

  struct TRecordingFigures_
  {
    double FileBytes = 0;
    double MarkBytes = 0;
    double ReservedBytes = 0;
    long RssKb = 0;
    double CpuSeconds = 0;
  };

  // A "Vm..." line of /proc/self/status in kB; -1 when absent.
  long StatusKb_(const char* parField)
  {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr)
      return -1;
    long value = -1;
    char line[256];
    const size_t length = std::strlen(parField);
    while (std::fgets(line, sizeof(line), file) != nullptr)
      if (std::strncmp(line, parField, length) == 0 && line[length] == ':')
      {
        value = std::strtol(line + length + 1, nullptr, 10);
        break;
      }
    std::fclose(file);
    return value;
  }

  double CpuSeconds_()
  {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }

  // Plays the ticks in this process: every tick, each player's actions (when
  // any), the tick closed and recorded, then each player's digest of it.
  TRecordingFigures_ RecordTicks_(size_t parPlayers, size_t parActionBytes, uint32_t parTicks)
  {
    TRecordingOwner_ owner(parPlayers);
    TTickRelay relay(owner);
    relay.OnNeedTickManagement(GetHighPerformanceCounter());
    TSessionRecorder& recorder = *owner.FReplays.GetCurrentRecorder();

    std::vector<uint8_t> action(parActionBytes, uint8_t('m'));
    const Network::TNetworkPacketPtr actionPacket =
      parActionBytes != 0 ? Network::TNetworkPacket::FromData(action.data(), uint16_t(action.size())) : Network::TNetworkPacketPtr();
    MD5Digest digest;
    digest.Bytes[0] = 0x5A;

    TRecordingFigures_ figures;
    const size_t fileBefore = recorder.Writer().GetFileSize();
    const size_t marksBefore = recorder.GetTickStartPositions().size();
    const long rssBefore = StatusKb_("VmRSS");
    const double cpuBefore = CpuSeconds_();
    for (uint32_t tick = 0; tick < parTicks; ++tick)
    {
      if (actionPacket)
        for (const std::unique_ptr<TPlayer_>& player : owner.FPlayers)
          relay.AddActionsIFP(player->State, Network::TKovNetId(player->SenderId), actionPacket);
      relay.OnNewTickOccured();
      for (const std::unique_ptr<TPlayer_>& player : owner.FPlayers)
        relay.OnDigestReceived(player->State, tick, digest);
    }
    figures.CpuSeconds = CpuSeconds_() - cpuBefore;
    const long rssAfter = StatusKb_("VmRSS");
    figures.FileBytes = double(recorder.Writer().GetFileSize() - fileBefore);
    figures.MarkBytes = double((recorder.GetTickStartPositions().size() - marksBefore) * sizeof(uint64_t));
    // The session's writer grows its own memory stream.
    const auto* stream = dynamic_cast<const TMemoryStream*>(recorder.Writer().Stream());
    figures.ReservedBytes = double(stream != nullptr ? stream->Capacity() : recorder.Writer().GetFileSize()) +
                            double(recorder.GetTickStartPositions().capacity() * sizeof(uint64_t));
    figures.RssKb = rssBefore >= 0 && rssAfter >= 0 ? rssAfter - rssBefore : -1;
    return figures;
  }

  // Runs RecordTicks_ in a child process and reads its figures back; false when the child failed.
  bool RecordTicksInChild_(size_t parPlayers, size_t parActionBytes, uint32_t parTicks, TRecordingFigures_& outFigures)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    const pid_t child = fork();
    if (child < 0)
    {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (child == 0)
    {
      close(fds[0]);
      const TRecordingFigures_ figures = RecordTicks_(parPlayers, parActionBytes, parTicks);
      const bool sent = write(fds[1], &figures, sizeof(figures)) == ssize_t(sizeof(figures));
      _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    char* into = reinterpret_cast<char*>(&outFigures);
    while (got < sizeof(outFigures))
    {
      const ssize_t n = read(fds[0], into + got, sizeof(outFigures) - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += size_t(n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return got == sizeof(outFigures) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void BM_Record(benchmark::State& state)
  {
    const size_t players = size_t(state.range(0));
    const size_t actionBytes = size_t(state.range(1));
    const uint32_t ticks = uint32_t(state.range(2));
    TRecordingFigures_ figures;
    for (auto _ : state)
    {
      if (!RecordTicksInChild_(players, actionBytes, ticks, figures))
      {
        state.SkipWithError("the recording child failed");
        return;
      }
      state.SetIterationTime(figures.CpuSeconds);
    }
    const double perTick = (figures.FileBytes + figures.MarkBytes) / double(ticks);
    state.counters["bytes_per_tick"] = perTick;
    state.counters["file_bytes_per_tick"] = figures.FileBytes / double(ticks);
    state.counters["MB_per_hour"] = perTick * double(TTickRelay::DefaultTickRate) * 3600.0 / 1e6;
    state.counters["recording_kB"] = (figures.FileBytes + figures.MarkBytes) / 1024.0;
    state.counters["reserved_kB"] = figures.ReservedBytes / 1024.0;
    state.counters["rss_growth_kB"] = double(figures.RssKb);
  }

  // 36,000 ticks are an hour at the default 10 ticks a second, 72,000 an hour at
  // 20. A small action is about what a unit order takes (a bot's "move 1 1234;"
  // is 12 bytes). A full session of 20 players takes over half a second.
  void Games(benchmark::internal::Benchmark* parBench)
  {
    parBench->ArgNames({"players", "action_bytes", "ticks"});
    for (int64_t ticks : {36000, 72000})
      for (int64_t actionBytes : {0, 16})
        parBench->Args({2, actionBytes, ticks});
    if (KovBench::Full())
      parBench->Args({20, 16, 72000});
  }
}

BENCHMARK(BM_Record)->Name("Record/Kovan::TDedicatedSessionReplays")->Apply(Games)->UseManualTime()->Unit(benchmark::kMillisecond);
