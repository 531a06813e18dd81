// The program's build identity. Revision, branch, region and a free text live in
// fixed-width marked fields of the constant data that a build tool overwrites in the
// finished executable; the queries parse them once, on first request.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  struct TVersionNumber
  {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t revision;
  };

  uint32_t GetRevisionNumber();
  // 17.7.11 with the revision of the build.
  const TVersionNumber& GetVersionNumber();
  // "Malformed branch name!" when the slot holds only blanks.
  const char* GetRevisionBranchName();
  uint32_t GetRegionInfo();
  bool IsJapVersion();
  // The empty text when the slot holds only blanks.
  const char* GetVersionAdditionalInfo();
  // The number after the first "BETA_" of the additional information, -1 without one.
  int ExtractBetaVersion();
  // 8328 for beta 0, 16516 for beta 1, else 0.
  uint32_t GetPackMode();
  bool IsOpenBetaMode();

  // The parsers behind the queries, over one slot's bytes (not zero-terminated).
  namespace VersionSlots
  {
    inline constexpr size_t REVISION_WIDTH = 10;
    inline constexpr size_t BRANCH_WIDTH = 128;
    inline constexpr size_t REGION_WIDTH = 8;
    inline constexpr size_t ADDITIONAL_INFO_WIDTH = 128;
    inline constexpr size_t TEXT_VALUE_CAPACITY = 129;

    // A decimal number at the start of the slot; 0 when none can be read.
    uint32_t ParseUnsigned(const char* parSlot, size_t parWidth);
    uint32_t ParseSigned(const char* parSlot, size_t parWidth);
    // The right-aligned value behind leading blanks, up to the first '#'; cut to fit
    // outValue. Returns false, with outValue empty, when there is no value.
    bool ParseText(const char* parSlot, size_t parWidth, char (&outValue)[TEXT_VALUE_CAPACITY]);
    int ParseBetaVersion(const char* parAdditionalInfo);
    uint32_t PackModeOfBeta(int parBetaVersion);
  }
}
