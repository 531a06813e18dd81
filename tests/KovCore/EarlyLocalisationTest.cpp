/*
 * Tests the early localisation tables, which give UTF-8 texts by string ID, and the native dialogs
 * built on them. The lookup test checks the fallback to the developer text, the null answer for
 * unknown IDs and languages, and that each US translation equals its developer text. The dialog
 * test runs a fake external message program: it sets the program's exit status, then reads back
 * the arguments the program received. This checks both how exit statuses map to answers and the
 * command line format.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KovCore/Headers/EarlyLocalisation.h"
#include "TestSupport/FakeXMessage.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using namespace Kovan::EarlyLocalisation;

namespace
{
  TEST(EarlyLocalisationTest, LookupsFallBackOnTheDeveloperText)
  {
    EXPECT_STREQ(GetStringUTF8(ERRMISSINGDATA), "Some datas are missing, you should reinstall the game or its last content.");
    EXPECT_STREQ(GetStringUTF8(XAUDIO2_7MISS),
                 "XAudio_2_7.dll is missing, sound will not be available.\nPlease install DirectX June 2010 Redistributable.");
    // No US row exists for this ID, so the translation lookup gives null rather than falling back
    // to the developer text.
    EXPECT_EQ(GetTranslationUTF8_IFP(XAUDIO2_7MISS, "US"), nullptr);
    // LAST is the end marker: the plain lookup gives an empty text, while the _IFP form gives
    // null.
    EXPECT_STREQ(GetStringUTF8(LAST), "");
    EXPECT_EQ(GetDevStringUTF8_IFP(LAST), nullptr);
    EXPECT_EQ(GetDevStringUTF8_IFP(StringID(3)), nullptr);
    EXPECT_STREQ(GetTranslationUTF8_IFP(ERROR_T, "FR"), "Erreur");
    EXPECT_STREQ(GetTranslationUTF8_IFP(CORRUPTEDINSTALL, "FR"),
                 "Installation corrompue d\xC3\xA9tect\xC3\xA9" "e. Merci de v\xC3\xA9rifier l'int\xC3\xA9grit\xC3\xA9 du cache du jeu ou de r\xC3\xA9installer.");
    // Unknown and null language codes both give null, not the developer text.
    EXPECT_EQ(GetTranslationUTF8_IFP(ERROR_T, "XX"), nullptr);
    EXPECT_EQ(GetTranslationUTF8_IFP(ERROR_T, nullptr), nullptr);

    // The string table holds 18 entries, so adding an ID must change this count.
    EXPECT_EQ(GetAllStringEntries().FCount, 18u);
    for (size_t i = 0; i < GetAllTranslationEntries().FCount; ++i)
    {
      const TTranslationEntry& row = GetAllTranslationEntries().FData[i];
      // Each US row must equal its developer text, which keeps the two tables from drifting apart.
      if (std::strcmp(row.FLang, "US") == 0)
      {
        EXPECT_STREQ(row.FText, GetDevStringUTF8_IFP(row.FId)) << row.FId;
      }
    }
  }

  TEST(EarlyLocalisationTest, DialogsShowTheTextsAndReadTheAnswer)
  {
    Testing::TKovStringScope strings;
    Testing::TFakeXMessage program;
    // Statuses 6 and 7 are the codes the yes and no buttons are given in the argument list checked
    // below. Any other status, including 0 and 1, maps to Error.
    const struct
    {
      int status;
      Dialog::Result result;
    } cases[] = {{6, Dialog::Yes}, {7, Dialog::No}, {0, Dialog::Error}, {1, Dialog::Error}, {13, Dialog::Error}};
    for (const auto& c : cases)
    {
      program.SetExitStatus(c.status);
      EXPECT_EQ(DisplayYesNoDialog(GAMENOTQUITPROPERLY_T, GAMENOTQUITPROPERLY), c.result) << c.status;
    }
    // Only the last call's arguments are kept. The title follows a '--- ' prefix and is separated
    // from the body by a blank line, and each field ends with '|' and a newline.
    EXPECT_EQ(program.Arguments(), std::string("-buttons|\nyes:6,no:7|\n--- ") + GetStringUTF8(GAMENOTQUITPROPERLY_T) + "\n\n" +
                                     GetStringUTF8(GAMENOTQUITPROPERLY) + "|\n");

    DisplayErrorDialog(FATALERROR_T, CORRUPTEDINSTALL, 42);
    EXPECT_EQ(program.Arguments(), std::string("-buttons|\nok:1|\n--- Fatal Error\n\n") + GetStringUTF8(CORRUPTEDINSTALL) + "|\n");

    // Without a window the yes/no dialog answers Error and the error dialog goes on.
    program.Remove();
    ::setenv("PATH", "/nonexistent", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DisplayYesNoDialog(ERROR_T, ERRMISSINGDATA), Dialog::Error);
    DisplayErrorDialog(FATALERROR_T, CORRUPTEDINSTALL, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // With no program to run, the body of the error dialog is written to stderr.
    EXPECT_NE(log.find(GetStringUTF8(CORRUPTEDINSTALL)), std::string::npos) << log;
  }
}
