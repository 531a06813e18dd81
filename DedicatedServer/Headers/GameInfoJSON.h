// The game-information JSON that opens every replay: one object whose values are
// all strings, "game" mapping each visible session property to its value, then
// "player_<in-game id>" for each player in the game (connected, or an AI) mapping
// each of its variables to its value.
#pragma once
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"

struct yajl_gen_t;

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedSessionProperties;
    class TDedicatedUser;

    // Writes the object into the generator; stops at the first generator error and
    // returns it (a yajl_gen_status; 0 is success).
    int GenerateGameInfoJSON(yajl_gen_t* parGenerator, const TDedicatedSessionProperties* parProperties,
                             const evector<TDedicatedUser*>& parUsers);
    // The text a fresh compact generator produced; false when it would not hand out
    // its buffer. After a generator error the text is what it wrote up to there.
    bool BuildGameInfoJSON(const TDedicatedSessionProperties* parProperties, const evector<TDedicatedUser*>& parUsers,
                           estring& outText);
  }
}
