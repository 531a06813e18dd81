/*
 * Interns path components as dense 32-bit indices and keeps a reference-counted tree of path nodes
 * built from them, all owned by one global table. Each component's text is appended, followed by
 * '/', to one concatenated string; FIdToString maps an index to its offsets, and FStringToId maps
 * text back to the index. FStringToId's hash and equality functors read that text through
 * sPathIndexConversionTable, so the table must be published before anything is interned. Nodes
 * come from one pool and keep their sons in a tagged word: none, one inline son, or a map from a
 * second pool. One mutex guards the dictionary and the tree links, while reference counts are
 * atomics.
 */
#include "KovCore/Headers/PathIndex.h"

#include <new>
#include <sched.h>

#include "KovCore/Headers/Exception.h"

namespace Kovan
{
  // Set by PathIndex_Startup and cleared by PathIndex_Cleanup.
  TPathIndexConversionTable* sPathIndexConversionTable = nullptr;

  namespace
  {
    constexpr size_t NODE_FIRST_PAGE_ = 512;
    constexpr size_t SONS_FIRST_PAGE_ = 146;
    // The low bits of a sons word carry SONS_ONE_NODE or SONS_MAP; masking them off recovers the
    // pointer.
    constexpr uintptr_t FLAGS_MASK_ = TPointerAndFlags<unsigned int>::FLAGS_MASK;

    // The dictionary's keys are slices of the published table's text.
    const char* ConcatenatedText_() noexcept { return sPathIndexConversionTable->_ConcatenatedIds().c_str(); }

    // Lengths are compared first, and zero-length spans skip memcmp entirely.
    bool SameBytes_(const char* a, size_t na, const char* b, size_t nb) noexcept
    {
      return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
    }
  }

  // A stored slice and a raw range over the same bytes hash alike, so the dictionary can be
  // searched with a range without building a slice.
  size_t TPathStringSliceHash::operator()(const TPathStringSlice& parSlice) const noexcept
  {
    const char* text = ConcatenatedText_();
    return HashStringCaseSensitive(text + parSlice.Begin, text + parSlice.End);
  }

  size_t TPathStringSliceHash::operator()(const KovPair<const char*, const char*>& parRange) const noexcept
  {
    return HashStringCaseSensitive(parRange.first, parRange.second);
  }

  bool TPathStringSliceEqual::operator()(const TPathStringSlice& parStored, const KovPair<const char*, const char*>& parRange) const noexcept
  {
    return SameBytes_(ConcatenatedText_() + parStored.Begin, parStored.End - parStored.Begin, parRange.first, size_t(parRange.second - parRange.first));
  }

  bool TPathStringSliceEqual::operator()(const TPathStringSlice& parStored, const TPathStringSlice& parOther) const noexcept
  {
    const char* text = ConcatenatedText_();
    return SameBytes_(text + parStored.Begin, parStored.End - parStored.Begin, text + parOther.Begin, parOther.End - parOther.Begin);
  }

  // --- nodes -----------------------------------------------------------------------

  TPathNode* TPathNode::FindSon(TPathIndex parIndex) const
  {
    const uintptr_t word = FSonsUnion.Storage;
    // A single inline son matches only if its index is the one asked for.
    if ((word & SONS_ONE_NODE) != 0)
    {
      TPathNode* son = reinterpret_cast<TPathNode*>(word & ~FLAGS_MASK_);
      return son->FPathIndex == parIndex ? son : nullptr;
    }
    if ((word & SONS_MAP) != 0)
    {
      sons_map_type* map = SonsMapIFP();
      TPathNode* const* found = map->GetIFP(parIndex);
      return found != nullptr ? *found : nullptr;
    }
    // Neither flag is set: the node has no sons.
    return nullptr;
  }

  size_t TPathNode::SonCount() const noexcept
  {
    const uintptr_t word = FSonsUnion.Storage;
    if ((word & SONS_ONE_NODE) != 0)
      return 1;
    if ((word & SONS_MAP) != 0)
      return SonsMapIFP()->size();
    return 0;
  }

  void TPathNode::AddSon(TPathNode* parSon, TPathNodePool& parSonsPool)
  {
    const uintptr_t word = FSonsUnion.Storage;
    if ((word & SONS_MAP) != 0)
    {
      SonsMapIFP()->Insert_AssertNotInContainer(parSon->FPathIndex, parSon);
      return;
    }
    // With no flag set, the son is stored inline in the tagged word.
    if ((word & SONS_ONE_NODE) == 0)
    {
      FSonsUnion.Storage = reinterpret_cast<uintptr_t>(parSon) | SONS_ONE_NODE;
      return;
    }
    // A second son arrives: a map holding both the inline son and the new one replaces the inline
    // form, and the map is then published in the tagged word.
    TPathNode* only = reinterpret_cast<TPathNode*>(word & ~FLAGS_MASK_);
    void* block = parSonsPool.malloc();
    sons_map_type* map = ::new (block) sons_map_type();
    try
    {
      // Two elements fit the in-place room: no allocation can fail here, but the
      // block must not leak if the container ever decides otherwise.
      map->Insert_AssertNotInContainer(only->FPathIndex, only);
      map->Insert_AssertNotInContainer(parSon->FPathIndex, parSon);
    }
    catch (...)
    {
      map->~sons_map_type();
      parSonsPool.free(block);
      throw;
    }
    FSonsUnion.Storage = reinterpret_cast<uintptr_t>(map) | SONS_MAP;
  }

  void TPathNode::RemoveSon(TPathIndex parIndex, TPathNodePool& parSonsPool)
  {
    const uintptr_t word = FSonsUnion.Storage;
    if ((word & SONS_ONE_NODE) != 0)
    {
      // Clearing the flag leaves the word with neither flag, so FindSon and SonCount see no sons.
      FSonsUnion.Storage = word & ~SONS_ONE_NODE;
      return;
    }
    sons_map_type* map = SonsMapIFP();
    if (map == nullptr)
      return;
    if (!map->empty())
      map->Erase_ReturnWasInContainer(parIndex);
    // With one son left, the map goes back to its pool and the survivor is stored inline again:
    // sons 3 and 7 minus 7 leave 3 inline.
    if (map->size() == 1)
    {
      TPathNode* only = map->front().second;
      map->~sons_map_type();
      parSonsPool.free(map);
      FSonsUnion.Storage = reinterpret_cast<uintptr_t>(only) | SONS_ONE_NODE;
    }
  }

  // --- the table ---------------------------------------------------------------------

  TPathIndexConversionTable::TPathIndexConversionTable()
    : FIndexDicoMutex(4000), FRootNode(nullptr), FNodePool(sizeof(TPathNode), Domain::TMemoryDomainTag::Domain, "TPathNode", NODE_FIRST_PAGE_),
      FNodeTSonsPool(sizeof(TPathNode::sons_map_type), Domain::TMemoryDomainTag::Domain, "TPathNodeSons", SONS_FIRST_PAGE_), FDotDot{0}
  {
    // Pool memory is raw, so the atomic count is constructed in place. The root starts with one
    // reference, which the table itself holds.
    TPathNode* root = static_cast<TPathNode*>(FNodePool.malloc());
    ::new (static_cast<void*>(&root->FRefCount)) std::atomic<uint32_t>(0);
    root->FParent = nullptr;
    root->FPathIndex = TPathIndex{0};
    root->FSonsUnion.Storage = 0;
    root->FRefCount.fetch_add(1, std::memory_order_relaxed);
    FRootNode = root;
  }

  // Called for each live node block during destruction. It destroys any sons map, so the map's
  // pool block and any heap block the map owns are released.
  void TPathIndexConversionTable::NodeIterator(const void* parBlock, void* parTable)
  {
    TPathIndexConversionTable* table = static_cast<TPathIndexConversionTable*>(parTable);
    const TPathNode* node = static_cast<const TPathNode*>(parBlock);
    if (TPathNode::sons_map_type* map = node->SonsMapIFP())
    {
      using map_type = TPathNode::sons_map_type;
      map->~map_type();
      table->FNodeTSonsPool.free(map);
    }
  }

  TPathIndexConversionTable::~TPathIndexConversionTable()
  {
    // Only the table's own reference is left, so no node hangs below the root and the root alone
    // is freed.
    if (FRootNode->FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
      FNodePool.free(FRootNode);
    else
    {
      // Paths are still alive: their nodes' memory goes with the pools, but a
      // children map may own a heap block of its own.
      FNodePool.IterateOnEachBlock(&NodeIterator, this);
      FNodePool.Discard();
    }
  }

  void TPathIndexConversionTable::PostInit()
  {
    static const char DOTDOT_[] = "..";
    // Interning needs the published table, since the dictionary's hash reads its text.
    FDotDot = TPathIndex{StringToIndexAddIFN(range_type(DOTDOT_, DOTDOT_ + 2))};
  }

  const TPathIndex* TPathIndexConversionTable::Find_(const char* parText, size_t parLength)
  {
    // The returned pointer points into the dictionary, so every caller holds the lock while using
    // it.
    if (FStringToId.empty())
      return nullptr;
    const KovPair<TPathStringSlice, TPathIndex>* found = FStringToId.FindDataIFP(range_type(parText, parText + parLength));
    return found != nullptr ? &found->second : nullptr;
  }

  uint32_t TPathIndexConversionTable::AddIFN_(const char* parText, size_t parLength)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    if (const TPathIndex* found = Find_(parText, parLength))
      return found->FIndex;
    if (FIdToString.size() >= size_t(UINT32_MAX))
      throw EException(estring("Too many path components"));
    // Indices are dense: the next index is the current count, so with five components already
    // interned the new one gets 5.
    const uint32_t index = static_cast<uint32_t>(FIdToString.size());
    const size_t start = FConcatenatedIds.size();
    // The text may lie inside FConcatenatedIds itself: copy it out before appending.
    const estring text(parText, parLength);
    FConcatenatedIds += text;
    FConcatenatedIds += '/';
    // The slice excludes the '/' that separates this component from the next one.
    const TPathStringSlice slice{start, start + parLength};
    // A failure below leaves at most an unreferenced text at the end.
    FStringToId.Insert_AssertNotInContainer(slice, TPathIndex{index});
    try
    {
      FIdToString.push_back(slice);
    }
    catch (...)
    {
      FStringToId.Erase_ReturnWasInContainer(slice);
      throw;
    }
    return index;
  }

  uint32_t TPathIndexConversionTable::StringToIndexAddIFN(const range_type& parRange)
  {
    // A reversed range is treated as empty.
    const size_t n = parRange.first < parRange.second ? size_t(parRange.second - parRange.first) : 0;
    return AddIFN_(parRange.first, n);
  }

  uint32_t TPathIndexConversionTable::StringToIndexAddIFN(const estring& parString) { return AddIFN_(parString.c_str(), parString.size()); }

  uint32_t TPathIndexConversionTable::StringToIndexAddIFN(const estringslice& parSlice)
  {
    // Read the slice under the lock: it may view this table's own text.
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    // AddIFN_ takes the same lock again on this thread.
    return AddIFN_(parSlice.data(), parSlice.size());
  }

  bool TPathIndexConversionTable::Contains(const estring& parString)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    return Find_(parString.c_str(), parString.size()) != nullptr;
  }

  bool TPathIndexConversionTable::Contains(const estringslice& parSlice)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    return Find_(parSlice.data(), parSlice.size()) != nullptr;
  }

  bool TPathIndexConversionTable::Contains(TPathIndex parIndex)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    // Indices are handed out from 0 without gaps, so any index below the count exists.
    return parIndex.FIndex < FIdToString.size();
  }

  uint32_t TPathIndexConversionTable::operator[](const estring& parString)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    const TPathIndex* found = Find_(parString.c_str(), parString.size());
    if (found == nullptr)
      throw EException(estring("Path component is not interned"));
    return found->FIndex;
  }

  uint32_t TPathIndexConversionTable::operator[](const estringslice& parSlice)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    const TPathIndex* found = Find_(parSlice.data(), parSlice.size());
    if (found == nullptr)
      throw EException(estring("Path component is not interned"));
    return found->FIndex;
  }

  estring TPathIndexConversionTable::operator[](TPathIndex parIndex)
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    const TPathStringSlice& slice = FIdToString[parIndex.FIndex];
    // The text is copied while the lock is held, since another thread's addition may reallocate
    // FConcatenatedIds.
    return estring(FConcatenatedIds.c_str() + slice.Begin, slice.End - slice.Begin);
  }

  size_t TPathIndexConversionTable::Size()
  {
    TCriticalSectionScopeLock lock(FIndexDicoMutex);
    return FIdToString.size();
  }

  // --- node references ---------------------------------------------------------------

  TPathNode* TPathIndexConversionTable::GetOrCreatePathNode(TPathNode* parParent, TPathIndex parIndex)
  {
    // A null parent stands for the root.
    TPathNode* parent = parParent != nullptr ? parParent : FRootNode;
    for (;;)
    {
      {
        TCriticalSectionScopeLock lock(FIndexDicoMutex);
        TPathNode* son = parent->FindSon(parIndex);
        if (son == nullptr)
        {
          // A new node starts with one reference for the caller and adds one to its parent's
          // count. The node keeps that reference on its parent until DecNodeRef releases it.
          TPathNode* node = static_cast<TPathNode*>(FNodePool.malloc());
          ::new (static_cast<void*>(&node->FRefCount)) std::atomic<uint32_t>(0);
          node->FSonsUnion.Storage = 0;
          node->FParent = parent;
          node->FPathIndex = parIndex;
          try
          {
            parent->AddSon(node, FNodeTSonsPool);
          }
          catch (...)
          {
            FNodePool.free(node);
            throw;
          }
          node->FRefCount.fetch_add(1, std::memory_order_relaxed);
          parent->FRefCount.fetch_add(1, std::memory_order_relaxed);
          return node;
        }
        // A failed exchange, whether from a zero count or a concurrent change, falls through to
        // another turn of the loop.
        uint32_t count = son->FRefCount.load(std::memory_order_acquire);
        // A count of zero means the last reference is being released on another
        // thread, which will unlink the node: never bring it back.
        if (count != 0 && son->FRefCount.compare_exchange_strong(count, count + 1, std::memory_order_acq_rel))
          return son;
      }
      // The retry happens outside the lock, so the releasing thread can take the lock and unlink
      // the dying node.
      FDyingNodeRetries.fetch_add(1, std::memory_order_relaxed);
      sched_yield();
    }
  }

  void TPathIndexConversionTable::DecNodeRef(TPathNode* parNode)
  {
    TPathNode* node = parNode;
    while (node != nullptr)
    {
      TPathNode* parent = node->FParent;
      // Only the last reference goes on to unlink the node; the next turn of the loop then drops
      // the node's own reference on its parent.
      if (node->FRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
      if (parent == nullptr)
        return; // the root: the table's destructor frees it
      {
        TCriticalSectionScopeLock lock(FIndexDicoMutex);
        // Unlinks only if the parent still lists this very node under its index.
        if (parent->FindSon(node->FPathIndex) == node)
        {
          parent->RemoveSon(node->FPathIndex, FNodeTSonsPool);
          FNodePool.free(node);
        }
      }
      node = parent;
    }
  }

  // Example: indices a, b, c from the root find or create a, then b, then c. After each child is
  // taken, the caller's reference on the previous node is dropped, so the caller ends with one
  // reference on c while a and b stay alive through their children. The reference on parStart is
  // left to the caller, and an empty chain returns null.
  TPathNode* TPathIndexConversionTable::GetOrCreatePathNodeChain(TPathNode* parStart, const TPathIndex* parIndices, size_t parCount)
  {
    TPathNode* current = parStart;
    for (size_t i = 0; i < parCount; ++i)
    {
      TPathNode* next = GetOrCreatePathNode(current, parIndices[i]);
      // The new child holds its own reference on current, so this cannot reach zero.
      if (i > 0)
        current->FRefCount.fetch_sub(1, std::memory_order_acq_rel);
      current = next;
    }
    return parCount == 0 ? nullptr : current;
  }

  // --- start-up and clean-up ---------------------------------------------------------

  void PathIndex_Startup()
  {
    TPathIndexConversionTable* table = new TPathIndexConversionTable();
    // Published before PostInit, whose interning reads the table through the global; it is
    // unpublished again if PostInit throws.
    sPathIndexConversionTable = table;
    try
    {
      table->PostInit();
    }
    catch (...)
    {
      sPathIndexConversionTable = nullptr;
      delete table;
      throw;
    }
  }

  void PathIndex_Cleanup()
  {
    // Deleting null does nothing, so a second cleanup is harmless.
    delete sPathIndexConversionTable;
    sPathIndexConversionTable = nullptr;
  }
}
