// The process-wide keeper of one replay as it arrives: a producer appends raw
// "KSAV" bytes to a growing memory stream, and any number of readers read its
// chunks while the data still comes in. Producer calls run under one global
// critical section; a reader reads the stream's memory without a lock, so reading
// must not overlap an append or a new replay of another thread (the callers'
// ordering). Opening a new replay never resets bytes under a live reader: the
// readers of the previous replay keep its bytes and come to a clean end.
#pragma once
#include <cstddef>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/Streams.h"
#include "KovNetworkBase/Headers/SaveFormat.h"

namespace Kovan
{
  // Serialises the manager's creation, destruction and producer calls.
  extern CSHandle::TCriticalSection ReplayManagerCriticalSection;

  class TReplayReader_;

  class TReplayManager : public Meta::TSingleton<TReplayManager, false>
  {
  public:
    // Only while no instance exists.
    static void CreateSingleton();
    // Nothing without an instance.
    static void DestroySingleton();

    TReplayManager();
    ~TReplayManager() override;

    // Starts an empty, open replay. Readers of the previous one are closed at
    // what it held, which they keep: they read it to its end.
    void OpenNewReplay();
    // Appends the bytes at the replay's write position.
    void AddReplayData(const char* parData, size_t parSize);
    // The producer declares the replay complete; readers made later start closed.
    // Readers that already exist are not reached: their owners close them.
    void CloseReplay();
    // A reader of the current replay, owned by the caller (plain delete). It keeps
    // the replay's bytes alive, so it may outlive a new replay and the manager.
    SaveFileReader* GetReplayReader();

    bool IsReplayClosed() const { return FClosedFile; }
    TAbstractMemoryStream* GetReplayData() const { return FCurrentReplayData.get(); }

  private:
    friend class TReplayReader_;

    PAbstractMemoryStream FCurrentReplayData;
    bool FClosedFile;
    // The readers of the current replay that are still alive.
    evector<TReplayReader_*> FLiveReaders;
  };
}
