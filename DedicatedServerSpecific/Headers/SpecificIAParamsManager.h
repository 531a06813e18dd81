// The decks the server may give its AI players, read once at start-up from
// "params_for_ai.json": for each of the game's two factions ("0" and "1"), a
// list of decks with their AI level. Without a deck for both factions, AI
// players are not allowed in this run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Dedicated
  {
    struct TSpecificIAParam
    {
      TSpecificIAParam(estring parDeckContent, uint32_t parIALevel) : DeckContent(parDeckContent), IALevel(parIALevel) {}

      estring DeckContent;  // never empty; the server only passes it on
      uint32_t IALevel;     // 0 to 5
    };

    class TSpecificIAParamsManager
    {
    public:
      static constexpr uint32_t NbFactions = 2;
      static constexpr uint32_t MaxIALevel = 5;

      TSpecificIAParamsManager() = default;
      TSpecificIAParamsManager(const TSpecificIAParamsManager&) = delete;
      TSpecificIAParamsManager& operator=(const TSpecificIAParamsManager&) = delete;

      // Loads the file (every problem a warning; a missing, empty or unparsable
      // file leaves both lists empty), then disallows AIs when a faction has no
      // deck. Meant to be called once: a second call appends.
      void UpdateDeckListFromFile();
      // The parsing step alone, over JSON text (read up to its first NUL byte):
      // appends the valid decks; false when the text is not JSON.
      bool UpdateDeckListFromText(const char* parText, size_t parLength);

      // The deck at parRandom modulo the faction's list length; null for a
      // faction of 2 or more or an empty list.
      const TSpecificIAParam* GetRandomDeckForFaction(uint32_t parFactionId, uint32_t parRandom) const;
      const evector<TSpecificIAParam>& GetDecks(uint32_t parFactionId) const { return FDeckByFaction[parFactionId]; }
      bool HasDeckForAllFactions() const noexcept { return FHasDeckForAllFactions; }

      void SetFileName(const char* parFileName) { FFileName = parFileName; }

    private:
      void CheckEveryFactionHasDecks_();

      TFixedSizeArray<evector<TSpecificIAParam>, NbFactions> FDeckByFaction;
      bool FHasDeckForAllFactions = true;
      estring FFileName{"params_for_ai.json"};
    };
  }
}
