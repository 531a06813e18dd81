#!/usr/bin/env python3
"""Reader of "KSAV" save and replay files, for tests and bots.

Written from the format's description, independently of the server's reader, so
that a misreading on either side shows. Standard library only.

Header, 16 bytes: "KSAV"; version u32 big-endian (3); total size u32 big-endian;
checksum u32 little-endian: Adler-32 with both running sums starting at 0 (not
1), over every byte after the header. Then chunks back to back: type (four
characters), stream id u32 BE, data size u32 BE, reserved u32, the data.

Replay chunks (little-endian bodies): "rply" the game-information JSON; per tick
"star" (u32 tick, u32 event count, events), "pact" per player (u32 tick, u32
sender id, u32 action count, u16 action bytes, the actions), "endt" (u32 tick,
u64 mask of the players who left).

Command line: ksav.py FILE [--replay] [--chunks] [--ignore-header-size-and-checksum]
prints a JSON summary and exits 1 when the file is not valid; with --chunks, one
line per chunk before it: type, stream id and the data in hex.
"""

import json
import struct
import sys

MAGIC = b"KSAV"
VERSION = 3
HEADER_SIZE = 16
CHUNK_HEADER_SIZE = 16
MOD_ADLER = 65521


class FormatError(ValueError):
    pass


def checksum(data):
    """Adler-32 of the bytes with both sums starting at 0."""
    a = b = 0
    # Sums of up to 5552 bytes cannot overflow before the modulus is taken,
    # which keeps this fast enough for whole replays.
    view = memoryview(data)
    for start in range(0, len(view), 5552):
        for byte in view[start:start + 5552]:
            a += byte
            b += a
        a %= MOD_ADLER
        b %= MOD_ADLER
    return (b << 16) | a


class SaveFile:
    """A parsed file: version, total_size, stored_checksum, computed_checksum and
    chunks, a list of (type text, stream id, data bytes)."""

    def __init__(self, version, total_size, stored_checksum, computed_checksum, chunks, trailing):
        self.version = version
        self.total_size = total_size
        self.stored_checksum = stored_checksum
        self.computed_checksum = computed_checksum
        self.chunks = chunks
        # Bytes after the last complete chunk (an incomplete one).
        self.trailing = trailing

    @property
    def checksum_valid(self):
        return self.stored_checksum == self.computed_checksum

    def is_valid(self, file_size):
        return self.checksum_valid and self.total_size == file_size and self.trailing == 0


def parse(data):
    """Parses a whole file; raises FormatError on a header it cannot read."""
    data = bytes(data)
    if len(data) < 8:
        raise FormatError("not enough data for the header")
    if data[:4] != MAGIC:
        raise FormatError("wrong magic %r" % data[:4])
    (version,) = struct.unpack(">I", data[4:8])
    if version != VERSION:
        raise FormatError("unreadable version %d" % version)
    if len(data) < HEADER_SIZE:
        raise FormatError("not enough data for the header")
    (total_size,) = struct.unpack(">I", data[8:12])
    (stored,) = struct.unpack("<I", data[12:16])
    chunks = []
    at = HEADER_SIZE
    while at + CHUNK_HEADER_SIZE <= len(data):
        kind, stream_id, size, _reserved = struct.unpack(">4sIII", data[at:at + CHUNK_HEADER_SIZE])
        if size > len(data) - at - CHUNK_HEADER_SIZE:
            break
        start = at + CHUNK_HEADER_SIZE
        chunks.append((kind.decode("latin-1"), stream_id, data[start:start + size]))
        at = start + size
    return SaveFile(version, total_size, stored, checksum(data[HEADER_SIZE:]), chunks, len(data) - at)


def parse_file(path):
    with open(path, "rb") as handle:
        return parse(handle.read())


def without_header_size_and_checksum(data):
    """The bytes with the total-size and checksum fields zeroed, as a stream sent
    while the file was still open shows them."""
    data = bytearray(data)
    data[8:16] = bytes(8)
    return bytes(data)


# ---- replay chunk bodies ----

def decode_star(body):
    tick, count = struct.unpack_from("<II", body, 0)
    at = 8
    events = []
    for _ in range(count):
        (message_type,) = struct.unpack_from("<I", body, at)
        (name_length,) = struct.unpack_from("<H", body, at + 4)
        name = body[at + 6:at + 6 + name_length].decode("utf-8", "replace")
        at += 6 + name_length
        player, current, following, remaining, tick_to_execute = struct.unpack_from("<5I", body, at)
        at += 20
        events.append({"type": message_type, "name": name, "player": player, "current": current,
                       "next": following, "remaining": remaining, "tick": tick_to_execute})
    if at != len(body):
        raise FormatError("star chunk of %d bytes holds %d" % (len(body), at))
    return {"tick": tick, "events": events}


def decode_pact(body):
    tick, sender, count, size = struct.unpack_from("<IIIH", body, 0)
    actions = body[14:]
    if len(actions) != size:
        raise FormatError("pact chunk announces %d action bytes, holds %d" % (size, len(actions)))
    return {"tick": tick, "sender": sender, "count": count, "actions": actions}


def decode_endt(body):
    if len(body) != 12:
        raise FormatError("endt chunk of %d bytes" % len(body))
    tick, mask = struct.unpack("<IQ", body)
    return {"tick": tick, "left_mask": mask}


def decode_replay(save):
    """The replay's game information and its ticks: a list of dicts with the
    tick, its events, its player actions and the mask of players who left.
    Raises FormatError when the chunks do not follow the replay's order."""
    chunks = save.chunks
    if not chunks or chunks[0][0] != "rply":
        raise FormatError("a replay opens with its rply chunk")
    info = json.loads(chunks[0][2].decode("utf-8"))
    ticks = []
    current = None
    for kind, stream_id, body in chunks[1:]:
        if stream_id != 0:
            raise FormatError("replay chunk with stream id %d" % stream_id)
        if kind == "star":
            if current is not None:
                raise FormatError("star inside tick %d" % current["tick"])
            star = decode_star(body)
            if star["tick"] != len(ticks):
                raise FormatError("tick %d after %d ticks" % (star["tick"], len(ticks)))
            current = {"tick": star["tick"], "events": star["events"], "actions": []}
        elif kind == "pact":
            if current is None:
                raise FormatError("pact outside a tick")
            pact = decode_pact(body)
            current["actions"].append(pact)
        elif kind == "endt":
            end = decode_endt(body)
            if current is None or end["tick"] != current["tick"]:
                raise FormatError("endt without its star")
            current["left_mask"] = end["left_mask"]
            ticks.append(current)
            current = None
        else:
            raise FormatError("unknown replay chunk %r" % kind)
    return info, ticks, current is not None


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    if len(args) != 1:
        sys.stderr.write(__doc__)
        return 2
    with open(args[0], "rb") as handle:
        data = handle.read()
    try:
        save = parse(data)
    except FormatError as error:
        print(json.dumps({"error": str(error)}))
        return 1
    lenient = "--ignore-header-size-and-checksum" in argv
    if "--chunks" in argv:
        for kind, stream_id, body in save.chunks:
            print("%s %d %s" % (kind, stream_id, body.hex()))
    summary = {
        "version": save.version, "total_size": save.total_size, "file_size": len(data),
        "checksum_valid": save.checksum_valid, "chunks": len(save.chunks), "trailing": save.trailing,
    }
    valid = save.trailing == 0 and (lenient or save.is_valid(len(data)))
    if "--replay" in argv:
        try:
            info, ticks, open_tick = decode_replay(save)
            summary.update({"game": info, "ticks": len(ticks), "open_tick": open_tick,
                            "actions": sum(len(t["actions"]) for t in ticks)})
        except (FormatError, ValueError, struct.error) as error:
            summary["replay_error"] = str(error)
            valid = False
    summary["valid"] = valid
    print(json.dumps(summary))
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
