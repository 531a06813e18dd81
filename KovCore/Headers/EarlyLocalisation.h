// Messages that must reach the user before any localisation data can be loaded, or
// when that data is broken (a corrupt installation, missing data): a small built-in
// table of developer texts and their translations, and the yes/no and error dialogs
// that show them through XMessageDebugDialog.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  namespace EarlyLocalisation
  {
    enum StringID
    {
      ERROR_T = 0,
      FATALERROR_T = 1,
      CORRUPTEDINSTALL = 2,
      GAMENOTQUITPROPERLY = 4,
      GAMENOTQUITPROPERLY_T = 5,
      CANTLOADLASTCONF = 6,
      GAMEREQUIRESXP = 8,
      CHECKINGOS_T = 9,
      GAMEREQUIRESSERVPACK = 10,
      SINGLEINSTANCE = 11,
      ERRWMVCODEC = 12,
      ERRWMVCODEC_T = 13,
      MISSINGWMVDDL = 14,
      ERRMISSINGDATA = 15,
      ERRDEVICEINIT = 16,
      FATALGRAPHICERROR = 17,
      XAUDIO2_7MISS_T = 19,
      XAUDIO2_7MISS = 20,
      LAST = 21,
    };

    // Lookups give up after this many rows (times MAX_LANGS for the translations).
    inline constexpr size_t MAX_STRINGS = 100;
    inline constexpr size_t MAX_LANGS = 20;

    struct TStringEntry
    {
      StringID FId;
      const char* FText; // UTF-8
    };
    struct TTranslationEntry
    {
      StringID FId;
      const char* FLang; // "US", "FR", ...
      const char* FText; // UTF-8
    };

    namespace Dialog
    {
      enum Result
      {
        Error = 0,
        Yes = 1,
        No = 2,
      };
    }

    // The tables without their ending rows.
    TTypedMemoryView<const TStringEntry> GetAllStringEntries();
    TTypedMemoryView<const TTranslationEntry> GetAllTranslationEntries();
    // Null when the id (and language) has no row.
    const char* GetDevStringUTF8_IFP(StringID parId);
    const char* GetTranslationUTF8_IFP(StringID parId, const char* parLang);
    // Never null: the "US" translation, else the developer text, else "".
    const char* GetStringUTF8(StringID parId);

    // Yes for the program's answer 6, No for 7, Error for anything else (no window could be shown).
    Dialog::Result DisplayYesNoDialog(StringID titleID, StringID messageID);
    // The error identifier is not used on this platform.
    void DisplayErrorDialog(StringID titleID, StringID messageID, unsigned int parErrorIdentifier);
  }
}
