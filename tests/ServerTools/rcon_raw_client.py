#!/usr/bin/env python3
"""Byte-level remote-console checks, written from the Source RCON packet format.

  rcon_raw_client.py <port> <password> <scenario>

Prints one JSON line per observation, then DONE. Packets: size, id, type as
32-bit little-endian, the body, two zero bytes; size counts what follows it.
"""
import json
import socket
import struct
import sys
import time


def packet(pid, ptype, body=b""):
    return struct.pack("<iii", len(body) + 10, pid, ptype) + body + b"\0\0"


def out(**kw):
    print(json.dumps(kw), flush=True)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def read_packet(s):
    head = read_exact(s, 4)
    if len(head) < 4:
        return None
    (size,) = struct.unpack("<i", head)
    rest = read_exact(s, size)
    pid, ptype = struct.unpack("<ii", rest[:8])
    return {"id": pid, "type": ptype, "body": rest[8:-2].decode("utf-8", "replace"), "size": size}


def closed(s):
    """True once the server closed the connection; false if it stays open 20 s."""
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def main():
    port, password, scenario = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
    if scenario == "auth-bytes":
        for pw in (password, b"wrong"):
            s = connect(port)
            s.sendall(packet(1, 3, pw))
            out(password_ok=pw == password, bytes=read_exact(s, 28).hex())
            if pw != password:
                out(closed=closed(s))
            s.close()
    elif scenario == "exec-before-auth":
        s = connect(port)
        s.sendall(packet(5, 2, b"echo hi"))
        out(closed=closed(s))
    elif scenario == "bad-size":
        for size in (9, 4097):
            s = connect(port)
            s.sendall(struct.pack("<i", size) + b"\0" * 12)
            out(size=size, closed=closed(s))
    elif scenario == "split-and-pipelined":
        s = connect(port)
        # An authentication one byte at a time, then a command in two pieces.
        for b in packet(7, 3, password):
            s.sendall(bytes([b]))
            time.sleep(0.002)
        out(auth=[read_packet(s), read_packet(s)])
        command = packet(8, 2, b"echo split")
        s.sendall(command[:6])
        time.sleep(0.05)
        s.sendall(command[6:])
        out(answer=read_packet(s))
        # Three packets in one write: a second authentication (consumed without an
        # answer), an empty command line and a command with its arguments.
        s.sendall(packet(9, 3, password) + packet(10, 2, b"") + packet(11, 2, b"ban 42 cheating"))
        out(answers=[read_packet(s), read_packet(s)])
        # The end-of-answer probe: mirrored, then the marker packet.
        s.sendall(packet(12, 0))
        out(probe=[read_packet(s), read_packet(s)])
        s.close()
    elif scenario == "idle":
        s = connect(port)
        out(closed=closed(s))
    out(done=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
