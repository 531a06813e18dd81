// The generic session's users with players over real loopback connections:
// the host role, which passes only from human to human, the session ids of
// those who join later, and an AI-kind identity from a client refused.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

using namespace Kovan;
using namespace Kovan::Dedicated;
using namespace std::chrono_literals;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  using TClient = Testing::TSessionClient;

  constexpr uint64_t USER_A = 101;
  constexpr uint64_t USER_B = 102;
  constexpr uint64_t USER_C = 103;

  class DedicatedSessionUsersTest : public Testing::TPlayingSessionFixture<Testing::TTestDedicatedSession>
  {
  protected:
    DedicatedSessionUsersTest() : TPlayingSessionFixture("users") {}
  };
}

TEST_F(DedicatedSessionUsersTest, HostRoleGoesOnlyToHumans)
{
  StartSession("WithHost=1\nNbMaxPlayer=10\n");
  TClient* a = Join(USER_A);
  TClient* b = Join(USER_B);
  ASSERT_EQ(FSession->RequestChangePropertyFromServer(estring("NbIA"), estring("2")), true);
  Pump();
  ASSERT_EQ(FSession->GetUsers().size(), 4u);
  EXPECT_TRUE(FSession->GetUsers()[2]->IsIA());
  Texts(b);
  a->Close();
  ASSERT_TRUE(WaitFor(b, "200 2 101 1"));
  ASSERT_TRUE(WaitFor(b, "200 3 102 2"));  // the human, though AIs come after it
  EXPECT_TRUE(FSession->GetUsers()[0]->IsHost());
  EXPECT_TRUE(FLog.Has("Disconnecting client 101 with IP "));
  b->Close();
  Pump(100ms);
  // Only AIs left: the next player gets the id after theirs, and nobody hosts.
  ASSERT_EQ(FSession->GetUsers().size(), 2u);
  EXPECT_FALSE(FSession->GetUsers()[0]->IsHost());
  TClient* c = Join(USER_C);
  EXPECT_EQ(Texts(c).front(), "193 5 0");
  // An AI-kind id from a client is refused.
  sockaddr_storage peer = {};
  EXPECT_EQ(FSession->LinkAdmittedPlayer(nullptr, peer, Network::TKovNetId((uint64_t(3) << 56) | 9), estring("0"), TUserStatistics()), nullptr);
}
