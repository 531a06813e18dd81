// Brings up the interned-name tables (token universes, the path component table and
// the file-extension dictionary) over the string scope, in the core start-up's order,
// for the life of one object, and tears them down in the reverse order.
#pragma once
#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/PathIndex.h"
#include "TestSupport/KovStringTestScope.h"

namespace Kovan::Testing
{
  class TCoreTablesScope
  {
  public:
    TCoreTablesScope()
    {
      FastTokens_FillAllowedChars();
      FastTokens_Startup();
      PathIndex_Startup();
      FileExtensions_Startup();
    }
    ~TCoreTablesScope()
    {
      FileExtensions_Cleanup();
      PathIndex_Cleanup();
      FastTokens_Cleanup();
    }
    TCoreTablesScope(const TCoreTablesScope&) = delete;
    TCoreTablesScope& operator=(const TCoreTablesScope&) = delete;

  private:
    TKovStringScope FStrings;
  };
}
