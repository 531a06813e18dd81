/*
 * Writes the session's game info as one JSON object with yajl. A "game" object holds the visible
 * session properties in order, followed by a "player_<id>" object for each shown user.
 * GenerateGameInfoJSON writes into a generator the caller supplies and returns the first yajl
 * error, or success. BuildGameInfoJSON allocates a generator, fills it and copies the text out.
 */
#include "DedicatedServer/Headers/GameInfoJSON.h"

#include <yajl/yajl_gen.h>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "KovCore/Headers/StringFormat.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      yajl_gen_status String_(yajl_gen parGenerator, const estring& parText)
      {
        // The length is passed explicitly, so the value is written using its stored size.
        return yajl_gen_string(parGenerator, reinterpret_cast<const unsigned char*>(parText.c_str()), parText.size());
      }
    }

    int GenerateGameInfoJSON(yajl_gen_t* parGenerator, const TDedicatedSessionProperties* parProperties,
                             const evector<TDedicatedUser*>& parUsers)
    {
      // Every step after the first error is skipped, and that error is the result.
      yajl_gen_status status = yajl_gen_status_ok;
      // Once a step fails, later steps are not run, so the error reported is the first one.
      auto step = [&status](auto&& parCall) {
        if (status == yajl_gen_status_ok)
          status = parCall();
      };
      auto text = [&](const estring& parText) { step([&] { return String_(parGenerator, parText); }); };
      auto open = [&] { step([&] { return yajl_gen_map_open(parGenerator); }); };
      auto close = [&] { step([&] { return yajl_gen_map_close(parGenerator); }); };

      open();
      text(estring("game"));
      open();
      // Null properties give an empty "game" object.
      if (parProperties != nullptr)
        for (const estring& name : parProperties->GetPropertyNamesInOrder())
        {
          const TDedicatedVariable* variable = parProperties->GetVariable(name);
          // Hidden properties are left out entirely, key and value alike.
          if (variable == nullptr || variable->MustHide())
            continue;
          text(name);
          text(variable->GetValue());
        }
      close();
      for (const TDedicatedUser* user : parUsers)
      {
        // Users in the wait queue are skipped, as are humans who are not connected. An IA is
        // included even though IsConnected is false for it.
        if (user->IsInWaitQueue() || !(user->IsConnected() || user->IsIA()))
          continue;
        // The key is built from the in-game id, so an id of 2 gives "player_2".
        text(Format("player_%1", user->GetIngameId()));
        open();
        for (const estring& name : user->GetVariableNamesInOrder())
        {
          const estring* value = user->GetVariableValue(name);
          text(name);
          // A missing value is written as an empty string, so every key keeps a value.
          text(value != nullptr ? *value : estring());
        }
        close();
      }
      close();
      return int(status);
    }

    bool BuildGameInfoJSON(const TDedicatedSessionProperties* parProperties, const evector<TDedicatedUser*>& parUsers, estring& outText)
    {
      yajl_gen generator = yajl_gen_alloc(nullptr);
      if (generator == nullptr)
        return false;
      // The generation status is not checked here; success means only that the buffer could be
      // fetched.
      GenerateGameInfoJSON(generator, parProperties, parUsers);
      const unsigned char* buffer = nullptr;
      size_t length = 0;
      const bool handedOut = yajl_gen_get_buf(generator, &buffer, &length) == yajl_gen_status_ok;
      if (handedOut)
        outText = estring(reinterpret_cast<const char*>(buffer), length);
      // The buffer belongs to the generator, so it is copied before the generator is freed.
      yajl_gen_free(generator);
      return handedOut;
    }
  }
}
