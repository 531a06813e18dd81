#!/usr/bin/env python3
"""A scripted match-making server for tests and the local game.

Speaks the match-making link as its protocol description gives it, written
independently of the server's own codec so that a misreading on either side
shows. Standard library only.

Frames: u16 big-endian length (channel byte + body), channel byte, body.
Channels: 225 init (both ways), 226 validate player (both ways), 227 keep-alive,
228 game information update (to the server), 229 availability (from the server)
and wait-for-host (to the server).

Control: one JSON object per line on standard input; events: one JSON object per
line on standard output (flushed at once). Commands:
  {"cmd": "config", ...}        change any option below for later connections
  {"cmd": "game_info", "json": "..."}          send a 228 update
  {"cmd": "wait_host", "host": N, "max": M}    send a 229 wait-for-host
  {"cmd": "validate", "user": N, "result": R}  answer a pending validation
  {"cmd": "raw", "channel": C, "hex": "..."}   send any frame
  {"cmd": "drop"}                              close the current link
  {"cmd": "quit"}
Options (command line --name value, or "config" keys):
  init_result (0), init_mode ("answer" | "silent" | "close"), game_info (JSON
  text), dedicated_id (0: built from the announced address and port),
  validate_mode ("auto" | "manual"), validate_result (0), validate_results
  ({user id: result}), validate_delay_ms (0: an automatic verdict is sent at
  once, otherwise that many milliseconds after the question).
"""

import argparse
import json
import os
import selectors
import socket
import struct
import sys
import time

# Field reading and string packing are the same on both of our peers' sides.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kovan_client import Reader, pack_string  # noqa: E402

CH_INIT = 225
CH_VALIDATE = 226
CH_KEEPALIVE = 227
CH_GAME_INFO = 228
CH_AVAILABLE = 229

DEFAULT_GAME_INFO = json.dumps({"StatsURL": "http://127.0.0.1:5984/stats"})


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def decode_init(body):
    r = Reader(body)
    port_swapped = r.u16()
    game_id = r.u32()
    ip_swapped = r.u32()
    slave = r.u8()
    login = r.string()
    key = r.string()
    if r.pos != len(body):
        raise ValueError("trailing bytes")
    # Port and address were held in network order and then packed big-endian,
    # so both arrive byte-reversed.
    port = ((port_swapped & 0xFF) << 8) | (port_swapped >> 8)
    octets = [(ip_swapped >> (8 * i)) & 0xFF for i in range(4)]
    return {
        "port": port,
        "game_id": game_id,
        "ip": ".".join(str(o) for o in octets),
        "ip_network_order_u32": ip_swapped,
        "slave": slave != 0,
        "slave_byte": slave,
        "login": login,
        "key": key,
    }


class Link:
    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer
        self.inbuf = b""
        self.announced = None  # decoded init message
        self.pending_validations = {}


class MmsServer:
    def __init__(self, opts):
        self.opts = opts
        self.sel = selectors.DefaultSelector()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", opts["port"]))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.sel.register(self.listener, selectors.EVENT_READ, "listen")
        self.sel.register(sys.stdin, selectors.EVENT_READ, "control")
        self.link = None
        self.control_buf = ""
        self.delayed_validations = []  # (due, user, result), in the order asked
        self.running = True
        emit("listening", port=self.listener.getsockname()[1])

    # -- sending ---------------------------------------------------------
    def send_frame(self, channel, body):
        if self.link is None:
            emit("error", what="no link to send on", channel=channel)
            return
        frame = struct.pack(">HB", len(body) + 1, channel) + body
        try:
            self.link.sock.sendall(frame)
        except OSError as e:
            emit("error", what="send failed: %s" % e)

    def send_init_answer(self, link):
        info = link.announced or {}
        dedicated_id = int(self.opts["dedicated_id"])
        if dedicated_id == 0 and info:
            dedicated_id = (4 << 56) | ((info["port"] & 0xFFFF) << 32) | info["ip_network_order_u32"]
        body = struct.pack(">B", int(self.opts["init_result"])) + pack_string(self.opts["game_info"]) + struct.pack(">Q", dedicated_id)
        self.send_frame(CH_INIT, body)
        emit("init_answer", result=int(self.opts["init_result"]), dedicated_id=dedicated_id)

    def send_validation(self, user, result):
        self.send_frame(CH_VALIDATE, struct.pack(">QB", user, result))
        emit("validate_answer", user=user, result=result)

    # -- receiving -------------------------------------------------------
    def on_frame(self, channel, body):
        link = self.link
        if channel == CH_INIT:
            try:
                info = decode_init(body)
            except ValueError as e:
                emit("bad_frame", channel=channel, reason=str(e), hex=body.hex())
                return
            link.announced = info
            emit("init", raw=body.hex(), **info)
            mode = self.opts["init_mode"]
            if mode == "answer":
                self.send_init_answer(link)
            elif mode == "close":
                self.drop()
        elif channel == CH_VALIDATE:
            if len(body) != 136:
                emit("bad_frame", channel=channel, reason="validate body is %d bytes" % len(body), hex=body.hex())
                return
            user = struct.unpack(">Q", body[:8])[0]
            ticket = body[8:]
            emit("validate", user=user, ticket=ticket.hex())
            if self.opts["validate_mode"] == "auto":
                results = self.opts.get("validate_results") or {}
                result = int(results.get(str(user), self.opts["validate_result"]))
                delay = float(self.opts.get("validate_delay_ms", 0)) / 1000.0
                if delay > 0:
                    self.delayed_validations.append((time.monotonic() + delay, user, result))
                else:
                    self.send_validation(user, result)
        elif channel == CH_KEEPALIVE:
            emit("keepalive", hex=body.hex())
        elif channel == CH_AVAILABLE:
            if len(body) != 1:
                emit("bad_frame", channel=channel, reason="availability body is %d bytes" % len(body), hex=body.hex())
                return
            emit("available", value=body[0] != 0)
        else:
            emit("unknown_frame", channel=channel, hex=body.hex())

    def on_readable(self):
        try:
            data = self.link.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            emit("disconnected")
            self.close_link()
            return
        self.link.inbuf += data
        while self.link is not None and len(self.link.inbuf) >= 2:
            (length,) = struct.unpack(">H", self.link.inbuf[:2])
            if len(self.link.inbuf) < 2 + length:
                break
            frame = self.link.inbuf[2:2 + length]
            self.link.inbuf = self.link.inbuf[2 + length:]
            if length == 0:
                emit("empty_frame")
                continue
            self.on_frame(frame[0], frame[1:])

    def close_link(self):
        if self.link is not None:
            try:
                self.sel.unregister(self.link.sock)
            except (KeyError, ValueError):
                pass
            self.link.sock.close()
            self.link = None

    def drop(self):
        if self.link is not None:
            emit("dropped")
            self.close_link()

    # -- control ---------------------------------------------------------
    def on_control(self):
        # Read the descriptor itself: a buffered readline would swallow the
        # commands behind the first one and the selector would not wake again.
        chunk = os.read(sys.stdin.fileno(), 65536).decode("utf-8", "replace")
        if chunk == "":
            self.running = False
            return
        self.control_buf += chunk
        while "\n" in self.control_buf:
            line, self.control_buf = self.control_buf.split("\n", 1)
            self.on_command(line)

    def on_command(self, line):
        line = line.strip()
        if not line:
            return
        try:
            cmd = json.loads(line)
        except ValueError:
            emit("error", what="bad control line")
            return
        name = cmd.pop("cmd", "")
        if name == "config":
            self.opts.update(cmd)
        elif name == "game_info":
            self.send_frame(CH_GAME_INFO, pack_string(cmd["json"]))
        elif name == "wait_host":
            self.send_frame(CH_AVAILABLE, struct.pack(">QI", int(cmd["host"]), int(cmd["max"])))
        elif name == "validate":
            self.send_validation(int(cmd["user"]), int(cmd.get("result", 0)))
        elif name == "raw":
            self.send_frame(int(cmd["channel"]), bytes.fromhex(cmd.get("hex", "")))
        elif name == "drop":
            self.drop()
        elif name == "quit":
            self.running = False
        else:
            emit("error", what="unknown command %r" % name)
        emit("done", cmd=name)

    def send_due_validations(self):
        now = time.monotonic()
        while self.delayed_validations and self.delayed_validations[0][0] <= now:
            _, user, result = self.delayed_validations.pop(0)
            if self.link is not None:
                self.send_validation(user, result)

    def run(self):
        while self.running:
            timeout = 0.5
            if self.delayed_validations:
                timeout = max(0.0, min(timeout, self.delayed_validations[0][0] - time.monotonic()))
            for key, _ in self.sel.select(timeout=timeout):
                if key.data == "listen":
                    sock, peer = self.listener.accept()
                    if self.link is not None:
                        # One server per match-making link in these tests.
                        self.close_link()
                    sock.setblocking(True)
                    self.link = Link(sock, peer)
                    self.sel.register(sock, selectors.EVENT_READ, "link")
                    emit("connected", peer="%s:%d" % peer[:2])
                elif key.data == "link":
                    if self.link is not None:
                        self.on_readable()
                elif key.data == "control":
                    self.on_control()
            self.send_due_validations()
        self.close_link()
        self.listener.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--init-result", type=int, default=0)
    parser.add_argument("--init-mode", choices=["answer", "silent", "close"], default="answer")
    parser.add_argument("--game-info", default=DEFAULT_GAME_INFO)
    parser.add_argument("--dedicated-id", type=int, default=0)
    parser.add_argument("--validate-mode", choices=["auto", "manual"], default="auto")
    parser.add_argument("--validate-result", type=int, default=0)
    parser.add_argument("--validate-delay-ms", type=int, default=0)
    args = parser.parse_args()
    opts = {
        "port": args.port,
        "init_result": args.init_result,
        "init_mode": args.init_mode,
        "game_info": args.game_info,
        "dedicated_id": args.dedicated_id,
        "validate_mode": args.validate_mode,
        "validate_result": args.validate_result,
        "validate_results": {},
        "validate_delay_ms": args.validate_delay_ms,
    }
    MmsServer(opts).run()


if __name__ == "__main__":
    main()
