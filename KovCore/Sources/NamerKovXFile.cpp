/*
 * Derives a set of related names for a mesh file from one given name. The constructor strips the
 * extension, forces a lod0 suffix onto the last component and parses the result. Parsing removes
 * that suffix again and splits the rest at the first '$' or '`' into a file part and an element
 * name. It then rebuilds the file part with "lod0". The static Get helpers each build a temporary
 * namer and return one derived field, and FParsed keeps a name that is already parsed from being
 * parsed again.
 */
#include "KovCore/Headers/NamerKovXFile.h"

#include "KovCore/Headers/ConstStrings.h"
#include "KovCore/Headers/VirtualFileSystem.h"

namespace Kovan
{
  namespace
  {
    // Drops the mounting point, then keeps what follows the last '/'; a name without '/' comes
    // back whole.
    estring LastComponent_(const TFileName& parName)
    {
      const estring path = parName.ToStringNoMountingPoint();
      const size_t slash = path.rfind('/');
      return slash == estring::npos ? path : path.MidEnd(slash + 1);
    }

    char Lower_(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

    // Without its extension: the same directories, the last component cut before its last '.'.
    TFileName WithoutExtension_(const TFileName& parName)
    {
      if (parName.empty() || !parName.HasExtension())
        return parName;
      return TFileName(parName.JustDirectory(), parName.JustNameWithoutExtension());
    }
  }

  TNamerKovXFile::TNamerKovXFile(const TFileName& parFileNameWithOrWithoutLod) { SetFileNameElementLod(WithoutExtension_(parFileNameWithOrWithoutLod)); }

  // True when the last component ends in "lod", in any case, followed by exactly one more
  // character, e.g. "treeLOD2"; components shorter than four characters never match.
  bool TNamerKovXFile::FileNameHasLod(const TFileName& parFileNameNoExtension)
  {
    const estring last = LastComponent_(parFileNameNoExtension);
    const size_t n = last.size();
    if (n < 4)
      return false;
    const char* text = last.c_str();
    return Lower_(text[n - 4]) == 'l' && Lower_(text[n - 3]) == 'o' && Lower_(text[n - 2]) == 'd';
  }

  // The suffix checked on the last component is also the end of the full text, so cutting four
  // characters removes it: "a/treelod2" becomes "a/tree".
  TFileName TNamerKovXFile::RemoveLodIFN(const TFileName& parFileNameNoExtension)
  {
    if (!FileNameHasLod(parFileNameNoExtension))
      return parFileNameNoExtension;
    const estring text = parFileNameNoExtension.ToString();
    return TFileName(text.Left(text.size() - 4));
  }

  // Appends "lodX" when no suffix is present, then overwrites the final character with the digit.
  // So "tree" with 0 becomes "treelod0", and "treelod3" with 0 also becomes "treelod0". An empty
  // name stays empty.
  TFileName TNamerKovXFile::AddLodIFN(const TFileName& parFileNameNoExtension, int parLod)
  {
    if (parFileNameNoExtension.empty())
      return parFileNameNoExtension;
    const TFileName withLod = FileNameHasLod(parFileNameNoExtension) ? parFileNameNoExtension : parFileNameNoExtension + estring("lodX");
    const estring text = withLod.ToString();
    estring replaced = text.Left(text.size() - 1);
    replaced += static_cast<char>('0' + parLod);
    return TFileName(replaced);
  }

  bool TNamerKovXFile::HasElement(const TFileName& parFileNameElementWithOrWithoutLod)
  {
    return parFileNameElementWithOrWithoutLod.ToString().find_first_of("$`") != estring::npos;
  }

  TFileName TNamerKovXFile::GetFileName(const TFileName& parFileNameElementWithOrWithoutLod) { return TNamerKovXFile(parFileNameElementWithOrWithoutLod).FFileName; }

  TFileName TNamerKovXFile::GetFileNameLod(const TFileName& parFileNameElementWithOrWithoutLod)
  {
    return TNamerKovXFile(parFileNameElementWithOrWithoutLod).FFileNameLod;
  }

  TFileName TNamerKovXFile::GetFileNameElementLod(const TFileName& parFileNameElementWithOrWithoutLod)
  {
    return TNamerKovXFile(parFileNameElementWithOrWithoutLod).FFileNameElementLod;
  }

  TFileName TNamerKovXFile::GetFileNameLodExtension(const TFileName& parFileNameElementWithOrWithoutLod)
  {
    return TNamerKovXFile(parFileNameElementWithOrWithoutLod).FileNameLodExtension();
  }

  bool TNamerKovXFile::FileLodExist(const TFileName& parFileName) { return TVirtualFileSystem::Instance()->FileExist(parFileName); }

  // Looks for the parsed name's lod0 form followed by the FASE2KdfBin ending.
  bool TNamerKovXFile::MeshExist(const TFileName& parFileNameNoExtension)
  {
    return TVirtualFileSystem::Instance()->FileExist(GetFileNameLodExtension(parFileNameNoExtension));
  }

  // Skips the work when this exact name is already parsed; otherwise the stored name always
  // carries a lod0 suffix.
  void TNamerKovXFile::SetFileNameElementLod(const TFileName& parFileNameNoExtension)
  {
    if (FParsed && parFileNameNoExtension == FFileNameElementLod)
      return;
    FFileNameElementLod = AddLodIFN(parFileNameNoExtension, 0);
    // A new name: the derived names follow it.
    FParsed = false;
    Parse();
  }

  void TNamerKovXFile::Parse()
  {
    estring message;
    ParseTolerant_ROK(message);
  }

  // Always succeeds and leaves the message empty.
  bool TNamerKovXFile::ParseTolerant_ROK(estring& parErrorMessage)
  {
    parErrorMessage = estring();
    if (!FParsed)
    {
      FFileNameElement = RemoveLodIFN(FFileNameElementLod);
      ParseElement();
      FFileNameLod = FFileName.empty() ? FFileName : FFileName + estring("lod0");
      FParsed = true;
    }
    return true;
  }

  // Example: "rock`chunk" gives file name "rock" and element "chunk", and is marked as an object
  // because the separator is '`'; with '$' it is an element but not an object. Text with no
  // separator clears the element fields.
  void TNamerKovXFile::ParseElement()
  {
    const estring text = FFileNameElement.ToString();
    const size_t separator = text.find_first_of("$`");
    if (separator == estring::npos)
    {
      FElementName = estring();
      FIsElement = false;
      FIsGroup = false;
      FIsObject = false;
      FFileName = TFileName(text);
      return;
    }
    FElementName = text.MidEnd(separator + 1);
    FIsElement = true;
    FIsObject = text.c_str()[separator] == '`';
    FFileName = TFileName(text.Left(separator));
  }

  TFileName TNamerKovXFile::FileNameLodExtension() const { return FFileNameLod + ConstStrings::TConstStrings::Instance()->FASE2KdfBin; }
}
