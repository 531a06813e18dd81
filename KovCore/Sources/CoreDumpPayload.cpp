#include "KovCore/Headers/CoreDumpPayload.h"

namespace Kovan
{
  namespace
  {
    alignas(TCoreDumpPayload) unsigned char sCoreDumpPayloadStorage_[sizeof(TCoreDumpPayload)];
  }

  void* TCoreDumpPayload::operator new(size_t) { return sCoreDumpPayloadStorage_; }
  void TCoreDumpPayload::operator delete(void*) noexcept {}

  // A critical section that cannot be built throws out of here, and the singleton
  // base's destructor unregisters the instance on the way.
  TCoreDumpPayload::TCoreDumpPayload() : FCriticalSection(4000) {}

  TCoreDumpPayload::~TCoreDumpPayload() = default;

  TGUID TCoreDumpPayload::Map() const
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TCoreDumpPayload::Map");
    return FMap;
  }

  TGUID TCoreDumpPayload::OutgameMap() const
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TCoreDumpPayload::OutgameMap");
    return FOutgameMap;
  }

  void TCoreDumpPayload::SetMap(const TGUID& parMap)
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TCoreDumpPayload::SetMap");
    FMap = parMap;
  }

  void TCoreDumpPayload::SetOutgameMap(const TGUID& parMap)
  {
    TCriticalSectionScopeLock lock(FCriticalSection, "TCoreDumpPayload::SetOutgameMap");
    FOutgameMap = parMap;
  }
}
