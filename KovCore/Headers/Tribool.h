// A three-valued boolean: true, false or indeterminate (the default). The logic
// operators follow three-valued (Kleene) logic; in a boolean context only true is true.
#pragma once
#include <cstdint>

namespace Kovan
{
  class tribool
  {
  public:
    static constexpr uint8_t FALSE_VALUE = 0;
    static constexpr uint8_t TRUE_VALUE = 1;
    static constexpr uint8_t INDETERMINATE_VALUE = 2;

    constexpr tribool() : data(INDETERMINATE_VALUE) {}
    constexpr tribool(bool parValue) : data(parValue ? TRUE_VALUE : FALSE_VALUE) {}

    constexpr bool IsTrue() const { return data == TRUE_VALUE; }
    constexpr bool IsFalse() const { return data == FALSE_VALUE; }
    constexpr bool IsIndeterminate() const { return data == INDETERMINATE_VALUE; }
    constexpr explicit operator bool() const { return IsTrue(); }

    static constexpr tribool Indeterminate() { return tribool(); }

    // Indeterminate when either side is.
    friend constexpr tribool operator==(tribool a, tribool b)
    {
      if (a.IsIndeterminate() || b.IsIndeterminate())
        return tribool();
      return tribool(a.data == b.data);
    }
    friend constexpr tribool operator!=(tribool a, tribool b) { return !(a == b); }
    friend constexpr tribool operator!(tribool a)
    {
      if (a.IsIndeterminate())
        return a;
      return tribool(a.IsFalse());
    }
    // False wins over indeterminate.
    friend constexpr tribool operator&&(tribool a, tribool b)
    {
      if (a.IsFalse() || b.IsFalse())
        return tribool(false);
      if (a.IsTrue() && b.IsTrue())
        return tribool(true);
      return tribool();
    }
    // True wins over indeterminate.
    friend constexpr tribool operator||(tribool a, tribool b)
    {
      if (a.IsTrue() || b.IsTrue())
        return tribool(true);
      if (a.IsFalse() && b.IsFalse())
        return tribool(false);
      return tribool();
    }
    constexpr tribool& operator&=(tribool b) { return *this = (*this && b); }
    constexpr tribool& operator|=(tribool b) { return *this = (*this || b); }

    uint8_t data;
  };

  // Debug hooks kept for callers; they check and print nothing.
  void TriboolCheckIsTrue(const tribool& parValue);
  void TriboolCheckIsTrue(bool parValue);
  void PrintTribool(const tribool& parValue);
  void TriboolUnitTest();
}
