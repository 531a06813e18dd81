// Network identities: a 64-bit id whose top byte tells the kind of party (user,
// team, session, AI player, dedicated server) and whose low 56 bits are the
// identity proper. The default id is the invalid one (all bits set).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Network
  {
    class TKovNetId
    {
    public:
      // Containers move ids by copy and destruction, never as raw bytes.
      using TRelocateAsBytes = std::false_type;

      static constexpr uint8_t KIND_USER = 0;
      static constexpr uint8_t KIND_TEAM = 1;
      static constexpr uint8_t KIND_SESSION = 2;
      static constexpr uint8_t KIND_IA = 3;
      static constexpr uint8_t KIND_DEDICATED_SERVER = 4;
      static constexpr uint8_t KIND_INVALID = 255;

      uint64_t FId;

      constexpr TKovNetId() noexcept : FId(~uint64_t(0)) {}
      constexpr TKovNetId(uint64_t parId) noexcept : FId(parId) {}
      // Parses exactly parDataLen characters as an unsigned decimal number
      // (strtoul rules: leading blanks and a sign accepted, overflow gives the
      // largest value); anything else gives the invalid id. The text need not
      // be zero-terminated: nothing beyond parDataLen is read.
      TKovNetId(const char* parData, size_t parDataLen);

      // The decimal text of the whole value, kind included.
      estring ConvertToString() const;
      constexpr uint64_t ConvertToU64() const noexcept { return FId; }
      constexpr bool IsValid() const noexcept { return GetMetaData() != KIND_INVALID; }
      constexpr uint8_t GetMetaData() const noexcept { return static_cast<uint8_t>(FId >> 56); }
      // Replaces the kind byte, keeping the low 56 bits.
      constexpr void SetMetaData(uint8_t parValue) noexcept { FId = (FId & 0x00FFFFFFFFFFFFFFull) | (uint64_t(parValue) << 56); }

      friend constexpr bool operator==(const TKovNetId& a, const TKovNetId& b) noexcept { return a.FId == b.FId; }
      friend constexpr bool operator!=(const TKovNetId& a, const TKovNetId& b) noexcept { return a.FId != b.FId; }
      friend constexpr bool operator<(const TKovNetId& a, const TKovNetId& b) noexcept { return a.FId < b.FId; }
    };

    // A user test that also accepts AI players.
    constexpr bool IsUser(const TKovNetId& id) noexcept { return id.GetMetaData() == TKovNetId::KIND_USER || id.GetMetaData() == TKovNetId::KIND_IA; }
    constexpr bool IsTeam(const TKovNetId& id) noexcept { return id.GetMetaData() == TKovNetId::KIND_TEAM; }
    constexpr bool IsSession(const TKovNetId& id) noexcept { return id.GetMetaData() == TKovNetId::KIND_SESSION; }
    constexpr bool IsIA(const TKovNetId& id) noexcept { return id.GetMetaData() == TKovNetId::KIND_IA; }
    constexpr bool IsDedicatedServer(const TKovNetId& id) noexcept { return id.GetMetaData() == TKovNetId::KIND_DEDICATED_SERVER; }
    constexpr void SetIsUser(TKovNetId& id) noexcept { id.SetMetaData(TKovNetId::KIND_USER); }
    constexpr void SetIsTeam(TKovNetId& id) noexcept { id.SetMetaData(TKovNetId::KIND_TEAM); }
    constexpr void SetIsSession(TKovNetId& id) noexcept { id.SetMetaData(TKovNetId::KIND_SESSION); }
    constexpr void SetIsIA(TKovNetId& id) noexcept { id.SetMetaData(TKovNetId::KIND_IA); }
    constexpr void SetIsDedicatedServer(TKovNetId& id) noexcept { id.SetMetaData(TKovNetId::KIND_DEDICATED_SERVER); }

    // IPv4 address in bits 0-31, port in bits 32-47, kind 4.
    constexpr TKovNetId CreateDedicatedNetIdFromIpAndPort(uint32_t parIp, uint16_t parPort) noexcept
    {
      return TKovNetId(uint64_t(parIp) | (uint64_t(parPort) << 32) | (uint64_t(TKovNetId::KIND_DEDICATED_SERVER) << 56));
    }
    constexpr uint32_t GetDedicatedIpFromKovNetId(const TKovNetId& id) noexcept { return static_cast<uint32_t>(id.FId); }
    constexpr uint16_t GetDedicatedPortFromKovNetId(const TKovNetId& id) noexcept { return static_cast<uint16_t>(id.FId >> 32); }

    // The low 32 bits, unmixed: ids differing only in their kind hash alike.
    inline size_t hash_value(const TKovNetId& id) noexcept { return static_cast<uint32_t>(id.FId); }
  }
}
