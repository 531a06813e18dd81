#include "DedicatedServer/Headers/ServerFlags.h"

#include <gflags/gflags.h>

#include <cstdio>

namespace Kovan
{
  namespace Dedicated
  {
    bool ValidatePort(const char* flagname, int value)
    {
      if (static_cast<unsigned>(value) < 32768u)
        return true;
      std::printf("Invalid value for --%s: %d. It must be between 0 and 32767 (0 = unset)\n", flagname, value);
      std::fflush(stdout);
      return false;
    }

    bool ValidateSpectatorBacklog(const char* flagname, int value)
    {
      // At least one frame of the stream must fit, and the bound stays well within memory.
      if (value >= 8 && value <= 1024 * 1024)
        return true;
      std::printf("Invalid value for --%s: %d. It must be between 8 and 1048576 (KiB)\n", flagname, value);
      std::fflush(stdout);
      return false;
    }

    bool ValidateUserTimeOut(const char* flagname, int value)
    {
      // 0 would mean no time-out at all, and a lost peer would hold its slot for ever.
      if (value >= 1 && value <= MaxUserTimeOutSec)
        return true;
      std::printf("Invalid value for --%s: %d. It must be between 1 and %d (seconds)\n", flagname, value, MaxUserTimeOutSec);
      std::fflush(stdout);
      return false;
    }
  }
}

// The back end's defaults are on this machine: a server started without flags
// contacts nothing outside it.
DEFINE_string(ip, "127.0.0.1", "Ip for client connection");
DEFINE_int32(port, 10000, "Port to listen for client connection");
DEFINE_validator(port, &Kovan::Dedicated::ValidatePort);
DEFINE_int32(listenport, 0, "Local port to listen for client connection in case the public port is different from the one on local listen");
DEFINE_validator(listenport, &Kovan::Dedicated::ValidatePort);
DEFINE_string(ipmms, "127.0.0.1", "MMS server address");
DEFINE_int32(portmms, 27017, "MMS server port to connect to");
DEFINE_validator(portmms, &Kovan::Dedicated::ValidatePort);
DEFINE_int32(forced_game_version, 0, "Force clients to be at a specific version");
DEFINE_bool(allow_all_game_version, true, "Allow any client to connect to the server provided they are all at same game version");
DEFINE_bool(slave, false, "");
DEFINE_string(rcon_password, "", "Rcon console admin password");
DEFINE_int32(rcon_port, 0, "Rcon console admin port");
DEFINE_validator(rcon_port, &Kovan::Dedicated::ValidatePort);
DEFINE_string(login, "", "KovNet server login");
DEFINE_string(key, "", "KovNet server key");
DEFINE_string(chat_log_file, "", "Chat log filename");
DEFINE_string(override_couchdb_server, "", "");
DEFINE_string(game_reporting, "https://127.0.0.1:10281/recorddedicatedgame", "");
DEFINE_int32(max_spectators, 100, "Most spectators watching at once (0: none)");
DEFINE_int32(spectator_backlog_kib, 256, "KiB of replay stream waiting to be sent to one spectator before it is dropped as not reading");
DEFINE_validator(spectator_backlog_kib, &Kovan::Dedicated::ValidateSpectatorBacklog);
DEFINE_int32(user_timeout_sec, Kovan::Dedicated::DefaultUserTimeOutSec,
             "Seconds a player may send nothing, or a spectator take none of its stream or stay once it has ended, before its connection is closed");
DEFINE_validator(user_timeout_sec, &Kovan::Dedicated::ValidateUserTimeOut);

// Referenced by the link options so that every program keeps the flags' registration.
extern "C" const int KovServerFlags_Anchor = 0;
