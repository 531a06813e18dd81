// The interned path model's storage: every path component text is stored once in one
// process-wide table and known by a 32-bit index, and a path is a counted reference to
// a node of a trie whose chain of parents spells it. Paths with the same components
// share one node, so copying a path is one atomic increment.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/HashFunctions.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/KovStringSlice.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  struct TPathIndex
  {
    uint32_t FIndex;
    bool operator==(const TPathIndex& parOther) const noexcept { return FIndex == parOther.FIndex; }
    bool operator!=(const TPathIndex& parOther) const noexcept { return FIndex != parOther.FIndex; }
  };
  inline size_t hash_value(const TPathIndex& parIndex) noexcept { return hash_value(parIndex.FIndex); }

  // Byte offsets of one component text in the table's concatenated text.
  struct TPathStringSlice
  {
    size_t Begin;
    size_t End;
  };

  using TPathNodePool = TRawMemoryPool<false, true>;

  // One node of the trie: a pool block. FParent and FPathIndex never change during
  // the node's life; the children word changes only under the table's lock.
  struct TPathNode
  {
    using sons_map_type = TFastHashMapWithInSituStorage<TPathIndex, TPathNode*, 4, HashWrap::default_hash<TPathIndex>, HashWrap::default_equal<TPathIndex>,
                                                        longlasting_allocator<KovPair<TPathIndex, TPathNode*>>,
                                                        ContainerTraits::TMapTraits<TPathIndex, TPathNode*>>;
    // The two low bits of the children word.
    static constexpr uintptr_t SONS_ONE_NODE = TPointerAndFlags<unsigned int>::Flag1;
    static constexpr uintptr_t SONS_MAP = TPointerAndFlags<unsigned int>::Flag2;

    std::atomic<uint32_t> FRefCount;
    TPathNode* FParent;
    TPathIndex FPathIndex;
    TPointerAndFlags<unsigned int> FSonsUnion;

    // The linked child with that index, or null.
    TPathNode* FindSon(TPathIndex parIndex) const;
    void AddSon(TPathNode* parSon, TPathNodePool& parSonsPool);
    void RemoveSon(TPathIndex parIndex, TPathNodePool& parSonsPool);
    // Number of linked children (for inspection).
    size_t SonCount() const noexcept;
    sons_map_type* SonsMapIFP() const noexcept
    {
      return (FSonsUnion.Storage & SONS_MAP) != 0 ? reinterpret_cast<sons_map_type*>(FSonsUnion.Storage & ~TPointerAndFlags<unsigned int>::FLAGS_MASK)
                                                  : nullptr;
    }
  };

  // Hashing and equality of the component dictionary: its keys are slices of the
  // table's concatenated text, looked up by (begin, end) ranges of characters.
  struct TPathStringSliceHash
  {
    size_t operator()(const TPathStringSlice& parSlice) const noexcept;
    size_t operator()(const KovPair<const char*, const char*>& parRange) const noexcept;
  };
  struct TPathStringSliceEqual
  {
    bool operator()(const TPathStringSlice& parStored, const KovPair<const char*, const char*>& parRange) const noexcept;
    bool operator()(const TPathStringSlice& parStored, const TPathStringSlice& parOther) const noexcept;
  };
  // The string functors of a component slice: case-sensitive bytes of the table's text.
  template <>
  struct TStringHash<TPathStringSlice, CASE_SENSITIVE> : TPathStringSliceHash
  {
  };
  template <>
  struct TStringEqual<TPathStringSlice, CASE_SENSITIVE> : TPathStringSliceEqual
  {
  };

  class TPathIndexConversionTable
  {
  public:
    using range_type = KovPair<const char*, const char*>;
    using string_to_id_type = TStringFastHashMap<TPathStringSlice, TPathIndex, CASE_SENSITIVE, longlasting_allocator<KovPair<TPathStringSlice, TPathIndex>>>;

    TPathIndexConversionTable();
    // Frees every node and children map, also those of paths still alive.
    ~TPathIndexConversionTable();
    TPathIndexConversionTable(const TPathIndexConversionTable&) = delete;
    TPathIndexConversionTable& operator=(const TPathIndexConversionTable&) = delete;

    // Interns "..", which becomes index 0.
    void PostInit();

    // Interns a component text (any bytes) and returns its index.
    uint32_t StringToIndexAddIFN(const range_type& parRange);
    uint32_t StringToIndexAddIFN(const estring& parString);
    uint32_t StringToIndexAddIFN(const estringslice& parSlice);

    bool Contains(const estring& parString);
    bool Contains(const estringslice& parSlice);
    bool Contains(TPathIndex parIndex);
    // The index of an interned text; throws EException for a text that is not interned.
    uint32_t operator[](const estring& parString);
    uint32_t operator[](const estringslice& parSlice);
    // A copy of the component's text; the index must be below Size().
    estring operator[](TPathIndex parIndex);
    size_t Size();

    // Without the lock: valid until the next interning (which may move the text).
    estringslice _GetStringSlice(TPathIndex parIndex) const noexcept { return _ToStringSlice(FIdToString[parIndex.FIndex]); }
    estringslice _ToStringSlice(const TPathStringSlice& parSlice) const noexcept
    {
      return estringslice(FConcatenatedIds, parSlice.Begin, parSlice.End);
    }

    // The child of parParent (the root when null) for that component, with one new
    // reference for the caller; created when absent. Waits out a child that is dying.
    TPathNode* GetOrCreatePathNode(TPathNode* parParent, TPathIndex parIndex);
    // Releases one reference; at zero the node is unlinked and freed, and its
    // reference on its parent released in turn. Null does nothing.
    void DecNodeRef(TPathNode* parNode);
    // The leaf for a sequence of components under parStart (the root when null),
    // carrying one reference for the caller; null for an empty sequence.
    TPathNode* GetOrCreatePathNodeChain(TPathNode* parStart, const TPathIndex* parIndices, size_t parCount);

    TPathNode* RootNode() const noexcept { return FRootNode; }
    TPathIndex DotDot() const noexcept { return FDotDot; }
    // The table's one recursive lock. The extension dictionary's lock may be taken
    // while it is held, never the other way round.
    CSHandle::TCriticalSection& GetMutex() noexcept { return FIndexDicoMutex; }
    const estring& _ConcatenatedIds() const noexcept { return FConcatenatedIds; }
    // How often a lookup met a dying child and had to wait for its unlinking.
    size_t _DyingNodeRetryCount() const noexcept { return FDyingNodeRetries.load(std::memory_order_relaxed); }

  private:
    static void NodeIterator(const void* parBlock, void* parTable);
    uint32_t AddIFN_(const char* parText, size_t parLength);
    const TPathIndex* Find_(const char* parText, size_t parLength);

    estring FConcatenatedIds;
    string_to_id_type FStringToId;
    evector<TPathStringSlice, longlasting_allocator<TPathStringSlice>> FIdToString;
    CSHandle::TCriticalSection FIndexDicoMutex;
    TPathNode* FRootNode;
    TPathNodePool FNodePool;
    TPathNodePool FNodeTSonsPool;
    TPathIndex FDotDot;
    std::atomic<size_t> FDyingNodeRetries{0};
  };

  // Null outside PathIndex_Startup .. PathIndex_Cleanup.
  extern TPathIndexConversionTable* sPathIndexConversionTable;

  // Called by the core start-up and clean-up only: after the token tables start and
  // before the file extensions; cleaned up after the file extensions.
  void PathIndex_Startup();
  void PathIndex_Cleanup();
  inline TPathIndexConversionTable* GetPathIndexConversionTable() noexcept { return sPathIndexConversionTable; }
  inline TPathIndexConversionTable* GetPathIndexConversionTableIFP() noexcept { return sPathIndexConversionTable; }
}
