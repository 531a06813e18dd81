/*
 * Checks the localisation token, which packs up to ten characters into a 64-bit value at six bits
 * each and prints it back. The fixture's History reads the dialog log, and Text prints a token
 * both ways and checks that they agree. The tests fix the character codes, the printed forms of
 * invalid and reserved values, and that a bad text gives value 0 along with one counted, logged
 * dialog.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "KovCore/Headers/LocalisationToken.h"
#include "KovCore/Headers/MessageDlg.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  class LocalisationTokenTest : public ::testing::Test
  {
  protected:
    static std::string History()
    {
      TDialogTextStream probe;
      probe << "PROBE\n";
      DumpOldErrors(probe);
      // The stream's str() is turned into a std::string through c_str().
      return probe.str().c_str();
    }
    static std::string Text(const TLocalisationToken& parToken)
    {
      // Eleven bytes hold ten characters plus a terminator, and also fit "RESERVED!".
      char buffer[11];
      parToken.GetAsCString(buffer);
      EXPECT_EQ(std::string(parToken.GetAsString().c_str()), std::string(buffer));
      return buffer;
    }

    Testing::TKovStringScope FStrings;
  };

  TEST_F(LocalisationTokenTest, PacksSixBitsACharacterAndPrintsBack)
  {
    // Codes from the cases: '0' is 1, '9' 10, 'A' 11, 'Z' 36, '_' 37, 'z' 63. The first character
    // lands highest, so "AB" is 11*64+12.
    const struct
    {
      const char* text;
      uint64_t value;
    } cases[] = {
      {"A", 11},
      {"AB", 11 * 64 + 12},
      {"0", 1},
      {"_", 37},
      {"z", 63},
      {"Zz09_", ((((36ull * 64 + 63) * 64 + 1) * 64 + 10) * 64 + 37)},
    };
    for (const auto& c : cases)
    {
      const TLocalisationToken token(c.text);
      EXPECT_EQ(token.FValue, c.value) << c.text;
      EXPECT_EQ(Text(token), c.text);
    }
    const TLocalisationToken ten("abcdefghij");
    EXPECT_EQ(Text(ten), "abcdefghij");
    // Ten characters at six bits fill 60 bits, so a valid token stays below 2^60.
    EXPECT_LT(ten.FValue, uint64_t(1) << 60);
    // The size 10 stops reading before 'k', so no too-long dialog appears and the value equals the
    // ten-character token.
    EXPECT_EQ(TLocalisationToken("abcdefghijk", 10), ten); // the size stops it before the eleventh, silently

    std::ostringstream out;
    out << TLocalisationToken("abc");
    // Stream output wraps the text in double quotes.
    EXPECT_EQ(out.str(), "\"abc\"");
  }

  TEST_F(LocalisationTokenTest, InvalidAndReservedValues)
  {
    EXPECT_EQ(TLocalisationToken("").FValue, 0u);
    EXPECT_EQ(TLocalisationToken("abc", 0).FValue, 0u);
    EXPECT_EQ(Text(TLocalisationToken()), "INVALID!");
    TLocalisationToken reserved;
    reserved.FValue = uint64_t(1) << 60;
    // A value of 2^60 or more prints "RESERVED!", including UsedGlyphListToken at 2^63.
    EXPECT_EQ(Text(reserved), "RESERVED!");
    EXPECT_EQ(TLocalisationToken::UsedGlyphListToken.FValue, uint64_t(1) << 63);
    EXPECT_EQ(Text(TLocalisationToken::UsedGlyphListToken), "RESERVED!");
    TLocalisationToken withZeroGroup;
    withZeroGroup.FValue = 11ull << 6;
    // A zero six-bit group under a nonzero one prints as '-': 11<<6 is 'A' followed by 0.
    EXPECT_EQ(Text(withZeroGroup), "A-");
  }

  TEST_F(LocalisationTokenTest, TooLongOrForeignTextsGiveZeroAndADialog)
  {
    const struct
    {
      const char* text;
      const char* report;
    } cases[] = {
      {"abcdefghijk", "Value is too long for a TLocalisationToken: abcdefghijk"},
      {"ab c", "Caract\xC3\xA8re invalide pour la formation d'un TLocalisationToken:   in ab c"},
      {"a-b", "Caract\xC3\xA8re invalide pour la formation d'un TLocalisationToken: - in a-b"},
    };
    for (const auto& c : cases)
    {
      // Each bad text adds exactly one to the ignore count and leaves a report quoting the whole
      // text; for a foreign character the report also names that character.
      const uint32_t before = KovDialogIgnoreCount();
      EXPECT_EQ(TLocalisationToken(c.text).FValue, 0u) << c.text;
      EXPECT_EQ(KovDialogIgnoreCount(), before + 1) << c.text;
      EXPECT_NE(History().find(c.report), std::string::npos) << c.text;
    }
  }
}
