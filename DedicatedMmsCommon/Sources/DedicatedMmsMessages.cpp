/*
 * Turns each message of the dedicated-server and match-making-server link into bytes and back:
 * every encoder hands the message's fields to Pack in a fixed format string, and its decoder gives
 * Unpack the same string with pointers to the same fields. A decoder is true only when Unpack
 * returns 0. The two sides stay compatible only while each pair keeps identical strings and field
 * order.
 */
#include "DedicatedMmsCommon/Headers/DedicatedMmsMessages.h"

namespace Kovan
{
  namespace MMS
  {
    namespace TDedicatedMmsInitConnectionResult
    {
      const char* ToString(uint8_t parValue) noexcept
      {
        static const char* const NAMES_[] = {
          "Success", "Full", "Failed", "IpAlreadyUsed", "InvalidDedicatedLoginOrKey", "InvalidIp", "Timeout",
          "ErrorDisconnect", "InternalError", "NbDedicatedLaunchedLimitReached", "InvalidGameId", "InvalidPort",
          "InvalidInitPacketReceived",
        };
        // The bound comes from the array, so its 13 names cover 0 to 12: 12 gives
        // "InvalidInitPacketReceived", 13 or more gives "Unknown". A new result needs its name
        // appended here in enum order.
        return parValue < sizeof(NAMES_) / sizeof(NAMES_[0]) ? NAMES_[parValue] : "Unknown";
      }
    }
  }

  namespace Network
  {
    using namespace MMS;

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsInitConnectionMessage& parMessage)
    {
      // The wire order is port, game id, address, which is not the struct's order. The decoder
      // lists its fields in the same order, so both must change together. The port and the flag
      // are passed widened to unsigned and int.
      return Pack(parWriter, "HLLass", unsigned(parMessage.DedicatedPort), parMessage.GameId,
                  parMessage.RequestedDedicatedIp, int(parMessage.IsSlave), &parMessage.DedicatedLogin,
                  &parMessage.DedicatedKey);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsInitConnectionMessage& outMessage)
    {
      return Unpack(parReader, "HLLass", &outMessage.DedicatedPort, &outMessage.GameId,
                    &outMessage.RequestedDedicatedIp, &outMessage.IsSlave, &outMessage.DedicatedLogin,
                    &outMessage.DedicatedKey) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsAnswerInitConnectionMessage& parMessage)
    {
      // Result is widened to unsigned for its "B" byte. The decoder reads it straight back into
      // the uint8_t.
      return Pack(parWriter, "BsQ", unsigned(parMessage.Result), &parMessage.GameInfo, parMessage.DedicatedId);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsAnswerInitConnectionMessage& outMessage)
    {
      return Unpack(parReader, "BsQ", &outMessage.Result, &outMessage.GameInfo, &outMessage.DedicatedId) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsRequestValidatePlayer& parMessage)
    {
      // "#" takes the length TICKET_SIZE and "v" the bytes, so a request is 8 + 128 = 136 bytes.
      // No length travels on the wire: both sides use the constant.
      return Pack(parWriter, "Q#v", parMessage.UserId, TDedicatedMmsRequestValidatePlayer::TICKET_SIZE,
                  static_cast<const void*>(parMessage.Ticket));
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsRequestValidatePlayer& outMessage)
    {
      // Exactly TICKET_SIZE bytes are read into the fixed Ticket array, so no length sent by the
      // peer decides how much is written.
      return Unpack(parReader, "Q#v", &outMessage.UserId, TDedicatedMmsRequestValidatePlayer::TICKET_SIZE,
                    static_cast<void*>(outMessage.Ticket)) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsConfirmValidatePlayer& parMessage)
    {
      return Pack(parWriter, "QB", parMessage.UserId, unsigned(parMessage.Result));
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsConfirmValidatePlayer& outMessage)
    {
      return Unpack(parReader, "QB", &outMessage.UserId, &outMessage.Result) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsUpdateGameInfoMessage& parMessage)
    {
      return Pack(parWriter, "s", &parMessage.GameInfo);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsUpdateGameInfoMessage& outMessage)
    {
      return Unpack(parReader, "s", &outMessage.GameInfo) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsSetAvailable& parMessage)
    {
      return Pack(parWriter, "a", int(parMessage.IsAvailable));
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsSetAvailable& outMessage)
    {
      return Unpack(parReader, "a", &outMessage.IsAvailable) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedMmsWaitHostPlayer& parMessage)
    {
      return Pack(parWriter, "QL", parMessage.ClientHostId, parMessage.NbMaxPlayer);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedMmsWaitHostPlayer& outMessage)
    {
      return Unpack(parReader, "QL", &outMessage.ClientHostId, &outMessage.NbMaxPlayer) == 0;
    }
  }
}
