/*
 * Keeps the session's named properties, each an owned TDedicatedVariable, both in a map by name
 * and in a list in the order they were added. Every change request passes a fixed chain of checks:
 * known name, length, UTF-8, server-information answer size, the AllowNewValue hook, then the
 * variable's own rights. The first check that fails decides the result. An accepted value is
 * logged, copied into the server-information reporting unless the variable is hidden, and passed
 * to the OnChanged hook. The table also owns the reporting object and deletes it along with every
 * variable.
 */
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"

#include <utility>

#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/TextEncodings.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using ServerTools::EscapeForLog;

    // The table takes ownership of the reporting object, which may be null, and deletes it in the
    // destructor.
    TDedicatedSessionProperties::TDedicatedSessionProperties(TDedicatedSessionPropertyHooks parHooks,
                                                             TDedicatedSessionServerInfoReporting* parServerInfoReporting)
      : FServerInfoReporting(parServerInfoReporting), FHooks(std::move(parHooks))
    {
    }

    TDedicatedSessionProperties::~TDedicatedSessionProperties()
    {
      // The variables are deleted before the reporting object.
      ClearAllVariables();
      delete FServerInfoReporting;
    }

    // Every variable is deleted and both containers are emptied, so pointers given out by
    // GetVariable and GetVariableValue no longer hold.
    void TDedicatedSessionProperties::ClearAllVariables()
    {
      for (auto& entry : FPropertyNameToVariable)
        delete entry.second;
      FPropertyNameToVariable.clear();
      FPropertyNamesInOrder.clear();
    }

    void TDedicatedSessionProperties::AddDefaultProperties(const estring& parVarName, TDedicatedVariable* parVariable)
    {
      // The first add of a name wins. A duplicate variable is deleted here, so the caller must not
      // use it after this call.
      if (FPropertyNameToVariable.find(parVarName) != FPropertyNameToVariable.end())
      {
        delete parVariable;
        return;
      }
      FPropertyNameToVariable.insert({parVarName, parVariable});
      FPropertyNamesInOrder.push_back(parVarName);
      Network::NetworkLog(LogSeverity::info, ("Variable " + parVarName + " set to " + parVariable->GetValueForLog()).c_str());
      // Hidden variables are logged by GetValueForLog but never reported in server information.
      if (!parVariable->MustHide() && FServerInfoReporting != nullptr)
        FServerInfoReporting->SetProperty(parVarName, parVariable->GetValue());
    }

    // This and the two methods below do nothing when no reporting object was given.
    void TDedicatedSessionProperties::StartServerInfoReporting()
    {
      if (FServerInfoReporting != nullptr)
        FServerInfoReporting->StartReporting();
    }

    void TDedicatedSessionProperties::StopServerInfoReporting()
    {
      if (FServerInfoReporting != nullptr)
        FServerInfoReporting->StopReporting();
    }

    void TDedicatedSessionProperties::EndServerInfoAnswers()
    {
      if (FServerInfoReporting != nullptr)
        FServerInfoReporting->StopAnswering();
    }

    // Unknown names are ignored. The flag only silences the log line for a change that succeeds.
    void TDedicatedSessionProperties::RequestStopLogOfVariable(const estring& parVarName)
    {
      auto found = FPropertyNameToVariable.find(parVarName);
      if (found != FPropertyNameToVariable.end())
        found->second->FMustLogVariableChange = false;
    }

    TPropertyChangeResult::Type TDedicatedSessionProperties::RequestChangeProperties(const estring& parVarName, const estring& parNewValue,
                                                                                     bool parIsFromUser, bool parIsFromHost,
                                                                                     bool parIsFromAdmin, bool parIsFromServer)
    {
      auto found = FPropertyNameToVariable.find(parVarName);
      if (found == FPropertyNameToVariable.end())
      {
        Network::NetworkLog(LogSeverity::info, ("Variable " + EscapeForLog(parVarName) + " is unknown").c_str());
        return TPropertyChangeResult::UnknownProperty;
      }
      TDedicatedVariable* variable = found->second;
      // The hidden text is picked before any check, so refusal lines never show a hidden value;
      // the length refusal shows only the size.
      const estring valueForLog = variable->MustHide() ? estring(HIDDEN_VALUE_FOR_LOG) : EscapeForLog(parNewValue);
      if (parNewValue.size() > TDedicatedVariable::MAX_VALUE_LENGTH)
      {
        Network::NetworkLog(LogSeverity::info, ("Variable " + parVarName + " not set to a value of " + Format("%1", parNewValue.size()) +
                                                " bytes (reason : value longer than " +
                                                Format("%1", TDedicatedVariable::MAX_VALUE_LENGTH) + " bytes)")
                                                   .c_str());
        return TPropertyChangeResult::InvalidValue;
      }
      // Values end up in the replay's JSON and the players' screens.
      if (!IsValidUTF8(parNewValue.c_str(), parNewValue.size()))
      {
        Network::NetworkLog(LogSeverity::info,
                            ("Variable " + parVarName + " not set to \"" + valueForLog + "\" (reason : value not valid UTF-8)").c_str());
        return TPropertyChangeResult::InvalidValue;
      }
      // No change makes the answer too long to send; one that does not lengthen
      // it always passes (the server's own values may have used the room).
      if (!variable->MustHide() && FServerInfoReporting != nullptr)
      {
        // Server requests may use the whole MAX_ANSWER_SIZE, while others leave
        // ANSWER_ROOM_FOR_SERVER_VALUES free. With 1400 and 200, a user's limit is 1200. A change
        // giving 1250 is refused when the answer is now 1100, but passes when it is already 1300,
        // because it does not lengthen it.
        const size_t limit = TDedicatedSessionServerInfoReporting::MAX_ANSWER_SIZE - (parIsFromServer ? 0 : ANSWER_ROOM_FOR_SERVER_VALUES);
        const size_t size = FServerInfoReporting->GetAnswerSizeWith(parVarName, parNewValue);
        if (size > limit && size > FServerInfoReporting->GetAnswerSize())
        {
          Network::NetworkLog(LogSeverity::info, ("Variable " + parVarName + " not set to a value of " + Format("%1", parNewValue.size()) +
                                                  " bytes (reason : server information longer than " + Format("%1", limit) + " bytes)")
                                                     .c_str());
          return TPropertyChangeResult::InvalidValue;
        }
      }
      // The hook is optional; when set, it can veto any value of any property.
      if (FHooks.AllowNewValue && !FHooks.AllowNewValue(parVarName, parNewValue))
      {
        Network::NetworkLog(LogSeverity::info,
                            ("Variable " + parVarName + " not set to \"" + valueForLog + "\" (reason : invalid value)").c_str());
        return TPropertyChangeResult::InvalidValue;
      }
      // The variable checks rights and sameness itself. A refused or unchanged value returns
      // without any log line.
      if (!variable->AlterVariableIFP(parNewValue, parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer))
        return TPropertyChangeResult::RefusedOrUnchanged;
      if (variable->FMustLogVariableChange)
        Network::NetworkLog(LogSeverity::info, ("Variable " + parVarName + " set to \"" + valueForLog + "\"").c_str());
      // Reporting is updated only after the variable holds the new value.
      if (!variable->MustHide() && FServerInfoReporting != nullptr)
        FServerInfoReporting->SetProperty(parVarName, parNewValue);
      if (FHooks.OnChanged)
      {
        // The session may change properties again from here (map rule, AI count):
        // pass copies, the table's own strings may be replaced meanwhile.
        const estring name(parVarName);
        const estring value(parNewValue);
        FHooks.OnChanged(name, value);
      }
      return TPropertyChangeResult::Changed;
    }

    bool TDedicatedSessionProperties::HasProperty(const estring& parVarName) const
    {
      return FPropertyNameToVariable.find(parVarName) != FPropertyNameToVariable.end();
    }

    const TDedicatedVariable* TDedicatedSessionProperties::GetVariable(const estring& parVarName) const
    {
      auto found = FPropertyNameToVariable.find(parVarName);
      // Unknown names give null.
      return found != FPropertyNameToVariable.end() ? found->second : nullptr;
    }

    const estring* TDedicatedSessionProperties::GetVariableValue(const estring& parVarName) const
    {
      const TDedicatedVariable* variable = GetVariable(parVarName);
      // Points at the variable's own stored value, which holds only until the variables are
      // cleared.
      return variable != nullptr ? &variable->FValue : nullptr;
    }

    uint32_t TDedicatedSessionProperties::GetVariableValueAsU32(const estring& parVarName) const
    {
      const estring* value = GetVariableValue(parVarName);
      // An unknown name gives 0, which cannot be told apart from a stored value read as 0.
      return value != nullptr ? ReadValueAsU32(*value) : 0;
    }
  }
}
