/*
 * Holds the project settings in fixed static buffers. SetProjectTypeFromGameName fills the
 * upper-cased name, the data and binary relative paths and the project type in one call, and
 * SetModPath fills the mod path. The getters return pointers into these buffers, so a later set
 * changes what earlier pointers show.
 */
#include "KovCore/Headers/BootstrapConfig.h"

#include <cctype>
#include <cstdio>
#include <strings.h>

namespace Kovan::Bootstrap
{
  namespace
  {
    // Stays UNKNOWN until SetProjectTypeFromGameName runs.
    constinit int gloProject = TProjet::UNKNOWN;
    // One more byte than the name may fill, so the project name always ends even
    // when a name of SizeMaxGameName characters or more was given.
    constinit char _ProjectName_[SizeMaxGameName + 1] = {};
    constinit char _ProjectDataRelativePath_[SizeMaxDataRelativePath] = {};
    constinit char _ProjectBinRelativePath_[SizeMaxBinRelativePath] = {};
    constinit char _ModRelativePath_[SizeMaxModRelativePath] = {};
  }

  void SetProjectTypeFromGameName(const char* parGameName)
  {
    if (parGameName == nullptr)
      parGameName = "";
    // Copies and upper-cases up to SizeMaxGameName characters, including the terminator when it
    // comes sooner; a longer name is cut and ends on the extra zero byte.
    for (int i = 0; i < SizeMaxGameName; ++i)
    {
      _ProjectName_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(parGameName[i])));
      if (parGameName[i] == '\0')
        break;
    }
    // The paths keep the name's original case, and snprintf cuts them to fit the buffer.
    std::snprintf(_ProjectDataRelativePath_, sizeof(_ProjectDataRelativePath_), "..\\..\\%s\\Data\\", parGameName);
    std::snprintf(_ProjectBinRelativePath_, sizeof(_ProjectBinRelativePath_), "..\\..\\%s\\Bin\\", parGameName);
    // The comparison ignores case: one fixed name selects FELDRUN, and every other name, the empty
    // one included, selects MORVANE.
    gloProject = strcasecmp(parGameName, "Feldrun") == 0 ? TProjet::FELDRUN : TProjet::MORVANE;
  }

  TProjet::Type GetProjectType() { return static_cast<TProjet::Type>(gloProject); }
  TProjet::Type GetProjectTypeNoCheck() { return static_cast<TProjet::Type>(gloProject); }
  const char* GetProjectName() { return _ProjectName_; }
  const char* GetProjectDataRelativePath() { return _ProjectDataRelativePath_; }
  const char* GetProjectBinRelativePath() { return _ProjectBinRelativePath_; }

  void SetModPath(const char* parPath)
  {
    // A null path clears the mod path to an empty string.
    std::snprintf(_ModRelativePath_, sizeof(_ModRelativePath_), "%s", parPath == nullptr ? "" : parPath);
  }
  const char* GetModPath() { return _ModRelativePath_; }
}
