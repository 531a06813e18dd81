// The session's administrators and their rights, read from "admins.ini": one
// line per user id whose value holds the letters of its rights (see
// AdminRightsHelper.h). A file with a line that is not plain INI text gives no
// administrator at all.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/AdminRightsHelper.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TAdminList
    {
    public:
      // "admins.ini" in the working directory.
      TAdminList() : FFileName("admins.ini") {}

      void SetFileName(const char* parFileName) { FFileName = parFileName; }
      // Adds the administrators of the file; what ini_browse returns, 0 for a
      // malformed file (nobody added).
      int Load();
      // One line of the file: a whole decimal user id and its rights' letters.
      void OnAdminRead(const char* parAdminId, const estring& parAdminRights);
      // Whether the user holds the right of that letter.
      bool HasRight(const Network::TKovNetId& parUserId, uint32_t parRequestedRight) const;
      size_t GetCount() const noexcept { return FRights.size(); }

    private:
      TFastHashMap<Network::TKovNetId, TAdminRights> FRights;
      estring FFileName;
    };
  }
}
