#!/usr/bin/env python3
"""Name servers on loopback for a resolver that searches a list of domains.

Answers UDP queries (RFC 1035) for a test that needs the system's resolver to
meet a name-server outage behind a search list, or at a name with a dot:
  stats.a.example   NOERROR, no answer (the name exists, it has no address)
  stats.b.example   A 127.0.0.1; any other type: NOERROR, no answer
  db.example        A 127.0.0.1; any other type: NOERROR, no answer
  --moving NAME     A 127.0.0.2; any other type: NOERROR, no answer
  any other name    NXDOMAIN
These are the answers of the mode "normal". A line on standard input naming a
mode switches every later answer to it:
  outage          every query but those of stats.a.example: SERVFAIL
  family-outage   every A query: SERVFAIL; every other: NOERROR, no answer
                  (an IPv4-only name whose servers fail: the resolver hears
                  "no address" for IPv6 and nothing for IPv4)
  family-refused  the same with REFUSED for A
  gone            every query: NXDOMAIN
  nodata          every query: NOERROR, no answer
  moved           the first server answers as in family-outage; the others
                  as in normal, but with A 127.0.0.1 for --moving NAME (a host
                  moved while the server the resolver asks first fails)
Each --address (127.0.0.1 when none is given) is one server, on --port; the
first given is the first server. With --relay PORT, TCP connections to
127.0.0.2:PORT are passed on to 127.0.0.1:PORT, so that a service on
127.0.0.1 answers at the moving name's first address too, until the line
"close-relay" closes the listener and every connection it passed on.
Each switch is reported as {"mode": MODE}, the relay's end as {"relay":
"closed"}, an unknown line as {"ignored": LINE}. Every query is reported as a
JSON line on standard output (flushed at once): {"query": NAME, "type": TYPE,
"answer": WHAT}, WHAT the addresses or the answer's code in lower case
("nodata" for NOERROR with none); the first line is {"listening": PORT}.
Standard library only.
"""

import argparse
import json
import select
import socket
import struct
import sys

TYPE_A = 1
CLASS_IN = 1
RCODE_FORMERR = 1
RCODE_SERVFAIL = 2
RCODE_NXDOMAIN = 3
RCODE_NOTIMP = 4
RCODE_REFUSED = 5
HEADER = struct.Struct("!HHHHHH")
MAX_NAME = 255


def read_question(packet):
    """The question's name (lowered, without the final dot), type and the
    offset past it; None when the question is malformed or compressed."""
    offset = HEADER.size
    labels = []
    length = 0
    while True:
        if offset >= len(packet):
            return None
        size = packet[offset]
        offset += 1
        if size == 0:
            break
        # A query's name is never compressed; pointers (and the reserved
        # 0x40/0x80 kinds) are refused rather than followed.
        if size > 63 or offset + size > len(packet):
            return None
        length += size + 1
        if length > MAX_NAME:
            return None
        labels.append(packet[offset:offset + size].decode("ascii", "replace").lower())
        offset += size
    if offset + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack_from("!HH", packet, offset)
    return ".".join(labels), qtype, qclass, offset + 4


MODES = ("normal", "outage", "family-outage", "family-refused", "gone", "nodata", "moved")
ADDRESSES = {"stats.b.example": "127.0.0.1", "db.example": "127.0.0.1"}
FIRST_ADDRESS = "127.0.0.2"
MOVED_ADDRESS = "127.0.0.1"


def answer_for(name, qtype, mode, addresses):
    """(rcode, list of A addresses)."""
    if mode == "gone":
        return RCODE_NXDOMAIN, []
    if mode == "nodata":
        return 0, []
    if mode in ("family-outage", "family-refused"):
        if qtype != TYPE_A:
            return 0, []
        return RCODE_SERVFAIL if mode == "family-outage" else RCODE_REFUSED, []
    if name == "stats.a.example":
        return 0, []
    if mode == "outage":
        return RCODE_SERVFAIL, []
    if name in addresses:
        return 0, [addresses[name]] if qtype == TYPE_A else []
    return RCODE_NXDOMAIN, []


def reply(packet, rcode, addresses, question_end):
    ident, flags = struct.unpack_from("!HH", packet, 0)
    opcode_and_rd = flags & 0x7900
    # QR, the query's opcode and RD, AA, RA.
    flags = 0x8000 | opcode_and_rd | 0x0400 | 0x0080 | rcode
    qdcount = 1 if question_end else 0
    out = HEADER.pack(ident, flags, qdcount, len(addresses), 0, 0)
    if question_end:
        out += packet[HEADER.size:question_end]
    for address in addresses:
        # The question's name by pointer (offset 12), A IN, a short TTL.
        out += struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 5, 4) + socket.inet_aton(address)
    return out


def describe(rcode, addresses):
    if addresses:
        return " ".join(addresses)
    return {0: "nodata", RCODE_FORMERR: "formerr", RCODE_SERVFAIL: "servfail", RCODE_NXDOMAIN: "nxdomain", RCODE_NOTIMP: "notimp",
            RCODE_REFUSED: "refused"}[rcode]


def report(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def serve(sock, mode, addresses, first):
    """Answers the query waiting on sock, a server (the first one when first)."""
    packet, peer = sock.recvfrom(4096)
    if len(packet) < HEADER.size:
        return
    flags, qdcount = struct.unpack_from("!HH", packet, 2)
    if flags & 0x8000:
        return
    question = read_question(packet) if qdcount == 1 else None
    if question is None:
        sock.sendto(reply(packet, RCODE_FORMERR, [], 0), peer)
        report({"query": None, "answer": "formerr"})
        return
    name, qtype, qclass, question_end = question
    if (flags >> 11) & 0xF != 0 or qclass != CLASS_IN:
        sock.sendto(reply(packet, RCODE_NOTIMP, [], question_end), peer)
        report({"query": name, "type": qtype, "answer": "notimp"})
        return
    if mode == "moved":
        mode = "family-outage" if first else "normal"
    rcode, found = answer_for(name, qtype, mode, addresses)
    sock.sendto(reply(packet, rcode, found, question_end), peer)
    report({"query": name, "type": qtype, "answer": describe(rcode, found)})


class Relay:
    """TCP connections to FIRST_ADDRESS:PORT passed on to MOVED_ADDRESS:PORT,
    in the caller's select loop."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.create_server((FIRST_ADDRESS, port))
        self.peers = {}  # each end of a relayed connection -> its other end

    def sockets(self):
        return ([self.listener] if self.listener else []) + list(self.peers)

    def serve(self, sock):
        if sock is self.listener:
            client, _ = sock.accept()
            try:
                upstream = socket.create_connection((MOVED_ADDRESS, self.port))
            except OSError:
                client.close()
                return
            self.peers[client] = upstream
            self.peers[upstream] = client
            return
        if sock not in self.peers:
            return
        try:
            data = sock.recv(65536)
            if data:
                self.peers[sock].sendall(data)
                return
        except OSError:
            pass
        # Either end closing closes both: HTTP never half-closes.
        other = self.peers.pop(sock)
        self.peers.pop(other, None)
        sock.close()
        other.close()

    def close(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        for sock in self.peers:
            sock.close()
        self.peers.clear()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", action="append")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--moving")
    parser.add_argument("--relay", type=int)
    options = parser.parse_args()
    servers = []
    for address in options.address or ["127.0.0.1"]:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, options.port))
        servers.append(sock)
    addresses = dict(ADDRESSES)
    moved = dict(ADDRESSES)
    if options.moving:
        addresses[options.moving.lower()] = FIRST_ADDRESS
        moved[options.moving.lower()] = MOVED_ADDRESS
    relay = Relay(options.relay) if options.relay else None
    report({"listening": servers[0].getsockname()[1]})
    mode = "normal"
    stdin_open = True
    while True:
        watched = servers + ([sys.stdin] if stdin_open else []) + (relay.sockets() if relay else [])
        readable, _, _ = select.select(watched, [], [])
        if sys.stdin in readable:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
            elif line.strip() in MODES:
                mode = line.strip()
                report({"mode": mode})
            elif line.strip() == "close-relay" and relay:
                relay.close()
                report({"relay": "closed"})
            else:
                report({"ignored": line.strip()})
        for sock in readable:
            if relay and sock not in servers and sock is not sys.stdin:
                relay.serve(sock)
        for sock in servers:
            if sock in readable:
                serve(sock, mode, addresses if mode != "moved" else moved, sock is servers[0])


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
