#!/usr/bin/env python3
"""Client side of the game server's client link, for tests and bots.

Written from the protocol's description, independently of the server's codec,
so that a misreading on either side shows. Standard library only.

Frames: u16 big-endian length (channel byte + body), channel byte, body. Message
bodies are big-endian; the tick packet inside channel 194 and the inner data of
194 are little-endian (the host order of the game).
"""

import socket
import struct
import time

# Channels (server <-> client)
CH_USER_MESSAGE = 100          # inner channel of 194: a tick's actions
CH_INIT_CONN = 193
CH_CLIENT_DATA = 194
CH_IGNORED = 196
CH_SYSTEM_MSG = 197
CH_DISCONNECT = 199
CH_PLAYER_EVENT = 200
CH_GAME_PROPERTY = 201
CH_USER_PROPERTY = 202
CH_PLAYER_COMMAND = 203
CH_GAME_STARTED = 204
CH_STATE_WILL_CHANGE = 205
CH_STATE_CHANGED = 206
CH_REPLAY_STREAMING = 207
CH_PING_VALUE = 208
CH_REPLAY_INFO = 209

CLIENT_UNKNOWN, CLIENT_PLAYER, CLIENT_OBS = 0, 1, 2
CMD_DISCONNECT, CMD_PING = 0, 1          # server -> client system commands
CMD_PONG = 0                             # client -> server
EVENT_JOINED, EVENT_JOIN_FINISHED, EVENT_LEFT, EVENT_HOST_CHANGED = 0, 1, 2, 3
SPECTATOR_REPLAY_ENDED, SPECTATOR_WAITING = 0, 1
ALL_USERS = 0xFFFFFFFF
TICKET_SIZE = 128

OPERATION_RESULT = {
    0: "Success", 1: "Refused", 2: "ConnectionLost", 3: "NotAvailable", 4: "TimeOut", 5: "Full",
    6: "PendingClientListFull", 7: "AlreadyInSession", 8: "InvalidUserName", 9: "InvalidSessionInfo",
    10: "IdReclaimed", 11: "IncorrectIdentification", 12: "IncorrectVersion", 13: "DatabaseError",
    14: "UserDiconnectRequest", 15: "Kicked", 16: "InvalidLobbyType", 17: "AutoMatchNbPlayerChanged",
    18: "InvalidTicket", 20: "Failed", 21: "KickedAtEndGame", 22: "KickedDueToBadPerf",
    23: "BannedFromMultiplayer", 24: "BannedFromDedicatedServer", 25: "DedicatedServerNeedPassword",
    26: "DedicatedServerInvalidPassword", 27: "BannedFromSession", 30: "NoDedicatedServerAvailable",
    31: "CannotJoinWhilePlaying",
}


def frame(channel, body=b""):
    return struct.pack(">HB", len(body) + 1, channel) + body


def pack_string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return struct.pack(">I", len(data)) + data


class Reader:
    """Big-endian field reader over one body; raises ValueError when short."""

    def __init__(self, body):
        self.body = body
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.body):
            raise ValueError("truncated body")
        chunk = self.body[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def string(self):
        return self.take(self.u32()).decode("utf-8", "replace")

    def rest(self):
        return self.take(len(self.body) - self.pos)


# -- encoders (client -> server) ---------------------------------------------

def encode_init(user_id, ticket=b"", version="", must_be_waited_host=False, client_type=CLIENT_PLAYER, password=""):
    ticket = bytes(ticket)[:TICKET_SIZE].ljust(TICKET_SIZE, b"\0")
    return (struct.pack(">Q", user_id) + ticket + pack_string(version) +
            struct.pack(">BB", 1 if must_be_waited_host else 0, client_type) + pack_string(password))


def encode_pong(ping_id):
    return struct.pack(">BI", CMD_PONG, ping_id)


def encode_command(line):
    return pack_string(line)


def encode_state_request(state):
    return struct.pack(">I", state)


def encode_client_data(inner_channel, inner_body, target=ALL_USERS):
    return struct.pack(">I", target) + bytes([inner_channel]) + inner_body


def tick_packet_payload(tick, sender_ingame_id, actions):
    """The tick packet's payload (little-endian), as the server builds it."""
    data = b"".join(actions)
    return struct.pack("<IIIH", tick, sender_ingame_id, len(actions), len(data)) + data


def parse_tick_packet(payload):
    if len(payload) < 14:
        raise ValueError("tick packet shorter than its header")
    tick, sender, count, size = struct.unpack("<IIIH", payload[:14])
    if len(payload) != 14 + size:
        raise ValueError("tick packet size mismatch")
    return {"tick": tick, "sender": sender, "count": count, "actions": payload[14:]}


# -- decoders (server -> client) ---------------------------------------------

def decode(channel, body):
    """Turns one server frame into a dict; unknown channels keep their raw body."""
    r = Reader(body)
    msg = {"channel": channel}
    if channel == CH_INIT_CONN:
        msg.update(session_client_id=r.u32(), state=r.u32())
    elif channel in (CH_SYSTEM_MSG, CH_DISCONNECT):
        msg.update(command=r.u8(), data=r.u32())
        if channel == CH_DISCONNECT:
            msg["reason"] = OPERATION_RESULT.get(msg["data"], "Unspecified")
    elif channel == CH_PLAYER_EVENT:
        msg.update(message=r.u8(), user_id=r.u64(), user_session_id=r.u32())
    elif channel == CH_GAME_PROPERTY:
        msg.update(key=r.string(), value=r.string())
    elif channel == CH_USER_PROPERTY:
        msg.update(user_session_id=r.u32(), key=r.string(), value=r.string())
    elif channel == CH_GAME_STARTED:
        count = r.u32()
        msg["pairs"] = [(r.u32(), r.u32()) for _ in range(count)]
    elif channel == CH_STATE_WILL_CHANGE:
        msg.update(state=r.u32(), remaining=r.u32(), tick=r.u32())
    elif channel == CH_STATE_CHANGED:
        msg.update(old=r.u32(), new=r.u32(), tick=r.u32())
    elif channel == CH_PING_VALUE:
        msg.update(user_id=r.u64(), ping=r.u32())
    elif channel == CH_REPLAY_INFO:
        msg.update(message=r.u8(), data=r.u32())
    elif channel == CH_REPLAY_STREAMING:
        msg.update(header=r.u32(), data=r.rest())
    elif channel == CH_CLIENT_DATA:
        msg.update(sender=r.u64())
        inner = r.rest()
        if not inner:
            raise ValueError("client data without an inner channel")
        msg.update(inner_channel=inner[0], inner=inner[1:])
        if inner[0] == CH_USER_MESSAGE:
            msg["tick_packet"] = parse_tick_packet(inner[1:])
        return msg
    else:
        msg["raw"] = body
        return msg
    if r.pos != len(body):
        raise ValueError("trailing bytes on channel %d" % channel)
    return msg


class Client:
    """One blocking connection to the server, with a frame reader and helpers."""

    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.answer_pings = True
        self.closed = False

    def close(self):
        try:
            self.sock.close()
        finally:
            self.closed = True

    def send(self, channel, body=b""):
        self.sock.sendall(frame(channel, body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no frame in time")
        self.sock.settimeout(remaining)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        self.buf += data

    def read_frame(self, timeout=10.0):
        """(channel, body) of the next frame; answers pings on the way when asked to."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buf) < 2 or len(self.buf) < 2 + struct.unpack(">H", self.buf[:2])[0]:
                self._fill(deadline)
            (length,) = struct.unpack(">H", self.buf[:2])
            chunk = self.buf[2:2 + length]
            self.buf = self.buf[2 + length:]
            if length == 0:
                continue
            channel, body = chunk[0], chunk[1:]
            if channel == CH_SYSTEM_MSG and self.answer_pings and len(body) == 5 and body[0] == CMD_PING:
                self.send(CH_SYSTEM_MSG, encode_pong(struct.unpack(">I", body[1:])[0]))
            return channel, body

    def read(self, timeout=10.0):
        channel, body = self.read_frame(timeout)
        return decode(channel, body)

    def wait_for(self, predicate, timeout=10.0):
        """Reads messages until predicate(msg) holds; returns (msg, skipped)."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            msg = self.read(max(0.01, deadline - time.monotonic()))
            if predicate(msg):
                return msg, skipped
            skipped.append(msg)
            if time.monotonic() > deadline:
                raise TimeoutError("condition not met; skipped %r" % skipped[-5:])


# -- scripted driver -----------------------------------------------------------
#
# Run as a program, the module is a scripted client host for tests: it holds any
# number of named connections to one server and is driven by one JSON command per
# line on standard input; it reports one JSON event per line on standard output.
# Commands:
#   {"cmd": "connect", "name": A, "source": IP}            open a connection (from
#                                                          IP, e.g. 127.0.0.2, if given)
#   {"cmd": "init", "name": A, "user": N, "ticket": HEX, "version": V,
#    "password": P, "client_type": T, "waited_host": B}   send the init message (193)
#   {"cmd": "send", "name": A, "channel": C, "hex": H}     send one frame
#   {"cmd": "raw", "name": A, "hex": H}                    send bytes as they are
#   {"cmd": "command", "name": A, "line": L}               a text command (203)
#   {"cmd": "state", "name": A, "state": S}                a state request (205)
#   {"cmd": "close", "name": A}
#   {"cmd": "quit"}
# Events: {"event": "frame", "name": A, ...decoded fields} for every frame the
# server sends (bytes as hex), {"event": "closed", "name": A} when the server
# closes, {"event": "ready"} once at start, {"event": "connected"/"done"/"error", ...}.


def _jsonable(msg):
    out = {}
    for key, value in msg.items():
        if isinstance(value, (bytes, bytearray)):
            out[key] = bytes(value).hex()
        elif isinstance(value, dict):
            out[key] = _jsonable(value)
        elif isinstance(value, list):
            out[key] = [list(v) if isinstance(v, tuple) else v for v in value]
        else:
            out[key] = value
    return out


def _driver():
    import json
    import os
    import selectors
    import sys

    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    sel = selectors.DefaultSelector()
    conns = {}     # name -> socket
    buffers = {}   # name -> bytes received and not yet framed

    def emit(event, **fields):
        fields["event"] = event
        sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
        sys.stdout.flush()

    def drop(name):
        sock = conns.pop(name, None)
        buffers.pop(name, None)
        if sock is not None:
            try:
                sel.unregister(sock)
            except (KeyError, ValueError):
                pass
            sock.close()

    def on_readable(name):
        sock = conns[name]
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            emit("closed", name=name)
            drop(name)
            return
        buffers[name] += data
        buf = buffers[name]
        while len(buf) >= 2:
            (length,) = struct.unpack(">H", buf[:2])
            if len(buf) < 2 + length:
                break
            chunk, buf = buf[2:2 + length], buf[2 + length:]
            if length == 0:
                emit("empty_frame", name=name)
                continue
            try:
                msg = decode(chunk[0], chunk[1:])
            except ValueError as e:
                msg = {"channel": chunk[0], "bad": str(e), "raw": chunk[1:]}
            emit("frame", name=name, **_jsonable(msg))
        buffers[name] = buf

    def send(name, data):
        if name not in conns:
            emit("error", what="no connection %s" % name)
            return
        try:
            conns[name].sendall(data)
        except OSError as e:
            emit("error", what="send failed on %s: %s" % (name, e))

    def on_command(cmd):
        what = cmd.get("cmd", "")
        name = cmd.get("name", "")
        if what == "connect":
            source = cmd.get("source")
            sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setblocking(True)
            conns[name] = sock
            buffers[name] = b""
            sel.register(sock, selectors.EVENT_READ, name)
            emit("connected", name=name, local_port=sock.getsockname()[1])
        elif what == "init":
            body = encode_init(int(cmd["user"]), bytes.fromhex(cmd.get("ticket", "")), cmd.get("version", "1.0"),
                               bool(cmd.get("waited_host", False)), int(cmd.get("client_type", CLIENT_PLAYER)),
                               cmd.get("password", ""))
            send(name, frame(CH_INIT_CONN, body))
        elif what == "send":
            send(name, frame(int(cmd["channel"]), bytes.fromhex(cmd.get("hex", ""))))
        elif what == "raw":
            send(name, bytes.fromhex(cmd.get("hex", "")))
        elif what == "command":
            send(name, frame(CH_PLAYER_COMMAND, encode_command(cmd["line"])))
        elif what == "state":
            send(name, frame(CH_STATE_WILL_CHANGE, encode_state_request(int(cmd["state"]))))
        elif what == "close":
            drop(name)
        elif what == "quit":
            return False
        else:
            emit("error", what="unknown command %r" % what)
        emit("done", cmd=what, name=name)
        return True

    control = ""
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    emit("ready")
    running = True
    while running:
        for key, _ in sel.select(timeout=0.5):
            if key.data is None:
                chunk = os.read(sys.stdin.fileno(), 65536).decode("utf-8", "replace")
                if chunk == "":
                    running = False
                    break
                control += chunk
                while "\n" in control and running:
                    line, control = control.split("\n", 1)
                    if line.strip():
                        try:
                            running = on_command(json.loads(line))
                        except (ValueError, KeyError, OSError) as e:
                            emit("error", what="command failed: %s" % e)
            elif key.data in conns:
                on_readable(key.data)
    for name in list(conns):
        drop(name)


if __name__ == "__main__":
    import sys as _sys
    if len(_sys.argv) > 1 and _sys.argv[1] == "drive":
        _driver()
    else:
        _sys.stderr.write("usage: kovan_client.py drive HOST PORT  (JSON commands on standard input)\n")
        _sys.exit(2)
