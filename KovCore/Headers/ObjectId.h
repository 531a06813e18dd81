// A packed object identifier: a generated number with a deterministic flag and a
// saveable flag in one 32-bit word. 0 is the invalid id.
#pragma once
#include <cstdint>

namespace Kovan
{
  struct TNewObjectIdTag {};
  struct TRawObjectIdTag {};
  struct TAdjustableObjectIdTag {};
  struct TNullObjectIdTag {};

  class TObjectId
  {
  public:
    static constexpr uint32_t DETERMINISTIC_MASK = 0x80000000u;
    static constexpr uint32_t SAVEABLE_MASK = 0x40000000u;
    // Bits 28 and 29 are not used.
    static constexpr uint32_t GENERATEDID_MASK = 0x0FFFFFFFu;

    // The number is stored as given, not masked.
    constexpr TObjectId(uint32_t parGeneratedNumber, bool parDeterministic, bool parSaveable, TNewObjectIdTag)
      : FData(parGeneratedNumber | (parDeterministic ? DETERMINISTIC_MASK : 0u) | (parSaveable ? SAVEABLE_MASK : 0u))
    {
    }
    constexpr TObjectId(uint32_t parRaw, TRawObjectIdTag) : FData(parRaw) {}
    constexpr TObjectId(uint32_t parRaw, TAdjustableObjectIdTag) : FData(parRaw) {}
    constexpr explicit TObjectId(TNullObjectIdTag) : FData(0) {}

    constexpr bool Deterministic() const { return (FData & DETERMINISTIC_MASK) != 0; }
    constexpr bool Saveable() const { return (FData & SAVEABLE_MASK) != 0; }
    constexpr uint32_t GeneratedId() const { return FData & GENERATEDID_MASK; }
    constexpr uint32_t RawData() const { return FData; }

    constexpr bool operator==(const TObjectId&) const = default;

    static const TObjectId& Invalid();

    uint32_t FData;
  };

  extern const TObjectId staticInvalidObjectId;
}
