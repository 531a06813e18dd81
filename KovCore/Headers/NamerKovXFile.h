// Mesh file names. The last component of a mesh name may carry two suffixes: an
// element ('$' or a backquote, then the element's name) and a level of detail (the
// letters lod in any case and one digit), as in 'Units/T34$Turretlod2'. A namer takes
// any such name, with or without extension, element or level, and derives the file
// without element (with and without level 0), the file with its element, and the file
// with its element at level 0.
#pragma once
#include "KovCore/Headers/FileSystemPath.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  class TNamerKovXFile
  {
  public:
    TNamerKovXFile() {}
    // The name's extension, if any, is cut first.
    explicit TNamerKovXFile(const TFileName& parFileNameWithOrWithoutLod);
    ~TNamerKovXFile() {}

    // The last component is at least four characters long and its fourth-, third- and
    // second-last are l, o, d in any case.
    static bool FileNameHasLod(const TFileName& parFileNameNoExtension);
    static TFileName RemoveLodIFN(const TFileName& parFileNameNoExtension);
    // Adds "lod" and the level, or replaces the level of a name that has one (keeping
    // its spelling of lod). Levels are 0 to 9.
    static TFileName AddLodIFN(const TFileName& parFileNameNoExtension, int parLod);
    static bool HasElement(const TFileName& parFileNameElementWithOrWithoutLod);
    static TFileName GetFileName(const TFileName& parFileNameElementWithOrWithoutLod);
    static TFileName GetFileNameLod(const TFileName& parFileNameElementWithOrWithoutLod);
    static TFileName GetFileNameElementLod(const TFileName& parFileNameElementWithOrWithoutLod);
    // The file without element at level 0 with the generated mesh extension.
    static TFileName GetFileNameLodExtension(const TFileName& parFileNameElementWithOrWithoutLod);
    // Ask the virtual file system, which must exist: the name as given, or the mesh's
    // generated file.
    static bool FileLodExist(const TFileName& parFileName);
    static bool MeshExist(const TFileName& parFileNameNoExtension);

    // A different name derives all the names again.
    void SetFileNameElementLod(const TFileName& parFileNameNoExtension);
    void Parse();
    // Always true; the message is emptied.
    bool ParseTolerant_ROK(estring& parErrorMessage);
    TFileName FileNameLodExtension() const;

    bool FIsElement = false;
    bool FIsGroup = false;
    bool FIsObject = false; // the element separator is the backquote
    bool FParsed = false;
    estring FElementName;
    TFileName FFileNameLod;        // FFileName with "lod0"
    TFileName FFileNameElement;    // with its element, without level
    TFileName FFileName;           // without element and level
    TFileName FFileNameElementLod; // with its element at level 0

  private:
    void ParseElement();
  };
}
