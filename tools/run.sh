#!/usr/bin/env bash
# The main job: plays a real game locally, then shuts everything down.
# Installs what is needed and builds the server (Release), then starts in a
# scratch directory: pouchdb-server in memory holding the two bots' statistics,
# the scripted match-making server, the server, two bot players and a spectator
# bot. The bots go through admission and the lobby into the command phase,
# exchange actions and chat for a few seconds and end the game; the server writes
# the game's replay. The spectator joins once the game is on, receives the replay
# stream held back by the observers' delay, saves it and checks it against the
# replay file. The game's result is posted to a local game-reporting endpoint.
# Prints the result the endpoint received, and where the replay, the chat log
# and the server log are.
# (The benchmark report is tools/bench.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash tools/install-deps.sh
BUILD=build/release
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=ON >/dev/null
fi
echo "building the server (Release) ..."
cmake --build "$BUILD" -j "${KOV_BUILD_JOBS:-$(nproc)}" --target server >/dev/null

GAME=$(mktemp -d /tmp/kovan-game-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randint(20000, 32000)  # the server's port flags stop at 32767
    ok = True
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            ok = False
        s.close()
    if ok:
        print(port)
        break
PY
}
wait_port() {
  for _ in $(seq 1 300); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

STARTED=$SECONDS
POUCH_PORT=$(free_port)
MMS_PORT=$(free_port)
GAME_PORT=$(free_port)
cd "$GAME"

# The statistics database, in memory, with the bots' statistics.
"$ROOT/tools/npm/node_modules/.bin/pouchdb-server" --in-memory --host 127.0.0.1 --port "$POUCH_PORT" >pouchdb.log 2>&1 &
PIDS+=($!)
wait_port "$POUCH_PORT"
python3 - "http://127.0.0.1:$POUCH_PORT/stats" <<'PY'
import json, sys, urllib.request
base = sys.argv[1]
def put(path, body):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()
put("", {})
for user, name, elo in ((101, "Ada", "1612"), (102, "Brunel", "1587")):
    put("/u0_%d" % user, {"@name": name, "@avatar": "avatar_%d.png" % user})
    put("/u25_%d" % user, {"@level": "4", "ELO": elo})
# The spectator's statistics.
put("/u0_201", {"@name": "Watcher"})
put("/u25_201", {"@level": "1"})
PY

# The game-reporting endpoint: the server posts the game's result to it at the debriefing.
python3 "$ROOT/tools/peers/result_endpoint.py" >results.log 2>&1 &
RESULT_PID=$!
PIDS+=($RESULT_PID)
# Its first line is its port; anything else (a Python error) means it did not
# start, which must show now rather than after a whole game.
RESULT_PORT=""
for _ in $(seq 1 300); do
  RESULT_PORT=$(head -n 1 results.log 2>/dev/null || true)
  [ -n "$RESULT_PORT" ] && break
  kill -0 "$RESULT_PID" 2>/dev/null || break
  sleep 0.1
done
if ! [[ "$RESULT_PORT" =~ ^[0-9]{1,5}$ ]] || [ "$RESULT_PORT" -lt 1 ] || [ "$RESULT_PORT" -gt 65535 ]; then
  echo "the result endpoint did not start (it printed no port); its output:" >&2
  cat results.log >&2
  exit 1
fi

# The scripted match-making server (its standard input stays open: it quits at its end).
mkfifo mms.in
python3 "$ROOT/tools/peers/mms_server.py" --port "$MMS_PORT" <mms.in >mms.log 2>&1 &
PIDS+=($!)
exec 3>mms.in
wait_port "$MMS_PORT"

# The server: two players start the game by themselves after a 10 s warm-up.
printf 'login=local\ndedicated_key=local\n' >login.ini
chmod 600 login.ini
# Spectators see the game 3 seconds late.
printf 'ServerName=Local game\nNbMinPlayer=2\nWarmupCountdown=10\nDeploiementTimeMax=30\nTimeLimit=0\nObserverDelay=3\n' >variables.ini
: >admins.ini
"$ROOT/$BUILD/server" --port "$GAME_PORT" --portmms "$MMS_PORT" --chat_log_file chat.log \
  --override_couchdb_server "http://127.0.0.1:$POUCH_PORT/stats/" \
  --game_reporting "http://127.0.0.1:$RESULT_PORT/recorddedicatedgame" >server.out 2>&1 &
SERVER=$!
PIDS+=($SERVER)
# Registered with the match-making server and reading statistics: clients may come.
for _ in $(seq 1 300); do
  grep -q "as CouchDB stats source" server.out 2>/dev/null && break
  sleep 0.1
done
echo "server up on port $GAME_PORT (match-making $MMS_PORT, statistics $POUCH_PORT), idle RSS $(awk '/VmRSS/ {print $2, $3}' /proc/$SERVER/status)"

# Two bots play a game of a few seconds.
python3 "$ROOT/tools/peers/bot.py" --port "$GAME_PORT" --user 101 --chat "hello from Ada" >bot101.log &
BOT1=$!
python3 "$ROOT/tools/peers/bot.py" --port "$GAME_PORT" --user 102 --chat "hello from Brunel" >bot102.log &
BOT2=$!
REPLAY="$GAME/Replays/lastreplay001.rpl3"
# The spectator comes once the game (and so its recording) is on.
for _ in $(seq 1 400); do
  grep -q '"new": 53' bot101.log 2>/dev/null && break
  sleep 0.1
done
python3 "$ROOT/tools/peers/spectator_bot.py" --port "$GAME_PORT" --user 201 --version 1.0 --out spectator.rpl3 \
  --replay "$REPLAY" --timeout 50 >spectator.log &
WATCHER=$!
BOTS_OK=1
wait $BOT1 || BOTS_OK=0
wait $BOT2 || BOTS_OK=0
SPECTATOR_OK=1
wait $WATCHER || SPECTATOR_OK=0

for _ in $(seq 1 100); do
  [ -f "$REPLAY" ] && break
  sleep 0.1
done
kill -INT "$SERVER" 2>/dev/null || true
wait "$SERVER" 2>/dev/null || true
exec 3>&-

for bot in 101 102; do
  python3 - "bot$bot.log" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
summary = [l for l in lines if l["event"] == "summary"][-1]
states = " -> ".join(str(l["new"]) for l in lines if l["event"] == "state")
ticks = max((len(t) for t in summary["ticks"].values()), default=0)
print("bot %d: states %s; %d ticks from each of %d players, in order: %s; %d of its actions relayed back; %d chat lines received"
      % (summary["user"], states, ticks, len(summary["ticks"]), summary["in_order"], len(summary["own_actions"]), len(summary["chats"])))
PY
done
python3 - spectator.log <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
if not lines:
    print("spectator: no verdict")
else:
    v = lines[-1]
    late = (v["ended_at"] - v["first_data_at"]) if v.get("ended_at") and v.get("first_data_at") else 0
    print("spectator: %s; waited with %s seconds to go, then received %d bytes over %.1f s; same as the replay file apart from the header's size and checksum: %s"
          % (v["outcome"], v["waiting"][0] if v["waiting"] else "no", v["bytes"], late, v.get("matches")))
PY
# The result the server posted: what the endpoint received, and what the server logged of its answer.
python3 - results.log serverlog.txt <<'PY'
import json, re, sys
posts = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()[1:] if l.startswith("{")]
outcome = re.findall(r"TWriteGameResultInDatabase::\S+ -> (.*)", open(sys.argv[2], errors="replace").read())
if not posts:
    print("result: not received by the endpoint; the server logged: %s" % (outcome[-1] if outcome else "nothing"))
else:
    parts = posts[-1]["parts"]
    sizes = ", ".join("%s %d bytes" % (name, len(text.encode())) for name, text in parts)
    print("result: posted to %s (%s); the server logged: %s" % (posts[-1]["path"], sizes, outcome[-1] if outcome else "no answer yet"))
PY
echo "chat log:"
sed 's/^/  /' chat.log 2>/dev/null || echo "  (none)"
RESULT_OK=0
grep -q "TWriteGameResultInDatabase::VirtualOnOperationTerminated() -> result: 2" serverlog.txt 2>/dev/null && RESULT_OK=1
if [ "$BOTS_OK" = 1 ] && [ "$SPECTATOR_OK" = 1 ] && [ "$RESULT_OK" = 1 ] && [ -f "$REPLAY" ]; then
  echo "replay: $REPLAY ($(stat -c %s "$REPLAY") bytes); the spectator's copy: $GAME/spectator.rpl3"
  echo "server log: $GAME/serverlog.txt; the whole game took $((SECONDS - STARTED)) s"
else
  echo "the game did not complete; logs in $GAME" >&2
  exit 1
fi
