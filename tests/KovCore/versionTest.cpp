/*
 * Tests version reading from fixed-width patchable slots. Unpatched slots give default answers.
 * ParseUnsigned and ParseSigned read at most a given width of digits. ParseText takes space-padded
 * text that ends at a '#' marker, limited by both the width and the output buffer.
 * ParseBetaVersion finds the number after "BETA_", and PackModeOfBeta turns that number into a
 * pack mode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KovCore/Headers/version.h"

using namespace Kovan;
using namespace Kovan::VersionSlots;

TEST(VersionTest, UnpatchedProgram)
{
  EXPECT_EQ(GetRevisionNumber(), 0u);
  const TVersionNumber& v = GetVersionNumber();
  EXPECT_EQ(std::to_string(v.year) + "." + std::to_string(v.month) + "." + std::to_string(v.day) + "." + std::to_string(v.revision),
            "17.7.11.0");
  // The same object comes back on every call, not a fresh copy.
  EXPECT_EQ(&GetVersionNumber(), &v);
  EXPECT_STREQ(GetRevisionBranchName(), "Local");
  EXPECT_EQ(GetRegionInfo(), 0u);
  EXPECT_FALSE(IsJapVersion());
  EXPECT_STREQ(GetVersionAdditionalInfo(), "");
  EXPECT_EQ(ExtractBetaVersion(), -1);
  EXPECT_EQ(GetPackMode(), 0u);
  EXPECT_FALSE(IsOpenBetaMode());
}

TEST(VersionTest, PatchedNumberSlots)
{
  EXPECT_EQ(ParseUnsigned("0000012345####SVNREVISION####", REVISION_WIDTH), 12345u);
  // The leading zeros are skipped, and 00000257 reads as decimal 257.
  EXPECT_EQ(ParseSigned("00000257####REGIONINFO####", REGION_WIDTH), 257u);
  EXPECT_EQ(ParseUnsigned("##########", REVISION_WIDTH), 0u);
  // A signed -1 read into an unsigned 32-bit value gives 0xFFFFFFFF.
  EXPECT_EQ(ParseSigned("-0000001", REGION_WIDTH), 0xFFFFFFFFu);
  // Only the slot is read, even when digits follow it.
  EXPECT_EQ(ParseUnsigned("123456789012345", REVISION_WIDTH), 1234567890u);
  EXPECT_EQ(ParseSigned("1234567899", REGION_WIDTH), 12345678u);
}

TEST(VersionTest, TextSlots)
{
  char value[TEXT_VALUE_CAPACITY];
  // The value is right-aligned: leading spaces are skipped, and the '#' ends the text.
  std::string branch = std::string(123, ' ') + "Local" + "####SVNBRANCH####";
  EXPECT_TRUE(ParseText(branch.c_str(), BRANCH_WIDTH, value));
  EXPECT_STREQ(value, "Local");

  std::string blank = std::string(128, ' ') + "####SVNBRANCH####";
  // An all-blank slot returns false and leaves an empty string.
  EXPECT_FALSE(ParseText(blank.c_str(), BRANCH_WIDTH, value));
  EXPECT_STREQ(value, "");

  std::string info = std::string(118, ' ') + "OPENBETA_0####VERADDINFO####";
  EXPECT_TRUE(ParseText(info.c_str(), ADDITIONAL_INFO_WIDTH, value));
  EXPECT_STREQ(value, "OPENBETA_0");

  // A slot without any '#' (a careless patch): the copy stops at the slot's width.
  std::string full(200, 'x');
  EXPECT_TRUE(ParseText(full.c_str(), BRANCH_WIDTH, value));
  EXPECT_EQ(std::strlen(value), BRANCH_WIDTH);
  // A width beyond the buffer is cut to TEXT_VALUE_CAPACITY - 1 characters, which leaves room for
  // the terminating NUL.
  EXPECT_TRUE(ParseText(full.c_str(), 190, value));
  EXPECT_EQ(std::strlen(value), TEXT_VALUE_CAPACITY - 1);
}

TEST(VersionTest, BetaVersionAndPackMode)
{
  struct { const char* info; int beta; uint32_t packMode; } cases[] = {
    {"OPENBETA_0", 0, 8328},
    {"BETA_1", 1, 16516},
    {"BETA_7", 7, 0},
    {"CLOSED BETA_", -1, 0},
    {"", -1, 0},
    {"BETA", -1, 0},
    {"BETA_ BETA_1", 0, 8328},
    {"xBETA_12rc", 12, 0},
    {"BETA_BETA_1", 0, 8328},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(ParseBetaVersion(c.info), c.beta);
    EXPECT_EQ(PackModeOfBeta(ParseBetaVersion(c.info)), c.packMode);
  }
}
