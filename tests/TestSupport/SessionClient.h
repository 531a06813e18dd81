// A client of a session in process over a loopback connection, as the tests
// see it: it sends the client's frames (commands, client data with its actions,
// digests and chat, state requests) and collects the server's frames, which
// SessionFrameText writes as one line of text each ("194 101 d 3 0 1 ab":
// channel, then the fields a client reads).
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <string>

#include "TestSupport/LoopbackPeer.h"
#include "TestSupport/ServerFrames.h"
#include "TestSupport/WireBytes.h"

namespace Kovan::Testing
{
  // One frame from the server, decoded the way a client reads it.
  inline std::string SessionFrameText(const TServerFrame& parFrame)
  {
    const std::string& body = parFrame.Body;
    size_t at = 0;
    switch (parFrame.Channel)
    {
      case 193: return "193 " + std::to_string(ReadBe32(body, 0)) + " " + std::to_string(ReadBe32(body, 4));
      case 200: return "200 " + std::to_string(uint8_t(body[0])) + " " + std::to_string(ReadBe64(body, 1)) + " " + std::to_string(ReadBe32(body, 9));
      case 201: { std::string k = ReadBeString(body, at); return "201 " + k + "=" + ReadBeString(body, at); }
      case 202: { at = 4; std::string k = ReadBeString(body, at); return "202 " + std::to_string(ReadBe32(body, 0)) + " " + k + "=" + ReadBeString(body, at); }
      case 205: return "205 " + std::to_string(ReadBe32(body, 0)) + " " + std::to_string(ReadBe32(body, 4)) + " " + std::to_string(ReadBe32(body, 8));
      case 206: return "206 " + std::to_string(ReadBe32(body, 0)) + " " + std::to_string(ReadBe32(body, 4)) + " " + std::to_string(ReadBe32(body, 8));
      case 199:
      case 197: return std::to_string(parFrame.Channel) + " " + std::to_string(uint8_t(body[0])) + " " + std::to_string(ReadBe32(body, 1));
      case 208: return "208 " + std::to_string(ReadBe64(body, 0)) + " " + std::to_string(ReadBe32(body, 8));
      case 194:
      {
        // Sender, inner channel, then the inner payload in the sender's byte order.
        std::string out = "194 " + std::to_string(ReadBe64(body, 0)) + " ";
        const char inner = body[8];
        const std::string payload = body.substr(9);
        if (inner == 'd')
        {
          const size_t size = size_t(uint8_t(payload[12])) | (size_t(uint8_t(payload[13])) << 8);
          return out + "d " + std::to_string(ReadLe32(payload, 0)) + " " + std::to_string(ReadLe32(payload, 4)) + " " +
                 std::to_string(ReadLe32(payload, 8)) + " " + payload.substr(14, size);
        }
        if (inner == 'e' && payload.size() >= 6)
          return out + "e " + payload.substr(6);
        return out + inner + " " + std::to_string(payload.size());
      }
      case 204:
      {
        std::string out = "204";
        const uint32_t n = ReadBe32(body, 0);
        for (uint32_t i = 0; i < n; ++i)
          out += " " + std::to_string(ReadBe32(body, 4 + 8 * i)) + ":" + std::to_string(ReadBe32(body, 8 + 8 * i));
        return out;
      }
      default: return std::to_string(parFrame.Channel) + " ?";
    }
  }

  class TSessionClient
  {
  public:
    explicit TSessionClient(uint16_t parPort) : FPeer(parPort) {}
    bool Connected() const { return FPeer.Connected(); }
    void Send(uint8_t parChannel, const std::string& parBody) { FPeer.Send(Frame(parChannel, parBody)); }
    void SendRaw(const std::string& parBytes) { FPeer.Send(parBytes); }
    void Command(const std::string& parLine) { Send(203, Be32Bytes(uint32_t(parLine.size())) + parLine); }
    // Client data (194): target, inner channel, payload.
    void Data(char parInner, const std::string& parPayload, uint32_t parTarget = 0xFFFFFFFFu)
    {
      Send(194, Be32Bytes(parTarget) + parInner + parPayload);
    }
    void Actions(const std::string& parBytes) { Data('d', parBytes); }
    // A digest for a tick: the tick, 4 unread bytes, 16 digest bytes.
    void Digest(uint32_t parTick, char parFill = 'D') { Data('g', Le32Bytes(parTick) + "????" + std::string(16, parFill)); }
    void Chat(const std::string& parText, uint32_t parTarget = 0xFFFFFFFFu)
    {
      Data('e', "????" + std::string{char(parText.size() & 0xFF), char(parText.size() >> 8)} + parText, parTarget);
    }
    void RequestState(uint32_t parState) { Send(205, Be32Bytes(parState)); }
    void Close() { shutdown(FPeer.Fd(), SHUT_RDWR); }

    // Moves what arrived into frames.
    void Drain()
    {
      FSplitter.ReceiveAvailable(FPeer.Fd());
      for (TServerFrame frame; FSplitter.Next(frame);)
        // The ping cycle runs all the time; tests of other things leave it out.
        if (FKeepPings || (frame.Channel != 197 && frame.Channel != 208))
          FFrames.push_back(frame);
    }
    std::deque<TServerFrame> FFrames;
    bool FKeepPings = false;

  private:
    TLoopbackPeer FPeer;
    TServerFrameSplitter FSplitter;
  };

}
