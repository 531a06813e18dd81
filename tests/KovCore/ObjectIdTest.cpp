/*
 * Checks how TObjectId packs its flags and number into one raw word: bit 31 for deterministic, bit
 * 30 for saveable, and the generated number in the low bits. The tag type chooses between building
 * from parts, taking a raw word, or building the null id.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/ObjectId.h"

using namespace Kovan;

TEST(ObjectIdTest, PacksFlagsAndNumber)
{
  TObjectId id(5, true, false, TNewObjectIdTag());
  EXPECT_EQ(id.RawData(), 0x80000005u);
  EXPECT_TRUE(id.Deterministic());
  EXPECT_FALSE(id.Saveable());
  EXPECT_EQ(id.GeneratedId(), 5u);

  TObjectId saveable(7, false, true, TNewObjectIdTag());
  EXPECT_EQ(saveable.RawData(), 0x40000007u);
  EXPECT_TRUE(saveable.Saveable());

  // The number is not masked: bits 28 and 29 pass through, the accessor hides them.
  TObjectId wide(0x3FFFFFFFu, false, false, TNewObjectIdTag());
  EXPECT_EQ(wide.RawData(), 0x3FFFFFFFu);
  EXPECT_EQ(wide.GeneratedId(), 0x0FFFFFFFu);

  EXPECT_EQ(TObjectId(0xC0000001u, TRawObjectIdTag()).RawData(), 0xC0000001u);
  EXPECT_EQ(TObjectId(0x12345678u, TAdjustableObjectIdTag()).RawData(), 0x12345678u);
  EXPECT_EQ(TObjectId(TNullObjectIdTag()).RawData(), 0u);
  EXPECT_EQ(TObjectId::Invalid().RawData(), 0u);
  // Invalid returns the shared static object and not a copy.
  EXPECT_EQ(&TObjectId::Invalid(), &staticInvalidObjectId);
}
