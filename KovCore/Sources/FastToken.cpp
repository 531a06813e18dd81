/*
 * Interns strings into small integer tokens, with one independent set of tables per token
 * universe, and fills three byte-permission tables. Each universe has a critical section, a
 * dictionary from text to token, and an append-only chunked table from token index back to text.
 * Index 0 is the empty string in both, so empty text interns to 0 without locking. A universe's
 * Startup must run before Intern_; interning takes the lock, looks the text up, and otherwise
 * appends a new index to both structures. FastTokens_Startup and FastTokens_Cleanup walk every
 * universe in a fixed order through compile-time tables of per-universe functions.
 */
#include "KovCore/Headers/FastToken.h"

#include <new>
#include <utility>

#include "KovCore/Headers/Exception.h"

namespace Kovan
{
  // As globals these start zero-filled, so every entry reads false until
  // FastTokens_FillAllowedChars runs.
  bool gloAllowedCharsAlways[256];
  bool gloAllowedCharsForValueBlockFastToken[256];
  bool gloAllowedCharsForFileName[256];

  void is_allowed_always(bool* outTable) noexcept
  {
    // Every byte value is allowed.
    for (int c = 0; c < 256; ++c)
      outTable[c] = true;
  }

  void is_allowed_for_valueblockfasttoken(bool* outTable) noexcept
  {
    // Allows 1 to 127, refusing the zero byte and every byte with the high bit set, UTF-8 lead and
    // continuation bytes included.
    for (int c = 0; c < 256; ++c)
      outTable[c] = c >= 1 && c <= 127;
  }

  void is_allowed_for_filename(bool* outTable) noexcept
  {
    // Same range as the value-block table.
    for (int c = 0; c < 256; ++c)
      outTable[c] = c >= 1 && c <= 127;
  }

  void FastTokens_FillAllowedChars() noexcept
  {
    // Must run before anything reads the three tables; calling it again writes the same values.
    is_allowed_always(gloAllowedCharsAlways);
    is_allowed_for_valueblockfasttoken(gloAllowedCharsForValueBlockFastToken);
    is_allowed_for_filename(gloAllowedCharsForFileName);
  }

  size_t FastTokenCutAtCharBoundary_(const char* parText, size_t parLength, size_t parRoom) noexcept
  {
    // Text that fits is kept whole.
    if (parLength <= parRoom)
      return parLength;
    size_t n = parRoom;
    // Back off over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (n > 0 && (static_cast<unsigned char>(parText[n]) & 0xC0) == 0x80)
      --n;
    // Example: bytes 61 C3 A9 with room 2. Byte 2 is a continuation, so n falls to 1 and only the
    // first byte is kept. parText[parRoom] is readable because parRoom < parLength here.
    return n;
  }

  // --- the index -> text table ---------------------------------------------------------

  TFastTokenToStringType::TFastTokenToStringType(size_t parChunkCountWillNeverGrow) : FChunkSlotCount(parChunkCountWillNeverGrow)
  {
    // The chunk-pointer vector is reserved once for the fixed slot count, so its storage never
    // moves and the append in PrepareNextEntry never reallocates.
    FChunks.reserve_AssumeEmpty(parChunkCountWillNeverGrow);
  }

  TFastTokenToStringType::~TFastTokenToStringType()
  {
    // The vector destroys its chunks from the last to the first, and a chunk its
    // handles from the last to the first.
  }

  void TFastTokenToStringType::PrepareNextEntry()
  {
    // The next index is FSize, and its chunk is FSize / CHUNK_SIZE: index 2 * CHUNK_SIZE, the
    // first of the third chunk, needs three chunks. If that chunk already exists there is nothing
    // to do.
    const size_t chunk = FSize / CHUNK_SIZE;
    if (chunk < FChunks.size())
      return;
    // Past the fixed slot count the universe is full, and the table is left as it was.
    if (chunk >= FChunkSlotCount)
      throw EException(estring("Token universe is full"));
    // The chunk comes from the long-lasting allocator and is zero-filled rather than constructed;
    // push_back then assigns entries in place.
    void* block = LongLastingAlloc(sizeof(TFastTokenToStringChunk), Domain::TMemoryDomainTag::Domain);
    std::memset(block, 0, sizeof(TFastTokenToStringChunk));
    // Reserved at construction: this append never reallocates and cannot throw.
    FChunks.push_back_default_construct_return_back().reset(static_cast<TFastTokenToStringChunk*>(block));
  }

  void TFastTokenToStringType::push_back(const estring& parText)
  {
    // The chunk is made first, so a full universe throws before FSize changes.
    PrepareNextEntry();
    const size_t index = FSize;
    // The size goes up before the entry is written; see the readers' rule on GetMutexIFN.
    ++FSize;
    // Empty text leaves the zero-filled slot untouched.
    if (!parText.empty())
      (*FChunks[index / CHUNK_SIZE])[index % CHUNK_SIZE] = parText;
  }

  // --- one universe --------------------------------------------------------------------

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  typename TFastToken<U, B, CS, TL, D>::string_to_fasttoken_type* TFastToken<U, B, CS, TL, D>::CreateStringToFastToken()
  {
    // The new dictionary maps the empty string to a default token, matching index 0 of the text
    // table. It is deleted if that insert throws.
    string_to_fasttoken_type* dico = new string_to_fasttoken_type();
    try
    {
      dico->Insert_KeepOldIFN(estring(), self_type());
    }
    catch (...)
    {
      delete dico;
      throw;
    }
    return dico;
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  TFastTokenToStringType* TFastToken<U, B, CS, TL, D>::CreateFastTokenToString()
  {
    // Index 0 is the empty entry, so real texts start at index 1.
    TFastTokenToStringType* table = new TFastTokenToStringType(CHUNK_SLOT_COUNT);
    try
    {
      table->push_back(estring());
    }
    catch (...)
    {
      delete table;
      throw;
    }
    return table;
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  void TFastToken<U, B, CS, TL, D>::Startup()
  {
    try
    {
      // On any failure Cleanup deletes what was made and clears all three pointers, so a failed
      // Startup leaves the universe not started.
      sCriticalSection = new CSHandle::TCriticalSection(4000);
      sStringToFastToken = CreateStringToFastToken();
      sFastTokenToString = CreateFastTokenToString();
    }
    catch (...)
    {
      Cleanup();
      throw;
    }
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  void TFastToken<U, B, CS, TL, D>::Cleanup()
  {
    // Deleting null does nothing, so Cleanup also works after a partial Startup, and a second call
    // changes nothing.
    delete sCriticalSection;
    sCriticalSection = nullptr;
    delete sStringToFastToken;
    sStringToFastToken = nullptr;
    delete sFastTokenToString;
    sFastTokenToString = nullptr;
  }

  template <TFastTokenUniverses::TUniverseType U, bool B, TCaseSensitiveness CS, bool TL, class D>
  typename TFastToken<U, B, CS, TL, D>::data_type TFastToken<U, B, CS, TL, D>::Intern_(const estring* parStringIFP, const char* parText,
                                                                                        size_t parLength)
  {
    // Empty text gives token 0 before the started check, so it works even in a universe that was
    // never started.
    if (parStringIFP != nullptr ? parStringIFP->empty() : parLength == 0)
      return 0;
    if (sCriticalSection == nullptr)
      throw EException(estring("Token universe is not started"));
    // The lookup and both appends run under the universe's lock, so two threads interning the same
    // new text get the same token.
    TCriticalSectionScopeLock lock(*sCriticalSection);
    string_to_fasttoken_type& dico = *sStringToFastToken;
    TFastTokenToStringType& table = *sFastTokenToString;

    // The estring form looks up the string itself. The pointer form looks up a character range
    // without building a string, and builds one only when inserting.
    const KovPair<estring, self_type>* found =
      parStringIFP != nullptr ? dico.FindDataIFP(*parStringIFP) : dico.FindDataIFP(range_type(parText, parText + parLength));
    if (found != nullptr)
      return found->second.FData;

    // A full universe refuses the text; the chunk of the new entry is made before the
    // dictionary learns the text, so a failure of either step leaves both unchanged.
    table.PrepareNextEntry();
    // The new token is the current entry count: with the empty entry and four texts in the table,
    // a new text gets 5.
    const size_t index = table.size();
    self_type token;
    token.FData = static_cast<data_type>(index);
    // The insert can assert absence because the lookup above, under the same lock, found nothing.
    auto it = parStringIFP != nullptr ? dico.Insert_AssertNotInContainer(*parStringIFP, token)
                                      : dico.Insert_AssertNotInContainer(estring(parText, parLength), token);
    // The table stores the dictionary's own key, and push_back finds its chunk already made.
    table.push_back(it->first);
    return token.FData;
  }

  // --- all universes -------------------------------------------------------------------

  template class TFastToken<TFastTokenUniverses::SHADER_SUBSTITUTION, false, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  // The members of every universe are compiled here once for that universe's flags.
  template class TFastToken<TFastTokenUniverses::VALUEBLOCK, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::SHADERBINDNAME, false, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::TEXTURE_SLOT_NAME, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::MATERIAL_TYPE_NAME, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::PROPERTY_BLOCK_NAME, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::PROPERTY_BLOCK_TAG, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::MOUNTING_POINT, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::MESH_NODE_NAME, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::RTTI_PROPERTY_NAME, false, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::KDF_NAME_ELEMENT, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::BINDER_EFFET_NAME, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::EVALUABLE_FUNCTION_NAME, false, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::NATIONALITY_IDENTIFIER, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::COALITION_IDENTIFIER, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_BUILDING_SNAPPER, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_STATEENGINE_ORDER, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_STATEENGINE_STATE, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_MISC_TAG, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_TRANSPORT, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_ACTION, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_ACTIONPARAM, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::IA_FORMATIONUNITTYPE, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UNIT_TAG, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::PHYSICAL_PROPERTY_NAME, false, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UI_ELEMENTS, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::KDF_ENUM_ELEMENT, true, CASE_INSENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UI_VALUE_SIZE, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UI_VALUE_COLOR, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UI_VALUE_MARGIN, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;
  template class TFastToken<TFastTokenUniverses::UI_VALUE_TYPEFACE, true, CASE_SENSITIVE, false, Domain::TMemoryDomainTag>;

  namespace
  {
    // The order in which the universes start and are cleaned up.
    constexpr TFastTokenUniverses::TUniverseType UNIVERSE_ORDER_[TFastTokenUniverses::UNIVERSE_COUNT] = {
      TFastTokenUniverses::TUniverseType(0),  TFastTokenUniverses::TUniverseType(1),  TFastTokenUniverses::TUniverseType(2),
      TFastTokenUniverses::TUniverseType(3),  TFastTokenUniverses::TUniverseType(4),  TFastTokenUniverses::TUniverseType(5),
      TFastTokenUniverses::TUniverseType(6),  TFastTokenUniverses::TUniverseType(7),  TFastTokenUniverses::TUniverseType(8),
      TFastTokenUniverses::TUniverseType(9),  TFastTokenUniverses::TUniverseType(10), TFastTokenUniverses::TUniverseType(11),
      TFastTokenUniverses::TUniverseType(12), TFastTokenUniverses::TUniverseType(13), TFastTokenUniverses::TUniverseType(14),
      TFastTokenUniverses::TUniverseType(15), TFastTokenUniverses::TUniverseType(16), TFastTokenUniverses::TUniverseType(17),
      TFastTokenUniverses::TUniverseType(20), TFastTokenUniverses::TUniverseType(21), TFastTokenUniverses::TUniverseType(22),
      TFastTokenUniverses::TUniverseType(18), TFastTokenUniverses::TUniverseType(19), TFastTokenUniverses::TUniverseType(23),
      TFastTokenUniverses::TUniverseType(24), TFastTokenUniverses::TUniverseType(25), TFastTokenUniverses::TUniverseType(26),
      TFastTokenUniverses::TUniverseType(27), TFastTokenUniverses::TUniverseType(28), TFastTokenUniverses::TUniverseType(29),
      TFastTokenUniverses::TUniverseType(30),
    };

    using TUniverseFunc_ = void (*)();

    template <size_t... I>
    constexpr auto MakeTable_(bool parStartup, std::index_sequence<I...>)
    {
      struct TTable
      {
        TUniverseFunc_ F[sizeof...(I)];
      };
      return parStartup ? TTable{{&TFastTokenOfUniverse<TFastTokenUniverses::TUniverseType(I)>::Startup...}}
                        : TTable{{&TFastTokenOfUniverse<TFastTokenUniverses::TUniverseType(I)>::Cleanup...}};
    }

    // Both tables cover every universe from 0 to UNIVERSE_COUNT - 1.
    constexpr auto STARTUPS_ = MakeTable_(true, std::make_index_sequence<TFastTokenUniverses::UNIVERSE_COUNT>());
    constexpr auto CLEANUPS_ = MakeTable_(false, std::make_index_sequence<TFastTokenUniverses::UNIVERSE_COUNT>());
  }

  void FastTokens_Startup()
  {
    // Starts universes in UNIVERSE_ORDER_, where 20 to 22 come before 18 and 19. If one throws,
    // that universe has already cleaned itself up, the universes before it stay started, and the
    // exception reaches the caller.
    for (TFastTokenUniverses::TUniverseType u : UNIVERSE_ORDER_)
      STARTUPS_.F[u]();
  }

  void FastTokens_Cleanup()
  {
    // Cleans up in the same order as startup, not in reverse.
    for (TFastTokenUniverses::TUniverseType u : UNIVERSE_ORDER_)
      CLEANUPS_.F[u]();
  }
}
