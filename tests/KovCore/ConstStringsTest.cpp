/*
 * Checks that ConstStrings::Startup builds a single TConstStrings instance inside a fresh
 * core-tables scope, with the expected strings and extension indices, and that Cleanup clears the
 * instance again. Extensions built from text afterwards are looked up in the same table. They come
 * back with the constant's spelling and index, whatever case or leading dot the input had.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/ConstStrings.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;

TEST(ConstStringsTest, BuiltOnAFreshDictionary)
{
  // The scope gives the test its own tables, so no instance exists until Startup runs.
  Testing::TCoreTablesScope tables;
  EXPECT_EQ(ConstStrings::TConstStrings::Instance(), nullptr);
  ConstStrings::Startup();
  const ConstStrings::TConstStrings* strings = ConstStrings::TConstStrings::Instance();
  ASSERT_NE(strings, nullptr);

  EXPECT_STREQ(strings->FSoundPostfix.c_str(), "_Sound");
  EXPECT_STREQ(strings->FPC.c_str(), "PC");
  EXPECT_EQ(strings->FTGA._Index(), 0);
  EXPECT_EQ(strings->FTGV_MacOS._Index(), 35);

  // Later spellings take the constants' case and index.
  struct TCase
  {
    const char* In;
    const char* Out;
    int Index;
  };
  // Each case gives the input, the spelling expected back and the expected index: ".Ini" comes
  // back as "ini" at 36, and "cpp.zidekdfbindebug" takes the mixed case of its constant at 20.
  const TCase cases[] = {{"TGA", "tga", 0}, {"kdfBIN", "kdfbin", 22}, {".Ini", "ini", 36}, {"cpp.zidekdfbindebug", "cpp.ZideKDFBinDebug", 20}};
  for (const TCase& c : cases)
  {
    const TFileExtension extension{estring(c.In)};
    // Streaming c.In names the failing input when a case does not match.
    EXPECT_STREQ(extension.ToString().c_str(), c.Out) << c.In;
    EXPECT_EQ(extension._Index(), c.Index) << c.In;
  }
  EXPECT_TRUE(strings->FPNG.Matches(strings->FAllExtension));

  EXPECT_STREQ(strings->FDefaultTextureName.ToString().c_str(), "CommonData:/Assets/2D/Misc/ToutBlanc.tga");
  EXPECT_STREQ(strings->FConstStringsFileName.ToString().c_str(), "GameData:/Generation/ConstStrings.ini");
  EXPECT_STREQ(strings->FMeshObject.ToString().c_str(), "mesh");
  // Either pack mounting point, joined to a plain name, is expected to give a file name that
  // reports no mounting point.
  EXPECT_FALSE(TFileName(strings->FZidePackPatchableMountingPoint, TFileNameWithoutMountingPoint("a")).HasMountingPoint());
  EXPECT_FALSE(TFileName(strings->FZidePackNotPatchableMountingPoint, TFileNameWithoutMountingPoint("a")).HasMountingPoint());
  EXPECT_STREQ(strings->FMapDatMountingPoint.c_str(), "MapDat");
  // A component of a parsed name takes the constant's case of its extension.
  EXPECT_STREQ(TFileName("x/Y.TGV_PC").ToString().c_str(), "x/Y.tgv_pc");

  ConstStrings::Cleanup();
  EXPECT_EQ(ConstStrings::TConstStrings::Instance(), nullptr);
}
