// Interned string tokens: a TFastToken is a 16- or 32-bit index of a text stored once
// in a process-wide table of its universe. Copying and equality are integer operations
// and the text is read back without a lock; use a token for names that are compared
// often and never forgotten before the core clean-up (mounting points, field names).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovPair.h"
#include "KovCore/Headers/KovPtr.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainersString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  namespace TFastTokenUniverses
  {
    enum TUniverseType
    {
      SHADER_SUBSTITUTION = 0,
      VALUEBLOCK = 1,
      SHADERBINDNAME = 2,
      TEXTURE_SLOT_NAME = 3,
      MATERIAL_TYPE_NAME = 4,
      PROPERTY_BLOCK_NAME = 5,
      PROPERTY_BLOCK_TAG = 6,
      MOUNTING_POINT = 7,
      MESH_NODE_NAME = 8,
      RTTI_PROPERTY_NAME = 9,
      KDF_NAME_ELEMENT = 10,
      BINDER_EFFET_NAME = 11,
      EVALUABLE_FUNCTION_NAME = 12,
      NATIONALITY_IDENTIFIER = 13,
      COALITION_IDENTIFIER = 14,
      IA_BUILDING_SNAPPER = 15,
      IA_STATEENGINE_ORDER = 16,
      IA_STATEENGINE_STATE = 17,
      IA_MISC_TAG = 18,
      IA_TRANSPORT = 19,
      IA_ACTION = 20,
      IA_ACTIONPARAM = 21,
      IA_FORMATIONUNITTYPE = 22,
      UNIT_TAG = 23,
      PHYSICAL_PROPERTY_NAME = 24,
      UI_ELEMENTS = 25,
      KDF_ENUM_ELEMENT = 26,
      UI_VALUE_SIZE = 27,
      UI_VALUE_COLOR = 28,
      UI_VALUE_MARGIN = 29,
      UI_VALUE_TYPEFACE = 30,
      UNIVERSE_COUNT = 31
    };

    enum TAllowedCharsTable
    {
      ALLOWED_ALWAYS,
      ALLOWED_FOR_VALUEBLOCKFASTTOKEN,
      ALLOWED_FOR_FILENAME
    };

    // The fixed properties of one universe.
    struct TUniverseRow
    {
      bool Is32Bit;
      TCaseSensitiveness CaseSensitiveness;
      TAllowedCharsTable AllowedChars;
    };

    inline constexpr TUniverseRow UNIVERSE_ROWS[UNIVERSE_COUNT] = {
      {false, CASE_SENSITIVE, ALLOWED_ALWAYS},                    // SHADER_SUBSTITUTION
      {true, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},    // VALUEBLOCK
      {false, CASE_SENSITIVE, ALLOWED_FOR_FILENAME},              // SHADERBINDNAME
      {true, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},             // TEXTURE_SLOT_NAME
      {true, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},             // MATERIAL_TYPE_NAME
      {true, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},             // PROPERTY_BLOCK_NAME
      {false, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},            // PROPERTY_BLOCK_TAG
      {false, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},            // MOUNTING_POINT
      {false, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},            // MESH_NODE_NAME
      {false, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},   // RTTI_PROPERTY_NAME
      {true, CASE_SENSITIVE, ALLOWED_FOR_FILENAME},               // KDF_NAME_ELEMENT
      {true, CASE_INSENSITIVE, ALLOWED_FOR_FILENAME},             // BINDER_EFFET_NAME
      {false, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},   // EVALUABLE_FUNCTION_NAME
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // NATIONALITY_IDENTIFIER
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // COALITION_IDENTIFIER
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // IA_BUILDING_SNAPPER
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // IA_STATEENGINE_ORDER
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // IA_STATEENGINE_STATE
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // IA_MISC_TAG
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // IA_TRANSPORT
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // IA_ACTION
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // IA_ACTIONPARAM
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // IA_FORMATIONUNITTYPE
      {true, CASE_SENSITIVE, ALLOWED_FOR_FILENAME},               // UNIT_TAG
      {false, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN}, // PHYSICAL_PROPERTY_NAME
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // UI_ELEMENTS
      {true, CASE_INSENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},  // KDF_ENUM_ELEMENT
      {true, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},    // UI_VALUE_SIZE
      {true, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},    // UI_VALUE_COLOR
      {true, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},    // UI_VALUE_MARGIN
      {true, CASE_SENSITIVE, ALLOWED_FOR_VALUEBLOCKFASTTOKEN},    // UI_VALUE_TYPEFACE
    };
  }

  // The three tables of allowed bytes, indexed by the byte value. They are filled once
  // by FastTokens_FillAllowedChars from the core's static initialisation; interning
  // itself never consults them.
  extern bool gloAllowedCharsAlways[256];
  extern bool gloAllowedCharsForValueBlockFastToken[256];
  extern bool gloAllowedCharsForFileName[256];
  // Each fills a 256-entry table with its rule.
  void is_allowed_always(bool* outTable) noexcept;
  void is_allowed_for_valueblockfasttoken(bool* outTable) noexcept;
  void is_allowed_for_filename(bool* outTable) noexcept;
  // Fills the three tables above.
  void FastTokens_FillAllowedChars() noexcept;

  constexpr const bool* FastTokenAllowedCharsOf_(TFastTokenUniverses::TAllowedCharsTable parTable) noexcept
  {
    return parTable == TFastTokenUniverses::ALLOWED_ALWAYS                    ? gloAllowedCharsAlways
           : parTable == TFastTokenUniverses::ALLOWED_FOR_VALUEBLOCKFASTTOKEN ? gloAllowedCharsForValueBlockFastToken
                                                                              : gloAllowedCharsForFileName;
  }

  // 1024 string handles; an all-zero chunk is 1024 empty handles.
  struct TFastTokenToStringChunk : TFixedSizeArray<estring, 1024>
  {
  };

  // The index -> text table of one universe. Its chunk slots are reserved once and
  // never grow, so readers reach an entry without a lock while others append.
  class TFastTokenToStringType
  {
  public:
    static constexpr size_t CHUNK_SIZE = 1024;
    using chunk_ptr = longlasting_scopedptr<TFastTokenToStringChunk>;
    using chunks_type = evector<chunk_ptr, longlasting_allocator<chunk_ptr>>;

    // Throws std::bad_alloc, leaving nothing allocated.
    explicit TFastTokenToStringType(size_t parChunkCountWillNeverGrow);
    ~TFastTokenToStringType();
    TFastTokenToStringType(const TFastTokenToStringType&) = delete;
    TFastTokenToStringType& operator=(const TFastTokenToStringType&) = delete;

    // Appends one text. Throws EException when every slot is full, std::bad_alloc
    // when a new chunk cannot be had; the table is unchanged in both cases.
    void push_back(const estring& parText);
    // Makes sure the chunk of the next entry exists, so that the following
    // push_back cannot fail. Same errors as push_back.
    void PrepareNextEntry();

    size_t size() const noexcept { return FSize; }
    size_t MaxSize() const noexcept { return FChunkSlotCount * CHUNK_SIZE; }
    // Unchecked: the index must be below size().
    const estring& operator[](size_t parIndex) const noexcept { return (*FChunks[parIndex / CHUNK_SIZE])[parIndex % CHUNK_SIZE]; }

    chunks_type FChunks;
    size_t FSize = 0;

  private:
    size_t FChunkSlotCount;
  };

  template <TFastTokenUniverses::TUniverseType _universeType, bool _32bitMode, TCaseSensitiveness _caseSensitiveness, bool _threadLocal,
            class DomainType>
  class TFastToken
  {
  public:
    using self_type = TFastToken;
    using data_type = std::conditional_t<_32bitMode, uint32_t, uint16_t>;
    using range_type = KovPair<const char*, const char*>;
    using string_to_fasttoken_type =
      TStringFastHashMap<estring, self_type, _caseSensitiveness, allocator<KovPair<estring, self_type>, DomainType>>;
    using fast_token_to_string_type = TFastTokenToStringType;

    static constexpr TFastTokenUniverses::TUniverseType universe_type = _universeType;
    static constexpr TCaseSensitiveness case_sensitiveness = _caseSensitiveness;
    static constexpr size_t CHUNK_SLOT_COUNT = _32bitMode ? 2048 : 64;
    // Texts a universe can hold, the empty text included.
    static constexpr size_t MAX_TOKEN_COUNT = CHUNK_SLOT_COUNT * TFastTokenToStringType::CHUNK_SIZE;
    static_assert(MAX_TOKEN_COUNT - 1 <= data_type(-1), "every index of a full table fits the index type");

    static constinit inline const bool* sAllowedChars = FastTokenAllowedCharsOf_(TFastTokenUniverses::UNIVERSE_ROWS[_universeType].AllowedChars);
    // All three null outside Startup .. Cleanup.
    static inline CSHandle::TCriticalSection* sCriticalSection = nullptr;
    static inline string_to_fasttoken_type* sStringToFastToken = nullptr;
    static inline fast_token_to_string_type* sFastTokenToString = nullptr;

    static void Startup();
    static void Cleanup();
    static string_to_fasttoken_type* CreateStringToFastToken();
    static fast_token_to_string_type* CreateFastTokenToString();
    static string_to_fasttoken_type* StringToFastToken() noexcept { return sStringToFastToken; }
    static fast_token_to_string_type* FastTokenToString() noexcept { return sFastTokenToString; }
    static CSHandle::TCriticalSection* GetMutexIFN() noexcept { return sCriticalSection; }
    static size_t TokenCount() noexcept { return sFastTokenToString->size(); }
    // Unchecked: the index must be below TokenCount().
    static const estring& GetTokenByIndex(size_t parIndex) noexcept { return (*sFastTokenToString)[parIndex]; }
    static const estring& GetTokenByIndex_UnSafe(size_t parIndex) noexcept { return (*sFastTokenToString)[parIndex]; }

    TFastToken() noexcept : FData(0) {}
    TFastToken(const TFastToken&) noexcept = default;
    TFastToken& operator=(const TFastToken&) noexcept = default;
    // Interning: throws EException when the universe is full or not started,
    // std::bad_alloc when memory runs out; the universe stays consistent.
    TFastToken(const estring& parValueAsString) : FData(Intern_(&parValueAsString, nullptr, 0)) {}
    TFastToken(const range_type& parStringRange) : FData(InternRange_(parStringRange)) {}
    // parValueAsString must not be null.
    TFastToken(const char* parValueAsString) : FData(Intern_(nullptr, parValueAsString, std::strlen(parValueAsString))) {}

    void BuildSelfFromString(const estring& parString) { FData = Intern_(&parString, nullptr, 0); }
    void BuildSelf(const estring& parString) { FData = Intern_(&parString, nullptr, 0); }
    void BuildSelf(const range_type& parRange) { FData = InternRange_(parRange); }
    void BuildSelf(const char* parString) { FData = Intern_(nullptr, parString, std::strlen(parString)); }
    void Swap(TFastToken& parOther) noexcept
    {
      const data_type d = FData;
      FData = parOther.FData;
      parOther.FData = d;
    }

    const estring& AsString() const noexcept { return GetTokenByIndex(FData); }
    const char* c_str() const noexcept { return AsString().c_str(); }
    // Copies the text and a NUL into the buffer, never more than parBufferSize bytes:
    // a text that does not fit is cut at the last whole UTF-8 character that leaves
    // room for the NUL. Returns the bytes copied without the NUL (0 for a 0-byte buffer).
    size_t ToCString(char* parBuffer, size_t parBufferSize) const noexcept;
    bool empty() const noexcept { return FData == 0; }
    data_type _Data() const noexcept { return FData; }

    bool operator==(const TFastToken& parOther) const noexcept { return FData == parOther.FData; }
    bool operator!=(const TFastToken& parOther) const noexcept { return FData != parOther.FData; }
    // A null text is the empty text.
    bool operator==(const char* parOther) const noexcept;
    bool operator!=(const char* parOther) const noexcept { return !(*this == parOther); }
    bool operator==(const estring& parOther) const noexcept;
    bool operator!=(const estring& parOther) const noexcept { return !(*this == parOther); }
    // Order of the texts under the universe's case rule, not of the indices.
    bool operator<(const TFastToken& parOther) const noexcept;

  private:
    static data_type InternRange_(const range_type& parRange)
    {
      return parRange.first < parRange.second ? Intern_(nullptr, parRange.first, size_t(parRange.second - parRange.first)) : 0;
    }
    // Interns either the string or the parLength bytes at parText.
    static data_type Intern_(const estring* parStringIFP, const char* parText, size_t parLength);

    data_type FData;
  };

  template <TFastTokenUniverses::TUniverseType _u>
  using TFastTokenOfUniverse = TFastToken<_u, TFastTokenUniverses::UNIVERSE_ROWS[_u].Is32Bit, TFastTokenUniverses::UNIVERSE_ROWS[_u].CaseSensitiveness,
                                          false, Domain::TMemoryDomainTag>;

  using TMountingPoint = TFastToken<TFastTokenUniverses::MOUNTING_POINT, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  using TValueBlockFastToken = TFastToken<TFastTokenUniverses::VALUEBLOCK, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  static_assert(std::is_same_v<TMountingPoint, TFastTokenOfUniverse<TFastTokenUniverses::MOUNTING_POINT>>);
  static_assert(std::is_same_v<TValueBlockFastToken, TFastTokenOfUniverse<TFastTokenUniverses::VALUEBLOCK>>);

  // Start every universe / clean every universe up, both in the order 0 to 17, 20, 21,
  // 22, 18, 19, 23 to 30. Called by the core start-up and clean-up only.
  void FastTokens_Startup();
  void FastTokens_Cleanup();

  // Length of the longest prefix of parText[0, parLength) that fits parRoom bytes
  // without splitting a UTF-8 character.
  size_t FastTokenCutAtCharBoundary_(const char* parText, size_t parLength, size_t parRoom) noexcept;

  // --- reading and comparison --------------------------------------------------------

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  size_t TFastToken<U, B, CS, TL, D>::ToCString(char* parBuffer, size_t parBufferSize) const noexcept
  {
    if (parBufferSize == 0)
      return 0;
    const estring& s = AsString();
    const size_t n = FastTokenCutAtCharBoundary_(s.c_str(), s.size(), parBufferSize - 1);
    std::memcpy(parBuffer, s.c_str(), n);
    parBuffer[n] = '\0';
    return n;
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  bool TFastToken<U, B, CS, TL, D>::operator==(const char* parOther) const noexcept
  {
    const size_t n = parOther == nullptr ? 0 : std::strlen(parOther);
    if (FData == 0 && n == 0)
      return true;
    const estring& s = AsString();
    if (s.size() != n)
      return false;
    if (n == 0)
      return true;
    if constexpr (CS == CASE_SENSITIVE)
      return std::memcmp(s.c_str(), parOther, n) == 0;
    else
      return s.c_str() == parOther || TKovCharFuncs<char>::CompareNoCase(s.c_str(), parOther, n) == 0;
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  bool TFastToken<U, B, CS, TL, D>::operator==(const estring& parOther) const noexcept
  {
    const estring& s = AsString();
    if constexpr (CS == CASE_SENSITIVE)
      return s == parOther;
    else
    {
      if (s._GetStringContent() == parOther._GetStringContent())
        return true;
      const size_t n = s.size();
      return n == parOther.size() && TKovCharFuncs<char>::CompareNoCase(s.c_str(), parOther.c_str(), n) == 0;
    }
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  bool TFastToken<U, B, CS, TL, D>::operator<(const TFastToken& parOther) const noexcept
  {
    if (this == &parOther || FData == parOther.FData)
      return false;
    const estring& a = AsString();
    const estring& b = parOther.AsString();
    const size_t na = a.size();
    const size_t nb = b.size();
    const size_t n = na < nb ? na : nb;
    int cmp;
    if constexpr (CS == CASE_SENSITIVE)
      cmp = n == 0 ? 0 : std::memcmp(a.c_str(), b.c_str(), n);
    else
      cmp = n == 0 ? 0 : TKovCharFuncs<char>::CompareNoCase(a.c_str(), b.c_str(), n);
    return cmp != 0 ? cmp < 0 : na < nb;
  }
}
