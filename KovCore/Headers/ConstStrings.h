// The constant names shared by the core's file-level code: platform folders, the 36
// well-known file extensions, mounting points and file names. Built once at core
// start-up; building it fixes those extensions as the dictionary's first entries, in
// the case written here. Read-only afterwards, so readers need no lock.
#pragma once

#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan::ConstStrings
{
  class TConstStrings
  {
  public:
    TConstStrings();
    ~TConstStrings() = default;
    TConstStrings(const TConstStrings&) = delete;
    TConstStrings& operator=(const TConstStrings&) = delete;

    // Null before ConstStrings::Startup and after ConstStrings::Cleanup.
    static TConstStrings* Instance();

    const estring FDollar;
    const estring FSoundPostfix;
    const estring FLinux;
    const estring FMacOS;
    const estring FPC;

    const TFileExtension FTGA;
    const TFileExtension FTGV;
    const TFileExtension FPNG;
    const TFileExtension FFileID;
    const TFileExtension FSourceFileId;
    const TFileExtension FASE2KdfBin;
    const TFileExtension FKDF;
    const TFileExtension FCG;
    const TFileExtension FCUBE;
    const TFileExtension FR32;
    const TFileExtension FIFF;
    const TFileExtension FSFormat;
    const TFileExtension FESS;
    const TFileExtension FEDAT;
    const TFileExtension FSDAT;
    const TFileExtension FDAT;
    const TFileExtension FBAF;
    const TFileExtension FNEU3;
    const TFileExtension FKDFBINDEBUG;
    const TFileExtension FTRUEKDFBIN;
    const TFileExtension FGLADKDFBINDEBUG;
    const TFileExtension FBOOBS;
    const TFileExtension Fkdfbin;
    const TFileExtension FDico;
    const TFileExtension FCompiledPython;
    const TFileExtension FKdt;
    const TFileExtension FUVKdt;
    const TFileExtension FVID;
    const TFileExtension FDLC;
    const TFileExtension FWMV;
    const TFileExtension FWEBM;
    const TFileExtension FMKV;
    const TFileExtension FEXR;
    // The wildcard of TFileExtension::Matches.
    const TFileExtension FAllExtension;
    const TFileExtension FTGV_PC;
    const TFileExtension FTGV_MacOS;

    const TMountingPoint FLocalShotDir;
    const TMountingPoint FLocalDataDir;
    const TMountingPoint FLocalSaveDir;
    // No mounting point.
    const TMountingPoint FZidePackNotPatchableMountingPoint;
    const TMountingPoint FZidePackPatchableMountingPoint;
    const TMountingPoint FMapDatMountingPoint;
    const TMountingPoint FVirtualDataMountingPoint;

    const TFileName FDefaultTextureName;
    const TFileName FMeshObject;
    const TFileName FConstStringsFileName;
  };

  extern TConstStrings* sConstStrings;

  // Called by the core start-up and clean-up only: after the extension dictionary
  // starts; cleaned up before it.
  void Startup();
  void Cleanup();
}
