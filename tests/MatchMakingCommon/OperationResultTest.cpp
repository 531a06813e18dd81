/*
 * Checks that OperationResult::ToString turns numeric result codes into their names, and that
 * codes without a name, such as 19, 28 and 40, print as Unspecified.
 */
#include <gtest/gtest.h>

#include "MatchMakingCommon/Headers/OperationResult.h"

using namespace Kovan::MMS;

TEST(OperationResultTest, NamesAsLogLinesPrintThem)
{
  struct { uint32_t value; const char* name; } cases[] = {
    {0, "Success"}, {14, "UserDiconnectRequest"}, {18, "InvalidTicket"}, {19, "Unspecified"},
    {20, "Failed"}, {27, "BannedFromSession"}, {28, "Unspecified"}, {31, "CannotJoinWhilePlaying"},
    {40, "Unspecified"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(OperationResult::ToString(c.value), c.name) << c.value;
}
