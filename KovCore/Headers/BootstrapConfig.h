// Bootstrap: which game project the program runs as, the project's relative data
// and bin folders and the modification folder. Set once at launch, read afterwards;
// plain static state that needs no core start-up.
#pragma once

namespace Kovan::Bootstrap
{
  namespace TProjet
  {
    enum Type : int
    {
      UNKNOWN = 0,
      FELDRUN = 2,
      MORVANE = 3,
      Length = 4,
    };
  }

  inline constexpr int SizeMaxGameName = 32;
  inline constexpr int SizeMaxDataRelativePath = 64;
  inline constexpr int SizeMaxBinRelativePath = 64;
  inline constexpr int SizeMaxModRelativePath = 64;

  // Upper-cases the name into the project name, derives the relative folders
  // "..\..\<name>\Data\" and "..\..\<name>\Bin\" and picks the project type.
  void SetProjectTypeFromGameName(const char* parGameName);
  TProjet::Type GetProjectType();
  TProjet::Type GetProjectTypeNoCheck();
  // Never null; empty until a game name was set.
  const char* GetProjectName();
  const char* GetProjectDataRelativePath();
  const char* GetProjectBinRelativePath();
  // Kept up to 63 characters.
  void SetModPath(const char* parPath);
  const char* GetModPath();
}
