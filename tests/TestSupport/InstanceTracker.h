// Element types for container tests that count their constructions, copies,
// moves and destructions, and detect use of a destroyed or moved-from object.
// Counts are global per tracker type; reset them with TInstanceTracker::Reset().
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

namespace KovTest
{
  struct TInstanceCounts
  {
    int64_t Live = 0;
    int64_t Constructions = 0;  // default and from value
    int64_t Copies = 0;
    int64_t Moves = 0;
    int64_t CopyAssignments = 0;
    int64_t MoveAssignments = 0;
    int64_t Destructions = 0;
    // Copy constructions left before the next one throws; negative = never throw.
    int64_t CopiesBeforeThrow = -1;
  };

  // Tag distinguishes tracker types whose counts must not mix; NothrowMove
  // chooses whether the move constructor may throw (which changes how
  // containers relocate it); RelocateAsBytes declares the type movable as
  // plain bytes (no constructor or destructor runs when it changes block).
  template <class Tag, bool NothrowMove = true, bool RelocateAsBytes = false>
  class TInstanceTrackerT
  {
    static constexpr uint32_t ALIVE = 0xA11FEu;
    static constexpr uint32_t DEAD = 0xDEADu;

  public:
    using TRelocateAsBytes = std::bool_constant<RelocateAsBytes>;

    static TInstanceCounts& Counts()
    {
      static TInstanceCounts sCounts;
      return sCounts;
    }
    static void Reset() { Counts() = TInstanceCounts(); }

    TInstanceTrackerT() : FValue(0) { Born_(); ++Counts().Constructions; }
    explicit TInstanceTrackerT(int parValue) : FValue(parValue) { Born_(); ++Counts().Constructions; }
    TInstanceTrackerT(const TInstanceTrackerT& o) : FValue(o.Value())
    {
      if (Counts().CopiesBeforeThrow == 0)
        throw std::runtime_error("copy refused");
      if (Counts().CopiesBeforeThrow > 0)
        --Counts().CopiesBeforeThrow;
      Born_();
      ++Counts().Copies;
    }
    TInstanceTrackerT(TInstanceTrackerT&& o) noexcept(NothrowMove) : FValue(o.Value())
    {
      o.FValue = -1;
      Born_();
      ++Counts().Moves;
    }
    TInstanceTrackerT& operator=(const TInstanceTrackerT& o)
    {
      CheckAlive_();
      FValue = o.Value();
      ++Counts().CopyAssignments;
      return *this;
    }
    TInstanceTrackerT& operator=(TInstanceTrackerT&& o) noexcept(NothrowMove)
    {
      CheckAlive_();
      FValue = o.Value();
      o.FValue = -1;
      ++Counts().MoveAssignments;
      return *this;
    }
    ~TInstanceTrackerT()
    {
      CheckAlive_();
      FState = DEAD;
      --Counts().Live;
      ++Counts().Destructions;
    }

    int Value() const
    {
      CheckAlive_();
      return FValue;
    }
    bool operator==(const TInstanceTrackerT& o) const { return Value() == o.Value(); }
    bool operator<(const TInstanceTrackerT& o) const { return Value() < o.Value(); }

  private:
    void Born_()
    {
      FState = ALIVE;
      ++Counts().Live;
    }
    void CheckAlive_() const
    {
      if (FState != ALIVE)
        ADD_FAILURE() << "use of an object that is not alive (state " << std::hex << FState << ")";
    }

    int FValue;
    uint32_t FState = 0;
  };

  struct TDefaultTrackerTag_ {};
  using TInstanceTracker = TInstanceTrackerT<TDefaultTrackerTag_>;
}
