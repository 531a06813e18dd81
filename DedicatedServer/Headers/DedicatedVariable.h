// A named session property or player variable: its text value and who may
// change it (the player it concerns, the host, an administrator; the server
// always may). Hidden values (the session password) never leave the server and
// are masked in log lines.
#pragma once
#include <cstddef>

#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedVariable
    {
    public:
      // The longest value a property or variable may hold, so that every frame
      // carrying one (201, 202, the server-information answer) stays decodable.
      static constexpr size_t MAX_VALUE_LENGTH = 1024;

      TDedicatedVariable(const estring& parValue, bool parIsAlterableByUser, bool parIsAlterableByHost, bool parIsAlterableByAdmin,
                         bool parMustHideVariable);

      // Whether a request with these flags has the right to change the value.
      bool IsRequestPermitted(bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer) const noexcept;
      // Assigns when permitted and different; false (nothing changed) otherwise.
      bool AlterVariableIFP(const estring& parNewValue, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer);

      const estring& GetValue() const noexcept { return FValue; }
      // The value as a log line may show it: masked when hidden.
      estring GetValueForLog() const;
      bool MustHide() const noexcept { return FMustHideVariable; }

      estring FValue;
      bool FIsAlterableByUser;
      bool FIsAlterableByHost;
      bool FIsAlterableByAdmin;
      bool FIsAlterableByConfig;  // never consulted
      bool FMustLogVariableChange;
      bool FMustHideVariable;
    };

    // What log lines show in place of a hidden value.
    inline constexpr const char* HIDDEN_VALUE_FOR_LOG = "********";

    // strtoul in base 10 over the text, kept to 32 bits: blanks and a sign
    // accepted, reading stops at the first non-digit, no digits give 0.
    uint32_t ReadValueAsU32(const estring& parValue);
  }
}
