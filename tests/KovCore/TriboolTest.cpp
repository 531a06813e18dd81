/*
 * Checks the three-valued bool: default construction, the state queries, the conversion to bool,
 * and Kleene-style truth tables for the operators and their compound forms.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/Tribool.h"

using namespace Kovan;

TEST(TriboolTest, DefaultIsIndeterminate)
{
  tribool t;
  // The indeterminate state is stored as 2 and converts to false in a condition.
  EXPECT_EQ(t.data, 2);
  EXPECT_TRUE(t.IsIndeterminate());
  EXPECT_FALSE(static_cast<bool>(t));
  EXPECT_TRUE(tribool(true).IsTrue());
  EXPECT_TRUE(tribool(false).IsFalse());
  TriboolUnitTest();
}

TEST(TriboolTest, ThreeValuedLogic)
{
  const tribool T(true), F(false), I;
  auto state = [](tribool v) { return v.IsTrue() ? 'T' : v.IsFalse() ? 'F' : 'I'; };
  // Rows a, b: a && b, a || b, a == b, a != b.
  struct { tribool a, b; const char* results; } cases[] = {
    {T, T, "TTTF"}, {T, F, "FTFT"}, {F, F, "FFTF"},
    {T, I, "ITII"}, {F, I, "FIII"}, {I, I, "IIII"},
  };
  for (const auto& c : cases)
  {
    // Each row runs in both operand orders, so the tables also check commutativity. False
    // dominates &&, true dominates ||, and any comparison with an indeterminate value is
    // indeterminate.
    for (int swap = 0; swap < 2; ++swap)
    {
      tribool a = swap ? c.b : c.a, b = swap ? c.a : c.b;
      SCOPED_TRACE(std::string(1, state(a)) + state(b));
      EXPECT_EQ(state(a && b), c.results[0]);
      EXPECT_EQ(state(a || b), c.results[1]);
      EXPECT_EQ(state(a == b), c.results[2]);
      EXPECT_EQ(state(a != b), c.results[3]);
      tribool x = a;
      x &= b;
      EXPECT_EQ(state(x), c.results[0]);
      x = a;
      x |= b;
      EXPECT_EQ(state(x), c.results[1]);
    }
  }
  EXPECT_TRUE((!T).IsFalse());
  EXPECT_TRUE((!F).IsTrue());
  EXPECT_TRUE((!I).IsIndeterminate());
}
