/*
 * Holds the build's revision, branch, region and additional-info values as fixed-width slots
 * between marker tags, and parses each one lazily into a number or a text. The build date is a
 * compile-time constant. A "BETA_" number found in the additional info decides the pack mode and
 * whether this is the open beta.
 */
#include "KovCore/Headers/version.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#define KOV_BLANKS_10_ "          "
// Six runs of ten blanks plus four give 64 blanks.
#define KOV_BLANKS_64_ KOV_BLANKS_10_ KOV_BLANKS_10_ KOV_BLANKS_10_ KOV_BLANKS_10_ KOV_BLANKS_10_ KOV_BLANKS_10_ "    "

namespace Kovan
{
  namespace
  {
    // Each field: tag, slot, the same tag. The build tool finds a slot by its tags and
    // rewrites it in place, so the widths must never change.
    constexpr char REVISION_TAG_[] = "####SVNREVISION####";
    constexpr char BRANCH_TAG_[] = "####SVNBRANCH####";
    constexpr char REGION_TAG_[] = "####REGIONINFO####";
    constexpr char ADDITIONAL_INFO_TAG_[] = "####VERADDINFO####";

    [[gnu::used]] const char sRevisionField_[] = "####SVNREVISION####" "0000000000" "####SVNREVISION####";
    // The default branch slot is 114 blanks, then nine more blanks and "Local", which ParseText
    // reads as "Local" because leading blanks are skipped.
    [[gnu::used]] const char sBranchField_[] = "####SVNBRANCH####" KOV_BLANKS_64_ KOV_BLANKS_10_ KOV_BLANKS_10_ KOV_BLANKS_10_
                                               KOV_BLANKS_10_ KOV_BLANKS_10_ "         Local" "####SVNBRANCH####";
    [[gnu::used]] const char sRegionField_[] = "####REGIONINFO####" "00000000" "####REGIONINFO####";
    // The default slot is all blanks, so its parsed text is empty and flagged as not present.
    [[gnu::used]] const char sAdditionalInfoField_[] = "####VERADDINFO####" KOV_BLANKS_64_ KOV_BLANKS_64_ "####VERADDINFO####";

    // sizeof counts the terminator while each tag length excludes it: the revision field is 19 +
    // 10 + 19 characters plus one, 49 bytes, so REVISION_WIDTH must be 10.
    static_assert(sizeof(sRevisionField_) == 2 * (sizeof(REVISION_TAG_) - 1) + VersionSlots::REVISION_WIDTH + 1);
    static_assert(sizeof(sBranchField_) == 2 * (sizeof(BRANCH_TAG_) - 1) + VersionSlots::BRANCH_WIDTH + 1);
    static_assert(sizeof(sRegionField_) == 2 * (sizeof(REGION_TAG_) - 1) + VersionSlots::REGION_WIDTH + 1);
    static_assert(sizeof(sAdditionalInfoField_) == 2 * (sizeof(ADDITIONAL_INFO_TAG_) - 1) + VersionSlots::ADDITIONAL_INFO_WIDTH + 1);

    // The slot's bytes may be rewritten after the build: hide their constant value from
    // the optimiser so every read goes to memory.
    const char* SlotOf_(const char* parField, size_t parTagLength)
    {
      const char* p = parField + parTagLength;
      asm volatile("" : "+r"(p));
      return p;
    }

    struct TTextValue_
    {
      char Text[VersionSlots::TEXT_VALUE_CAPACITY];
      bool Present;
    };

    TTextValue_ ParseTextField_(const char* parField, size_t parTagLength, size_t parWidth)
    {
      TTextValue_ value;
      // Present is false when the slot holds nothing but blanks before a '#', a zero byte or its
      // end.
      value.Present = VersionSlots::ParseText(SlotOf_(parField, parTagLength), parWidth, value.Text);
      return value;
    }

    constexpr uint32_t VERSION_YEAR_ = 17;
    constexpr uint32_t VERSION_MONTH_ = 7;
    constexpr uint32_t VERSION_DAY_ = 11;
    constexpr uint32_t JAPANESE_REGION_ = 257;
  }

  namespace VersionSlots
  {
    namespace
    {
      // The slot as a zero-terminated text, so the number parse cannot run past it.
      template <size_t N>
      void CopySlot_(const char* parSlot, size_t parWidth, char (&outText)[N])
      {
        // At most N - 1 characters are copied (31 for the parse buffers below), leaving room for
        // the terminator.
        size_t n = parWidth < N - 1 ? parWidth : N - 1;
        std::memcpy(outText, parSlot, n);
        outText[n] = 0;
      }
    }

    uint32_t ParseUnsigned(const char* parSlot, size_t parWidth)
    {
      char text[32];
      CopySlot_(parSlot, parWidth, text);
      // strtoul skips leading blanks and stops at the first non-digit; a slot with no digits gives
      // 0, as does the default "0000000000".
      return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    }

    uint32_t ParseSigned(const char* parSlot, size_t parWidth)
    {
      char text[32];
      CopySlot_(parSlot, parWidth, text);
      // Parsed as signed, then stored as its 32-bit pattern, so a slot holding "-1" yields
      // 4294967295.
      return static_cast<uint32_t>(static_cast<int>(std::strtol(text, nullptr, 10)));
    }

    bool ParseText(const char* parSlot, size_t parWidth, char (&outValue)[TEXT_VALUE_CAPACITY])
    {
      size_t i = 0;
      while (i < parWidth && parSlot[i] == ' ')
        ++i;
      size_t n = 0;
      // Trailing blanks are kept: a slot starting "  ab cd  " gives "ab cd  " if the width reaches
      // that far.
      while (i < parWidth && parSlot[i] != '#' && parSlot[i] != 0 && n < TEXT_VALUE_CAPACITY - 1)
        outValue[n++] = parSlot[i++];
      outValue[n] = 0;
      return n != 0;
    }

    int ParseBetaVersion(const char* parAdditionalInfo)
    {
      // Every occurrence is tried in turn; one at the very end of the text is skipped. A non-digit
      // after the prefix still returns, because strtol then gives 0, so "BETA_x" counts as beta 0.
      for (const char* p = std::strstr(parAdditionalInfo, "BETA_"); p != nullptr; p = std::strstr(p + 1, "BETA_"))
      {
        if (p[5] == 0)
          continue;
        long v = std::strtol(p + 5, nullptr, 10);
        // The long result is clamped to the int range rather than truncated.
        if (v > INT_MAX)
          return INT_MAX;
        if (v < INT_MIN)
          return INT_MIN;
        return static_cast<int>(v);
      }
      // -1 means no "BETA_" followed by any character was found.
      return -1;
    }

    uint32_t PackModeOfBeta(int parBetaVersion)
    {
      // Only betas 0 and 1 have a pack mode of their own; every other value, including -1 for no
      // beta, gives 0.
      if (parBetaVersion == 0)
        return 8328;
      if (parBetaVersion == 1)
        return 16516;
      return 0;
    }
  }

  // Each value below is computed on first request, once, under the thread-safe
  // initialisation of a function-local static, and never changes afterwards.

  uint32_t GetRevisionNumber()
  {
    // Read once, so any later change to the slot in memory is not seen by this getter.
    static const uint32_t revisionNumber =
      VersionSlots::ParseUnsigned(SlotOf_(sRevisionField_, sizeof(REVISION_TAG_) - 1), VersionSlots::REVISION_WIDTH);
    return revisionNumber;
  }

  const TVersionNumber& GetVersionNumber()
  {
    static const TVersionNumber versionNumber{VERSION_YEAR_, VERSION_MONTH_, VERSION_DAY_, GetRevisionNumber()};
    return versionNumber;
  }

  const char* GetRevisionBranchName()
  {
    static const TTextValue_ sBranchName = ParseTextField_(sBranchField_, sizeof(BRANCH_TAG_) - 1, VersionSlots::BRANCH_WIDTH);
    // A blank branch slot gives this fixed text instead of an empty name.
    return sBranchName.Present ? sBranchName.Text : "Malformed branch name!";
  }

  uint32_t GetRegionInfo()
  {
    static const uint32_t regionInfo = VersionSlots::ParseSigned(SlotOf_(sRegionField_, sizeof(REGION_TAG_) - 1), VersionSlots::REGION_WIDTH);
    return regionInfo;
  }

  // With the default region slot of zeros, the parsed region is 0, so this is false.
  bool IsJapVersion() { return GetRegionInfo() == JAPANESE_REGION_; }

  const char* GetVersionAdditionalInfo()
  {
    static const TTextValue_ sInfo =
      ParseTextField_(sAdditionalInfoField_, sizeof(ADDITIONAL_INFO_TAG_) - 1, VersionSlots::ADDITIONAL_INFO_WIDTH);
    // Text is returned even when nothing was present, in which case it is the empty string.
    return sInfo.Text;
  }

  int ExtractBetaVersion()
  {
    static const int beta_version = VersionSlots::ParseBetaVersion(GetVersionAdditionalInfo());
    return beta_version;
  }

  uint32_t GetPackMode() { return VersionSlots::PackModeOfBeta(ExtractBetaVersion()); }

  // The open beta is beta 0, the same value that PackModeOfBeta maps to its first mode.
  bool IsOpenBetaMode() { return ExtractBetaVersion() == 0; }
}
