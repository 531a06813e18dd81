/*
 * Holds built-in message texts that can be used before any localisation data is loaded, and shows
 * them in message dialogs. Two constant tables back it: developer texts by id, and translations by
 * id and language code. Each table ends in a LAST row that bounds lookups. Lookups scan rows
 * linearly. GetStringUTF8 always asks for the "US" translation, then falls back on the developer
 * text and then on an empty string, so the dialog functions never receive a null text.
 */
#include "KovCore/Headers/EarlyLocalisation.h"

#include <cstring>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/XMessageDebugDialog.h"

namespace Kovan
{
  namespace EarlyLocalisation
  {
    // Only the "US" and "FR" texts are carried: no other language's texts are known
    // here, and a missing translation falls back on the developer text.
    namespace
    {
      // Developer texts; the LAST row ends the table.
      constexpr TStringEntry g_stringEntries[] = {
        {ERROR_T, "Error"},
        {FATALERROR_T, "Fatal Error"},
        {CORRUPTEDINSTALL, "Corrupted installation detected. Please verify the game cache integrity or reinstall."},
        {GAMENOTQUITPROPERLY, "Game did not terminate properly. Do you want to load the last known good configuration ?"},
        {GAMENOTQUITPROPERLY_T, "Game did not terminate properly."},
        {CANTLOADLASTCONF, "Unable to reset the last known good configuration file, do you want to set up the default configuration?"},
        {GAMEREQUIRESXP, "This game requires Windows XP or later to run."},
        {CHECKINGOS_T, "Checking operating system"},
        {GAMEREQUIRESSERVPACK, "This game is officially supported on Windows XP Service Pack 2, Windows VISTA and Windows SEVEN.\nDo you want to continue?"},
        {SINGLEINSTANCE, "Only one instance of game can be launched at a time. Make sure the game is not running in the background or reboot the machine."},
        {ERRWMVCODEC, "A problem occurred while opening the video. Please install Windows Media 9 codec or later."},
        {ERRWMVCODEC_T, "WMV decoding error"},
        {MISSINGWMVDDL, "WMVCore.dll not found! Videos will not be played.\nFor more informations, please visit the technical forum."},
        {ERRMISSINGDATA, "Some datas are missing, you should reinstall the game or its last content."},
        {ERRDEVICEINIT, "Unable to access graphic device, your hardware or Direct3D configuration is incompatible with this game.\n\nReason:\n"},
        {FATALGRAPHICERROR, "Critical graphic error"},
        {XAUDIO2_7MISS_T, "XAudio_2_7.dll is missing"},
        {XAUDIO2_7MISS, "XAudio_2_7.dll is missing, sound will not be available.\nPlease install DirectX June 2010 Redistributable."},
        {LAST, ""},
      };
  
      // By language, then by id; the LAST row ends the table. The "US" rows repeat the
      // developer texts.
      constexpr TTranslationEntry g_translationEntries[] = {
        {ERROR_T, "US", "Error"},
        {FATALERROR_T, "US", "Fatal Error"},
        {CORRUPTEDINSTALL, "US", "Corrupted installation detected. Please verify the game cache integrity or reinstall."},
        {GAMENOTQUITPROPERLY, "US", "Game did not terminate properly. Do you want to load the last known good configuration ?"},
        {GAMENOTQUITPROPERLY_T, "US", "Game did not terminate properly."},
        {CANTLOADLASTCONF, "US", "Unable to reset the last known good configuration file, do you want to set up the default configuration?"},
        {GAMEREQUIRESXP, "US", "This game requires Windows XP or later to run."},
        {CHECKINGOS_T, "US", "Checking operating system"},
        {GAMEREQUIRESSERVPACK, "US", "This game is officially supported on Windows XP Service Pack 2, Windows VISTA and Windows SEVEN.\nDo you want to continue?"},
        {SINGLEINSTANCE, "US", "Only one instance of game can be launched at a time. Make sure the game is not running in the background or reboot the machine."},
        {ERRWMVCODEC, "US", "A problem occurred while opening the video. Please install Windows Media 9 codec or later."},
        {ERRWMVCODEC_T, "US", "WMV decoding error"},
        {MISSINGWMVDDL, "US", "WMVCore.dll not found! Videos will not be played.\nFor more informations, please visit the technical forum."},
        {ERRMISSINGDATA, "US", "Some datas are missing, you should reinstall the game or its last content."},
        {ERRDEVICEINIT, "US", "Unable to access graphic device, your hardware or Direct3D configuration is incompatible with this game.\n\nReason:\n"},
        {FATALGRAPHICERROR, "US", "Critical graphic error"},
        {ERROR_T, "FR", "Erreur"},
        {FATALERROR_T, "FR", "Erreur Fatale"},
        {CORRUPTEDINSTALL, "FR", "Installation corrompue détectée. Merci de vérifier l'intégrité du cache du jeu ou de réinstaller."},
        {GAMENOTQUITPROPERLY, "FR", "Le jeu ne s'est pas terminé correctement. Voulez-vous charger la dernière bonne configuration connue ?"},
        {GAMENOTQUITPROPERLY_T, "FR", "Le jeu ne s'est pas terminé correctement."},
        {CANTLOADLASTCONF, "FR", "Impossible de remettre à zéro le dernier bon fichier de configuration connu, voulez-vous installer la configuration par défaut ?"},
        {GAMEREQUIRESXP, "FR", "Ce jeu requiert Windows XP ou supérieur pour fonctionner."},
        {CHECKINGOS_T, "FR", "Vérification du système d'exploitation"},
        {GAMEREQUIRESSERVPACK, "FR", "Ce jeu est officiellement supporté sur Windows XP Service Pack 2, Windows VISTA et Windows SEVEN.\nVoulez-vous continuer ?"},
        {SINGLEINSTANCE, "FR", "Une seule instance du jeu peut être lancée à la fois. Merci de vérifier que le jeu n'est pas déjà lancé en arrière-plan ou redémarrez l'ordinateur."},
        {ERRWMVCODEC, "FR", "Un problème est apparu au lancement de la vidéo. Merci d'installer le codec Windows Media 9 ou supérieur."},
        {ERRWMVCODEC_T, "FR", "Erreur de décodage WMV."},
        {MISSINGWMVDDL, "FR", "WMVCore.dll introuvable ! Les vidéos ne pourront être lancées.\nPour plus d'informations, merci de visiter le forum technique."},
        {ERRMISSINGDATA, "FR", "Des informations sont manquantes, vous devriez réinstaller le jeu ou son dernier contenu."},
        {ERRDEVICEINIT, "FR", "Impossible d'accéder au composant graphique, votre matériel ou la configuration Direct3D est incompatible avec ce jeu.\n\nRaison:\n"},
        {FATALGRAPHICERROR, "FR", "Erreur graphique critique"},
        {LAST, "", ""},
      };
    }

    namespace
    {
      // The rows before the ending row, or 0 when the table is longer than its limit.
      template <class E>
      size_t RowCount_(const E* parTable, size_t parLimit)
      {
        // Stops at the first LAST row within parLimit rows. In the string table that row is at
        // index 18, giving 18 rows when MAX_STRINGS is above 18; in the translation table it is at
        // index 32.
        for (size_t i = 0; i < parLimit; ++i)
          if (parTable[i].FId == LAST)
            return i;
        // Zero rows makes every lookup miss, so GetStringUTF8 then returns empty text.
        return 0;
      }
    }

    TTypedMemoryView<const TStringEntry> GetAllStringEntries()
    {
      // The view covers only the rows before LAST, so callers never see the ending row.
      return TTypedMemoryView<const TStringEntry>(g_stringEntries, RowCount_(g_stringEntries, MAX_STRINGS));
    }

    TTypedMemoryView<const TTranslationEntry> GetAllTranslationEntries()
    {
      // The limit allows MAX_STRINGS rows for each of MAX_LANGS languages.
      return TTypedMemoryView<const TTranslationEntry>(g_translationEntries, RowCount_(g_translationEntries, MAX_STRINGS * MAX_LANGS));
    }

    const char* GetDevStringUTF8_IFP(StringID parId)
    {
      const TTypedMemoryView<const TStringEntry> rows = GetAllStringEntries();
      // The first matching row wins. An id with no row gives null, and so does LAST, which lies
      // outside the view.
      for (size_t i = 0; i < rows.FCount; ++i)
        if (rows.FData[i].FId == parId)
          return rows.FData[i].FText;
      return nullptr;
    }

    const char* GetTranslationUTF8_IFP(StringID parId, const char* parLang)
    {
      // A null language matches nothing.
      if (parLang == nullptr)
        return nullptr;
      const TTypedMemoryView<const TTranslationEntry> rows = GetAllTranslationEntries();
      // Both the id and the language code must match exactly, case included, so "us" finds
      // nothing. The XAUDIO2_7 ids have no "US" or "FR" row and always give null here.
      for (size_t i = 0; i < rows.FCount; ++i)
        if (rows.FData[i].FId == parId && std::strcmp(rows.FData[i].FLang, parLang) == 0)
          return rows.FData[i].FText;
      return nullptr;
    }

    const char* GetStringUTF8(StringID parId)
    {
      // Only "US" is asked for; the "FR" rows are reached only through GetTranslationUTF8_IFP. The
      // US rows repeat the developer texts, so ids missing from them, such as XAUDIO2_7MISS, fall
      // through to the same developer text.
      if (const char* translated = GetTranslationUTF8_IFP(parId, "US"))
        return translated;
      if (const char* developer = GetDevStringUTF8_IFP(parId))
        return developer;
      // An unknown id shows as empty text rather than null.
      return "";
    }

    Dialog::Result DisplayYesNoDialog(StringID titleID, StringID messageID)
    {
      const int answer = XMessageDebugDialog(estring(GetStringUTF8(titleID)), estring(GetStringUTF8(messageID)), estring(), 2);
      // Only the answers 6 and 7 are mapped; any other value becomes Dialog::Error.
      if (answer == 6)
        return Dialog::Yes;
      if (answer == 7)
        return Dialog::No;
      return Dialog::Error;
    }

    // The third parameter is ignored, and so is the dialog's answer.
    void DisplayErrorDialog(StringID titleID, StringID messageID, unsigned int)
    {
      XMessageDebugDialog(estring(GetStringUTF8(titleID)), estring(GetStringUTF8(messageID)), estring(), 1);
    }
  }
}
