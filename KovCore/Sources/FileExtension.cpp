/*
 * Stores each file extension's text once in a process-wide table, so a TFileExtension holds only
 * an int index into it. FileExtensions_Startup creates the lock, the dictionary from text to index
 * and the name vector, and FileExtensions_Cleanup deletes them. Between those two calls Intern_
 * strips one leading dot, looks the text up under the lock and appends a new name when it is
 * absent, so indexes are assigned densely in first-use order. Comparison and ToString read the
 * name vector under the same lock, and Matches treats an interned "*" as matching any extension.
 */
#include "KovCore/Headers/FileExtension.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "KovCore/Headers/Exception.h"
#include "KovCore/Headers/FastToken.h"

namespace Kovan
{
  namespace
  {
    // Created by FileExtensions_Startup and deleted by FileExtensions_Cleanup; null outside that
    // span, which Intern_ checks.
    CSHandle::TCriticalSection* sFileExtensionCriticalSection = nullptr;
    // Maps an extension's text, stored without its leading dot, to its index in
    // sFileExtensionNames.
    TFileExtension::dico_type* sFileExtensionDico = nullptr;
    // Entry i is the text of the extension whose FIndexExtension is i; entries are only ever
    // appended.
    TFileExtension::names_type* sFileExtensionNames = nullptr;
    // The wildcard "*", interned on its first use by Matches. Kept beside the
    // dictionary and forgotten with it, so an index never outlives its dictionary.
    std::atomic<int> sStarExtensionIndex{-2};

    // Copies up to parSize - 1 bytes of the text, cut at a character boundary, and a NUL.
    size_t CopyBounded_(char* parBuffer, size_t parSize, const char* parText, size_t parLength) noexcept
    {
      // A zero-size buffer has no room even for the NUL, so nothing is written and 0 is returned.
      if (parSize == 0)
        return 0;
      // Keeps at most parSize - 1 bytes, so index n is always free for the NUL; e.g. parSize 4 and
      // "jpeg" keeps at most "jpe".
      const size_t n = FastTokenCutAtCharBoundary_(parText, parLength, parSize - 1);
      if (n != 0)
        std::memcpy(parBuffer, parText, n);
      parBuffer[n] = '\0';
      return n;
    }
  }

  // Must run before any TFileExtension is built from text; resetting the star cache keeps an index
  // from an earlier startup away from the fresh dictionary.
  void FileExtensions_Startup()
  {
    sStarExtensionIndex.store(-2, std::memory_order_relaxed);
    sFileExtensionCriticalSection = new CSHandle::TCriticalSection(4000);
    sFileExtensionDico = new TFileExtension::dico_type();
    sFileExtensionNames = new TFileExtension::names_type();
  }

  // Resets the star cache first, then deletes and nulls each global, after which Intern_ throws
  // until startup runs again.
  void FileExtensions_Cleanup()
  {
    sStarExtensionIndex.store(-2, std::memory_order_relaxed);
    delete sFileExtensionCriticalSection;
    sFileExtensionCriticalSection = nullptr;
    delete sFileExtensionDico;
    sFileExtensionDico = nullptr;
    delete sFileExtensionNames;
    sFileExtensionNames = nullptr;
  }

  CSHandle::TCriticalSection* TFileExtension::GetCriticalSection() noexcept { return sFileExtensionCriticalSection; }
  TFileExtension::dico_type* TFileExtension::GetDicoExtension() noexcept { return sFileExtensionDico; }
  TFileExtension::names_type* TFileExtension::GetExtensionName() noexcept { return sFileExtensionNames; }

  // Returns -1, the empty extension, for empty text or a lone "."; otherwise the index of the text
  // after at most one leading dot.
  int TFileExtension::Intern_(const char* parText, size_t parLength, const estring* parWholeStringIFP)
  {
    if (parLength == 0 || (parLength == 1 && parText[0] == '.'))
      return -1;
    // Dropping the dot also drops parWholeStringIFP, since that string still holds the dot and
    // would be looked up and stored with it; e.g. ".png" is looked up and stored as "png".
    if (parText[0] == '.')
    {
      ++parText;
      --parLength;
      parWholeStringIFP = nullptr;
    }
    if (sFileExtensionCriticalSection == nullptr)
      throw EException(estring("File extensions are not started"));
    TCriticalSectionScopeLock lock(*sFileExtensionCriticalSection);
    // On an empty dictionary the lookup is skipped and the text goes straight to insertion.
    if (!sFileExtensionDico->empty())
    {
      // The whole string's cached case-insensitive hash, else a hash of the bytes.
      const KovPair<estring, int>* found = parWholeStringIFP != nullptr
                                             ? sFileExtensionDico->FindDataIFP(*parWholeStringIFP)
                                             : sFileExtensionDico->FindDataIFP(KovPair<const char*, const char*>(parText, parText + parLength));
      if (found != nullptr)
        return found->second;
    }
    // The new index equals the vector's old size, so indexes run 0, 1, 2 in first-use order and
    // each is also the text's position in sFileExtensionNames.
    const estring key = parWholeStringIFP != nullptr ? *parWholeStringIFP : estring(parText, parLength);
    const int index = static_cast<int>(sFileExtensionNames->size());
    sFileExtensionNames->push_back(key);
    // If the dictionary insert throws, the name pushed above is popped, so the vector and
    // dictionary keep the same entries and no index is skipped.
    try
    {
      sFileExtensionDico->Insert_AssertNotInContainer(key, index);
    }
    catch (...)
    {
      sFileExtensionNames->pop_back();
      throw;
    }
    return index;
  }

  // Passes the estring as the whole string, so a dotless text is looked up and stored through it
  // directly.
  TFileExtension::TFileExtension(const estring& parText) : FIndexExtension(Intern_(parText.c_str(), parText.size(), &parText)) {}

  // A slice has no whole string, so lookup hashes its bytes and the stored key is built from them.
  TFileExtension::TFileExtension(const estringslice& parText) : FIndexExtension(Intern_(parText.data(), parText.size(), nullptr)) {}

  // An empty extension equals only null or ""; otherwise the stored text is compared with
  // strcasecmp, so "PNG" equals an extension interned from "png", while ".png" does not, since
  // stored texts carry no dot.
  bool TFileExtension::operator==(const char* parFileExtensionNoCase) const
  {
    if (empty())
      return parFileExtensionNoCase == nullptr || parFileExtensionNoCase[0] == '\0';
    if (parFileExtensionNoCase == nullptr)
      return false;
    TCriticalSectionScopeLock lock(*sFileExtensionCriticalSection);
    return ::strcasecmp((*sFileExtensionNames)[size_t(FIndexExtension)].c_str(), parFileExtensionNoCase) == 0;
  }

  // True for the same index or when parOther is the wildcard "*"; a wildcard on this side matches
  // only another wildcard, so the relation is one-way.
  bool TFileExtension::Matches(const TFileExtension& parOther) const
  {
    if (FIndexExtension == parOther.FIndexExtension)
      return true;
    // -2 means not yet interned; the acquire load pairs with the release store below.
    int star = sStarExtensionIndex.load(std::memory_order_acquire);
    if (star == -2)
    {
      // Two first uses at once intern the same text and store the same index.
      star = TFileExtension(estring("*")).FIndexExtension;
      sStarExtensionIndex.store(star, std::memory_order_release);
    }
    return parOther.FIndexExtension == star;
  }

  // Returns a copy taken under the lock, so the caller never holds a reference into the vector;
  // the empty extension yields an empty string.
  estring TFileExtension::ToString() const
  {
    if (empty())
      return estring();
    TCriticalSectionScopeLock lock(*sFileExtensionCriticalSection);
    return (*sFileExtensionNames)[size_t(FIndexExtension)];
  }

  // E.g. "png" gives ".png"; the empty extension gives "" rather than ".".
  estring TFileExtension::ToStringWithDot() const
  {
    if (empty())
      return estring();
    estring stored = ToString();
    estring result(".");
    result += stored;
    return result;
  }

  // Returns the bytes written, not counting the NUL.
  size_t TFileExtension::ToCString(char* parBuffer, size_t parSize) const
  {
    if (empty())
      return CopyBounded_(parBuffer, parSize, "", 0);
    const estring stored = ToString();
    return CopyBounded_(parBuffer, parSize, stored.c_str(), stored.size());
  }

  // Needs room for the dot and the NUL; below 2 bytes only the NUL, or nothing for size 0, is
  // written. E.g. size 4 and "png": '.' then CopyBounded_ with size 3 writes "pn" and the NUL,
  // returning 1 + 2 = 3.
  size_t TFileExtension::ToCStringWithDot(char* parBuffer, size_t parSize) const
  {
    if (empty() || parSize < 2)
      return CopyBounded_(parBuffer, parSize, "", 0);
    const estring stored = ToString();
    parBuffer[0] = '.';
    return 1 + CopyBounded_(parBuffer + 1, parSize - 1, stored.c_str(), stored.size());
  }
}
