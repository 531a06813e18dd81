// Symbols of code addresses for call-stack reports: dladdr gives the symbol and
// object file names (no line numbers on this platform), a small cache keeps recent
// look-ups, and DemangleIFP makes a backtrace_symbols line readable.
#pragma once
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "KovCore/Headers/Callstack.h"
#include "KovCore/Headers/ConstantSpaceNonConservativeMap.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Portability.h"

namespace Kovan
{
  class ICallStackSymbol
  {
  public:
    virtual ~ICallStackSymbol() {}
    virtual const void* GetAddress() const = 0;
    virtual int GetLine() const = 0;
    // Never null: an empty text when unknown.
    virtual const char* GetName() const = 0;
    virtual const char* GetFile() const = 0;
  };

  class TCallStackSymbol : public ICallStackSymbol
  {
  public:
    TCallStackSymbol() noexcept;
    // Resolves at once.
    TCallStackSymbol(const void* parAddress, TProcessId parProcess) noexcept;

    const void* GetAddress() const override { return FFuncAddress; }
    int GetLine() const override { return line(); }
    const char* GetName() const override { return name(); }
    const char* GetFile() const override { return file(); }

    // Sets both without resolving.
    void fill(TProcessId parProcess, const void* parAddress) noexcept;
    // Forgets what was resolved and resolves again.
    void init() noexcept;
    void ComputeNameIFN() const noexcept;
    void ComputeLine() const noexcept {}
    const char* name() const noexcept;
    const char* file() const noexcept;
    int line() const noexcept { return 0; }
    // "\"<file>\" line <line> <name>" with snprintf; returns snprintf's result.
    int Snprintf(char* outBuffer, unsigned long outBufferSize) const;

  private:
    void Resolve_() const noexcept;

    const void* FFuncAddress;
    TProcessId FProcess;
    mutable bool FNameComputed;
    mutable bool FFileComputed;
    // What dladdr found: the module's path and the symbol's name, or null.
    mutable const char* FModuleName;
    mutable const char* FSymbolName;
  };

  // Holds the process-wide symbol lock for its lifetime.
  class TCallstackSymbolAccessLock
  {
  public:
    TCallstackSymbolAccessLock();
    ~TCallstackSymbolAccessLock();
    TCallstackSymbolAccessLock(const TCallstackSymbolAccessLock&) = delete;
    TCallstackSymbolAccessLock& operator=(const TCallstackSymbolAccessLock&) = delete;
    // A new symbol that the caller deletes.
    TCallStackSymbol* GetSymbol(unsigned long parAddress, int parProcess) const;
  };

  std::unique_ptr<TCallStackSymbol> GetCallstackSymbol(unsigned long parAddress, int parProcess);

  class TCallStackSymbolMiniCache
  {
  public:
    struct TCacheEntry
    {
      estring Name;
      estring File;
      int Line = 0;
    };

    const TCacheEntry& GetEntry(const ICallStackSymbol& parSymbol);
    u64 HitCount() const noexcept { return FHitCount; }
    u64 MissCount() const noexcept { return FMissCount; }

  private:
    TConstantSpaceNonConservativeMap<unsigned long, TCacheEntry, 32, 2> FEntries;
    u64 FHitCount = 0;
    u64 FMissCount = 0;
  };

  // Demangles the name in a "module(mangled+offset) [address]" line; the line
  // unchanged when it has no such name or the name does not demangle.
  estring DemangleIFP(const char* parCallstackElement);

  // "\"<file>\" line <line> <name>"; wide streams get the names converted from UTF-8.
  std::ostream& operator<<(std::ostream& parStream, const ICallStackSymbol& parSymbol);
  std::wostream& operator<<(std::wostream& parStream, const ICallStackSymbol& parSymbol);

  // Every unit that includes this header holds one, so the symbol lock lives from
  // the first static initialiser that may report to the last destructor.
  class CallStackSymbolInitializer
  {
  public:
    CallStackSymbolInitializer();
    ~CallStackSymbolInitializer();
    // Guard objects alive at present; the symbol lock exists while it is above 0.
    static int LiveCount() noexcept;
  };
  static CallStackSymbolInitializer sCallStackSymbolInitializer_;
}
