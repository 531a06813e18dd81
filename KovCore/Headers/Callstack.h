// Call stacks for error reports: TSimpleCallStack captures up to ten return addresses
// of the current thread with backtrace, keeps them in a small pooled block and writes
// them one frame per line. TLongCallStack is always empty on this platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace Kovan
{
  using TProcessId = int32_t;
  using TThreadId = uint32_t;
  using TFuncAddress = void*;

  inline constexpr int CALLSTACK_SIZE_MAX = 10;

  class TAbstractCallStack
  {
  public:
    TAbstractCallStack(TProcessId parProcess, TThreadId parThreadId) noexcept : FProcess(parProcess), FThreadId(parThreadId) {}
    virtual ~TAbstractCallStack() {}
    TProcessId Process() const noexcept { return FProcess; }
    TThreadId ThreadId() const noexcept { return FThreadId; }

  protected:
    TProcessId FProcess;
    TThreadId FThreadId;
  };

  // A block of count addresses from the call-stack pools; null for 0. Stops the
  // process when the pool cannot supply a block.
  void** AllocCallStackStorage(unsigned long count);
  // Gives back a block of AllocCallStackStorage with the same count; null is ignored.
  void FreeCallStackStorage(void** block, unsigned long count) noexcept;

  // backtrace with the given depth, then the first parFramesToSkip addresses
  // removed: 0 when the skip reaches the count.
  int CaptureStackTrace(void** outCallstack, int parMaxCallStackDepth, int parFramesToSkip);
  // Another thread's stack cannot be captured here: always 0.
  int CaptureStackTraceOfThread(void** outCallstack, int parMaxCallStackDepth, int parFramesToSkip, TThreadId parThreadId);

  class TSimpleCallStack : public TAbstractCallStack
  {
  public:
    // Captures the current thread when parThreadId is its core id (otherwise stays
    // empty): depth 10, then this constructor's frame and parFramesToSkip more are
    // dropped; -1 keeps every frame.
    TSimpleCallStack(int parFramesToSkip, int parFramesToCapture, unsigned parThreadId, int parProcess);
    TSimpleCallStack(const void* const* parAddresses, unsigned long parCount);
    // Process and thread are the copier's own.
    TSimpleCallStack(const TSimpleCallStack& parOther);
    TSimpleCallStack& operator=(const TSimpleCallStack& parOther);
    ~TSimpleCallStack() override;
    void Copy(const TSimpleCallStack& parOther);

    size_t Count() const noexcept { return FElementCount; }
    static constexpr size_t ElementSize() noexcept { return sizeof(TFuncAddress); }
    const TFuncAddress* UndecoratedCallStack() const noexcept { return FUndecoredCallStack; }
    TFuncAddress operator[](size_t parIndex) const noexcept { return FUndecoredCallStack[parIndex]; }

    // backtrace into a caller's array of parCapacity addresses, then the skip rule of
    // CaptureStackTrace; 0 when parThreadId is not the current thread.
    static size_t Capture(void** outAddresses, size_t parCapacity, int parFramesToSkip, unsigned parThreadId);
    static void InitializePools();
    static void InitializeDbgHelp() {}

  private:
    void CopyAddresses_(const void* const* parAddresses, size_t parCount);

    size_t FElementCount = 0;
    TFuncAddress* FUndecoredCallStack = nullptr;
  };

  struct TCallStackAddress
  {
    TFuncAddress FuncAddress;
  };

  class TLongCallStack : public TAbstractCallStack
  {
  public:
    // Always empty on this platform.
    TLongCallStack(int parFramesToSkip, int parFramesToCapture, unsigned parThreadId, int parProcess) noexcept;
    TLongCallStack(const TLongCallStack& parOther);
    TLongCallStack& operator=(const TLongCallStack& parOther);
    ~TLongCallStack() override;
    void Copy(const TLongCallStack& parOther);

    size_t Count() const noexcept { return FElementCount; }
    static void InitializePools();
    static void InitializeDbgHelp() {}

  private:
    size_t FElementCount = 0;
    TCallStackAddress* FUndecoredCallStack = nullptr;
  };

  // One frame per line: the symbol of each address (see CallstackSymbols.h).
  std::ostream& operator<<(std::ostream& parStream, const TSimpleCallStack& parStack);
  std::wostream& operator<<(std::wostream& parStream, const TSimpleCallStack& parStack);
}
