// Two players, A and B, joined to the generic test session and brought into a
// state that ticks: where the generic session's tick and client-data tests start.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TestSupport/PlayingSessionFixture.h"
#include "TestSupport/TestDedicatedSession.h"

namespace Kovan::Testing
{
  class TTwoPlayerGameFixture : public TPlayingSessionFixture<TTestDedicatedSession>
  {
  protected:
    static constexpr uint64_t USER_A = 101;
    static constexpr uint64_t USER_B = 102;

    explicit TTwoPlayerGameFixture(const std::string& parScratchPrefix) : TPlayingSessionFixture(parScratchPrefix) {}

    void StartGame()
    {
      StartSession("TickRate=20\n");
      FA = Join(USER_A);
      FB = Join(USER_B);
      FSession->EnterState(TestStateType::Ticking);
      ASSERT_NE(Next(FA, "206 0 2 "), "");
      ASSERT_NE(Next(FB, "206 0 2 "), "");
    }

    TSessionClient* FA = nullptr;
    TSessionClient* FB = nullptr;
  };
}
