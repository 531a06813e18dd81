#!/usr/bin/env python3
"""A stranger from one address that keeps logins with made-up tickets in flight.

Each of its --count connections, bound to --source, sends an init message at
once with a random user id and a random ticket, so that the server asks the
match-making server about it; as soon as the server answers anything (its
refusal) or closes, the connection is closed and replaced by a new one. It
stops by itself after --seconds, or at SIGTERM, and prints one JSON line: how
many logins it sent and how many the server answered. Standard library only.

With --linger S a connection the server answered is kept open S seconds more
before it is closed (its replacement is opened at once all the same), so that
the server holds each refused login while it waits for the client to close.
--client-type 2 logs in as a spectator (1, a player, by default). A match-making
server that accepts every ticket makes these logins ticket holders refused only
after their statistics read (a spectator while no game is on, for example).

It churns thousands of connections a second: each is closed with a reset, and
its source port is chosen at connect, so that none lingers in TIME_WAIT holding
a port that every other connection of the machine would then skip.
"""

import argparse
import errno
import json
import os
import random
import selectors
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kovan_client import CH_INIT_CONN, encode_init, frame  # noqa: E402

# Linux's IP_BIND_ADDRESS_NO_PORT: bind the address now, the port at connect.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--source", default="127.0.0.2")
    parser.add_argument("--count", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--version", default="1.0")
    parser.add_argument("--linger", type=float, default=0.0)
    parser.add_argument("--client-type", type=int, default=1)
    args = parser.parse_args()

    sel = selectors.DefaultSelector()
    stats = {"sent": 0, "answered": 0, "failed": 0}
    open_count = [0]

    def open_one():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.bind((args.source, 0))
            code = sock.connect_ex((args.host, args.port))
        except OSError:
            sock.close()
            stats["failed"] += 1
            return
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            stats["failed"] += 1
            return
        sel.register(sock, selectors.EVENT_WRITE, "connecting")
        open_count[0] += 1

    def close_one(sock):
        sel.unregister(sock)
        sock.close()
        open_count[0] -= 1

    # Answered connections kept open a while: (when to close, socket).
    lingering = []

    def answered(sock):
        if args.linger <= 0:
            close_one(sock)
            return
        sel.unregister(sock)
        open_count[0] -= 1
        lingering.append((time.monotonic() + args.linger, sock))

    def close_lingering(everything=False):
        now = time.monotonic()
        while lingering and (everything or lingering[0][0] <= now):
            lingering.pop(0)[1].close()

    stopping = [False]
    signal.signal(signal.SIGTERM, lambda *unused: stopping.__setitem__(0, True))
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline and not stopping[0]:
        close_lingering()
        while open_count[0] < args.count:
            before = open_count[0]
            open_one()
            if open_count[0] == before:
                time.sleep(0.05)
                break
        for key, _ in sel.select(timeout=0.05):
            sock = key.fileobj
            if key.data == "connecting":
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    close_one(sock)
                    stats["failed"] += 1
                    continue
                ticket = bytes(random.getrandbits(8) for _ in range(128))
                try:
                    sock.sendall(frame(CH_INIT_CONN, encode_init(random.randrange(1 << 40, 1 << 48), ticket, args.version,
                                                                 client_type=args.client_type)))
                except OSError:
                    close_one(sock)
                    continue
                stats["sent"] += 1
                sel.modify(sock, selectors.EVENT_READ, "sent")
            else:
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if data:
                    stats["answered"] += 1
                    answered(sock)
                else:
                    close_one(sock)
    close_lingering(everything=True)
    print(json.dumps(stats), flush=True)


if __name__ == "__main__":
    main()
