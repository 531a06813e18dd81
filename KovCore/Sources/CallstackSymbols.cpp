/*
 * Turns code addresses into module and symbol names with dladdr, guarded by one critical section
 * that a reference-counted initializer builds in static storage. The first
 * CallStackSymbolInitializer constructed creates the section, and the last one destroyed tears it
 * down. TCallstackSymbolAccessLock enters the section when it exists and does nothing otherwise.
 * TCallStackSymbol resolves lazily and retries after a failure, the mini cache keeps copies of
 * resolved names by address, and DemangleIFP rewrites one backtrace text line with a demangled
 * name.
 */
#include "KovCore/Headers/CallstackSymbols.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <ostream>

#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/KovCoreStaticInitPriority.h"
#include "KovCore/Headers/TextEncodings.h"

namespace Kovan
{
  namespace
  {
    constinit int sInitializerCount_ = 0;
    constinit CSHandle::TCriticalSection* sSymbolLock_ = nullptr;
    // Raw aligned bytes, so the section is built by placement new at a chosen moment rather than
    // by ordinary static construction.
    alignas(CSHandle::TCriticalSection) unsigned char sSymbolLockStorage_[sizeof(CSHandle::TCriticalSection)];

    const char* TextOrEmpty_(const char* parText) { return parText != nullptr ? parText : ""; }
  }

  CallStackSymbolInitializer::CallStackSymbolInitializer()
  {
    // Only the first initializer builds the section; later ones only add to the count.
    if (sInitializerCount_++ == 0)
      sSymbolLock_ = new (sSymbolLockStorage_) CSHandle::TCriticalSection(4000);
  }

  CallStackSymbolInitializer::~CallStackSymbolInitializer()
  {
    if (--sInitializerCount_ == 0)
    {
      // An explicit destructor call matches the placement new; the pointer is cleared so that
      // locks taken afterwards do nothing.
      sSymbolLock_->~TCriticalSection();
      sSymbolLock_ = nullptr;
    }
  }

  int CallStackSymbolInitializer::LiveCount() noexcept { return sInitializerCount_; }

  namespace
  {
    // This unit's own guard, in its place of the core's static initialisation.
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CALLSTACK_SYMBOLS))) CallStackSymbolInitializer sSymbolsUnitInitializer_;
  }

  // ---------------------------------------------------------------------------------

  TCallStackSymbol::TCallStackSymbol() noexcept : FFuncAddress(nullptr), FProcess(0), FNameComputed(false), FFileComputed(false), FModuleName(nullptr), FSymbolName(nullptr)
  {
  }

  TCallStackSymbol::TCallStackSymbol(const void* parAddress, TProcessId parProcess) noexcept
    : FFuncAddress(parAddress), FProcess(parProcess), FNameComputed(false), FFileComputed(false), FModuleName(nullptr), FSymbolName(nullptr)
  {
    // Resolves at once; a failure leaves both flags false, so name() and file() try again.
    Resolve_();
  }

  void TCallStackSymbol::fill(TProcessId parProcess, const void* parAddress) noexcept
  {
    FProcess = parProcess;
    // Changes the address without clearing what was resolved for the old one; init() clears the
    // state and resolves again.
    FFuncAddress = parAddress;
  }

  void TCallStackSymbol::init() noexcept
  {
    FNameComputed = false;
    FFileComputed = false;
    FModuleName = nullptr;
    FSymbolName = nullptr;
    Resolve_();
  }

  void TCallStackSymbol::Resolve_() const noexcept
  {
    if (FFuncAddress == nullptr)
      return;
    Dl_info info{};
    // A return of 0 from dladdr means the address lies in no loaded module.
    if (dladdr(FFuncAddress, &info) == 0)
      return;
    // Both names point into the strings dladdr reports rather than into copies; dli_sname may be
    // null, which name() turns into empty text.
    FModuleName = info.dli_fname;
    FSymbolName = info.dli_sname;
    FNameComputed = true;
    FFileComputed = true;
  }

  void TCallStackSymbol::ComputeNameIFN() const noexcept
  {
    if (!FNameComputed)
      Resolve_();
  }

  const char* TCallStackSymbol::name() const noexcept
  {
    ComputeNameIFN();
    return FNameComputed ? TextOrEmpty_(FSymbolName) : "";
  }

  const char* TCallStackSymbol::file() const noexcept
  {
    if (!FFileComputed)
      Resolve_();
    return FFileComputed ? TextOrEmpty_(FModuleName) : "";
  }

  int TCallStackSymbol::Snprintf(char* outBuffer, unsigned long outBufferSize) const
  {
    // The return value of snprintf is passed on: the length the full text needs, which may exceed
    // outBufferSize.
    return std::snprintf(outBuffer, outBufferSize, "\"%s\" line %d %s", file(), line(), name());
  }

  // ---------------------------------------------------------------------------------

  TCallstackSymbolAccessLock::TCallstackSymbolAccessLock()
  {
    // Without a live initializer there is no section, and the lock guards nothing.
    if (sSymbolLock_ != nullptr)
      sSymbolLock_->Enter("TCallstackSymbolAccessLock");
  }

  TCallstackSymbolAccessLock::~TCallstackSymbolAccessLock()
  {
    if (sSymbolLock_ != nullptr)
      sSymbolLock_->Leave();
  }

  TCallStackSymbol* TCallstackSymbolAccessLock::GetSymbol(unsigned long parAddress, int parProcess) const
  {
    // The caller owns the returned symbol, which is resolved in its constructor while this lock is
    // held.
    return new TCallStackSymbol(reinterpret_cast<const void*>(parAddress), parProcess);
  }

  std::unique_ptr<TCallStackSymbol> GetCallstackSymbol(unsigned long parAddress, int parProcess)
  {
    TCallstackSymbolAccessLock lock;
    return std::unique_ptr<TCallStackSymbol>(lock.GetSymbol(parAddress, parProcess));
  }

  const TCallStackSymbolMiniCache::TCacheEntry& TCallStackSymbolMiniCache::GetEntry(const ICallStackSymbol& parSymbol)
  {
    TCacheEntry* entry = nullptr;
    // The container's flag is true when the key was newly added, so false means a hit and the
    // stored copies are returned.
    if (!FEntries.AddOrGetKey_ReturnValueAndWasNotInContainerFlag(reinterpret_cast<unsigned long>(parSymbol.GetAddress()), entry))
    {
      ++FHitCount;
      return *entry;
    }
    ++FMissCount;
    // Copies are kept so that later hits do not depend on the symbol object.
    entry->Name = estring(parSymbol.GetName());
    entry->File = estring(parSymbol.GetFile());
    entry->Line = parSymbol.GetLine();
    return *entry;
  }

  estring DemangleIFP(const char* parCallstackElement)
  {
    if (parCallstackElement == nullptr || *parCallstackElement == '\0')
      return estring();
    const char* open = std::strchr(parCallstackElement, '(');
    const char* plus = std::strrchr(parCallstackElement, '+');
    // Needs text of the form module(name+offset): the last '+' must come after '(' with at least
    // one character between them.
    if (open != nullptr && plus != nullptr && open < plus && plus - open > 1)
    {
      const std::string mangled(open + 1, plus);
      int status = -1;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr)
      {
        // Keeps everything up to the '(' and from the '+' on, so lib.so(_Z3foov+0x10) becomes
        // lib.so(foo()+0x10).
        std::string result(parCallstackElement, open + 1);
        result += demangled;
        result += plus;
        std::free(demangled);
        return estring(result);
      }
      // The buffer from __cxa_demangle is allocated with malloc, so it is released with free,
      // which also accepts null.
      std::free(demangled);
    }
    // Text that does not fit the form, or that fails to demangle, comes back unchanged.
    return estring(parCallstackElement);
  }

  std::ostream& operator<<(std::ostream& parStream, const ICallStackSymbol& parSymbol)
  {
    return parStream << '"' << parSymbol.GetFile() << "\" line " << parSymbol.GetLine() << ' ' << parSymbol.GetName();
  }

  std::wostream& operator<<(std::wostream& parStream, const ICallStackSymbol& parSymbol)
  {
    return parStream << L'"' << to_wstring(parSymbol.GetFile()) << L"\" line " << parSymbol.GetLine() << L' '
                     << to_wstring(parSymbol.GetName());
  }
}
