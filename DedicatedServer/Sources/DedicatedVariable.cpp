/*
 * Stores one variable's text value together with the roles allowed to change it. AlterVariableIFP
 * is the checked change path, and GetValueForLog masks values marked hidden.
 */
#include "DedicatedServer/Headers/DedicatedVariable.h"

#include <cstdlib>

namespace Kovan
{
  namespace Dedicated
  {
    // Config alteration starts off and change logging starts on, whatever the arguments.
    TDedicatedVariable::TDedicatedVariable(const estring& parValue, bool parIsAlterableByUser, bool parIsAlterableByHost,
                                           bool parIsAlterableByAdmin, bool parMustHideVariable)
      : FValue(parValue),
        FIsAlterableByUser(parIsAlterableByUser),
        FIsAlterableByHost(parIsAlterableByHost),
        FIsAlterableByAdmin(parIsAlterableByAdmin),
        FIsAlterableByConfig(false),
        FMustLogVariableChange(true),
        FMustHideVariable(parMustHideVariable)
    {
    }

    bool TDedicatedVariable::IsRequestPermitted(bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer) const noexcept
    {
      // A server request always passes. Any other role counts only when the caller claims it and
      // the variable allows it. A user-only request on a host-only variable is refused.
      return parIsFromServer || (parIsFromUser && FIsAlterableByUser) || (parIsFromHost && FIsAlterableByHost) ||
             (parIsFromAdmin && FIsAlterableByAdmin);
    }

    bool TDedicatedVariable::AlterVariableIFP(const estring& parNewValue, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin,
                                              bool parIsFromServer)
    {
      // An equal value returns false just as a refusal does, so callers cannot tell the two apart.
      if (!IsRequestPermitted(parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer) || parNewValue == FValue)
        return false;
      FValue = parNewValue;
      return true;
    }

    estring TDedicatedVariable::GetValueForLog() const
    {
      return FMustHideVariable ? estring(HIDDEN_VALUE_FOR_LOG) : FValue;
    }

    uint32_t ReadValueAsU32(const estring& parValue)
    {
      // Parsing is in base 10: "12ab" gives 12, non-numeric text gives 0, and the cast keeps only
      // 32 bits.
      return static_cast<uint32_t>(std::strtoul(parValue.c_str(), nullptr, 10));
    }
  }
}
