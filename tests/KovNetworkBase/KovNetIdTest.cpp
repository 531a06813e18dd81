/*
 * Checks the network id type and the helper that ranks in-game players. The tests build ids, set
 * their kind through free functions, and compare the 64-bit value, the decimal text, the hash and
 * equality. Parsing is given explicit lengths, including a buffer with no terminator. The last
 * test fills two converters from (player id, alliance) pairs and checks both the order and that
 * old contents are discarded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "TestSupport/KovStringTestScope.h"
#include "KovCore/Headers/HashFunctions.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/IngamePlayerIds.h"

using namespace Kovan;
using namespace Kovan::Network;

TEST(KovNetIdTest, KindsAndDedicatedServerIds)
{
  Kovan::Testing::TKovStringScope strings;
  EXPECT_FALSE(TKovNetId().IsValid());
  // A default id is invalid and reads as all 64 bits set, ~0ull, both as a number and as decimal
  // text.
  EXPECT_EQ(TKovNetId().ConvertToU64(), 18446744073709551615ull);
  EXPECT_EQ(TKovNetId().ConvertToString(), estring("18446744073709551615"));
  EXPECT_EQ(TKovNetId(0).ConvertToString(), estring("0"));

  TKovNetId ai(5);
  SetIsIA(ai);
  // The kind lives in the top byte: after SetIsIA the top byte holds 3 while the low 56 bits keep
  // 5, and the id still counts as a user.
  EXPECT_EQ(ai.ConvertToU64(), 3ull * (1ull << 56) + 5);
  EXPECT_TRUE(IsUser(ai));
  EXPECT_TRUE(IsIA(ai));
  EXPECT_FALSE(IsTeam(ai));
  SetIsSession(ai);
  EXPECT_TRUE(IsSession(ai));
  // Masking off the top byte shows that changing the kind to session left the 5 below it
  // untouched.
  EXPECT_EQ(ai.ConvertToU64() & 0x00FFFFFFFFFFFFFFull, 5u);

  // The ip and port are packed into one id and read back unchanged, and its metadata reads 4, the
  // value that marks a dedicated server.
  const TKovNetId server = CreateDedicatedNetIdFromIpAndPort(16777343u, 10000);
  EXPECT_EQ(GetDedicatedIpFromKovNetId(server), 16777343u);
  EXPECT_EQ(GetDedicatedPortFromKovNetId(server), 10000);
  EXPECT_EQ(server.GetMetaData(), 4);
  EXPECT_TRUE(IsDedicatedServer(server));
  // Here 1 sorts before the default id, whose value is the largest a 64-bit unsigned can hold.
  EXPECT_TRUE(TKovNetId(1) < TKovNetId());
}

TEST(KovNetIdTest, ParsingConsumesExactlyTheGivenLength)
{
  // Each case gives the text, how many of its characters to read and the expected value, with
  // ~0ull standing for a refused parse.
  struct TCase { const char* text; size_t length; uint64_t expected; };
  const uint64_t INVALID = ~0ull;
  const TCase cases[] = {
    {"123", 3, 123},
    {"123a", 4, INVALID},
    {"123", 2, 12},  // only the given length is read, even when more digits follow
    {"", 0, 0},
    {" +42", 4, 42},
    {"99999999999999999999", 20, INVALID},  // out of range: the largest value
  };
  // The text and length are streamed on failure so a broken case can be told apart from the
  // others.
  for (const TCase& c : cases)
    EXPECT_EQ(TKovNetId(c.text, c.length).ConvertToU64(), c.expected) << c.text << "/" << c.length;

  // A buffer without a terminator is not read past its length.
  char unterminated[3];
  // memcpy fills exactly three bytes, so the buffer has no terminator and only the given length
  // may be read.
  std::memcpy(unterminated, "777", 3);
  EXPECT_EQ(TKovNetId(unterminated, 3).ConvertToU64(), 777u);
  EXPECT_EQ(TKovNetId(unterminated, 2).ConvertToU64(), 77u);
}

TEST(KovNetIdTest, HashIgnoresTheKindAndVectorsMoveIdsElementWise)
{
  // The hash keeps only the low 32 bits of the value, 0x1234567890 giving 0x34567890, so the kind
  // byte has no effect; equality compares the whole value, so the IA copy differs.
  TKovNetId user(0x1234567890ull);
  TKovNetId ia = user;
  SetIsIA(ia);
  HashWrap::default_hash<TKovNetId> hash;
  EXPECT_EQ(hash(user), hash(ia));
  EXPECT_EQ(hash(user), 0x34567890u);
  EXPECT_TRUE(HashWrap::default_equal<TKovNetId>()(user, TKovNetId(0x1234567890ull)));
  EXPECT_FALSE(HashWrap::default_equal<TKovNetId>()(user, ia));

  // Ids are not relocated as raw bytes, so growing the vector across 50 pushes moves each one
  // through its own operations.
  static_assert(!ContainerTraits::TVectorTraits<TKovNetId>::RELOCATE_AS_BYTES);
  evector<TKovNetId> ids;
  for (uint64_t i = 0; i < 50; ++i)
    ids.push_back(TKovNetId(i));
  EXPECT_EQ(ids[49].ConvertToU64(), 49u);
}

TEST(KovNetIdTest, IngamePlayerIdsFollowAllianceThenPlayerId)
{
  struct TCase
  {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (player id, alliance)
    std::vector<uint32_t> ingameToPlayer;
  };
  // Players are ranked by alliance, then by player id inside it: in the first case alliance 1
  // holds 5 and 7 and alliance 2 holds 3, giving 5, 7, 3.
  const TCase cases[] = {
    {{{7, 1}, {3, 2}, {5, 1}}, {5, 7, 3}},
    {{}, {}},
    {{{9, 0}}, {9}},
    {{{0xFFFFFFFFu, 0}, {1, 0xFFFFFFFFu}, {2, 0}}, {2, 0xFFFFFFFFu, 1}},  // unsigned comparisons
    {{{4, 1}, {4, 0}}, {4, 4}},  // a repeated id keeps its later rank
  };
  for (const TCase& c : cases)
  {
    evector<KovPair<uint32_t, uint32_t>> input;
    for (const auto& p : c.pairs)
      input.push_back(KovPair<uint32_t, uint32_t>(p.first, p.second));
    TFastHashMap<uint32_t, uint32_t> toIngame;
    // Both converters start with contents that the fill must replace rather than extend.
    toIngame[123] = 4;  // stale entries go
    evector<uint32_t> toPlayer;
    toPlayer.push_back(77);
    FillNetworkIdIngamePlayerIdConverters(input, toIngame, toPlayer);
    ASSERT_EQ(toPlayer.size(), c.ingameToPlayer.size());
    for (size_t i = 0; i < toPlayer.size(); ++i)
      EXPECT_EQ(toPlayer[i], c.ingameToPlayer[i]);
    EXPECT_EQ(toIngame.find(123u), toIngame.end());
    for (size_t i = 0; i < toPlayer.size(); ++i)
      EXPECT_EQ(toIngame[toPlayer[i]], c.ingameToPlayer.size() == 2 && c.ingameToPlayer[0] == 4 ? 1u : uint32_t(i));
    if (!c.pairs.empty())
    {
      EXPECT_EQ(input[0].first, c.pairs[0].first);  // the caller's order is kept
    }
  }
}
