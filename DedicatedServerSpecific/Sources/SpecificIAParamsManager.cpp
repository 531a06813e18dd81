/*
 * Loads per-faction AI deck parameters from a JSON file into FDeckByFaction and hands one out on
 * request. UpdateDeckListFromFile reads the whole file and passes the text to
 * UpdateDeckListFromText. That method parses it with the yajl tree API and appends each valid deck
 * to its faction's list. CheckEveryFactionHasDecks_ then clears FHasDeckForAllFactions when any
 * faction is left without decks. GetRandomDeckForFaction reads the lists afterwards. Nothing shown
 * here empties the lists, so a second parse adds to the decks of the first.
 */
#include "DedicatedServerSpecific/Headers/SpecificIAParamsManager.h"

#include <yajl/yajl_tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Info_(const char* parLine) { Network::NetworkLog(Network::LogSeverity::info, parLine); }
      void Warn_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::warn, parLine.c_str()); }

      // The whole file, or false when it is missing, unreadable or empty.
      bool ReadWholeFile_(const char* parFileName, std::unique_ptr<char[]>& outText, size_t& outLength)
      {
        FILE* file = std::fopen(parFileName, "rb");
        if (file == nullptr)
          return false;
        long size = -1;
        if (std::fseek(file, 0, SEEK_END) == 0)
          size = std::ftell(file);
        // A failed ftell gives -1 and an empty file gives 0, so both count as failures here.
        bool ok = size > 0 && std::fseek(file, 0, SEEK_SET) == 0;
        if (ok)
        {
          // One extra byte holds the terminating NUL that the parser relies on.
          outText.reset(new char[size_t(size) + 1]);
          ok = std::fread(outText.get(), 1, size_t(size), file) == size_t(size);
          outText[size_t(size)] = '\0';
          outLength = size_t(size);
        }
        std::fclose(file);
        return ok;
      }
    }

    void TSpecificIAParamsManager::UpdateDeckListFromFile()
    {
      Info_("Parsing params for AI ...");
      std::unique_ptr<char[]> text;
      size_t length = 0;
      if (!ReadWholeFile_(FFileName.c_str(), text, length))
        Warn_(estring("Failed to open params_for_ai.json, ai won't be available"));
      else
        UpdateDeckListFromText(text.get(), length);
      // Runs even when the file could not be opened, so empty lists still clear the flag and warn.
      CheckEveryFactionHasDecks_();
      Info_("Parsing params for AI ended");
    }

    bool TSpecificIAParamsManager::UpdateDeckListFromText(const char* parText, size_t parLength)
    {
      // yajl reads a NUL-terminated text: the text ends at its first NUL byte.
      const size_t length = parText != nullptr ? strnlen(parText, parLength) : 0;
      // The copy is NUL-terminated even when the caller's buffer is not, and strnlen keeps the
      // read within parLength.
      const std::string text(parText != nullptr ? parText : "", length);
      char error[1024];
      error[0] = '\0';
      yajl_val root = yajl_tree_parse(text.c_str(), error, sizeof(error));
      if (root == nullptr)
      {
        Warn_("params_for_ai.json : " + ServerTools::EscapeForLog(estring(error)) + ", ai won't be available");
        return false;
      }
      if (YAJL_IS_OBJECT(root))
      {
        for (size_t i = 0; i < root->u.object.len; ++i)
        {
          const estring name = ServerTools::EscapeForLog(estring(root->u.object.keys[i]));
          // A name that is not a number is faction 0.
          const unsigned long faction = std::strtoul(root->u.object.keys[i], nullptr, 10);
          // Key "3" becomes faction 3 and is kept only when it is below NbFactions.
          if (faction >= NbFactions)
          {
            Warn_("params_for_ai.json : " + name + " is an invalid faction");
            continue;
          }
          yajl_val decks = root->u.object.values[i];
          if (!YAJL_IS_ARRAY(decks))
          {
            Warn_("params_for_ai.json : faction " + name + " doesn't contains a list of decks");
            continue;
          }
          for (size_t d = 0; d < decks->u.array.len; ++d)
          {
            yajl_val deck = decks->u.array.values[d];
            // Entries that are not objects are skipped without a warning.
            if (!YAJL_IS_OBJECT(deck))
              continue;
            const char* content = nullptr;
            bool hasLevel = false;
            bool levelWarned = false;
            uint32_t level = 0;
            // When a key repeats, the last occurrence wins, so a valid iaLevel after an invalid
            // one still keeps the deck.
            for (size_t m = 0; m < deck->u.object.len; ++m)
            {
              const char* key = deck->u.object.keys[m];
              yajl_val value = deck->u.object.values[m];
              if (std::strcmp(key, "deckContent") == 0 && YAJL_IS_STRING(value))
                content = YAJL_GET_STRING(value);
              else if (std::strcmp(key, "iaLevel") == 0 && YAJL_IS_INTEGER(value))
              {
                const long long candidate = YAJL_GET_INTEGER(value);
                if (candidate >= 0 && candidate <= MaxIALevel)
                {
                  level = static_cast<uint32_t>(candidate);
                  hasLevel = true;
                }
                else
                {
                  Warn_("iaLevel " + Format("%1", int64_t(candidate)) + " is invalid, one deck will be dropped");
                  hasLevel = false;
                  // Suppresses the generic missing-property warning below, so each dropped deck is
                  // reported only once.
                  levelWarned = true;
                }
              }
            }
            // An empty deckContent string counts as missing.
            const bool hasContent = content != nullptr && content[0] != '\0';
            if (hasLevel && hasContent)
              FDeckByFaction[faction].push_back(TSpecificIAParam(estring(content), level));
            else if (!levelWarned)
              Warn_(estring("Properties") + (hasContent ? "" : " deckContent") + (hasLevel ? "" : " iaLevel") +
                    " are not specified for one deck, it will be dropped");
          }
        }
      }
      // Frees the whole tree, including the strings that content pointed into; kept decks were
      // already copied into estring.
      yajl_tree_free(root);
      return true;
    }

    void TSpecificIAParamsManager::CheckEveryFactionHasDecks_()
    {
      for (uint32_t faction = 0; faction < NbFactions; ++faction)
        if (FDeckByFaction[faction].empty())
        {
          FHasDeckForAllFactions = false;
          Warn_(estring("Error with deck file params_for_ai.json : you have not specified deck for some factions, ai won't be available"));
          // Stops at the first empty faction, so the warning appears at most once per check.
          return;
        }
    }

    const TSpecificIAParam* TSpecificIAParamsManager::GetRandomDeckForFaction(uint32_t parFactionId, uint32_t parRandom) const
    {
      if (parFactionId >= NbFactions || FDeckByFaction[parFactionId].empty())
        return nullptr;
      const evector<TSpecificIAParam>& decks = FDeckByFaction[parFactionId];
      // With 3 decks and parRandom 7, 7 % 3 = 1 selects the second deck; the returned pointer
      // points into the faction's list.
      return &decks[parRandom % decks.size()];
    }
  }
}
