/*
 * Holds one shared set of constant names, paths and file extensions. Startup builds it on the
 * heap, Instance returns it, and Cleanup deletes it and resets the pointer. Instance therefore
 * gives null before Startup and after Cleanup.
 */
#include "KovCore/Headers/ConstStrings.h"

#include "KovCore/Headers/FileUtils.h"

namespace Kovan::ConstStrings
{
  TConstStrings* sConstStrings = nullptr;

  namespace
  {
    // Wraps a narrow literal in a TFileExtension for the initializer list.
    TFileExtension Ext_(const char* parText) { return TFileExtension(estring(parText)); }
  }

  // Members are built in declaration order: the extensions take the dictionary's
  // indices 0 to 35 in this order, and "ini" of the last file name takes 36.
  TConstStrings::TConstStrings()
    : FDollar("$"), FSoundPostfix("_Sound"), FLinux("Linux"), FMacOS("MacOS"), FPC("PC"), FTGA(Ext_("tga")), FTGV(Ext_("tgv")), FPNG(Ext_("png")),
      FFileID(Ext_("FileID")), FSourceFileId(Ext_("SourceFileId")), FASE2KdfBin(Ext_("Ase2KdfBin")), FKDF(Ext_("kdf")), FCG(Ext_("cg")),
      FCUBE(Ext_("cube")), FR32(Ext_("R32")), FIFF(Ext_("IFF")), FSFormat(Ext_("SFormat")), FESS(Ext_("ess")), FEDAT(Ext_("edat")),
      FSDAT(Ext_("sdat")), FDAT(Ext_("dat")), FBAF(Ext_("baf")), FNEU3(Ext_("Neu3")), FKDFBINDEBUG(Ext_("KdfBin_debug")),
      FTRUEKDFBIN(Ext_("TrueKdfBin")), FGLADKDFBINDEBUG(Ext_("cpp.ZideKDFBinDebug")), FBOOBS(Ext_("boobs")), Fkdfbin(Ext_("kdfbin")),
      FDico(Ext_("dic")), FCompiledPython(Ext_("xyz")), FKdt(Ext_("Kdt")), FUVKdt(Ext_("UVKdt")), FVID(Ext_("vid")), FDLC(Ext_("dlc")),
      FWMV(Ext_("wmv")), FWEBM(Ext_("webm")), FMKV(Ext_("mkv")), FEXR(Ext_("exr")), FAllExtension(Ext_("*")), FTGV_PC(Ext_("tgv_pc")),
      FTGV_MacOS(Ext_("tgv_macos")), FLocalShotDir("LocalShotDir"), FLocalDataDir("LocalDataDir"), FLocalSaveDir("LocalSaveDir"),
      FZidePackNotPatchableMountingPoint(), FZidePackPatchableMountingPoint(), FMapDatMountingPoint("MapDat"),
      FVirtualDataMountingPoint("VirtualData"), FDefaultTextureName("CommonData:Assets/2D/Misc/ToutBlanc.tga"), FMeshObject("mesh"),
      FConstStringsFileName(FileUtils::GetGameDataMountingPoint(), TFileNameWithoutMountingPoint("Generation/ConstStrings.ini"))
  {
  }

  TConstStrings* TConstStrings::Instance() { return sConstStrings; }

  // Must run before any use that dereferences Instance's result; the constructor also asks
  // FileUtils for the game data mounting point.
  void Startup() { sConstStrings = new TConstStrings(); }

  void Cleanup()
  {
    delete sConstStrings;
    // Resetting to null means later Instance calls see null rather than a deleted object. A second
    // Cleanup then deletes null, which does nothing.
    sConstStrings = nullptr;
  }
}
