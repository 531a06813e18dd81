// The session fixture for the game's session: TGenericSessionFixture with the
// game's session unless a test names its own subclass of it.
#pragma once
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"
#include "TestSupport/GenericSessionFixture.h"

namespace Kovan::Testing
{
  template <class TSession = Dedicated::TSpecificDedicatedSession>
  class TSessionFixture : public TGenericSessionFixture<TSession>
  {
  protected:
    using TGenericSessionFixture<TSession>::TGenericSessionFixture;
  };
}
