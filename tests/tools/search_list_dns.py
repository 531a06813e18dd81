#!/usr/bin/env python3
"""A name server for a resolver whose search list is "a.example b.example".

Answers UDP queries (RFC 1035) for a test that needs the system's resolver to
meet a name-server outage behind a search list, or at a qualified name:
  stats.a.example   NOERROR, no answer (the name exists, it has no address)
  stats.b.example   A 127.0.0.1; any other type: NOERROR, no answer
  db.example        A 127.0.0.1; any other type: NOERROR, no answer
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
Each switch is reported as {"mode": MODE}, an unknown line as {"ignored":
LINE}. Every query is reported as a JSON line on standard output (flushed at
once): {"query": NAME, "type": TYPE, "answer": WHAT}, WHAT the addresses or
the answer's code in lower case ("nodata" for NOERROR with none); the first
line is {"listening": PORT}. Standard library only.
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


MODES = ("normal", "outage", "family-outage", "family-refused", "gone", "nodata")
ADDRESSES = {"stats.b.example": "127.0.0.1", "db.example": "127.0.0.1"}


def answer_for(name, qtype, mode):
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
    if name in ADDRESSES:
        return 0, [ADDRESSES[name]] if qtype == TYPE_A else []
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    options = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((options.address, options.port))
    report({"listening": sock.getsockname()[1]})
    mode = "normal"
    stdin_open = True
    while True:
        readable, _, _ = select.select([sock, sys.stdin] if stdin_open else [sock], [], [])
        if sys.stdin in readable:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
            elif line.strip() in MODES:
                mode = line.strip()
                report({"mode": mode})
            else:
                report({"ignored": line.strip()})
        if sock not in readable:
            continue
        packet, peer = sock.recvfrom(4096)
        if len(packet) < HEADER.size:
            continue
        flags, qdcount = struct.unpack_from("!HH", packet, 2)
        if flags & 0x8000:
            continue
        question = read_question(packet) if qdcount == 1 else None
        if question is None:
            sock.sendto(reply(packet, RCODE_FORMERR, [], 0), peer)
            report({"query": None, "answer": "formerr"})
            continue
        name, qtype, qclass, question_end = question
        if (flags >> 11) & 0xF != 0 or qclass != CLASS_IN:
            sock.sendto(reply(packet, RCODE_NOTIMP, [], question_end), peer)
            report({"query": name, "type": qtype, "answer": "notimp"})
            continue
        rcode, addresses = answer_for(name, qtype, mode)
        sock.sendto(reply(packet, rcode, addresses, question_end), peer)
        report({"query": name, "type": qtype, "answer": describe(rcode, addresses)})


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
