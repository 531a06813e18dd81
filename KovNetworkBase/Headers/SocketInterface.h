// The socket interfaces every link of the server goes through: a socket that can
// be closed, and a stream socket with a non-blocking peek, read and write, so the
// framing layer works the same over a plain descriptor or a libevent buffered
// event. Every socket is made with a manager that it tells when it is freed.
#pragma once
#include <cstddef>

#include "KovNetworkBase/Headers/SharedFrame.h"

struct event_base;

namespace Kovan
{
  namespace Network
  {
    using SOCKET = int;  // -1: no descriptor
    constexpr SOCKET INVALID_SOCKET_DESCRIPTOR = -1;

    namespace SocketPeekResult
    {
      enum Type
      {
        Available = 0,  // the requested bytes can be read now
        Blocked = 1,    // not yet
        EOS = 2,        // end of stream; no implementation reports it
        Error = 3,      // the connection failed or was closed
      };
    }

    class ISocketInterface
    {
    public:
      virtual ~ISocketInterface() {}
      // Closes the descriptor and releases the registration; nothing when already closed.
      virtual void Close() = 0;
      virtual bool IsClosed() const = 0;
      // The descriptor, or -1.
      virtual SOCKET GetRealSocket() const = 0;
    };

    // Closes and deletes a socket its caller owns, if there is one, and leaves
    // the pointer null.
    template <class TSocket>
    void CloseAndDeleteSocket(TSocket*& ioSocket)
    {
      if (ioSocket == nullptr)
        return;
      ioSocket->Close();
      delete ioSocket;
      ioSocket = nullptr;
    }

    class IStreamInterface : public ISocketInterface
    {
    public:
      // Whether nbBytes bytes can be read now, without consuming them.
      virtual SocketPeekResult::Type Peek(size_t nbBytes) = 0;
      // Moves up to nbBytes bytes into buffer; returns how many.
      virtual size_t Read(void* buffer, size_t nbBytes) = 0;
      // Hands the bytes to the connection; false on failure.
      virtual bool Write(const void* buffer, size_t nbBytes) = 0;
      // Hands a shared frame to the connection; a socket that can hold a
      // reference to it keeps one until the bytes have left instead of copying.
      virtual bool WriteShared(TSharedFrame& parFrame) { return Write(parFrame.Bytes(), parFrame.Size()); }
    };

    // What a socket tells its manager. Registration means nothing to the managers
    // of this system; freeing drops whatever the manager attached to the socket.
    class TSocketInterfaceManager
    {
    public:
      virtual void RegisterSocketInterface(ISocketInterface*) {}
      // Called by Close and the destructors, before the descriptor is closed.
      virtual void FreeSocketInterface(ISocketInterface*) {}
      bool IsSocketAlreadyUsed(ISocketInterface*) const { return false; }
      // The event loop that serves the manager's sockets; null when there is none.
      virtual event_base* GetEventBase() const { return nullptr; }
    };
  }
}
