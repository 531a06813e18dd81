// The AI decks reader on outside text: whatever the file holds, every deck kept
// has a non-empty text and a level from 0 to 5, and a draw from a faction gives
// one of its decks.
#include <cstdint>

#include "DedicatedServerSpecific/Headers/SpecificIAParamsManager.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzStartupQuietNetwork.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan::Dedicated;
  TSpecificIAParamsManager manager;
  manager.UpdateDeckListFromText(reinterpret_cast<const char*>(parData), parSize);
  for (uint32_t faction = 0; faction < TSpecificIAParamsManager::NbFactions; ++faction)
  {
    for (const TSpecificIAParam& deck : manager.GetDecks(faction))
      Require(deck.DeckContent.size() != 0 && deck.IALevel <= TSpecificIAParamsManager::MaxIALevel);
    const TSpecificIAParam* drawn = manager.GetRandomDeckForFaction(faction, static_cast<uint32_t>(parSize * 2654435761u));
    Require(manager.GetDecks(faction).empty() ? drawn == nullptr : drawn != nullptr);
  }
  Require(manager.GetRandomDeckForFaction(TSpecificIAParamsManager::NbFactions, 0) == nullptr);
  return 0;
}
