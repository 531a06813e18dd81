// Messages of the link between the dedicated server and the match-making server:
// channel numbers, the message structures and one encoder and decoder each,
// written with field packing (every integer most significant byte first).
#pragma once
#include <cstdint>

#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkPacking.h"

namespace Kovan
{
  namespace Network
  {
    constexpr uint8_t NETWORK_CHANNEL_MMS_DEDICATED_INIT_MESSAGE = 225;
    constexpr uint8_t NETWORK_CHANNEL_MMS_DEDICATED_VALIDATE_PLAYER_MESSAGE = 226;
    constexpr uint8_t NETWORK_CHANNEL_MMS_DEDICATED_KEEPALIVE = 227;
    constexpr uint8_t NETWORK_CHANNEL_MMS_DEDICATED_UPDATE_GAME_INFO = 228;
    constexpr uint8_t NETWORK_CHANNEL_MMS_DEDICATED_DEDICATED_AVAILABLE = 229;
  }

  namespace MMS
  {
    namespace TDedicatedMmsInitConnectionResult
    {
      enum Type : uint8_t
      {
        Success = 0,
        Full = 1,
        Failed = 2,
        IpAlreadyUsed = 3,
        InvalidDedicatedLoginOrKey = 4,
        InvalidIp = 5,
        Timeout = 6,
        ErrorDisconnect = 7,
        InternalError = 8,
        NbDedicatedLaunchedLimitReached = 9,
        InvalidGameId = 10,
        InvalidPort = 11,
        InvalidInitPacketReceived = 12,
      };
      // The name as log lines print it; "Unknown" above 12.
      const char* ToString(uint8_t parValue) noexcept;
    }

    namespace TDedicatedMmsValidatePlayerConnectionResult
    {
      enum Type : uint8_t
      {
        Success = 0,
        InvalidTicket = 1,
        UserNotConnected = 2,
      };
    }

    // Server to MMS on 225, once, right after connecting. Wire order "HLLass":
    // port, game id, address, slave flag, login, key.
    struct TDedicatedMmsInitConnectionMessage
    {
      uint32_t RequestedDedicatedIp = 0; // IPv4 address held in network byte order, packed big-endian
      uint16_t DedicatedPort = 0;        // client port held in network byte order, packed big-endian
      uint32_t GameId = 0;               // 4 bytes, big-endian
      bool IsSlave = false;              // 1 byte
      estring DedicatedLogin;            // u32 big-endian length + bytes
      estring DedicatedKey;              // u32 big-endian length + bytes
    };

    // MMS to server on 225. "BsQ".
    struct TDedicatedMmsAnswerInitConnectionMessage
    {
      uint8_t Result = 0;      // a TDedicatedMmsInitConnectionResult::Type
      estring GameInfo;        // JSON text of the game's settings
      uint64_t DedicatedId = 0; // the id the MMS gives this server, big-endian
    };

    // Server to MMS on 226, one per joining client. "Q#v", 136 bytes.
    struct TDedicatedMmsRequestValidatePlayer
    {
      static constexpr uint32_t TICKET_SIZE = 128;
      uint64_t UserId = 0;               // the client's MMS user id, big-endian
      uint8_t Ticket[TICKET_SIZE] = {};  // from the client's init message, unread
    };

    // MMS to server on 226. "QB".
    struct TDedicatedMmsConfirmValidatePlayer
    {
      uint64_t UserId = 0;
      uint8_t Result = 0; // a TDedicatedMmsValidatePlayerConnectionResult::Type
    };

    // MMS to server on 228. "s".
    struct TDedicatedMmsUpdateGameInfoMessage
    {
      estring GameInfo;
    };

    // Server to MMS on 229. "a".
    struct TDedicatedMmsSetAvailable
    {
      bool IsAvailable = false;
    };

    // MMS to server on 229 (slave mode). "QL".
    struct TDedicatedMmsWaitHostPlayer
    {
      uint64_t ClientHostId = 0; // MMS user id of the client to wait for as host
      uint32_t NbMaxPlayer = 0;
    };
  }

  namespace Network
  {
    // Each encoder returns the packing result (0 on success); each decoder is true
    // only when every field was read.
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsInitConnectionMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsInitConnectionMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsAnswerInitConnectionMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsAnswerInitConnectionMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsRequestValidatePlayer& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsRequestValidatePlayer& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsConfirmValidatePlayer& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsConfirmValidatePlayer& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsUpdateGameInfoMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsUpdateGameInfoMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsSetAvailable& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsSetAvailable& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const MMS::TDedicatedMmsWaitHostPlayer& parMessage);
    bool DecodeMessage(IBufferReader& parReader, MMS::TDedicatedMmsWaitHostPlayer& outMessage);
  }
}
