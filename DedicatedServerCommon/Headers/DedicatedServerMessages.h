// Messages of the link between the dedicated server and a game client (player
// or spectator): channel numbers, the small enumerations they carry, the message
// structures and one encoder and decoder each, written with field packing (every
// integer most significant byte first). The raw data that clients exchange
// through the server (tick packets, the inner data of channel 194) is not here:
// it travels in the host's byte order (see ActionsInOneTick.h).
#pragma once
#include <cstdint>
#include <utility>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovNetworkBase/Headers/NetworkPacking.h"

namespace Kovan
{
  namespace Network
  {
    constexpr uint8_t NETWORK_CHANNEL_USER_MESSAGE = 100;   // inside 194 only; the character 'd'
    constexpr uint8_t NETWORK_CHANNEL_USER_CHAT = 101;      // inside 194 only; 'e'
    constexpr uint8_t NETWORK_CHANNEL_USER_CHECKSUM = 103;  // inside 194 only; 'g'
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_INIT_CONN = 193;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_CLIENT_DATA = 194;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_IGNORED = 196;  // accepted from clients and ignored
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_SYSTEM_MSG = 197;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_DISCONNECT = 199;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT = 200;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_GAME_PROPERTY = 201;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_USER_PROPERTY = 202;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_PLAYER_COMMAND = 203;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_GAME_STARTED = 204;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_STATE_WILL_CHANGE = 205;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_STATE_CHANGED = 206;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_REPLAY_STREAMING = 207;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_UPDATE_PING_VALUE = 208;
    constexpr uint8_t NETWORK_CHANNEL_DEDICATED_REPLAY_INFO = 209;
  }

  namespace Dedicated
  {
    enum TClientType : uint8_t
    {
      Unknown = 0,
      Player = 1,
      Obs = 2,  // a spectator
    };

    namespace TDedicatedToClientCommand
    {
      enum Type : uint8_t { Disconnect = 0, Ping = 1 };
    }
    namespace TClientToDedicatedCommand
    {
      enum Type : uint8_t { Pong = 0 };
    }
    namespace TDedicatedToClientPlayerEvent
    {
      enum Type : uint8_t { PlayerJoined = 0, PlayerJoinFinished = 1, PlayerLeft = 2, HostChanged = 3 };
    }
    namespace TDedicatedSpectatorEventMessage
    {
      enum Type : uint8_t { ReplayEnded = 0, WaitingForStreamingToStart = 1 };
    }
    // The state types every game shares; a game's own states lie between 50 and 100.
    namespace TCommonDedicatedStateType
    {
      enum Type : uint32_t { MatchMaking = 0, StartSpecificState = 50, EndSpecificState = 100, Debriefing = 101 };
    }

    // Client to server on 193. "Q#vsaBs", N = 128.
    struct TDedicatedServerInitConnectionMessage
    {
      static constexpr uint32_t TICKET_SIZE = 128;
      uint64_t UserId = 0;                   // the user's MMS id (a TKovNetId value), 8 bytes
      uint8_t UserTicket[TICKET_SIZE] = {};  // 128 raw bytes, passed on unread to the MMS
      estring UserGameVersion;               // u32 length + bytes
      bool MustBeWaitedHost = false;         // 1 byte
      uint8_t ClientType = 0;                // 1 byte, a TClientType
      estring Password;                      // u32 length + bytes
    };

    // Server to client on 193. "LL".
    struct TDedicatedFinalizeConnectionMessage
    {
      uint32_t SessionClientId = 0;            // the user session id given to the client, 4 bytes
      uint32_t CurrentDedicatedStateType = 0;  // 4 bytes
    };

    // Both ways on 197 (ping, pong) and server to client on 199 (disconnect). "BL".
    struct TDedicatedSystemMessage
    {
      uint8_t Command = 0;          // TDedicatedToClientCommand or TClientToDedicatedCommand, 1 byte
      uint32_t AdditionalData = 0;  // ping id, or an OperationResult for Disconnect, 4 bytes
    };

    // "ss".
    struct TDedicatedRequestSetServerVariable
    {
      estring VarKey;    // u32 length + bytes
      estring VarValue;  // u32 length + bytes
    };

    // Server to client on 201. "ss".
    struct TDedicatedRequestUpdateClientSideGameProperty
    {
      TDedicatedRequestSetServerVariable PropertyUpdate;
    };

    // Server to client on 202. "L", then "ss".
    struct TDedicatedRequestUpdateClientSidePlayerProperty
    {
      uint32_t UserSessionId = 0;  // 4 bytes
      TDedicatedRequestSetServerVariable PropertyUpdate;
    };

    // Server to client on 200. "BQL".
    struct TDedicatedPlayerEventMessage
    {
      uint8_t Message = 0;         // a TDedicatedToClientPlayerEvent, 1 byte
      uint64_t UserId = 0;         // 8 bytes
      uint32_t UserSessionId = 0;  // 4 bytes
    };

    // Server to spectator on 209. "BL".
    struct TSpectatorEventMessage
    {
      uint8_t Message = 0;  // a TDedicatedSpectatorEventMessage, 1 byte
      uint32_t Data = 0;    // 4 bytes
    };

    // Client to server on 203: a command line. "s".
    struct TDedicatedPlayerCommand
    {
      estring Command;  // u32 length + bytes
    };

    // Server to client on 204: u32 count, then count pairs of u32 (session id, in-game id).
    struct TDedicatedStartGameMessage
    {
      evector<std::pair<uint32_t, uint32_t>> PlayerSessionIdToIngameId;
    };

    // Server to client on 205, once a second while a countdown runs. "LLL".
    struct TDedicatedStateWillChangeMessage
    {
      uint32_t CurrentStateType = 0;    // 4 bytes
      uint32_t TimeRemainingInSec = 0;  // 4 bytes; 0xFFFFFFFF: no limit
      uint32_t TickToExecute = 0;       // 4 bytes
    };

    // Server to client on 206, at every change of state. "LLL".
    struct TDedicatedStateChangedMessage
    {
      uint32_t OldStateType = 0;   // 4 bytes
      uint32_t NewStateType = 0;   // 4 bytes
      uint32_t TickToExecute = 0;  // 4 bytes
    };

    // Client to server on 205: the state the client asks for. "L".
    struct TDedicatedStatePlayerCommand
    {
      uint32_t RequestedState = 0;  // 4 bytes
    };

    // Server to client on 208. "QL".
    struct TDedicatedUpdateClientPingValueMessage
    {
      uint64_t UserId = 0;  // 8 bytes
      uint32_t Ping = 0;    // milliseconds, 4 bytes
    };

    // u32 count, then count pairs (u64 user id, u32 value). Not used by the server.
    struct TWaitedUserListMessage
    {
      evector<std::pair<uint64_t, uint32_t>> WaitedUsers;
    };

    // No bytes at all. Not used by the server.
    struct TDedicatedVoidMessage
    {
    };
  }

  namespace Network
  {
    // Each decoder is true only when every field was read; the list decoders keep
    // the elements read before a failure.
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedServerInitConnectionMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedServerInitConnectionMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedFinalizeConnectionMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedFinalizeConnectionMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedSystemMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedSystemMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedRequestSetServerVariable& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedRequestSetServerVariable& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedRequestUpdateClientSideGameProperty& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedRequestUpdateClientSideGameProperty& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedRequestUpdateClientSidePlayerProperty& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedRequestUpdateClientSidePlayerProperty& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedPlayerEventMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedPlayerEventMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TSpectatorEventMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TSpectatorEventMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedPlayerCommand& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedPlayerCommand& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedStartGameMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedStartGameMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedStateWillChangeMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedStateWillChangeMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedStateChangedMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedStateChangedMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedStatePlayerCommand& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedStatePlayerCommand& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedUpdateClientPingValueMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedUpdateClientPingValueMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TWaitedUserListMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TWaitedUserListMessage& outMessage);
    int EncodeMessage(IBufferWriter& parWriter, const Dedicated::TDedicatedVoidMessage& parMessage);
    bool DecodeMessage(IBufferReader& parReader, Dedicated::TDedicatedVoidMessage& outMessage);
  }
}
