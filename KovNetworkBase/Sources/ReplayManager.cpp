/*
 * Keeps the replay being recorded in one shared memory stream and hands out readers over it that
 * can follow the data while it grows. Every member, and the reader destructor, takes the one
 * global critical section. This is needed because the manager's list of live readers is changed
 * from both sides. A reader removes itself when deleted, and the manager detaches readers by
 * nulling their back pointer when it starts a new replay over recorded data or is destroyed.
 */
#include "KovNetworkBase/Headers/ReplayManager.h"

#include <algorithm>

namespace Kovan
{
  CSHandle::TCriticalSection ReplayManagerCriticalSection(4000);

  // A reader that holds a reference on the replay it reads and tells the manager
  // when it goes.
  class TReplayReader_ : public SaveFileReader
  {
  public:
    TReplayReader_(const PAbstractMemoryStream& parStream, TReplayManager* parManager)
      : SaveFileReader(parStream.get()), FStream(parStream), FManager(parManager)
    {
    }
    ~TReplayReader_() override
    {
      TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
      if (FManager != nullptr)
      {
        evector<TReplayReader_*>& readers = FManager->FLiveReaders;
        auto found = std::find(readers.begin(), readers.end(), this);
        if (found != readers.end())
          readers.erase(size_t(found - readers.begin()));
      }
    }

    PAbstractMemoryStream FStream;
    TReplayManager* FManager;  // null once the manager let go of it
  };

  void TReplayManager::CreateSingleton()
  {
    // The section is taken here and again inside the constructor, so it must allow re-entry by the
    // same thread.
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    new TReplayManager();
  }

  void TReplayManager::DestroySingleton()
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    delete InstanceIFP();
  }

  TReplayManager::TReplayManager() : FClosedFile(false)
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    FCurrentReplayData = new TMemoryStream();
  }

  TReplayManager::~TReplayManager()
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    // Readers may outlive the manager; nulling their back pointer keeps their destructors away
    // from its freed list.
    for (TReplayReader_* reader : FLiveReaders)
      reader->FManager = nullptr;
    FLiveReaders.clear();
  }

  void TReplayManager::OpenNewReplay()
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    FClosedFile = false;
    // Nothing written yet: the waiting readers simply get the new replay.
    if (FCurrentReplayData->Size() == 0)
      return;
    // Readers of the finished replay get its end fixed at its current size and are detached. They
    // keep their reference to the old stream, while later readers get the new one.
    for (TReplayReader_* reader : FLiveReaders)
    {
      reader->CloseFile();
      reader->FManager = nullptr;
    }
    FLiveReaders.clear();
    FCurrentReplayData = new TMemoryStream();
  }

  void TReplayManager::AddReplayData(const char* parData, size_t parSize)
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    if (parSize == 0)
      return;
    FCurrentReplayData->WritePODAtLastPosition(parData, parSize);
  }

  void TReplayManager::CloseReplay()
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    // Only the flag changes here. GetReplayReader reads it, so readers handed out from now on
    // start closed.
    FClosedFile = true;
  }

  SaveFileReader* TReplayManager::GetReplayReader()
  {
    TCriticalSectionScopeLock lock(ReplayManagerCriticalSection);
    // The caller owns the returned reader; deleting it takes it out of FLiveReaders.
    auto* reader = new TReplayReader_(FCurrentReplayData, this);
    if (FClosedFile)
      reader->CloseFile();
    FLiveReaders.push_back(reader);
    return reader;
  }
}
