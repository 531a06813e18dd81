// The dedicated server's command-line flags, registered with gflags at load
// time and read directly as FLAGS_<name>. Port flags accept 0 to 32767.
#pragma once
#include <gflags/gflags_declare.h>

DECLARE_string(ip);
DECLARE_int32(port);
DECLARE_int32(listenport);
DECLARE_string(ipmms);
DECLARE_int32(portmms);
DECLARE_int32(forced_game_version);
DECLARE_bool(allow_all_game_version);
DECLARE_bool(slave);
DECLARE_string(rcon_password);
DECLARE_int32(rcon_port);
DECLARE_string(login);
DECLARE_string(key);
DECLARE_string(chat_log_file);
DECLARE_string(override_couchdb_server);
DECLARE_string(game_reporting);
DECLARE_int32(max_spectators);
DECLARE_int32(spectator_backlog_kib);
DECLARE_int32(user_timeout_sec);

namespace Kovan
{
  namespace Dedicated
  {
    // True for 0 to 32767; otherwise prints why on standard output and refuses the value.
    bool ValidatePort(const char* flagname, int value);
    // True for 8 to 1048576 KiB; otherwise prints why and refuses the value.
    bool ValidateSpectatorBacklog(const char* flagname, int value);
    // Seconds a silent user keeps its connection unless the flag says otherwise.
    constexpr int DefaultUserTimeOutSec = 150;
    // A day: longer is no time-out in practice, only a slot held by a peer long gone.
    constexpr int MaxUserTimeOutSec = 24 * 60 * 60;
    // True for 1 to MaxUserTimeOutSec seconds; otherwise prints why and refuses the value.
    bool ValidateUserTimeOut(const char* flagname, int value);
  }
}
