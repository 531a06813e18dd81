// The session's property table: every named session property ("NbMaxPlayer",
// "Map", "Password", ...) with its default and change rights. Changes go only
// through RequestChangeProperties, which checks the value's length and UTF-8,
// that the server-information answer stays one datagram, the session's value
// rule and the rights, logs the change (hidden values masked), mirrors visible
// values into the server-information answer and tells the session (through
// the two hooks it was given).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedVariable;
    class TDedicatedSessionServerInfoReporting;

    // Results of RequestChangeProperties.
    namespace TPropertyChangeResult
    {
      enum Type : uint32_t
      {
        Changed = 0,
        UnknownProperty = 1,
        RefusedOrUnchanged = 2,  // no right, or the value it already has
        InvalidValue = 3,
      };
    }

    // What the table asks of its session; an empty hook allows every value and hears nothing.
    struct TDedicatedSessionPropertyHooks
    {
      // The session's value rule, asked before the rights.
      std::function<bool(const estring& parName, const estring& parValue)> AllowNewValue;
      // After each change; it may change properties again.
      std::function<void(const estring& parName, const estring& parValue)> OnChanged;
    };

    class TDedicatedSessionProperties
    {
    public:
      // Room in the server-information answer that a change from a peer may not
      // take: the server's own values (the countdown, the seed, the counts) grow
      // by a few digits during a game and must still fit.
      static constexpr size_t ANSWER_ROOM_FOR_SERVER_VALUES = 64;

      // Takes ownership of the reporting object (null: nothing reported).
      TDedicatedSessionProperties(TDedicatedSessionPropertyHooks parHooks, TDedicatedSessionServerInfoReporting* parServerInfoReporting);
      ~TDedicatedSessionProperties();
      TDedicatedSessionProperties(const TDedicatedSessionProperties&) = delete;
      TDedicatedSessionProperties& operator=(const TDedicatedSessionProperties&) = delete;

      void ClearAllVariables();
      // Registers a property with its default; a name already registered keeps
      // its first variable and the new one is deleted.
      void AddDefaultProperties(const estring& parVarName, TDedicatedVariable* parVariable);
      void StartServerInfoReporting();
      void StopServerInfoReporting();
      // Information queries go unanswered from now on (the server is stopping).
      void EndServerInfoAnswers();
      void RequestStopLogOfVariable(const estring& parVarName);
      TPropertyChangeResult::Type RequestChangeProperties(const estring& parVarName, const estring& parNewValue, bool parIsFromUser,
                                                          bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer);
      bool HasProperty(const estring& parVarName) const;
      const estring* GetVariableValue(const estring& parVarName) const;
      uint32_t GetVariableValueAsU32(const estring& parVarName) const;
      // Null for an unknown name.
      const TDedicatedVariable* GetVariable(const estring& parVarName) const;
      // The names in registration order (the order properties are sent in).
      const evector<estring>& GetPropertyNamesInOrder() const noexcept { return FPropertyNamesInOrder; }
      TDedicatedSessionServerInfoReporting* GetServerInfoReporting() const noexcept { return FServerInfoReporting; }

    private:
      TFastHashMap<estring, TDedicatedVariable*> FPropertyNameToVariable;
      // The hash map keeps insertion order only until an erase; properties are
      // never erased, but the order they are sent in must not hang on that.
      evector<estring> FPropertyNamesInOrder;
      TDedicatedSessionServerInfoReporting* FServerInfoReporting;
      TDedicatedSessionPropertyHooks FHooks;
    };
  }
}
