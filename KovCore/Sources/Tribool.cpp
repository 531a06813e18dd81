/*
 * Provides empty tribool check and print functions and a test that only creates eight static
 * tribool values and casts each to void.
 */
#include "KovCore/Headers/Tribool.h"

namespace Kovan
{
  void TriboolCheckIsTrue(const tribool&) {}
  void TriboolCheckIsTrue(bool) {}
  void PrintTribool(const tribool&) {}

  void TriboolUnitTest()
  {
    static tribool t0, t1, t2, t3, t4, t5, t6, t7;
    (void)t0, (void)t1, (void)t2, (void)t3, (void)t4, (void)t5, (void)t6, (void)t7;
  }
}
