// Interned file extensions: TFileExtension is the index of an entry of one
// process-wide, case-insensitive dictionary that keeps each extension as first given,
// so tga, TGA and .Tga are one value that prints in the case first seen.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainersString.h"

namespace Kovan
{
  class TFileExtension
  {
  public:
    using dico_type = TStringFastHashMap<estring, int, CASE_INSENSITIVE>;
    using names_type = evector<estring>;

    // None: no extension.
    TFileExtension() noexcept : FIndexExtension(-1) {}
    // Interns the text without one leading '.'; "" and "." give none.
    // Throws std::bad_alloc when memory runs out.
    explicit TFileExtension(const estring& parText);
    explicit TFileExtension(const estringslice& parText);

    bool empty() const noexcept { return FIndexExtension < 0; }
    int _Index() const noexcept { return FIndexExtension; }
    bool operator==(const TFileExtension& parOther) const noexcept { return FIndexExtension == parOther.FIndexExtension; }
    bool operator!=(const TFileExtension& parOther) const noexcept { return FIndexExtension != parOther.FIndexExtension; }
    // None equals only an empty (or null) text; otherwise the stored text compared
    // ignoring case with the text as given (a leading '.' makes it differ).
    bool operator==(const char* parFileExtensionNoCase) const;
    // Equal, or parOther is the wildcard "*". Not symmetric.
    bool Matches(const TFileExtension& parOther) const;

    // The stored text (sharing its body), empty for none.
    estring ToString() const;
    // "." and the stored text, empty for none.
    estring ToStringWithDot() const;
    // Write the text (after a '.' for the second) and a NUL, never more than
    // parSize bytes: a text that does not fit is cut at a UTF-8 character boundary.
    // Return the bytes written without the NUL; none writes "" and returns 0.
    size_t ToCString(char* parBuffer, size_t parSize) const;
    size_t ToCStringWithDot(char* parBuffer, size_t parSize) const;

    static CSHandle::TCriticalSection* GetCriticalSection() noexcept;
    static dico_type* GetDicoExtension() noexcept;
    static names_type* GetExtensionName() noexcept;

  private:
    static int Intern_(const char* parText, size_t parLength, const estring* parWholeStringIFP);

    int32_t FIndexExtension;
  };

  // Called by the core start-up and clean-up only: after the path table starts and
  // before the constant strings; cleaned up before the path table.
  void FileExtensions_Startup();
  void FileExtensions_Cleanup();
}
