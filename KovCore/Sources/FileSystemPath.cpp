/*
 * Represents paths as chains of shared, reference-counted nodes in a global conversion table; each
 * node holds one interned component index and a parent. Text is split on '/' or '\\', and each
 * piece is checked against is_allowed_array and folded: "." is dropped, ".." cancels the previous
 * component, and a final extension is interned through TFileExtension. TAbstractPath keeps only a
 * leaf node pointer and rebuilds index lists on demand, while TFileName and TDirectoryName add a
 * mounting point taken from text before the first ':'. Component texts are read under the table
 * lock. Several comparisons and the CRC64/MD5 text digests ignore letter case; index equality and
 * FastContributeToMD5CaseSensitive do not.
 */
#include "KovCore/Headers/FileSystemPath.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <strings.h>

#include "KovCore/Headers/CRC.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  namespace
  {
    // Returned by HashCaseInsensitive for a path with no node.
    constexpr uint32_t EMPTY_PATH_HASH_ = 515312u;

    // Every helper below goes through the global table, which must exist when they run.
    TPathIndexConversionTable& Table_() { return *sPathIndexConversionTable; }

    // Component texts are read under the table's lock: interning may move them.
    struct TTableLock_ : TCriticalSectionScopeLock
    {
      TTableLock_() : TCriticalSectionScopeLock(Table_().GetMutex()) {}
    };

    // Byte-wise tolower comparison, so only single-byte letters fold; the unsigned char casts keep
    // negative chars away from tolower.
    bool SameTextNoCase_(const estringslice& parLeft, const estringslice& parRight)
    {
      const size_t n = parLeft.size();
      if (n != parRight.size())
        return false;
      const char* a = parLeft.data();
      const char* b = parRight.data();
      for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
          return false;
      return true;
    }

    // Both separators are accepted on every platform.
    bool IsSeparator_(char c) { return c == '/' || c == '\\'; }

    // A name piece from outside text must stay in its folder: no separator, not "..".
    void CheckSinglePiece_(const char* parBegin, const char* parEnd)
    {
      for (const char* p = parBegin; p != parEnd; ++p)
        if (IsSeparator_(*p))
          throw EInvalidFileName(parBegin, parEnd);
      // Parsing also refuses forbidden bytes; a ".." left over, from ".." itself or from "..." as
      // ParseToken folds it, is refused too.
      const TPathIds ids = TPath::GetIdsFromString(TPath::range_type(parBegin, parEnd));
      for (const TPathIndex& id : ids)
        if (id == Table_().DotDot())
          throw EInvalidFileName(parBegin, parEnd);
    }

    // Appends bytes into a bounded buffer; the text is cut where it does not fit.
    struct TBoundedWriter_
    {
      char* FBuffer;
      size_t FSize;
      // Bytes written so far; Put keeps it at most FSize - 1, reserving one byte for the NUL.
      size_t FLength = 0;

      void Put(const char* parText, size_t parLength)
      {
        // A zero-size buffer receives nothing, and Finish writes no NUL into it either.
        if (FSize == 0)
          return;
        // room is what remains before the reserved NUL; e.g. FSize 8 and FLength 5 leave 2, so
        // "abc" is cut to "ab".
        const size_t room = FSize - 1 - FLength;
        const size_t n = std::min(room, parLength);
        std::memcpy(FBuffer + FLength, parText, n);
        FLength += n;
      }
      // Writes the NUL at FLength and returns the length without it; calling it twice is harmless,
      // as WithMountingPointC_ does.
      size_t Finish()
      {
        if (FSize != 0)
          FBuffer[FLength] = '\0';
        return FLength;
      }
    };
  }

  // --- refused bytes and the exception ---------------------------------------------

  namespace
  {
    // Marks every byte below 0x80 allowed, then clears NUL and the nine characters listed; bytes
    // 0x80 and above stay refused.
    constexpr std::array<uint8_t, 256> MakeAllowed_()
    {
      std::array<uint8_t, 256> table{};
      for (int i = 0; i < 0x80; ++i)
        table[size_t(i)] = 1;
      for (char c : {'\0', '"', '*', '/', ':', '<', '>', '?', '\\', '|'})
        table[static_cast<unsigned char>(c)] = 0;
      return table;
    }
    constexpr std::array<uint8_t, 256> ALLOWED_ = MakeAllowed_();
  }
  // Copies the constexpr table into a plain array, eight entries per KOV_ROW_, so it can be
  // indexed by an unsigned byte.
  const uint8_t is_allowed_array[256] = {
#define KOV_ROW_(i) ALLOWED_[i], ALLOWED_[i + 1], ALLOWED_[i + 2], ALLOWED_[i + 3], ALLOWED_[i + 4], ALLOWED_[i + 5], ALLOWED_[i + 6], ALLOWED_[i + 7]
    KOV_ROW_(0),   KOV_ROW_(8),   KOV_ROW_(16),  KOV_ROW_(24),  KOV_ROW_(32),  KOV_ROW_(40),  KOV_ROW_(48),  KOV_ROW_(56),
    KOV_ROW_(64),  KOV_ROW_(72),  KOV_ROW_(80),  KOV_ROW_(88),  KOV_ROW_(96),  KOV_ROW_(104), KOV_ROW_(112), KOV_ROW_(120),
    KOV_ROW_(128), KOV_ROW_(136), KOV_ROW_(144), KOV_ROW_(152), KOV_ROW_(160), KOV_ROW_(168), KOV_ROW_(176), KOV_ROW_(184),
    KOV_ROW_(192), KOV_ROW_(200), KOV_ROW_(208), KOV_ROW_(216), KOV_ROW_(224), KOV_ROW_(232), KOV_ROW_(240), KOV_ROW_(248),
#undef KOV_ROW_
  };

  // The message holds the raw piece converted by to_wstring, not the whole path.
  ewstring EInvalidFileName::CreateMessage(const char* parBegin, const char* parEnd)
  {
    std::wstring text = L"Invalid file name, forbidden characters. FileName = ";
    text += to_wstring(parBegin, size_t(parEnd - parBegin));
    return ewstring(text);
  }

  EInvalidFileName::EInvalidFileName(const char* parBegin, const char* parEnd) : EException(CreateMessage(parBegin, parEnd))
  {
    // FileNameAsString keeps at most its size minus one bytes plus a NUL, so a long name is cut.
    const size_t n = std::min(size_t(parEnd - parBegin), sizeof(FileNameAsString) - 1);
    std::memcpy(FileNameAsString, parBegin, n);
    FileNameAsString[n] = '\0';
  }

  EInvalidFileName::~EInvalidFileName() = default;

  // Equal indexes match at once without locking; otherwise both interned texts are compared
  // ignoring case under the table lock.
  bool EqualNoCase(TPathIndex parLeft, TPathIndex parRight)
  {
    if (parLeft == parRight)
      return true;
    TTableLock_ lock;
    return SameTextNoCase_(Table_()._GetStringSlice(parLeft), Table_()._GetStringSlice(parRight));
  }

  // --- parsing -----------------------------------------------------------------------

  namespace
  {
    // A ".." cancels the last real component; at the start, or after another "..", it is kept, so
    // "../.." stays two levels up. E.g. a, b then ".." gives a.
    void PushDotDot_(TPathIds& parIds)
    {
      const TPathIndex dotDot = Table_().DotDot();
      if (parIds.size() != 0 && parIds[parIds.size() - 1] != dotDot)
        parIds.pop_back();
      else
        parIds.push_back(dotDot);
    }
  }

  // Folds one piece between separators into parIds. Empty pieces, from "a//b" or a leading '/',
  // add nothing, so "/a" and "a" parse alike.
  void TPathParser::ParseToken(const char* parBegin, const char* parEnd, TPathIds& parIds)
  {
    const size_t length = size_t(parEnd - parBegin);
    if (length == 0)
      return;
    // Any refused byte rejects the whole piece, which is named in the exception.
    for (const char* p = parBegin; p != parEnd; ++p)
      if (is_allowed_array[static_cast<unsigned char>(*p)] == 0)
        throw EInvalidFileName(parBegin, parEnd);
    if (length == 1 && parBegin[0] == '.')
      return;
    if (length == 2 && parBegin[0] == '.' && parBegin[1] == '.')
    {
      PushDotDot_(parIds);
      return;
    }
    // Finds the last dot; the text after it is the extension.
    const char* dot = nullptr;
    for (const char* p = parEnd; p != parBegin;)
      if (*--p == '.')
      {
        dot = p;
        break;
      }
    if (dot == nullptr)
    {
      parIds.push_back(TPathIndex{Table_().StringToIndexAddIFN(TPath::range_type(parBegin, parEnd))});
      return;
    }
    // The extension is interned and glued back, so the component is rebuilt from the name part and
    // the stored extension. E.g. "photo.jpg" becomes "photo" + ".jpg", ".hidden" stays ".hidden",
    // and "a." has an empty extension and becomes "a".
    const estring extensionText(dot + 1, size_t(parEnd - dot - 1));
    const TFileExtension extension(extensionText);
    estring component(parBegin, size_t(dot - parBegin));
    component += extension.ToStringWithDot();
    // "..." loses its trailing dot and becomes "..": it climbs like "..".
    if (component == "..")
    {
      PushDotDot_(parIds);
      return;
    }
    if (component.empty())
      return;
    parIds.push_back(TPathIndex{Table_().StringToIndexAddIFN(component)});
  }

  // Folds ".." against the component before it, with the same rule as PushDotDot_, and rewrites
  // the path only when something was removed. Concatenate needs it because an appended part may
  // start with ".." that its own parse could not cancel.
  void TPathParser::Optimize(TPath& parPath)
  {
    const TPathIndex dotDot = Table_().DotDot();
    if (!parPath.ContainsToken(dotDot))
      return;
    const TPathIds ids = parPath.Ids();
    TPathIds kept;
    for (const TPathIndex& id : ids)
    {
      if (id == dotDot && kept.size() != 0 && kept[kept.size() - 1] != dotDot)
        kept.pop_back();
      else
        kept.push_back(id);
    }
    if (kept.size() != ids.size())
      parPath.SetIds(kept);
  }

  // Drops every refused byte, '/' and '\\' included, so the result is one piece rather than a
  // path; e.g. "a/b:c" becomes "abc".
  void TPathParser::RemoveInvalidCharsIFN(estring& parText)
  {
    std::string kept;
    for (size_t i = 0, n = parText.size(); i < n; ++i)
      if (is_allowed_array[static_cast<unsigned char>(parText[i])] != 0)
        kept += parText[i];
    if (kept.size() != parText.size())
      parText = kept.empty() ? estring() : estring(kept);
  }

  // --- TAbstractPath -------------------------------------------------------------------

  template <class P, class B>
  TAbstractPath<P, B>::TAbstractPath(const estringslice& parText, TPathIndexConversionTable&) : FPathNode(nullptr)
  {
    // Empty text leaves FPathNode null, which is the empty path; the table parameter is not read,
    // as Fill uses the global table.
    if (!parText.empty())
      Fill(range_type(parText.begin(), parText.end()));
  }

  template <class P, class B>
  TAbstractPath<P, B>::TAbstractPath(const range_type& parRange, TPathIndexConversionTable&) : FPathNode(nullptr)
  {
    if (parRange.first < parRange.second)
      Fill(parRange);
  }

  // The copy shares the node and adds one reference; relaxed order suffices because the source
  // already keeps the node alive.
  template <class P, class B>
  TAbstractPath<P, B>::TAbstractPath(const TAbstractPath& parOther) noexcept : FPathNode(parOther.FPathNode)
  {
    if (FPathNode != nullptr)
      FPathNode->FRefCount.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes the new reference before releasing the old one, so a node reachable from both is never
  // freed early; the same node on both sides returns at once.
  template <class P, class B>
  TAbstractPath<P, B>& TAbstractPath<P, B>::operator=(const TAbstractPath& parOther) noexcept
  {
    if (this == &parOther || FPathNode == parOther.FPathNode)
      return *this;
    if (parOther.FPathNode != nullptr)
      parOther.FPathNode->FRefCount.fetch_add(1, std::memory_order_relaxed);
    TPathNode* old = FPathNode;
    FPathNode = parOther.FPathNode;
    if (old != nullptr)
      Table_().DecNodeRef(old);
    return *this;
  }

  // Skips the release once the global table is gone, so paths destroyed after teardown do not
  // touch it.
  template <class P, class B>
  TAbstractPath<P, B>::~TAbstractPath()
  {
    if (FPathNode != nullptr && sPathIndexConversionTable != nullptr)
      Table_().DecNodeRef(FPathNode);
  }

  // Replaces the node without adding a reference to parNode, then releases the old node's
  // reference.
  template <class P, class B>
  void TAbstractPath<P, B>::AdoptNode_(TPathNode* parNode) noexcept
  {
    TPathNode* old = FPathNode;
    FPathNode = parNode;
    if (old != nullptr)
      Table_().DecNodeRef(old);
  }

  // Splits on every '/' or '\\' and feeds each piece, the last included, to P::ParseToken; e.g.
  // "a/./b/../c" yields a, c.
  template <class P, class B>
  typename TAbstractPath<P, B>::ids_type TAbstractPath<P, B>::GetIdsFromString(const range_type& parRange)
  {
    ids_type ids;
    const char* pieceBegin = parRange.first;
    for (const char* p = parRange.first; p != parRange.second; ++p)
      if (IsSeparator_(*p))
      {
        P::ParseToken(pieceBegin, p, ids);
        pieceBegin = p + 1;
      }
    P::ParseToken(pieceBegin, parRange.second, ids);
    return ids;
  }

  template <class P, class B>
  void TAbstractPath<P, B>::Fill(const range_type& parRange)
  {
    const ids_type ids = GetIdsFromString(parRange);
    SetIds(ids);
  }

  // Counts nodes up to but not including the parentless root, walking the whole chain on each
  // call.
  template <class P, class B>
  size_t TAbstractPath<P, B>::size() const noexcept
  {
    size_t count = 0;
    for (const TPathNode* node = FPathNode; node != nullptr && node->FParent != nullptr; node = node->FParent)
      ++count;
    return count;
  }

  // Appends after any ids already in outIds: it reserves count slots, then fills them from the
  // leaf backward so they come out root first.
  template <class P, class B>
  void TAbstractPath<P, B>::FillIds(ids_type& outIds) const
  {
    const size_t count = size();
    const size_t start = outIds.size();
    for (size_t i = 0; i < count; ++i)
      outIds.push_back(TPathIndex{0});
    size_t position = start + count;
    for (const TPathNode* node = FPathNode; node != nullptr && node->FParent != nullptr; node = node->FParent)
      outIds[--position] = node->FPathIndex;
  }

  template <class P, class B>
  typename TAbstractPath<P, B>::ids_type TAbstractPath<P, B>::Ids() const
  {
    ids_type ids;
    FillIds(ids);
    return ids;
  }

  // An empty list gives the null node, the empty path; otherwise the table finds or creates the
  // chain with a null starting parent.
  template <class P, class B>
  void TAbstractPath<P, B>::SetIds(const ids_type& parIds)
  {
    TPathNode* leaf = parIds.size() == 0 ? nullptr : Table_().GetOrCreatePathNodeChain(nullptr, parIds.Pointer(), parIds.size());
    AdoptNode_(leaf);
  }

  // Extends from the current node, so the new ids follow the existing components without folding.
  template <class P, class B>
  void TAbstractPath<P, B>::AppendIds(const ids_type& parIds)
  {
    if (parIds.size() == 0)
      return;
    AdoptNode_(Table_().GetOrCreatePathNodeChain(FPathNode, parIds.Pointer(), parIds.size()));
  }

  // Glues raw text onto the last component instead of adding a new one: the joined text is
  // interned and swapped in under the same parent. E.g. "dir/photo" with "_small" becomes
  // "dir/photo_small". The text is not split or folded.
  template <class P, class B>
  void TAbstractPath<P, B>::Append(const char* parText, size_t parLength)
  {
    TPathIndexConversionTable& table = Table_();
    uint32_t index;
    {
      TTableLock_ lock;
      estring joined = table[FPathNode->FPathIndex];
      joined += KovPair<const char*, const char*>(parText, parText + parLength);
      index = table.StringToIndexAddIFN(joined);
    }
    AdoptNode_(table.GetOrCreatePathNode(FPathNode->FParent, TPathIndex{index}));
  }

  template <class P, class B>
  void TAbstractPath<P, B>::Append(const char* parText)
  {
    Append(parText, std::strlen(parText));
  }

  // An empty this adopts the other's node as is. Otherwise the other's ids are appended and ".."
  // folded, so "a/b" + "../c" gives "a/c".
  template <class P, class B>
  void TAbstractPath<P, B>::Concatenate(const TAbstractPath& parOther)
  {
    if (parOther.empty())
      return;
    if (empty())
    {
      *this = parOther;
      return;
    }
    const ids_type ids = parOther.Ids();
    AppendIds(ids);
    P::Optimize(*this);
  }

  // Keeps a copy of this, becomes parOther, then appends the copy, so ".." at the join is folded
  // as in Concatenate.
  template <class P, class B>
  void TAbstractPath<P, B>::Prepend(const TAbstractPath& parOther)
  {
    if (parOther.empty())
      return;
    const TAbstractPath mine(*this);
    *this = parOther;
    Concatenate(mine);
  }

  // Position 0 is the first component from the root, reached by walking size() - 1 - parPosition
  // parents up from the leaf; e.g. a/b/c at position 0 walks 2 steps. The position must be below
  // size().
  template <class P, class B>
  uint32_t TAbstractPath<P, B>::operator[](size_t parPosition) const noexcept
  {
    size_t steps = size() - 1 - parPosition;
    const TPathNode* node = FPathNode;
    while (steps-- != 0)
      node = node->FParent;
    return node->FPathIndex.FIndex;
  }

  template <class P, class B>
  bool TAbstractPath<P, B>::ContainsToken(TPathIndex parIndex) const noexcept
  {
    for (const TPathNode* node = FPathNode; node != nullptr && node->FParent != nullptr; node = node->FParent)
      if (node->FPathIndex == parIndex)
        return true;
    return false;
  }

  // Text that was never interned can be in no path, so the check returns before the lookup could
  // add it.
  template <class P, class B>
  bool TAbstractPath<P, B>::ContainsToken(const estring& parText) const
  {
    TPathIndexConversionTable& table = Table_();
    if (!table.Contains(parText))
      return false;
    return ContainsToken(TPathIndex{table[parText]});
  }

  // Lengths first, then both chains are walked from the leaf together; equal indexes skip the text
  // comparison.
  template <class P, class B>
  bool TAbstractPath<P, B>::EqualNoCase(const TAbstractPath& parOther) const
  {
    if (size() != parOther.size())
      return false;
    TTableLock_ lock;
    const TPathNode* a = FPathNode;
    const TPathNode* b = parOther.FPathNode;
    for (; a != nullptr && a->FParent != nullptr; a = a->FParent, b = b->FParent)
      if (a->FPathIndex != b->FPathIndex && !SameTextNoCase_(Table_()._GetStringSlice(a->FPathIndex), Table_()._GetStringSlice(b->FPathIndex)))
        return false;
    return true;
  }

  // Orders component by component from the root, ignoring case. When one text is a
  // case-insensitive prefix of the other the shorter sorts first, and a path that is a prefix of
  // another sorts first. E.g. "a/B" < "a/bc" and "a" < "a/b".
  template <class P, class B>
  bool TAbstractPath<P, B>::operator<(const TAbstractPath& parOther) const
  {
    if (this == &parOther)
      return false;
    const ids_type mine = Ids();
    const ids_type theirs = parOther.Ids();
    TTableLock_ lock;
    const size_t common = std::min(mine.size(), theirs.size());
    for (size_t i = 0; i < common; ++i)
    {
      if (mine[i] == theirs[i])
        continue;
      const estringslice a = Table_()._GetStringSlice(mine[i]);
      const estringslice b = Table_()._GetStringSlice(theirs[i]);
      if (SameTextNoCase_(a, b))
        continue;
      const int cmp = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
      if (cmp != 0)
        return cmp < 0;
      return a.size() < b.size();
    }
    return mine.size() < theirs.size();
  }

  // Hashes only the leaf component's text, so "x/readme" and "y/readme" hash alike.
  template <class P, class B>
  uint32_t TAbstractPath<P, B>::HashCaseInsensitive() const
  {
    if (FPathNode == nullptr)
      return EMPTY_PATH_HASH_;
    TTableLock_ lock;
    const estringslice text = Table_()._GetStringSlice(FPathNode->FPathIndex);
    return uint32_t(HashStringCaseInsensitive(text.begin(), text.end()));
  }

  // Joins the texts of [parFirst, parLast) with the separator under one lock hold; an empty range
  // gives an empty string.
  template <class P, class B>
  estring TAbstractPath<P, B>::ToStringWithSeparator(const TPathIndex* parFirst, const TPathIndex* parLast, char parSeparator)
  {
    if (parFirst == parLast)
      return estring();
    std::string text;
    {
      TTableLock_ lock;
      for (const TPathIndex* p = parFirst; p != parLast; ++p)
      {
        if (p != parFirst)
          text += parSeparator;
        const estringslice slice = Table_()._GetStringSlice(*p);
        text.append(slice.data(), slice.size());
      }
    }
    return estring(text);
  }

  // Bounded form of the joiner: returns the length written, and a buffer that is too small ends
  // with a cut, NUL-ended prefix.
  template <class P, class B>
  size_t TAbstractPath<P, B>::ToCStringWithSeparator(char* parBuffer, size_t parSize, const TPathIndex* parFirst, const TPathIndex* parLast,
                                                       char parSeparator)
  {
    TBoundedWriter_ writer{parBuffer, parSize};
    TTableLock_ lock;
    for (const TPathIndex* p = parFirst; p != parLast; ++p)
    {
      if (p != parFirst)
        writer.Put(&parSeparator, 1);
      const estringslice slice = Table_()._GetStringSlice(*p);
      writer.Put(slice.data(), slice.size());
    }
    return writer.Finish();
  }

  template <class P, class B>
  estring TAbstractPath<P, B>::ToStringWithSeparator(char parSeparator) const
  {
    const ids_type ids = Ids();
    return ToStringWithSeparator(ids.Pointer(), ids.Pointer() + ids.size(), parSeparator);
  }

  template <class P, class B>
  size_t TAbstractPath<P, B>::ToCStringWithSeparator(char* parBuffer, size_t parSize, char parSeparator) const
  {
    const ids_type ids = Ids();
    return ToCStringWithSeparator(parBuffer, parSize, ids.Pointer(), ids.Pointer() + ids.size(), parSeparator);
  }

  // Feeds a fixed marker, then each component index as four little-endian bytes, leaf first; the
  // bytes are interned indexes, not texts, so the digest follows the table's numbering.
  template <class P, class B>
  void TAbstractPath<P, B>::FastContributeToMD5CaseSensitive(md5_state_t& parState) const
  {
    auto put = [&](uint32_t value) {
      const md5_byte_t bytes[4] = {md5_byte_t(value), md5_byte_t(value >> 8), md5_byte_t(value >> 16), md5_byte_t(value >> 24)};
      md5_append(&parState, bytes, 4);
    };
    put(0xFACAB0B0u);
    for (const TPathNode* node = FPathNode; node != nullptr && node->FParent != nullptr; node = node->FParent)
      put(node->FPathIndex.FIndex);
  }

  // Explicit instantiation emits every member above for this parser and builder pair.
  template class TAbstractPath<TPathParser, TPathBuilder>;

  // Every component but the prefix's last must match by index; the last is compared as a
  // case-insensitive text prefix. E.g. "a/do" is a prefix of "a/Docs/x", and the empty prefix
  // matches any path.
  bool IsPrefix(const TPath& parPrefix, const TPath& parPath)
  {
    if (parPrefix.empty())
      return true;
    if (parPath.empty())
      return false;
    const TPathIds prefix = parPrefix.Ids();
    const TPathIds path = parPath.Ids();
    if (path.size() < prefix.size())
      return false;
    const size_t last = prefix.size() - 1;
    for (size_t i = 0; i < last; ++i)
      if (prefix[i] != path[i])
        return false;
    TTableLock_ lock;
    const estringslice a = Table_()._GetStringSlice(prefix[last]);
    const estringslice b = Table_()._GetStringSlice(path[last]);
    return a.size() <= b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }

  // --- names without mounting point ----------------------------------------------------

  namespace
  {
    // The text without its trailing '/', '\\' and NUL bytes.
    TPath::range_type TrimDirectoryText_(const char* parBegin, const char* parEnd)
    {
      // E.g. "dir/sub//" becomes "dir/sub"; trailing NUL bytes are removed the same way.
      while (parEnd != parBegin && (IsSeparator_(parEnd[-1]) || parEnd[-1] == '\0'))
        --parEnd;
      return TPath::range_type(parBegin, parEnd);
    }

    // An empty range leaves the path empty instead of being parsed.
    void FillIFP_(TPath& parPath, const TPath::range_type& parRange)
    {
      if (parRange.first < parRange.second)
        parPath.Fill(parRange);
    }

    // The last component of the text after its first ':'; empty when the parse is.
    TPath LastComponentOf_(const estring& parText)
    {
      const char* begin = parText.c_str();
      const char* end = begin + parText.size();
      if (const char* colon = static_cast<const char*>(std::memchr(begin, ':', parText.size())))
        begin = colon + 1;
      const TPathIds ids = TPath::GetIdsFromString(TPath::range_type(begin, end));
      TPath last;
      if (ids.size() != 0)
      {
        // A trailing "..", as in "..", would climb out of the directory, so it is refused.
        if (ids[ids.size() - 1] == Table_().DotDot())
          throw EInvalidFileName(begin, end);
        TPathIds one;
        one.push_back(ids[ids.size() - 1]);
        last.SetIds(one);
      }
      return last;
    }
  }

  TFileNameWithoutMountingPoint::TFileNameWithoutMountingPoint(const char* parText)
  {
    // Null text gives the empty name.
    if (parText != nullptr)
      FillIFP_(*this, range_type(parText, parText + std::strlen(parText)));
  }
  TFileNameWithoutMountingPoint::TFileNameWithoutMountingPoint(const estring& parText)
  {
    FillIFP_(*this, range_type(parText.c_str(), parText.c_str() + parText.size()));
  }
  TFileNameWithoutMountingPoint::TFileNameWithoutMountingPoint(const estringslice& parText)
  {
    FillIFP_(*this, range_type(parText.begin(), parText.end()));
  }

  TFileNameWithoutMountingPoint::TFileNameWithoutMountingPoint(const TDirectoryName& parDirectory, const estring& parNameWithExtension)
    : TFileNameWithoutMountingPoint(TFileName(parDirectory, parNameWithExtension))
  {
  }

  TFileNameWithoutMountingPoint::TFileNameWithoutMountingPoint(const TDirectoryName& parDirectory, const estring& parName,
                                                               const TFileExtension& parExtension)
    : TFileNameWithoutMountingPoint(TFileName(parDirectory, parName, parExtension))
  {
  }

  // Trailing separators and NULs are trimmed before parsing.
  TDirectoryNameWithoutMountingPoint::TDirectoryNameWithoutMountingPoint(const char* parText)
  {
    if (parText != nullptr)
      FillIFP_(*this, TrimDirectoryText_(parText, parText + std::strlen(parText)));
  }
  TDirectoryNameWithoutMountingPoint::TDirectoryNameWithoutMountingPoint(const estring& parText)
  {
    FillIFP_(*this, TrimDirectoryText_(parText.c_str(), parText.c_str() + parText.size()));
  }
  TDirectoryNameWithoutMountingPoint::TDirectoryNameWithoutMountingPoint(const estringslice& parText)
  {
    FillIFP_(*this, TrimDirectoryText_(parText.begin(), parText.end()));
  }

  // Removes parCount components from the end; a count at or above the depth gives the empty path.
  // E.g. a/b/c with 2 gives a.
  void TDirectoryNameWithoutMountingPoint::Pop(unsigned parCount)
  {
    TPathIds ids = Ids();
    const size_t keep = parCount >= ids.size() ? 0 : ids.size() - parCount;
    TPathIds kept;
    for (size_t i = 0; i < keep; ++i)
      kept.push_back(ids[i]);
    SetIds(kept);
  }

  TFileNameWithoutMountingPoint operator+(const TFileNameWithoutMountingPoint& parLeft, const TFileNameWithoutMountingPoint& parRight)
  {
    TFileNameWithoutMountingPoint result(parLeft);
    result.Concatenate(parRight);
    return result;
  }

  TDirectoryNameWithoutMountingPoint operator+(const TDirectoryNameWithoutMountingPoint& parLeft, const TDirectoryNameWithoutMountingPoint& parRight)
  {
    TDirectoryNameWithoutMountingPoint result(parLeft);
    result.Concatenate(parRight);
    return result;
  }

  // --- mounting points -------------------------------------------------------------------

  namespace
  {
    // The mounting point before the first ':' (none when ':' is first or absent) and
    // the path range after it.
    TPath::range_type SplitMountingPoint_(const char* parBegin, const char* parEnd, TMountingPoint& outMountingPoint)
    {
      // Only the first ':' splits, so later colons stay in the path text, where ParseToken refuses
      // them.
      const char* colon = static_cast<const char*>(std::memchr(parBegin, ':', size_t(parEnd - parBegin)));
      if (colon == nullptr)
        return TPath::range_type(parBegin, parEnd);
      // ":x" leaves the mounting point as it was and parses "x" as the path.
      if (colon != parBegin)
        outMountingPoint = TMountingPoint(TMountingPoint::range_type(parBegin, colon));
      return TPath::range_type(colon + 1, parEnd);
    }

    // "MountingPoint:/" then the path, or the path alone.
    estring WithMountingPoint_(TMountingPoint parMountingPoint, const TPath& parPath, char parSeparatorAfterColon, char parSeparator)
    {
      estring text;
      if (!parMountingPoint.empty())
      {
        text = parMountingPoint.AsString();
        text += ':';
        text += parSeparatorAfterColon;
      }
      text += parPath.ToStringWithSeparator(parSeparator);
      return text;
    }

    // Always writes ":/" after the mounting point, whatever parSeparator is, unlike
    // WithMountingPoint_, which takes the separator after the colon.
    size_t WithMountingPointC_(char* parBuffer, size_t parSize, TMountingPoint parMountingPoint, const TPath& parPath, char parSeparator)
    {
      TBoundedWriter_ writer{parBuffer, parSize};
      if (!parMountingPoint.empty())
      {
        const estring& mountingPoint = parMountingPoint.AsString();
        writer.Put(mountingPoint.c_str(), mountingPoint.size());
        writer.Put(":/", 2);
      }
      // The NUL ends the prefix, so a buffer too small for the path still holds a valid string.
      writer.Finish();
      // When only the NUL byte remains, the path is skipped; otherwise the rest of the buffer goes
      // to the path writer and its count is added. E.g. size 10 and "data" give "data:/" (6),
      // leaving 4 bytes for 3 path bytes and the NUL.
      if (parSize == 0 || writer.FLength + 1 >= parSize)
        return writer.FLength;
      return writer.FLength + parPath.ToCStringWithSeparator(parBuffer + writer.FLength, parSize - writer.FLength, parSeparator);
    }

    // Case-insensitive order by text, with the shorter first when one is a prefix; returns
    // negative, zero or positive.
    int CompareMountingPoints_(TMountingPoint parLeft, TMountingPoint parRight)
    {
      const estring& a = parLeft.AsString();
      const estring& b = parRight.AsString();
      const int cmp = strncasecmp(a.c_str(), b.c_str(), std::min(a.size(), b.size()));
      if (cmp != 0)
        return cmp;
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
  }

  // --- TFileName -------------------------------------------------------------------------

  TFileName::TFileName(const char* parText)
  {
    if (parText != nullptr)
      FillIFP_(*this, SplitMountingPoint_(parText, parText + std::strlen(parText), FMountingPoint));
  }
  TFileName::TFileName(const estring& parText)
  {
    FillIFP_(*this, SplitMountingPoint_(parText.c_str(), parText.c_str() + parText.size(), FMountingPoint));
  }
  TFileName::TFileName(const estringslice& parText)
  {
    FillIFP_(*this, SplitMountingPoint_(parText.begin(), parText.end(), FMountingPoint));
  }

  // Keeps only the last component of parNameWithExtension, after any "mp:" part, so "x/y/z.txt"
  // adds just "z.txt"; TPath::operator= copies the path only, so the mounting point comes from the
  // initializer.
  TFileName::TFileName(const TDirectoryName& parDirectory, const estring& parNameWithExtension) : FMountingPoint(parDirectory.GetMountingPoint())
  {
    const TPath last = LastComponentOf_(parNameWithExtension);
    TPath::operator=(parDirectory);
    if (!last.empty())
      AppendIds(last.Ids());
  }

  // Appends only the component given by parFile.BackId(); parFile's mounting point is not used.
  TFileName::TFileName(const TDirectoryName& parDirectory, const TFileName& parFile) : FMountingPoint(parDirectory.GetMountingPoint())
  {
    TPath::operator=(parDirectory);
    TPathIds last;
    last.push_back(TPathIndex{parFile.BackId()});
    AppendIds(last);
  }

  // parName must be one piece, so separators and ".." are refused before the extension is added.
  // The combined text is then parsed, so "a" with an empty extension stays "a".
  TFileName::TFileName(const TDirectoryName& parDirectory, const estring& parName, const TFileExtension& parExtension)
    : FMountingPoint(parDirectory.GetMountingPoint())
  {
    CheckSinglePiece_(parName.c_str(), parName.c_str() + parName.size());
    estring text = parName;
    text += parExtension.ToStringWithDot();
    const TPathIds ids = GetIdsFromString(range_type(text.c_str(), text.c_str() + text.size()));
    TPath::operator=(parDirectory);
    AppendIds(ids);
  }

  // Drops the first parCount components and sets the new mounting point; a count at or above the
  // depth gives an empty path. E.g. "mp:a/b/c.txt" with 1 keeps "b/c.txt".
  TFileName TFileName::GetWithReplacedMountingPointAndRemovedFirstDirs(TMountingPoint parMountingPoint, unsigned parCount) const
  {
    const TPathIds ids = Ids();
    TPathIds kept;
    for (size_t i = parCount; i < ids.size(); ++i)
      kept.push_back(ids[i]);
    TFileName result;
    result.SetIds(kept);
    result.FMountingPoint = parMountingPoint;
    return result;
  }

  estring TFileName::ToString() const { return WithMountingPoint_(FMountingPoint, *this, '/', '/'); }
  size_t TFileName::ToCString(char* parBuffer, size_t parSize) const { return WithMountingPointC_(parBuffer, parSize, FMountingPoint, *this, '/'); }
  // The chosen separator also follows the colon, e.g. "mp:\\a\\b" with '\\'.
  estring TFileName::ToStringWithSeparator(char parSeparator) const { return WithMountingPoint_(FMountingPoint, *this, parSeparator, parSeparator); }
  size_t TFileName::ToCStringWithSeparator(char* parBuffer, size_t parSize, char parSeparator) const
  {
    return WithMountingPointC_(parBuffer, parSize, FMountingPoint, *this, parSeparator);
  }
  // Converts the '/'-separated text, mounting point included.
  ewstring TFileName::ToWString() const { return to_wstring(ToString()); }

  // Two bytes of the mounting point's token go in first, low byte first, then the path's indexes,
  // so the mounting point is part of the digest.
  void TFileName::FastContributeToMD5CaseSensitive(md5_state_t& parState) const
  {
    const uint16_t token = FMountingPoint._Data();
    const md5_byte_t bytes[2] = {md5_byte_t(token), md5_byte_t(token >> 8)};
    md5_append(&parState, bytes, 2);
    TPath::FastContributeToMD5CaseSensitive(parState);
  }

  // Orders by mounting point text first and compares paths only when the mounting points are
  // equal.
  bool TFileName::operator<(const TFileName& parOther) const
  {
    if (FMountingPoint != parOther.FMountingPoint)
      return CompareMountingPoints_(FMountingPoint, parOther.FMountingPoint) < 0;
    return TPath::operator<(parOther);
  }

  estring TFileName::LastComponentText_() const { return Table_()[TPathIndex{BackId()}]; }

  // A single component, whose parent is the root, gives an empty directory that still keeps the
  // mounting point.
  TDirectoryName TFileName::JustDirectory() const
  {
    TDirectoryName directory;
    directory.SetMountingPoint(FMountingPoint);
    if (!empty() && _PathNode()->FParent != Table_().RootNode())
    {
      TPathIds ids = Ids();
      ids.pop_back();
      directory.SetIds(ids);
    }
    return directory;
  }

  // Only the last component, with no mounting point; the empty name stays empty.
  TFileName TFileName::JustFileName() const
  {
    TFileName name;
    if (!empty())
    {
      TPathIds last;
      last.push_back(TPathIndex{BackId()});
      name.SetIds(last);
    }
    return name;
  }

  // Splits at the last dot: "a.tar.gz" gives "a.tar"; a name with no dot is returned whole.
  estring TFileName::JustNameWithoutExtension() const
  {
    const estring text = LastComponentText_();
    const size_t dot = text.rfind('.');
    return dot == estring::npos ? text : text.Left(dot);
  }

  // E.g. "a.tar.gz" gives "gz"; no dot gives the empty extension.
  TFileExtension TFileName::JustExtension() const
  {
    const estring text = LastComponentText_();
    const size_t dot = text.rfind('.');
    return dot == estring::npos ? TFileExtension() : TFileExtension(text.MidEnd(dot + 1));
  }

  // Uses find, so any dot counts, a leading one as in ".hidden" included.
  bool TFileName::HasExtension() const { return LastComponentText_().find('.') != estring::npos; }

  // Compares texts, not indexes, ignoring case; two empty extensions are equal.
  bool TFileName::IsExtensionEqual(const TFileExtension& parExtension) const
  {
    const estring text = LastComponentText_();
    const size_t dot = text.rfind('.');
    const estring mine = dot == estring::npos ? estring() : text.MidEnd(dot + 1);
    const estring theirs = parExtension.ToString();
    return mine.size() == theirs.size() && (mine.empty() || strncasecmp(mine.c_str(), theirs.c_str(), mine.size()) == 0);
  }

  // Same split as JustNameWithoutExtension and JustExtension, made with a single read of the last
  // component.
  void TFileName::ExtractFileNameNoExtensionAndExtension(estring& outFileNameNoExtension, TFileExtension& outFileExtension) const
  {
    const estring text = LastComponentText_();
    const size_t dot = text.rfind('.');
    if (dot == estring::npos)
    {
      outFileNameNoExtension = text;
      outFileExtension = TFileExtension();
      return;
    }
    outFileNameNoExtension = text.Left(dot);
    outFileExtension = TFileExtension(text.MidEnd(dot + 1));
  }

  // When the extension already matches, *this is returned. Otherwise the last component is rebuilt
  // as name plus new extension and parsed, so an empty extension leaves the bare name; result is
  // copied for its mounting point and its ids are replaced.
  TFileName TFileName::GetWithReplacedExtension(const TFileExtension& parExtension) const
  {
    if (parExtension == JustExtension())
      return *this;
    estring last = JustNameWithoutExtension();
    last += parExtension.ToStringWithDot();
    TFileName result(*this);
    TPathIds ids = Ids();
    ids.pop_back();
    const TPathIds parsed = GetIdsFromString(range_type(last.c_str(), last.c_str() + last.size()));
    for (const TPathIndex& id : parsed)
      ids.push_back(id);
    result.SetIds(ids);
    return result;
  }

  // parName must be one piece, and the current extension is kept; e.g. "dir/a.txt" with "b" gives
  // "dir/b.txt".
  TFileName TFileName::GetWithReplacedName(const estring& parName) const
  {
    CheckSinglePiece_(parName.c_str(), parName.c_str() + parName.size());
    estring text = parName;
    text += JustExtension().ToStringWithDot();
    TFileName result(*this);
    TPathIds ids = Ids();
    ids.pop_back();
    const TPathIds parsed = GetIdsFromString(range_type(text.c_str(), text.c_str() + text.size()));
    for (const TPathIndex& id : parsed)
      ids.push_back(id);
    result.SetIds(ids);
    return result;
  }

  void TFileName::InitFromDirectoryAsFileName(const TDirectoryName& parDirectory)
  {
    TPath::operator=(parDirectory);
    FMountingPoint = parDirectory.GetMountingPoint();
  }

  // --- TDirectoryName ----------------------------------------------------------------------

  TDirectoryName::TDirectoryName(const char* parText)
  {
    // The mounting point is split off first; only then are trailing separators of the path part
    // trimmed.
    if (parText != nullptr)
    {
      const range_type path = SplitMountingPoint_(parText, parText + std::strlen(parText), FMountingPoint);
      FillIFP_(*this, TrimDirectoryText_(path.first, path.second));
    }
  }
  TDirectoryName::TDirectoryName(const estring& parText)
  {
    const range_type path = SplitMountingPoint_(parText.c_str(), parText.c_str() + parText.size(), FMountingPoint);
    FillIFP_(*this, TrimDirectoryText_(path.first, path.second));
  }
  TDirectoryName::TDirectoryName(const estringslice& parText)
  {
    const range_type path = SplitMountingPoint_(parText.begin(), parText.end(), FMountingPoint);
    FillIFP_(*this, TrimDirectoryText_(path.first, path.second));
  }

  estring TDirectoryName::ToString() const { return WithMountingPoint_(FMountingPoint, *this, '/', '/'); }
  size_t TDirectoryName::ToCString(char* parBuffer, size_t parSize) const { return WithMountingPointC_(parBuffer, parSize, FMountingPoint, *this, '/'); }

  bool TDirectoryName::operator<(const TDirectoryName& parOther) const
  {
    if (FMountingPoint != parOther.FMountingPoint)
      return CompareMountingPoints_(FMountingPoint, parOther.FMountingPoint) < 0;
    return TPath::operator<(parOther);
  }

  // parIndex counts from the root; an index out of range gives an empty string.
  estring TDirectoryName::SubDirectory(size_t parIndex) const
  {
    if (parIndex >= size())
      return estring();
    return Table_()[TPathIndex{(*this)[parIndex]}];
  }

  // True only for a file strictly below this directory at any depth, with components compared
  // ignoring case; mounting points are not compared.
  bool TDirectoryName::ContainsFile(const TFileName& parFile) const
  {
    const TPathIds mine = Ids();
    const TPathIds theirs = parFile.Ids();
    if (theirs.size() <= mine.size())
      return false;
    for (size_t i = 0; i < mine.size(); ++i)
      if (!Kovan::EqualNoCase(mine[i], theirs[i]))
        return false;
    return true;
  }

  // A directory starts with itself and with the empty directory; mounting points are not compared.
  bool TDirectoryName::StartsWith(const TDirectoryName& parOther) const
  {
    const TPathIds mine = Ids();
    const TPathIds theirs = parOther.Ids();
    if (mine.size() < theirs.size())
      return false;
    for (size_t i = 0; i < theirs.size(); ++i)
      if (!Kovan::EqualNoCase(mine[i], theirs[i]))
        return false;
    return true;
  }

  // Same path and mounting point, now typed as a file name, so the last directory component
  // becomes the file's last component.
  TFileName TDirectoryName::AsFileName() const
  {
    TFileName name;
    name.InitFromDirectoryAsFileName(*this);
    return name;
  }

  void TDirectoryName::InitFromFileNameAsDirectory(const TFileName& parFile)
  {
    TPath::operator=(parFile);
    FMountingPoint = parFile.GetMountingPoint();
  }

  // Keeps this mounting point and ignores parOther's; ".." in parOther is folded.
  TDirectoryName TDirectoryName::GetConcatenatedWithIgnoreMountingPoint(const TDirectoryName& parOther) const
  {
    TDirectoryName result(*this);
    result.Concatenate(parOther);
    return result;
  }

  TFileName TDirectoryName::GetConcatenatedWithIgnoreMountingPoint(const TFileName& parOther) const
  {
    TFileName result = AsFileName();
    result.Concatenate(parOther);
    return result;
  }

  // --- composition -------------------------------------------------------------------------

  TFileName operator+(const TFileName& parLeft, const estring& parSuffix)
  {
    // A suffix with a separator forces a reparse of the whole text, mounting point included;
    // otherwise the suffix is glued onto the last component. E.g. "a/b" + ".bak" gives "a/b.bak",
    // while "a/b" + "/c" gives "a/b/c".
    if (parSuffix.find_first_of("/\\") != estring::npos)
    {
      estring text = parLeft.ToString();
      text += parSuffix;
      return TFileName(text);
    }
    // An empty name parses the suffix on its own.
    if (parLeft.empty())
      return TFileName(parSuffix);
    TFileName result(parLeft);
    if (!parSuffix.empty())
      result.Append(parSuffix.c_str(), parSuffix.size());
    return result;
  }

  // An empty name becomes the dotted extension alone, e.g. ".png"; an empty extension leaves the
  // name unchanged.
  TFileName operator+(const TFileName& parLeft, const TFileExtension& parExtension)
  {
    if (parLeft.empty())
      return TFileName(parExtension.ToStringWithDot());
    TFileName result(parLeft);
    if (!parExtension.empty())
    {
      const estring dotted = parExtension.ToStringWithDot();
      result.Append(dotted.c_str(), dotted.size());
    }
    return result;
  }

  TDirectoryName operator+(const TDirectoryName& parLeft, const TDirectoryName& parRight) { return parLeft.GetConcatenatedWithIgnoreMountingPoint(parRight); }
  TFileName operator+(const TDirectoryName& parLeft, const TFileName& parRight) { return parLeft.GetConcatenatedWithIgnoreMountingPoint(parRight); }
  TDirectoryName operator+(TMountingPoint parMountingPoint, const TDirectoryName& parDirectory) { return TDirectoryName(parMountingPoint, parDirectory); }

  TDirectoryName operator+(const TDirectoryName& parLeft, const estring& parSuffix)
  {
    if (parSuffix.empty())
      return parLeft;
    // With a separator, the whole text, mounting point included, is reparsed as a directory, so a
    // trailing '/' is trimmed.
    if (parSuffix.find_first_of("/\\") != estring::npos)
    {
      estring text = parLeft.ToString();
      text += parSuffix;
      return TDirectoryName(text);
    }
    // An empty directory has no component to glue to: the suffix names one.
    if (parLeft.empty())
      return TDirectoryName(parLeft.GetMountingPoint(), TDirectoryNameWithoutMountingPoint(parSuffix));
    TDirectoryName result(parLeft);
    result.Append(parSuffix.c_str(), parSuffix.size());
    return result;
  }

  // Rebuilds with an empty mounting point and the same path.
  TFileName StripMountingPointIFN(const TFileName& parName) { return TFileName(TMountingPoint(), parName); }
  TDirectoryName StripMountingPointIFN(const TDirectoryName& parName) { return TDirectoryName(TMountingPoint(), parName); }

  // Returns the text after the last dot, or an empty slice when there is none; e.g. "a.b.c" gives
  // "c".
  estringslice GetExtensionOfJustFileName(const estringslice& parName)
  {
    for (size_t i = parName.size(); i != 0; --i)
      if (parName[i - 1] == '.')
        return estringslice(parName, i, parName.size());
    return estringslice(parName, 0, 0);
  }

  // Same split as the slice overload, with the text interned as a TFileExtension.
  TFileExtension GetExtensionOfJustFileName(const estring& parName)
  {
    const size_t dot = parName.rfind('.');
    return dot == estring::npos ? TFileExtension() : TFileExtension(parName.MidEnd(dot + 1));
  }

  // --- digests and streams -------------------------------------------------------------------

  namespace
  {
    // The path without its mounting point, joined with PackedSeparator and lowercased byte by
    // byte, so letter case does not change either digest.
    std::string DigestText_(const TFileName& parName)
    {
      const estring packed = parName.ToStringNoMountingPointWithSeparator(TPathBuilder::PackedSeparator);
      std::string text(packed.c_str(), packed.size());
      for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }
  }

  // An empty name returns 0 without hashing; MD5 has no such shortcut.
  uint64_t CRC64(const TFileName& parName)
  {
    if (parName.empty())
      return 0;
    const std::string text = DigestText_(parName);
    return CRC64(text.data(), text.size());
  }

  MD5Digest MD5(const TFileName& parName)
  {
    const std::string text = DigestText_(parName);
    return MD5(text.data(), text.size());
  }

  // Writes the bytes of ToString, mounting point included, without conversion.
  std::ostream& operator<<(std::ostream& parStream, const TFileName& parName)
  {
    const estring text = parName.ToString();
    return parStream.write(text.c_str(), std::streamsize(text.size()));
  }

  // Goes through ToWString, so the wide text is the converted '/'-separated form.
  std::wostream& operator<<(std::wostream& parStream, const TFileName& parName)
  {
    const ewstring text = parName.ToWString();
    return parStream << text.c_str();
  }
}
