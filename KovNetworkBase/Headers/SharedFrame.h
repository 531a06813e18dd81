// Whole frames (2-byte length, channel, body), one or several back to back,
// encoded once and shared by count between every link they go out on: a relay
// to twenty players is one block, which each link's output holds until its
// bytes have left.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Kovan
{
  namespace Network
  {
    class TSharedFrame
    {
    public:
      // parSize bytes of frames, left for the caller to fill; count 1. Throws
      // std::bad_alloc when no memory is left.
      static TSharedFrame* Create(size_t parSize);

      void AddRef() noexcept { ++FRefCount; }
      // Frees the frame with its last holder.
      void Release() noexcept;
      uint32_t GetRefCount() const noexcept { return FRefCount; }

      uint8_t* Bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
      const uint8_t* Bytes() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
      size_t Size() const noexcept { return FSize; }

    private:
      TSharedFrame() = default;
      uint32_t FRefCount = 1;  // not atomic: frames stay on the server's one thread
      uint32_t FSize = 0;      // bytes that follow the object
    };

    // The owning handle of a shared frame.
    class TSharedFramePtr
    {
    public:
      TSharedFramePtr() noexcept = default;
      // Adopts the caller's count.
      explicit TSharedFramePtr(TSharedFrame* parFrame) noexcept : FFrame(parFrame) {}
      TSharedFramePtr(const TSharedFramePtr& o) noexcept : FFrame(o.FFrame)
      {
        if (FFrame != nullptr)
          FFrame->AddRef();
      }
      TSharedFramePtr(TSharedFramePtr&& o) noexcept : FFrame(std::exchange(o.FFrame, nullptr)) {}
      TSharedFramePtr& operator=(TSharedFramePtr o) noexcept
      {
        std::swap(FFrame, o.FFrame);
        return *this;
      }
      ~TSharedFramePtr()
      {
        if (FFrame != nullptr)
          FFrame->Release();
      }

      TSharedFrame* Get() const noexcept { return FFrame; }
      TSharedFrame* operator->() const noexcept { return FFrame; }
      explicit operator bool() const noexcept { return FFrame != nullptr; }

    private:
      TSharedFrame* FFrame = nullptr;
    };
  }
}
