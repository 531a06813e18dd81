/*
 * Encodes and decodes each dedicated-server message with the Pack and Unpack field packers, one
 * format string per structure. The property messages reuse the string-pair codec, and the list
 * messages share two helpers. Encoders return 0 or the first packer error, and decoders are true
 * only when every field was read. The wrapper types add no bytes of their own, so a game property
 * update is byte for byte a set-variable request.
 */
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"

namespace Kovan
{
  namespace Network
  {
    using namespace Dedicated;

    namespace
    {
      // The list messages: a u32 count, then the elements; the encoder goes on
      // after a failed element so that its result is the first error.
      template <class TPair>
      int EncodeList_(IBufferWriter& parWriter, const char* parFormat, const evector<TPair>& parList)
      {
        // Written first so the reader knows how many pairs follow; two pairs in "LL" make 4 + 2 x
        // 8 = 20 bytes.
        int result = Pack(parWriter, "L", static_cast<uint32_t>(parList.size()));
        for (const TPair& element : parList)
        {
          const int r = Pack(parWriter, parFormat, element.first, element.second);
          if (result == 0)
            result = r;
        }
        return result;
      }

      template <class TPair>
      bool DecodeList_(IBufferReader& parReader, const char* parFormat, evector<TPair>& outList)
      {
        // outList is appended to, not cleared, so the caller keeps any elements it already held
        // plus those read before a failure.
        uint32_t count = 0;
        if (Unpack(parReader, "L", &count) != 0)
          return false;
        // Element by element: a huge count on a short body fails at the first
        // missing element instead of reserving memory for it.
        for (uint32_t i = 0; i < count; ++i)
        {
          // Pushed only after both fields were read, so a half-read pair never enters the list.
          TPair element{};
          if (Unpack(parReader, parFormat, &element.first, &element.second) != 0)
            return false;
          outList.push_back(element);
        }
        return true;
      }
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedServerInitConnectionMessage& parMessage)
    {
      // The ticket's fixed count of 128 is passed before its pointer to match its fixed size. The
      // flag and client type are widened to int and unsigned for the packer, while the decoder
      // hands Unpack their own one-byte fields.
      return Pack(parWriter, "Q#vsaBs", parMessage.UserId, TDedicatedServerInitConnectionMessage::TICKET_SIZE,
                  static_cast<const void*>(parMessage.UserTicket), &parMessage.UserGameVersion,
                  int(parMessage.MustBeWaitedHost), unsigned(parMessage.ClientType), &parMessage.Password);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedServerInitConnectionMessage& outMessage)
    {
      // Uses the same format as the encoder, so a change to the field order must be made in both.
      return Unpack(parReader, "Q#vsaBs", &outMessage.UserId, TDedicatedServerInitConnectionMessage::TICKET_SIZE,
                    static_cast<void*>(outMessage.UserTicket), &outMessage.UserGameVersion,
                    &outMessage.MustBeWaitedHost, &outMessage.ClientType, &outMessage.Password) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedFinalizeConnectionMessage& parMessage)
    {
      // 8 bytes: the session id, then the current state type, each most significant byte first.
      return Pack(parWriter, "LL", parMessage.SessionClientId, parMessage.CurrentDedicatedStateType);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedFinalizeConnectionMessage& outMessage)
    {
      return Unpack(parReader, "LL", &outMessage.SessionClientId, &outMessage.CurrentDedicatedStateType) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedSystemMessage& parMessage)
    {
      // 5 bytes; the one-byte command is widened to unsigned for the packer and read back into its
      // own byte.
      return Pack(parWriter, "BL", unsigned(parMessage.Command), parMessage.AdditionalData);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedSystemMessage& outMessage)
    {
      return Unpack(parReader, "BL", &outMessage.Command, &outMessage.AdditionalData) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedRequestSetServerVariable& parMessage)
    {
      // Two length-prefixed strings: key "a" and value "bc" take 4 + 1 + 4 + 2 = 11 bytes.
      return Pack(parWriter, "ss", &parMessage.VarKey, &parMessage.VarValue);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedRequestSetServerVariable& outMessage)
    {
      return Unpack(parReader, "ss", &outMessage.VarKey, &outMessage.VarValue) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedRequestUpdateClientSideGameProperty& parMessage)
    {
      // No bytes of its own; the wire form is exactly the set-variable request.
      return EncodeMessage(parWriter, parMessage.PropertyUpdate);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedRequestUpdateClientSideGameProperty& outMessage)
    {
      return DecodeMessage(parReader, outMessage.PropertyUpdate);
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedRequestUpdateClientSidePlayerProperty& parMessage)
    {
      // Both parts are written whatever the first returns, and the id's error is reported in
      // preference to the strings' error.
      const int first = Pack(parWriter, "L", parMessage.UserSessionId);
      const int second = EncodeMessage(parWriter, parMessage.PropertyUpdate);
      return first != 0 ? first : second;
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedRequestUpdateClientSidePlayerProperty& outMessage)
    {
      // Short-circuits, so the strings are not read when the session id could not be.
      return Unpack(parReader, "L", &outMessage.UserSessionId) == 0 && DecodeMessage(parReader, outMessage.PropertyUpdate);
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedPlayerEventMessage& parMessage)
    {
      // 13 bytes: the event byte, the 8-byte user id, then the 4-byte session id.
      return Pack(parWriter, "BQL", unsigned(parMessage.Message), parMessage.UserId, parMessage.UserSessionId);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedPlayerEventMessage& outMessage)
    {
      return Unpack(parReader, "BQL", &outMessage.Message, &outMessage.UserId, &outMessage.UserSessionId) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TSpectatorEventMessage& parMessage)
    {
      // 5 bytes, the same shape as the system message.
      return Pack(parWriter, "BL", unsigned(parMessage.Message), parMessage.Data);
    }

    bool DecodeMessage(IBufferReader& parReader, TSpectatorEventMessage& outMessage)
    {
      return Unpack(parReader, "BL", &outMessage.Message, &outMessage.Data) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedPlayerCommand& parMessage)
    {
      return Pack(parWriter, "s", &parMessage.Command);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedPlayerCommand& outMessage)
    {
      return Unpack(parReader, "s", &outMessage.Command) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedStartGameMessage& parMessage)
    {
      // A count, then 8 bytes per pair, with the session id before the in-game id.
      return EncodeList_(parWriter, "LL", parMessage.PlayerSessionIdToIngameId);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedStartGameMessage& outMessage)
    {
      return DecodeList_(parReader, "LL", outMessage.PlayerSessionIdToIngameId);
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedStateWillChangeMessage& parMessage)
    {
      // 12 bytes in field order; the no-limit value of TimeRemainingInSec travels like any other.
      return Pack(parWriter, "LLL", parMessage.CurrentStateType, parMessage.TimeRemainingInSec, parMessage.TickToExecute);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedStateWillChangeMessage& outMessage)
    {
      return Unpack(parReader, "LLL", &outMessage.CurrentStateType, &outMessage.TimeRemainingInSec,
                    &outMessage.TickToExecute) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedStateChangedMessage& parMessage)
    {
      return Pack(parWriter, "LLL", parMessage.OldStateType, parMessage.NewStateType, parMessage.TickToExecute);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedStateChangedMessage& outMessage)
    {
      return Unpack(parReader, "LLL", &outMessage.OldStateType, &outMessage.NewStateType, &outMessage.TickToExecute) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedStatePlayerCommand& parMessage)
    {
      // 4 bytes: the requested state alone.
      return Pack(parWriter, "L", parMessage.RequestedState);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedStatePlayerCommand& outMessage)
    {
      return Unpack(parReader, "L", &outMessage.RequestedState) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TDedicatedUpdateClientPingValueMessage& parMessage)
    {
      // 12 bytes: the 8-byte user id, then the ping.
      return Pack(parWriter, "QL", parMessage.UserId, parMessage.Ping);
    }

    bool DecodeMessage(IBufferReader& parReader, TDedicatedUpdateClientPingValueMessage& outMessage)
    {
      return Unpack(parReader, "QL", &outMessage.UserId, &outMessage.Ping) == 0;
    }

    int EncodeMessage(IBufferWriter& parWriter, const TWaitedUserListMessage& parMessage)
    {
      // A count, then 12 bytes per pair: three users take 4 + 36 = 40 bytes.
      return EncodeList_(parWriter, "QL", parMessage.WaitedUsers);
    }

    bool DecodeMessage(IBufferReader& parReader, TWaitedUserListMessage& outMessage)
    {
      return DecodeList_(parReader, "QL", outMessage.WaitedUsers);
    }

    // Writes nothing and always succeeds.
    int EncodeMessage(IBufferWriter&, const TDedicatedVoidMessage&) { return 0; }

    // Reads nothing, so it succeeds on any reader, even an empty one.
    bool DecodeMessage(IBufferReader&, TDedicatedVoidMessage&) { return true; }
  }
}
