#!/usr/bin/env python3
"""Bounded soak and abuse run of the real server on loopback.

Starts pouchdb-server (players' statistics), the scripted match-making server and
the server, lets two honest players play, measures them in a quiet run, then
attacks the server while they keep playing:

  idle       many connections that never send a byte
  rejected   clients whose first frame is refused and who never close
  flood      an admitted player sending frames as fast as the socket takes them
  digests    an admitted player sending digests for ticks far in the future
  spectators spectators that never read
  rcon       console password guessing from many connections

and, each on a server of its own afterwards (or alone with --only):

  fast_relaunch        a host launching as soon as it sees the lobby, five games
                       in a row, each game's replay whole
  invalid_utf8         values that are not UTF-8, from a player and the console:
                       refused, and the replay's JSON and the logs stay valid

  address_floods       one address holding the console's and the pending logins'
                       places while an administrator and a player from others get in
  chat_and_junk_flood  4000-character chat and 3-byte junk frames at full speed,
                       with the growth of serverlog.txt, the chat log and stdout

and finally stops attacking (without closing anything the attackers hold) and
waits for the server's descriptors and memory to come back to their idle level.
Each part that the server cannot be attacked with yet (no play, no spectators)
is reported as skipped. Everything stops by itself within a few minutes.

  python3 bench/soak/server_soak.py --server build/release/server [--quick] [--json out.json]

Standard library only; the peers' codec is tools/peers/kovan_client.py.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "peers"))
import kovan_client as kc  # noqa: E402

PLAYERS = [101, 102]        # the honest players
FLOODER, STORMER = 103, 104  # admitted players turned attackers
SPECTATOR_IDS = list(range(201, 211))
TEAM_ID = 72057594037928013  # a team's id: no client may log in with it
STATE_LOADING, STATE_DEPLOYMENT, STATE_COMMAND, STATE_DONE = 51, 52, 53, 101
GAME_ID = 25
TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8  # linux/tcp_states.h: the peer reset, or sent its FIN


def log(text):
    sys.stderr.write("[soak %6.1f] %s\n" % (time.monotonic() - T0, text))
    sys.stderr.flush()


T0 = time.monotonic()


def stop_processes(procs):
    """Ends the started process groups, latest first; a group deaf to SIGTERM for
    ten seconds is killed."""
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_low_port():
    # The server's port flags stop at 32767.
    for _ in range(200):
        port = random.randint(20000, 32000)
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def wait_port(port, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


# -- the server's resources ------------------------------------------------------

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def tcp_table():
    """inode -> (local port, remote port, state) of every TCP socket of the machine."""
    table = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    table[inode] = (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16), int(state, 16))
        except OSError:
            pass
    return table


def classify_sockets(pid, ports):
    """The server's TCP connections by kind: its clients, console connections,
    the database (HTTP) and anything else; listening sockets are left out."""
    table = tcp_table()
    kinds = {"clients": 0, "console": 0, "database": 0, "other": 0}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if not target.startswith("socket:["):
            continue
        entry = table.get(target[8:-1])
        if entry is None or entry[2] == 0x0A:  # not TCP, or listening
            continue
        local, remote, _ = entry
        if local == ports["server"]:
            kinds["clients"] += 1
        elif local == ports["rcon"]:
            kinds["console"] += 1
        elif remote == ports["database"]:
            kinds["database"] += 1
        else:
            kinds["other"] += 1
    return kinds


class Sampler(threading.Thread):
    """Samples the server's RSS and descriptors every 200 ms, tagged by phase."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.phase = "setup"
        self.samples = []   # (time, phase, rss KiB, fds)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.samples.append((time.monotonic(), self.phase, rss_kib(self.pid), open_fds(self.pid)))
            except OSError:
                return
            self.stop.wait(0.2)

    def of(self, phase):
        return [s for s in self.samples if s[1] == phase]


# -- peers -----------------------------------------------------------------------

def start_pouch(workdir):
    binary = os.path.join(ROOT, "tools", "npm", "node_modules", ".bin", "pouchdb-server")
    if not os.path.exists(binary):
        raise SystemExit("pouchdb-server is missing: run tools/install-deps.sh")
    port = free_port()
    proc = subprocess.Popen([binary, "--in-memory", "--host", "127.0.0.1", "--port", str(port)], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    if not wait_port(port, 90):
        raise SystemExit("pouchdb-server did not start")
    base = "http://127.0.0.1:%d/stats" % port

    def put(path, body):
        req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req).read()

    put("", {})
    for user in PLAYERS + [FLOODER, STORMER] + SPECTATOR_IDS:
        put("/u0_%d" % user, {"@name": "P%d" % user})
        put("/u%d_%d" % (GAME_ID, user), {"@level": "3"})
    return proc, base + "/"


class Mms:
    def __init__(self):
        self.port = free_low_port()
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "peers", "mms_server.py"), "--port", str(self.port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        end = time.monotonic() + 30
        while time.monotonic() < end and not any('"listening"' in l for l in self.lines):
            time.sleep(0.05)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)


def ticket(user):
    return bytes(((i * 7 + user) & 0xFF) for i in range(128))


# -- players ---------------------------------------------------------------------

class Player(threading.Thread):
    """An admitted player: plays to the command phase, then sends one stamped
    action and the digest of the last tick every tick, and times how long its
    own actions take to come back relayed. An attacker mode changes what it sends."""

    def __init__(self, port, user, stop, tick_ms):
        super().__init__(daemon=True)
        self.port, self.user, self.stop, self.tick_ms = port, user, stop, tick_ms
        self.phase = "setup"
        self.mode = "play"          # "play", "flood" or "digests"
        self.latencies = []         # (phase, seconds)
        self.relayed = []           # every tick packet relayed to this player: (sender, tick packet bytes)
        self.in_command = threading.Event()
        self.failed = None
        self.kicked = None
        self.sent_frames = 0
        self.last_tick = 0
        self.saw_end = False
        self.pongs = []

    def run(self):
        try:
            self._run()
        except Exception as e:  # noqa: BLE001 - reported, the soak goes on
            self.failed = "%s: %s" % (type(e).__name__, e)

    def _handle(self, msg):
        ch = msg["channel"]
        if ch == kc.CH_DISCONNECT:
            self.kicked = msg.get("reason")
            raise ConnectionError("dropped by the server: %s" % self.kicked)
        if ch == kc.CH_SYSTEM_MSG and msg["command"] == kc.CMD_PING and not self.client.answer_pings:
            # The flooder queues its answer behind the frames it is writing.
            self.pongs.append(kc.frame(kc.CH_SYSTEM_MSG, kc.encode_pong(msg["data"])))
        if ch == kc.CH_CLIENT_DATA and msg.get("inner_channel") == ord("d") and "tick_packet" in msg:
            packet = msg["tick_packet"]
            self.last_tick = max(self.last_tick, packet["tick"])
            self.relayed.append((packet["tick"], packet["sender"], packet["count"], bytes(packet["actions"])))
            if msg["sender"] == self.user:
                now = time.monotonic_ns()
                data = packet["actions"]
                for i in range(0, len(data) - 11, 12):
                    magic, stamp = struct.unpack("<IQ", data[i:i + 12])
                    if magic == 0x4B4F5641:
                        self.latencies.append((self.phase, (now - stamp) / 1e9))

    def _read_available(self, client, seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                self._handle(client.read(max(0.001, end - time.monotonic())))
            except (TimeoutError, socket.timeout):
                return
            if time.monotonic() >= end:
                return

    def _digest(self, tick, fill=b"D"):
        return kc.encode_client_data(ord("g"), struct.pack("<I", tick) + b"????" + fill * 16)

    def _run(self):
        client = kc.Client("127.0.0.1", self.port)
        self.client = client
        client.send(kc.CH_INIT_CONN, kc.encode_init(self.user, ticket(self.user), "0"))
        client.wait_for(lambda m: m["channel"] == kc.CH_INIT_CONN, 20)
        client.wait_for(lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_LOADING, 60)
        client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(STATE_DEPLOYMENT))
        client.wait_for(lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_DEPLOYMENT, 30)
        client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(STATE_COMMAND))
        self._handle_until(client, lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_COMMAND, 30)
        self.in_command.set()
        tick_s = self.tick_ms / 1000.0
        next_send = time.monotonic()
        flood_tick = -1
        pending = b""
        chat = kc.encode_client_data(ord("e"), b"????" + struct.pack("<H", 3000) + b"f" * 3000)
        while not self.stop.is_set():
            client.answer_pings = self.mode != "flood"
            if self.mode == "flood":
                # Everything goes through one buffer written as fast as the socket
                # takes it, whole frames in order (a send cut by a time-out would
                # desynchronise the stream and test nothing but the framing).
                if not pending:
                    pending = b"".join(self.pongs)
                    self.pongs.clear()
                    if self.last_tick != flood_tick:
                        # A large action once per tick (three fit in the per-tick
                        # limit, so a tick boundary falling between two never gets it
                        # kicked): the recording, and the spectators' stream, grow fast.
                        flood_tick = self.last_tick
                        pending += kc.frame(kc.CH_CLIENT_DATA, kc.encode_client_data(ord("d"), b"F" * 1300))
                        self.sent_frames += 1
                    # Chat frames of the largest relayable size.
                    pending += kc.frame(kc.CH_CLIENT_DATA, chat) * 8
                    pending += kc.frame(kc.CH_CLIENT_DATA, self._digest(max(0, self.last_tick)))
                    self.sent_frames += 9
                try:
                    sent = client.sock.send(pending, socket.MSG_DONTWAIT)
                    pending = pending[sent:]
                except (BlockingIOError, InterruptedError):
                    pass
                self._read_available(client, 0.001)
                continue
            if self.mode == "digests":
                for k in range(50):
                    client.send(kc.CH_CLIENT_DATA, self._digest(self.last_tick + 1000 + random.randint(0, 1 << 30), b"X"))
                    self.sent_frames += 1
                client.send(kc.CH_CLIENT_DATA, self._digest(max(0, self.last_tick)))
                self._read_available(client, 0.005)
                continue
            if pending or self.pongs:
                client.sock.settimeout(10)
                client.sock.sendall(pending + b"".join(self.pongs))
                pending = b""
                self.pongs.clear()
            now = time.monotonic()
            if now >= next_send:
                stamp = struct.pack("<IQ", 0x4B4F5641, time.monotonic_ns())
                client.send(kc.CH_CLIENT_DATA, kc.encode_client_data(ord("d"), stamp))
                if self.last_tick > 0:
                    client.send(kc.CH_CLIENT_DATA, self._digest(self.last_tick))
                # A random phase against the server's ticks: the wait for the tick to
                # close is spread evenly and the median does not depend on one alignment.
                next_send = now + tick_s * random.uniform(0.5, 1.5)
            self._read_available(client, max(0.001, next_send - time.monotonic()))
        # The end of the game: ask for it, read on until the debriefing, then leave.
        client.sock.settimeout(10)
        client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(STATE_DONE))
        try:
            self._handle_until(client, lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_DONE, 30)
            self.saw_end = True
        finally:
            client.close()

    def _handle_until(self, client, predicate, seconds):
        end = time.monotonic() + seconds
        while True:
            msg = client.read(max(0.01, end - time.monotonic()))
            self._handle(msg)
            if predicate(msg):
                return msg


# -- attackers -------------------------------------------------------------------

class Attack:
    """Holds sockets it never closes until the very end and counts how many the
    server closed on its own."""

    def __init__(self, name):
        self.name = name
        self.socks = []
        self.stats = {"opened": 0, "closed_by_server": 0}
        self.notes = []

    def poll_closed(self):
        # Seen from the connection's TCP state, without reading a byte: these
        # clients never read.
        alive = []
        for s in self.socks:
            try:
                state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
            except OSError:
                state = TCP_CLOSE
            if state in (TCP_CLOSE, TCP_CLOSE_WAIT):
                self.stats["closed_by_server"] += 1
                s.close()
                continue
            alive.append(s)
        self.socks = alive

    def close_all(self):
        for s in self.socks:
            s.close()
        self.socks = []


def connect_nb(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a reader that never reads fills up fast
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def attack_idle(port, count, attack, stop):
    for _ in range(count):
        if stop.is_set():
            return
        try:
            attack.socks.append(connect_nb(port))
            attack.stats["opened"] += 1
        except OSError as e:
            attack.notes.append("connect: %s" % e)
            time.sleep(0.05)


def attack_rejected(port, attack, stop):
    # Refused clients that never close: a first frame that is not the init message,
    # or an init message naming a team instead of a user.
    i = 0
    while not stop.is_set():
        try:
            s = connect_nb(port)
            if i % 2 == 0:
                s.sendall(kc.frame(kc.CH_CLIENT_DATA, kc.encode_client_data(ord("d"), b"x")))
            else:
                s.sendall(kc.frame(kc.CH_INIT_CONN, kc.encode_init(TEAM_ID, ticket(i), "0")))
            attack.socks.append(s)
            attack.stats["opened"] += 1
        except OSError as e:
            attack.notes.append("rejected: %s" % e)
        i += 1
        if i % 20 == 0:
            attack.poll_closed()
        stop.wait(0.02)


def attack_spectators(port, attack, stop):
    for user in SPECTATOR_IDS:
        if stop.is_set():
            return
        try:
            s = connect_nb(port)
            s.sendall(kc.frame(kc.CH_INIT_CONN, kc.encode_init(user, ticket(user), "0", client_type=kc.CLIENT_OBS)))
            attack.socks.append(s)
            attack.stats["opened"] += 1
        except OSError as e:
            attack.notes.append("spectator: %s" % e)


def rcon_packet(req_id, kind, body):
    payload = struct.pack("<ii", req_id, kind) + body + b"\0\0"
    return struct.pack("<i", len(payload)) + payload


def attack_rcon(port, attack, stop):
    n = 0
    while not stop.is_set():
        try:
            s = connect_nb(port)
            attack.stats["opened"] += 1
            for k in range(3):
                s.sendall(rcon_packet(n * 10 + k, 3, ("guess%d" % (n * 10 + k)).encode()))
            attack.socks.append(s)
            attack.stats["guesses"] = attack.stats.get("guesses", 0) + 3
        except OSError as e:
            attack.stats["refused"] = attack.stats.get("refused", 0) + 1
            if len(attack.notes) < 3:
                attack.notes.append("rcon: %s" % e)
        n += 1
        if n % 10 == 0:
            attack.poll_closed()
        stop.wait(0.05)


# -- the run ---------------------------------------------------------------------

def summary(values):
    if not values:
        return None
    values = sorted(values)
    return {"n": len(values), "median_ms": round(statistics.median(values) * 1000, 2),
            "p95_ms": round(values[int(0.95 * (len(values) - 1))] * 1000, 2), "max_ms": round(values[-1] * 1000, 2)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--quick", action="store_true", help="fewer connections and shorter phases")
    ap.add_argument("--json", help="write the figures there too")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--only", nargs="+", metavar="SCENARIO", help="run only these scenarios (no main run): fast_relaunch, invalid_utf8, address_floods, chat_and_junk_flood")
    args = ap.parse_args()

    quick = args.quick
    if args.only:
        run_scenarios(args, quick, {"mode": "quick" if quick else "full"})
        return
    idle_count = 200 if quick else 1000
    quiet_s, attack_s, recover_s = (8, 15, 45) if quick else (20, 60, 60)
    tick_ms = 100
    login_ms = 5000

    work = tempfile.mkdtemp(prefix="kov-soak-")
    procs = []
    result = {"mode": "quick" if quick else "full", "parts": {}}
    try:
        pouch, stats_url = start_pouch(work)
        database_port = int(stats_url.split(":")[2].split("/")[0])
        procs.append(pouch)
        mms = Mms()
        procs.append(mms.proc)
        port, rcon_port = free_low_port(), free_low_port()
        with open(os.path.join(work, "variables.ini"), "w") as f:
            f.write("[Variables]\nNbMinPlayer=4\nWarmupCountdown=5\nLoadingTimeMax=60\nDeploiementTimeMax=500\n"
                    "TimeLimit=0\nTickRate=%d\nObserverDelay=1\n" % (1000 // tick_ms))
        open(os.path.join(work, "admins.ini"), "w").close()
        env = dict(os.environ)
        env["KOV_SERVER_TEST_TIMINGS"] = "retry=300"
        env["KOV_SESSION_TEST_SETTINGS"] = "second=200,login=%d" % login_ms
        env["KOVAN_RCON_PASSWORD"] = "the-real-one-%d" % random.randint(0, 1 << 30)
        server_log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen([os.path.abspath(args.server), "--port", str(port), "--portmms", str(mms.port), "--login", "soak",
                                   "--key", "k", "--rcon_port", str(rcon_port), "--override_couchdb_server", stats_url],
                                  cwd=work, env=env, stdout=server_log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(server)
        if not wait_port(port, 40):
            raise SystemExit("the server did not open its port (log: %s)" % os.path.join(work, "server.log"))
        ports = {"server": port, "rcon": rcon_port, "database": database_port}
        sockets = {}

        def count_sockets(name):
            try:
                sockets[name] = classify_sockets(server.pid, ports)
            except OSError:
                pass
        sampler = Sampler(server.pid)
        sampler.start()
        time.sleep(2)
        sampler.phase = "idle-before"
        time.sleep(3)
        count_sockets("idle-before")

        # The game: two honest players and the two who will attack later.
        stop_players = threading.Event()
        players = [Player(port, u, stop_players, tick_ms) for u in PLAYERS + [FLOODER, STORMER]]
        for p in players:
            p.start()
        playing = all(p.in_command.wait(60) for p in players)
        result["play"] = playing
        if not playing:
            result["play_failure"] = {p.user: p.failed for p in players}
            log("players did not reach the command phase: %s" % result["play_failure"])
        honest = players[:2]

        def set_phase(name):
            sampler.phase = name
            for p in players:
                p.phase = name

        if playing:
            set_phase("quiet")
            log("quiet run %d s" % quiet_s)
            time.sleep(quiet_s)

        # The attack.
        set_phase("attack")
        log("attack %d s" % attack_s)
        stop_attack = threading.Event()
        attacks = {name: Attack(name) for name in ("idle", "rejected", "spectators", "rcon")}
        threads = [
            threading.Thread(target=attack_idle, args=(port, idle_count, attacks["idle"], stop_attack), daemon=True),
            threading.Thread(target=attack_rejected, args=(port, attacks["rejected"], stop_attack), daemon=True),
            threading.Thread(target=attack_rcon, args=(rcon_port, attacks["rcon"], stop_attack), daemon=True),
        ]
        if playing:
            threads.append(threading.Thread(target=attack_spectators, args=(port, attacks["spectators"], stop_attack), daemon=True))
            players[2].mode = "flood"
            players[3].mode = "digests"
        for t in threads:
            t.start()
        end = time.monotonic() + attack_s
        while time.monotonic() < end:
            time.sleep(1)
            for a in attacks.values():
                if a.name != "rejected" and a.name != "rcon":
                    a.poll_closed()
        count_sockets("attack-end")
        stop_attack.set()
        for t in threads:
            t.join(10)
        if playing:
            players[2].mode = "play"
            players[3].mode = "play"

        # Recovery: the attackers hold on to everything; the server must let go.
        set_phase("after")
        log("recovery, up to %d s" % recover_s)
        back_at = None
        end = time.monotonic() + recover_s
        while time.monotonic() < end:
            for a in attacks.values():
                a.poll_closed()
            # The players, and the spectators it still streams to, are legitimate;
            # so are the database connections its HTTP client keeps alive.
            held = (len(players) if playing else 0) + len(attacks["spectators"].socks)
            now_sockets = classify_sockets(server.pid, ports)
            if now_sockets["clients"] <= held and now_sockets["console"] == 0 and back_at is None:
                back_at = time.monotonic() - (end - recover_s)
                # A few more seconds to see it stays there.
                end = min(end, time.monotonic() + 3)
            time.sleep(0.5)
        result["connections_back_to_idle_after_s"] = round(back_at, 1) if back_at is not None else None
        count_sockets("after")

        for a in attacks.values():
            a.poll_closed()
            result["parts"][a.name] = dict(a.stats, still_open_at_end=len(a.socks), notes=a.notes[:3])
        for p in players[2:]:
            result["parts"]["flood" if p.user == FLOODER else "digests"] = {
                "frames_sent": p.sent_frames, "dropped_by_server": p.kicked, "error": p.failed}
        if playing:
            for p in honest:
                result.setdefault("players", {})[p.user] = {
                    "quiet": summary([l for ph, l in p.latencies if ph == "quiet"]),
                    "attack": summary([l for ph, l in p.latencies if ph == "attack"]),
                    "error": p.failed, "kicked": p.kicked}
            ratios = []
            for p in honest:
                q = result["players"][p.user]["quiet"]
                a = result["players"][p.user]["attack"]
                if q and a:
                    ratios.append({"median": round(a["median_ms"] / q["median_ms"], 2), "p95": round(a["p95_ms"] / q["p95_ms"], 2)})
            result["latency_ratio_attack_over_quiet"] = ratios

        # The end of the game (every player asks for it and leaves in the
        # debriefing), its replay, then the server alone again.
        set_phase("game-end")
        stop_players.set()
        for p in players:
            p.join(40)
        if playing:
            result["game_ended_for"] = [p.user for p in players if p.saw_end]
            result["replay"] = check_replay(work, honest)
        for a in attacks.values():
            a.poll_closed()
        result["spectators_still_held_after_the_game"] = len(attacks["spectators"].socks)
        set_phase("end")
        time.sleep(3)
        count_sockets("end")
        result["server_connections"] = sockets

        def stats_of(phase):
            rows = sampler.of(phase)
            if not rows:
                return None
            return {"rss_kib_median": int(statistics.median(r[2] for r in rows)), "rss_kib_max": max(r[2] for r in rows),
                    "fds_median": int(statistics.median(r[3] for r in rows)), "fds_max": max(r[3] for r in rows)}

        result["resources"] = {ph: stats_of(ph) for ph in ("idle-before", "quiet", "attack", "after", "end")}
        sampler.stop.set()
        for a in attacks.values():
            a.close_all()
        result["server_alive"] = server.poll() is None
    finally:
        stop_processes(procs)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("scratch directory kept: %s" % work)

    run_scenarios(args, quick, result)


def run_scenarios(args, quick, result):
    """The scenarios on servers of their own, then the figures printed (and written)."""
    scenarios = [
        ("fast_relaunch", lambda a, q: scenario_fast_relaunch(a.server)),
        ("invalid_utf8", lambda a, q: scenario_invalid_utf8(a.server, q)),
        ("address_floods", scenario_address_floods),
        ("chat_and_junk_flood", scenario_chat_and_junk_flood),
    ]
    for name, scenario in scenarios:
        if args.only and name not in args.only:
            continue
        log("scenario %s" % name)
        try:
            result.setdefault("scenarios", {})[name] = scenario(args, quick)
        except Exception as e:  # noqa: BLE001 - reported, the soak goes on
            result.setdefault("scenarios", {})[name] = {"error": "%s: %s" % (type(e).__name__, e)}

    text = json.dumps(result, indent=2, sort_keys=True)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")


# -- per-address floods, and a chat and junk-frame flood ---------------------------
#
# Each runs on a server of its own (scratch directory, pouchdb-server, match-making
# server), after the main run, and adds one entry to the result. Loopback carries
# all of 127/8 on Linux: strangers, the administrator and the honest player each
# come from an address of their own.

STRANGER_CONSOLE, ADMIN_ADDRESS = "127.0.3.1", "127.0.3.2"
STRANGER_PENDING, HONEST_ADDRESS = "127.0.3.3", "127.0.3.4"


class _OwnServer:
    """pouchdb-server, the match-making server and the server in a scratch directory."""

    def __init__(self, server_binary, session_settings, extra_args=(), keep=False):
        self.work = tempfile.mkdtemp(prefix="kov-soak-own-")
        self.keep = keep
        self.procs = []
        pouch, stats_url = start_pouch(self.work)
        self.procs.append(pouch)
        mms = Mms()
        self.procs.append(mms.proc)
        self.port, self.rcon_port = free_low_port(), free_low_port()
        with open(os.path.join(self.work, "variables.ini"), "w") as f:
            f.write("[Variables]\nNbMaxPlayer=20\n")
        open(os.path.join(self.work, "admins.ini"), "w").close()
        env = dict(os.environ)
        env["KOV_SERVER_TEST_TIMINGS"] = "retry=300"
        env["KOV_SESSION_TEST_SETTINGS"] = session_settings
        self.password = "the-real-one-%d" % random.randint(0, 1 << 30)
        env["KOVAN_RCON_PASSWORD"] = self.password
        self.stdout_path = os.path.join(self.work, "server.stdout")
        self.stdout = open(self.stdout_path, "w")
        self.server = subprocess.Popen([os.path.abspath(server_binary), "--port", str(self.port), "--portmms", str(mms.port), "--login", "soak",
                                        "--key", "k", "--rcon_port", str(self.rcon_port), "--override_couchdb_server", stats_url]
                                       + list(extra_args), cwd=self.work, env=env, stdout=self.stdout, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        self.procs.append(self.server)
        if not wait_port(self.port, 40) or not wait_port(self.rcon_port, 10):
            raise RuntimeError("the server did not open its ports")

    def size(self, name):
        try:
            return os.path.getsize(os.path.join(self.work, name))
        except OSError:
            return 0

    def log_count(self, text):
        with open(os.path.join(self.work, "serverlog.txt"), errors="replace") as f:
            return sum(1 for line in f if text in line)

    def close(self):
        stop_processes(self.procs)
        self.stdout.close()
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)


def _connect_from(address, port, timeout=5):
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def _hold_connections(address, port, count, stop, opened, rcon_guess=False):
    """Keeps up to count connections from address open, reopening each as the
    server closes it; opened[0] counts the connects."""
    socks = []
    while not stop.is_set():
        alive = []
        for s in socks:
            try:
                state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
            except OSError:
                state = TCP_CLOSE
            if state in (TCP_CLOSE, TCP_CLOSE_WAIT):
                s.close()
            else:
                alive.append(s)
        socks = alive
        while len(socks) < count and not stop.is_set():
            try:
                s = _connect_from(address, port)
                if rcon_guess and opened[0] % 2 == 0:
                    # Half of them also guess once, then stay.
                    s.sendall(rcon_packet(opened[0], 3, b"guess"))
                socks.append(s)
                opened[0] += 1
            except OSError:
                stop.wait(0.03)
                break
        stop.wait(0.03)
    for s in socks:
        s.close()


def _rcon_login(port, password, address):
    """Seconds from connect to an answered command, or None when refused."""
    begin = time.monotonic()
    try:
        s = _connect_from(address, port)
    except OSError:
        return None
    try:
        s.sendall(rcon_packet(7, 3, password.encode()) + rcon_packet(8, 2, b"display_all_clients"))
        data = b""
        authed = False
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
            while len(data) >= 4:
                (size,) = struct.unpack("<i", data[:4])
                if len(data) < 4 + size:
                    break
                req_id, kind = struct.unpack("<ii", data[4:12])
                data = data[4 + size:]
                if kind == 2:
                    authed = req_id == 7
                    if not authed:
                        return None
                elif kind == 0 and req_id == 8 and authed:
                    return time.monotonic() - begin
    except OSError:
        return None
    finally:
        s.close()


def _player_login(port, user, address, seconds=10):
    """(seconds to the join, None) or (None, the reason it was refused)."""
    begin = time.monotonic()
    try:
        s = _connect_from(address, port)
    except OSError as e:
        return None, "connect: %s" % e
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = kc.Client.__new__(kc.Client)
    client.sock, client.buf, client.answer_pings, client.closed = s, b"", True, False
    try:
        client.send(kc.CH_INIT_CONN, kc.encode_init(user, ticket(user), "0"))
        msg, _ = client.wait_for(lambda m: m["channel"] in (kc.CH_DISCONNECT, kc.CH_PLAYER_EVENT) and
                                 (m["channel"] == kc.CH_DISCONNECT or (m["message"] == kc.EVENT_JOIN_FINISHED and m["user_id"] == user)),
                                 seconds)
        if msg["channel"] == kc.CH_DISCONNECT:
            return None, msg["reason"]
        return time.monotonic() - begin, None
    except (OSError, TimeoutError, ConnectionError, ValueError) as e:
        return None, "%s" % type(e).__name__
    finally:
        client.close()


def scenario_address_floods(args, quick):
    """Strangers from one address hold the console's and the players' pending
    connections open (reopening them as they close) while an administrator and
    an honest player from other addresses keep logging in."""
    seconds = 15 if quick else 40
    own = _OwnServer(args.server, "login=20000", keep=args.keep)
    stop = threading.Event()
    console_opened, pending_opened = [0], [0]
    try:
        floods = [threading.Thread(target=_hold_connections, args=(STRANGER_CONSOLE, own.rcon_port, 32, stop, console_opened, True), daemon=True),
                  threading.Thread(target=_hold_connections, args=(STRANGER_PENDING, own.port, 1000, stop, pending_opened), daemon=True)]
        log_before = own.size("serverlog.txt")
        begin = time.monotonic()
        for t in floods:
            t.start()
        time.sleep(2)
        admin, player, refusals = [], [], {}
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            admin.append(_rcon_login(own.rcon_port, own.password, ADMIN_ADDRESS))
            took, why = _player_login(own.port, PLAYERS[len(player) % 2], HONEST_ADDRESS)
            player.append(took)
            if why is not None:
                refusals[why] = refusals.get(why, 0) + 1
            time.sleep(0.5)
        stop.set()
        for t in floods:
            t.join(10)
        log_per_second = int((own.size("serverlog.txt") - log_before) / (time.monotonic() - begin))
        admitted = [t for t in admin if t is not None]
        joined = [t for t in player if t is not None]
        return {"seconds": seconds,
                "stranger_console_connects": console_opened[0], "stranger_pending_connects": pending_opened[0],
                "console_refused_lines": own.log_count("Rcon connection refused"),
                "pending_refused_full": own.log_count("(reason : PendingClientListFull)"),
                "admin_logins": "%d/%d" % (len(admitted), len(admin)), "admin_answer": summary(admitted),
                "player_logins": "%d/%d" % (len(joined), len(player)), "player_join": summary(joined),
                "player_refusals": refusals, "serverlog_bytes_per_second": log_per_second,
                "server_alive": own.server.poll() is None}
    finally:
        stop.set()
        own.close()


def _chat_frame(text):
    data = text.encode()
    return kc.frame(kc.CH_CLIENT_DATA, kc.encode_client_data(ord("e"), b"\0\0\0\0" + struct.pack("<H", len(data)) + data))


def _flood_player(port, user, address, kind, stop, counts):
    """Logs in and floods (4000-character chat lines or 3-byte junk frames) as
    fast as the socket takes them; logs in again when kicked."""
    payload = (_chat_frame("f" * 4000) if kind == "chat" else b"\x00\x01\xc1") * (8 if kind == "chat" else 2000)
    while not stop.is_set():
        try:
            s = _connect_from(address, port)
            client = kc.Client.__new__(kc.Client)
            client.sock, client.buf, client.answer_pings, client.closed = s, b"", True, False
            client.send(kc.CH_INIT_CONN, kc.encode_init(user, ticket(user), "0"))
            client.wait_for(lambda m: m["channel"] == kc.CH_PLAYER_EVENT and m["message"] == kc.EVENT_JOIN_FINISHED and m["user_id"] == user, 10)
            s.setblocking(False)
            while not stop.is_set():
                try:
                    counts["frames"] += s.send(payload) // (4015 if kind == "chat" else 3)
                except BlockingIOError:
                    stop.wait(0.002)
                try:
                    data = s.recv(65536)
                    if not data:
                        break
                    if bytes([kc.CH_DISCONNECT]) in data:
                        counts["kicked"] += 1
                        break
                except BlockingIOError:
                    pass
            s.close()
        except (OSError, TimeoutError, ConnectionError, ValueError):
            stop.wait(0.2)
        stop.wait(0.1)


def scenario_chat_and_junk_flood(args, quick):
    """One player floods 4000-character chat lines, another 3-byte junk frames
    (logging in again whenever kicked), while an honest player chats once a
    second: how much serverlog.txt, the chat log and standard output grow."""
    seconds = 10 if quick else 30
    own = _OwnServer(args.server, "login=20000", ["--chat_log_file", "chat.log"], keep=args.keep)
    stop = threading.Event()
    files = ("serverlog.txt", "chat.log", "server.stdout")
    try:
        honest = kc.Client.__new__(kc.Client)
        honest.sock, honest.buf, honest.answer_pings, honest.closed = _connect_from(HONEST_ADDRESS, own.port), b"", True, False
        honest.send(kc.CH_INIT_CONN, kc.encode_init(PLAYERS[0], ticket(PLAYERS[0]), "0"))
        honest.wait_for(lambda m: m["channel"] == kc.CH_PLAYER_EVENT and m["message"] == kc.EVENT_JOIN_FINISHED, 10)
        before = {name: own.size(name) for name in files}
        counts = {"chat": {"frames": 0, "kicked": 0}, "junk": {"frames": 0, "kicked": 0}}
        floods = [threading.Thread(target=_flood_player, args=(own.port, FLOODER, "127.0.3.5", "chat", stop, counts["chat"]), daemon=True),
                  threading.Thread(target=_flood_player, args=(own.port, STORMER, "127.0.3.6", "junk", stop, counts["junk"]), daemon=True)]
        begin = time.monotonic()
        for t in floods:
            t.start()
        sent, received = 0, 0
        end = begin + seconds
        next_chat = begin
        while time.monotonic() < end:
            if time.monotonic() >= next_chat:
                honest.send(kc.CH_CLIENT_DATA, kc.encode_client_data(ord("e"), b"\0\0\0\0" + struct.pack("<H", 5) + b"hello"))
                sent += 1
                next_chat += 1.0
            try:
                msg = honest.read(0.05)
                if msg["channel"] == kc.CH_CLIENT_DATA and msg.get("inner_channel") == ord("e") and msg["sender"] == PLAYERS[0]:
                    received += 1
            except (TimeoutError, socket.timeout):
                pass
        stop.set()
        elapsed = time.monotonic() - begin
        for t in floods:
            t.join(10)
        # The honest player's last lines may still be on their way.
        try:
            honest.wait_for(lambda m: False, 1.0)
        except (TimeoutError, socket.timeout):
            pass
        honest.close()
        grown = {name: own.size(name) - before[name] for name in files}
        return {"seconds": round(elapsed, 1),
                "chat_flood": dict(counts["chat"], frames_written=counts["chat"].pop("frames")),
                "junk_flood": dict(counts["junk"], frames_written=counts["junk"].pop("frames")),
                "bytes_grown": grown, "bytes_per_second": {k: int(v / elapsed) for k, v in grown.items()},
                "honest_chat_sent": sent, "honest_chat_relayed_back_at_least": received,
                "server_alive": own.server.poll() is None}
    finally:
        stop.set()
        own.close()


def check_replay(work, honest):
    """Every tick packet relayed to an honest player is in the replay file, read
    with the independent reader of the save format."""
    path = os.path.join(work, "Replays", "lastreplay001.rpl3")
    # Written once the last player has left.
    end = time.monotonic() + 20
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.2)
    if not os.path.exists(path):
        return {"checked": False, "why": "no replay file"}
    try:
        import ksav  # tools/peers/ksav.py
    except ImportError:
        return {"checked": False, "why": "no reader of the save format"}
    save = ksav.parse_file(path)
    _, ticks, unfinished = ksav.decode_replay(save)
    recorded = set()
    for tick in ticks:
        for pact in tick["actions"]:
            recorded.add((pact["tick"], pact["sender"], pact["count"], bytes(pact["actions"])))
    out = {"checked": True, "file_valid": save.is_valid(os.path.getsize(path)), "recorded_ticks": len(ticks)}
    for p in honest:
        missing = [r for r in p.relayed if r not in recorded]
        out["player_%d" % p.user] = {"relayed_tick_packets": len(p.relayed), "missing_from_replay": len(missing)}
    return out


# -- scenario: values that are not UTF-8 ------------------------------------------

def scenario_invalid_utf8(server_path, quick):
    """A player sets its own variables, and the console sets a property and a
    player's name, to bytes that are not UTF-8; every one must be refused and
    logged escaped, none relayed, and the replay's "rply" JSON, serverlog.txt and
    the standard output must stay valid UTF-8 for a strict reader. A valid UTF-8
    value passes. Its own server, peers and scratch directory; stops by itself."""
    import ksav  # tools/peers/ksav.py
    bad = [b"\xff", b"\xfe\xff", b"\x80", b"\xbf\xbf", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
           b"\xf8\x88\x80\x80\x80", b"\xc3", b"\xe2\x82", b"\xc3(", b"ok\xe2\x82\xac\xff"]
    rounds = 4 if quick else 20
    variables = [b"PlayerDeckContent", b"PlayerAlliance", b"PlayerReady"]
    valid = "Zo\u00eb \u20ac deck".encode("utf-8")
    work = tempfile.mkdtemp(prefix="kov-soak-utf8-")
    procs, clients, out = [], [], {}
    try:
        pouch, stats_url = start_pouch(work)
        procs.append(pouch)
        mms = Mms()
        procs.append(mms.proc)
        port, rcon_port = free_low_port(), free_low_port()
        with open(os.path.join(work, "variables.ini"), "w") as f:
            f.write("[Variables]\nNbMinPlayer=2\nWarmupCountdown=10\nLoadingTimeMax=60\nDeploiementTimeMax=500\nTimeLimit=0\nTickRate=10\n")
        open(os.path.join(work, "admins.ini"), "w").close()
        env = dict(os.environ, KOV_SERVER_TEST_TIMINGS="retry=300", KOV_SESSION_TEST_SETTINGS="second=200", KOVAN_RCON_PASSWORD="utf8-soak")
        stdout_path = os.path.join(work, "server.log")
        with open(stdout_path, "wb") as server_out:
            server = subprocess.Popen([os.path.abspath(server_path), "--port", str(port), "--portmms", str(mms.port), "--login", "soak",
                                       "--key", "k", "--rcon_port", str(rcon_port), "--override_couchdb_server", stats_url],
                                      cwd=work, env=env, stdout=server_out, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(server)
        if not wait_port(port, 40) or not wait_port(rcon_port, 10):
            return {"ran": False, "why": "the server did not open its ports"}
        time.sleep(1)
        serverlog = os.path.join(work, "serverlog.txt")

        def refusals():
            with open(serverlog, "rb") as f:
                text = f.read()
            return text.count(b"is not valid UTF-8") + text.count(b"(reason : value not valid UTF-8)")

        def join(user):
            c = kc.Client("127.0.0.1", port)
            clients.append(c)
            c.send(kc.CH_INIT_CONN, kc.encode_init(user, ticket(user), "0"))
            c.wait_for(lambda m: m["channel"] == kc.CH_INIT_CONN, 20)
            return c

        relayed_invalid, relayed_valid = [], []

        def watch(msg_bytes):
            # 202 carries a player's variable: u32 session id, then key and value as u32-prefixed bytes.
            channel, body = msg_bytes
            if channel != kc.CH_USER_PROPERTY:
                return
            r = kc.Reader(body)
            r.u32()
            key = r.take(r.u32())
            value = r.take(r.u32())
            try:
                value.decode("utf-8")
            except UnicodeDecodeError:
                relayed_invalid.append(key + b"=" + value)
            if value == valid:
                relayed_valid.append(key)

        def read_until(c, predicate, seconds):
            end = time.monotonic() + seconds
            while True:
                channel, body = c.read_frame(max(0.01, end - time.monotonic()))
                watch((channel, body))
                msg = kc.decode(channel, body) if channel != kc.CH_CLIENT_DATA else {"channel": channel}
                if predicate(msg):
                    return msg

        first = join(PLAYERS[0])
        before = refusals()
        t_send = time.monotonic()
        sent = 0
        for k in range(rounds):
            for var in variables:
                for tail in bad:
                    line = b"setpvar %d " % PLAYERS[0] + var + b" " + (b"1" if var != b"PlayerDeckContent" else b"deck") + tail
                    first.send(kc.CH_PLAYER_COMMAND, kc.pack_string(line))
                    sent += 1
        # The console, as an administrator: a session property and another player's name.
        rc = socket.create_connection(("127.0.0.1", rcon_port), timeout=5)
        try:
            rc.sendall(rcon_packet(1, 3, b"utf8-soak"))
            for i, tail in enumerate(bad):
                rc.sendall(rcon_packet(10 + 2 * i, 2, b"setsvar ServerName Soak" + tail))
                rc.sendall(rcon_packet(11 + 2 * i, 2, b"setpvar %d PlayerName Name" % PLAYERS[0] + tail))
                sent += 2
            first.send(kc.CH_PLAYER_COMMAND, kc.pack_string(b"setpvar %d PlayerDeckContent " % PLAYERS[0] + valid))
            end = time.monotonic() + 30
            while refusals() - before < sent and time.monotonic() < end:
                try:
                    read_until(first, lambda m: False, 0.05)
                except (TimeoutError, socket.timeout):
                    pass
            # From the first value sent to the last refusal in the log.
            out["all_refused_after_s"] = round(time.monotonic() - t_send, 2)
        finally:
            rc.close()
        out["invalid_values_sent"] = sent
        out["refusals_logged"] = refusals() - before

        # The game: the second player's arrival starts the countdown; each goes to
        # the command phase, plays a few ticks and ends it, which writes the replay.
        second = join(PLAYERS[1])
        for c in (first, second):
            read_until(c, lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_LOADING, 60)
        for state in (STATE_DEPLOYMENT, STATE_COMMAND):
            for c in (first, second):
                c.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(state))
            for c in (first, second):
                read_until(c, lambda m, s=state: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == s, 30)
        for c in (first, second):
            c.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(STATE_DONE))
        for c in (first, second):
            read_until(c, lambda m: m["channel"] == kc.CH_STATE_CHANGED and m["new"] == STATE_DONE, 30)
        for c in clients:
            c.close()
        out["invalid_values_relayed"] = len(relayed_invalid)
        out["valid_value_relayed"] = bool(relayed_valid)

        path = os.path.join(work, "Replays", "lastreplay001.rpl3")
        end = time.monotonic() + 20
        while not os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.2)
        if not os.path.exists(path):
            out["replay"] = "no replay file"
        else:
            save = ksav.parse_file(path)
            kind, _, body = save.chunks[0]
            out["rply_bytes"] = len(body)
            try:
                info = json.loads(body.decode("utf-8"))
                decks = [v.get("PlayerDeckContent") for k, v in info.items() if k.startswith("player_")]
                out["rply_strict_json"] = kind == "rply"
                out["rply_holds_the_valid_deck"] = valid.decode("utf-8") in decks
            except (UnicodeDecodeError, ValueError) as e:
                out["rply_strict_json"] = False
                out["rply_error"] = str(e)[:200]
        for name, log_path in (("serverlog_valid_utf8", serverlog), ("stdout_valid_utf8", stdout_path)):
            with open(log_path, "rb") as f:
                data = f.read()
            try:
                data.decode("utf-8")
                out[name] = True
            except UnicodeDecodeError as e:
                out[name] = False
                out[name + "_error"] = str(e)[:120]
        out["server_alive"] = server.poll() is None
        out["ran"] = True
    except (OSError, TimeoutError, ConnectionError, ValueError) as e:
        out.update(ran=False, why="%s: %s" % (type(e).__name__, e))
    finally:
        for c in clients:
            if not c.closed:
                c.close()
        stop_processes(procs)
        shutil.rmtree(work, ignore_errors=True)
    return out


    return out


def scenario_fast_relaunch(server_binary, games=5):
    """Fast relaunch cycles: a host alone in a session with a host plays five
    games in a row, asking to leave each debriefing and launching the next game
    in one write (the return to the lobby and the launch fall in one network
    step), and again on seeing the lobby. Every game must begin at tick 0 and
    leave its own replay, whole: a valid file whose ticks run from 0 without a
    gap, none left open, holding every tick the host was relayed."""
    work = tempfile.mkdtemp(prefix="kov-soak-relaunch-")
    procs = []
    out = {"games_asked": games}
    try:
        pouch, stats_url = start_pouch(work)
        procs.append(pouch)
        mms = Mms()
        procs.append(mms.proc)
        port = free_low_port()
        with open(os.path.join(work, "variables.ini"), "w") as f:
            f.write("[Variables]\nWithHost=1\nLoadingTimeMax=60\nDeploiementTimeMax=500\nTimeLimit=0\nTickRate=10\n")
        open(os.path.join(work, "admins.ini"), "w").close()
        env = dict(os.environ)
        env["KOV_SERVER_TEST_TIMINGS"] = "retry=300"
        env["KOV_SESSION_TEST_SETTINGS"] = "second=200"
        with open(os.path.join(work, "server.log"), "w") as server_log:
            server = subprocess.Popen([os.path.abspath(server_binary), "--port", str(port), "--portmms", str(mms.port), "--login", "soak",
                                       "--key", "k", "--override_couchdb_server", stats_url],
                                      cwd=work, env=env, stdout=server_log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(server)
        if not wait_port(port, 40):
            out["error"] = "the server did not open its port"
            return out
        # The replay files alternate between two numbers: every new version of
        # either is taken as it appears (a file is replaced whole, by a rename).
        captured = []
        watching = threading.Event()

        def watch():
            known = {}
            while True:
                for number in (1, 2):
                    path = os.path.join(work, "Replays", "lastreplay%03d.rpl3" % number)
                    try:
                        stat = os.stat(path)
                        if known.get(number) != stat.st_ino:
                            with open(path, "rb") as f:
                                data = f.read()
                            known[number] = stat.st_ino
                            captured.append((number, data))
                    except OSError:
                        pass
                if watching.is_set():
                    return
                time.sleep(0.02)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        started = time.monotonic()
        bot = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "peers", "bot.py"), "--port", str(port), "--user", str(PLAYERS[0]),
                                "--host-launch", "--games", str(games), "--play-seconds", "2", "--timeout", str(30 * games)],
                               cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        procs.append(bot)
        events = []
        for line in bot.stdout:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
        out["host_exit_status"] = bot.wait(10)
        out["seconds"] = round(time.monotonic() - started, 1)
        # The last game's replay is written once the host has left.
        end = time.monotonic() + 20
        while len(captured) < games and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(0.5)
        watching.set()
        watcher.join(5)
        summaries = [e for e in events if e["event"] == "summary"]
        out["games_played"] = len(summaries)
        out["loading_starts_at_tick"] = [e["tick"] for e in events if e["event"] == "state" and e["new"] == STATE_LOADING]
        # From entering the debriefing to the next game's loading, as the host saw it.
        relaunch_ms = []
        debriefing_at = None
        for e in events:
            if e["event"] == "state" and e["new"] == STATE_DONE:
                debriefing_at = e["at"]
            elif e["event"] == "state" and e["new"] == STATE_LOADING and debriefing_at is not None:
                relaunch_ms.append((e["at"] - debriefing_at) * 1000.0)
                debriefing_at = None
        if relaunch_ms:
            out["relaunch_ms"] = {"median": round(statistics.median(relaunch_ms), 1), "max": round(max(relaunch_ms), 1)}
        try:
            import ksav  # tools/peers/ksav.py
        except ImportError:
            out["replays"] = "no reader of the save format"
            return out
        replays = []
        for game, (number, data) in enumerate(captured, start=1):
            row = {"game": game, "file": "lastreplay%03d.rpl3" % number, "bytes": len(data)}
            try:
                save = ksav.parse(data)
                row["file_valid"] = save.is_valid(len(data))
                _, ticks, unfinished = ksav.decode_replay(save)
                recorded = {t["tick"] for t in ticks}
                row.update({"ticks": len(ticks), "open_tick": unfinished})
                if game <= len(summaries):
                    seen = summaries[game - 1]["ticks"].get(str(PLAYERS[0]), [])
                    row["host_ticks"] = len(seen)
                    row["host_ticks_first"] = seen[0] if seen else None
                    row["host_ticks_missing_from_replay"] = len([t for t in seen if t not in recorded])
            except (ksav.FormatError, ValueError, struct.error) as error:
                row["replay_error"] = str(error)
            replays.append(row)
        out["replays"] = replays
        out["whole"] = (out["host_exit_status"] == 0 and len(summaries) == games and len(replays) == games and
                        out["loading_starts_at_tick"] == [0] * games and
                        all(r.get("file_valid") and not r.get("open_tick", True) and r.get("ticks", 0) > 0 and
                            r.get("host_ticks_first") == 0 and r.get("host_ticks_missing_from_replay") == 0 for r in replays))
        out["server_alive"] = server.poll() is None
    finally:
        stop_processes(procs)
        shutil.rmtree(work, ignore_errors=True)
    return out


if __name__ == "__main__":
    main()
